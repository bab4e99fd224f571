// The platform layer on POSIX systems: messages, inputs and the copy, in
// plain system calls, so that the tool needs the C library alone. The
// to-file's mechanisms are in folder_, temporary_, attributes_ and
// interrupts_posix.cpp. On Linux the copy runs inside
// the kernel; the block-copy build (LOGSPLICE_BLOCK_COPY_ONLY), which tests
// the plain loop, leaves that out.
#include "platform.h"

#include "file_system.h"
#include "kernel_copy_linux.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

int lastSystemError()
{
    return errno;
}

const char* systemErrorText(int error)
{
    return std::strerror(error);
}

void printMessage(Channel channel, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vfprintf(channel == standardOutput ? stdout : stderr, format, args);
    va_end(args);
}

bool isTerminal(Channel channel)
{
    return isatty(channel == standardOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

static FileIdentity identityOf(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

SystemError identityOfPath(const char* path, FileIdentity* identity)
{
    struct stat tempStatus;
    if (stat(path, &tempStatus) != 0) {
        return errno;
    }
    *identity = identityOf(tempStatus);
    return noError;
}

SystemError identityOfHandle(NativeHandle handle, FileIdentity* identity)
{
    struct stat tempStatus;
    if (fstat(static_cast<int>(handle), &tempStatus) != 0) {
        return errno;
    }
    *identity = identityOf(tempStatus);
    return noError;
}

// True when the path names what the descriptor writes to.
static bool namesDescriptor(const char* path, int descriptor)
{
    struct stat tempNamed;
    struct stat tempOutput;
    return stat(path, &tempNamed) == 0 && fstat(descriptor, &tempOutput) == 0 &&
           sameIdentity(identityOf(tempNamed), identityOf(tempOutput)) &&
           (S_ISREG(tempNamed.st_mode) || S_ISFIFO(tempNamed.st_mode) || S_ISSOCK(tempNamed.st_mode) ||
            callersDescriptorNamed(path) == descriptor);
}

bool namesStandardOutput(const char* path)
{
    return namesDescriptor(path, STDOUT_FILENO);
}

bool namesStandardError(const char* path)
{
    return namesDescriptor(path, STDERR_FILENO);
}

NativeHandle openInput(const char* path)
{
    const int tempDescriptor = open(path, O_RDONLY);
    return tempDescriptor >= 0 ? tempDescriptor : noHandle;
}

SystemError readInput(NativeHandle input, unsigned char* bytes, std::size_t length, std::size_t* got)
{
    *got = 0;
    while (*got < length) {
        const ssize_t tempRead = read(static_cast<int>(input), bytes + *got, length - *got);
        if (tempRead < 0) {
            return errno;
        }
        if (tempRead == 0) {
            break;  // the end of the input
        }
        *got += static_cast<std::size_t>(tempRead);
    }
    return noError;
}

SystemError positionInput(NativeHandle input, std::uint64_t offset)
{
    return lseek(static_cast<int>(input), static_cast<off_t>(offset), SEEK_SET) >= 0 ? noError : errno;
}

// Writes all `length` bytes: at `offset` where `positioned`, else where
// the file stands. A write that takes nothing is an error, never a loop.
static SystemError writeWhole(NativeHandle output, bool positioned, std::uint64_t offset, const unsigned char* bytes,
                              std::size_t length)
{
    for (std::size_t tempDone = 0; tempDone < length;) {
        const ssize_t tempPut =
            positioned ? pwrite(static_cast<int>(output), bytes + tempDone, length - tempDone,
                                static_cast<off_t>(offset + tempDone))
                       : write(static_cast<int>(output), bytes + tempDone, length - tempDone);
        if (tempPut < 0) {
            return errno;
        }
        if (tempPut == 0) {
            return EIO;
        }
        tempDone += static_cast<std::size_t>(tempPut);
    }
    return noError;
}

SystemError writeOutput(NativeHandle output, const unsigned char* bytes, std::size_t length)
{
    return writeWhole(output, false, 0, bytes, length);
}

SystemError writeOutputAt(NativeHandle output, std::uint64_t offset, const unsigned char* bytes, std::size_t length)
{
    return writeWhole(output, true, offset, bytes, length);
}

SystemError tryLock(NativeHandle handle)
{
    // flock's lock belongs to the open file, not to one descriptor: it
    // lasts while the handle, a copy of the input's, stays open.
    return flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0 ? noError : errno;
}

bool lockIsBusy(SystemError error)
{
    return error == EWOULDBLOCK || error == EINTR;
}

void letGoOfLock(NativeHandle handle)
{
    flock(static_cast<int>(handle), LOCK_UN);
}

void pauseMilliseconds(int milliseconds)
{
    const struct timespec tempPause = {milliseconds / 1000, (milliseconds % 1000) * 1000L * 1000L};
    nanosleep(&tempPause, nullptr);
}

// --- The copy -----------------------------------------------------------------

#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
// The kernel's copy of a page whose input and output offsets differ within
// the page grid (from file 2's body starts at offset 12) goes in two pieces.
// Into ext4 and XFS that makes it about 1.4 times as slow as a copy through
// one buffer of 1 MiB, which writes whole pages, and into btrfs a little
// slower; on tmpfs the two are alike, and elsewhere (a network file system
// may copy on the server) the kernel's copy stays.
static bool copiesFasterThroughBuffer(off_t inputOffset, int output, off_t outputOffset)
{
    const long tempPage = sysconf(_SC_PAGESIZE);
    struct statfs tempOutputSystem;
    // A page's size is a power of two, so the offsets' low bits alone tell
    // whether they share the grid: in unsigned long, which a 32-bit system
    // divides without calling on the compiler's runtime library (libgcc_s).
    const unsigned long tempShift =
        static_cast<unsigned long>(outputOffset) - static_cast<unsigned long>(inputOffset);
    if (tempPage <= 0 || tempShift % static_cast<unsigned long>(tempPage) == 0 ||
        fstatfs(output, &tempOutputSystem) != 0) {
        return false;
    }
    // The magic numbers are 32-bit, beyond an int's range: f_type, an int
    // on some 32-bit systems, holds them as negative numbers.
    const unsigned long tempSystem = static_cast<unsigned long>(tempOutputSystem.f_type) & 0xFFFFFFFFul;
    return tempSystem == EXT4_SUPER_MAGIC || tempSystem == XFS_SUPER_MAGIC || tempSystem == BTRFS_SUPER_MAGIC;
}

// The kernel copies between two files through a pipe of its own, which a
// process's first copy sets up: about 20 microseconds, as long as the block
// loop takes for some 16 KiB. A file with less than that left to copy, as
// in the common small merge of rotated logs, goes through the block loop
// alone; so does a file that tells a size of 0 (procfs, sysfs), which the
// loop reads to its end all the same.
static bool tooSmallForKernelCopy(const struct stat& input, off_t inputOffset)
{
    constexpr off_t tempLeast = 16 * 1024;
    return S_ISREG(input.st_mode) && input.st_size - inputOffset < tempLeast;
}

// Whether a failed splice leaves the pair to the block loop: any error but
// a reader gone with SIGPIPE ignored, which is the write's failure, as the
// block loop would meet it.
static bool spliceDeclined(int error)
{
    return error != EPIPE;
}

// Where a pipe is at either end (an input or a to-file that is a stream),
// the kernel moves the bytes between it and the other end itself (splice),
// from *inputOffset or, where that is null, from where the input stands.
// Returns copyUnfinished where the block loop must carry on: the kernel
// declined (a terminal, a socket) or failed.
static CopyStatus spliceToEnd(int input, off_t* inputOffset, int output, std::uint64_t* written)
{
    // An input pipe's own 64 KiB make each move small: a larger pipe (only
    // a hint, within the system's limit) keeps the pace with cat's.
    if (inputOffset == nullptr) {
        fcntl(input, F_SETPIPE_SZ, 1 << 20);
    }
    for (bool tempFirstCall = true;; tempFirstCall = false) {
        const ssize_t tempMoved = splice(input, inputOffset, output, nullptr, std::size_t(1) << 20, SPLICE_F_MOVE);
        if (tempMoved < 0) {
            return spliceDeclined(errno) ? copyUnfinished : copyWriteFailed;
        }
        if (tempMoved == 0) {
            return tempFirstCall ? copyUnfinished : copyDone;
        }
        *written += static_cast<std::uint64_t>(tempMoved);
    }
}

// Puts a stream where the kernel's copy left its descriptor: the stream's
// own idea of its position is behind the copy's back. It is asked, as it
// need not be where the stream began (a caller's descriptor that stood
// past its start). A file written through its handle alone stands there
// already.
static bool standAfterTheCopy(std::FILE* toStream)
{
    if (toStream == nullptr) {
        return true;
    }
    const off_t tempAt = lseek(fileno(toStream), 0, SEEK_CUR);
    return tempAt >= 0 && fseeko(toStream, tempAt, SEEK_SET) == 0;
}

// The kernel copies from file to file, sharing the blocks outright on a
// copy-on-write file system; off the page grid on ext4, XFS and btrfs, a
// buffer copies faster; to or from a pipe it splices. When the copy is
// declined for this pair of files (an older kernel, another file system, a
// device) or fails, or its very first call copies nothing, which on procfs
// and sysfs does not mean an empty input, the block loop carries on from
// where it stopped and meets any real error itself.
CopyStatus copyFast(NativeHandle from, long startOffset, std::FILE* toStream, NativeHandle to, CopyInto into,
                    bool writeBehind, std::uint64_t* written)
{
    const bool toPipe = into == copyIntoPipe;
    // The copy writes at the descriptor's own position, behind a stream's
    // back: nothing may wait in the stream's buffer beforehand, and the
    // stream is positioned afresh afterwards.
    if (toStream != nullptr && std::fflush(toStream) != 0) {
        return copyWriteFailed;
    }
    const int tempFrom = static_cast<int>(from);
    const int tempTo = toStream != nullptr ? fileno(toStream) : static_cast<int>(to);
    off_t tempOffset = startOffset;
    // A terminal, a socket or another character device takes no kernel
    // copy and has no position to stand at afterwards, which is never
    // asked of it: the block loop writes it as a stream.
    struct stat tempToStat;
    if (into == copyIntoOther && (fstat(tempTo, &tempToStat) != 0 || S_ISCHR(tempToStat.st_mode) ||
                                  S_ISSOCK(tempToStat.st_mode))) {
        return startOffset >= 0 && lseek(tempFrom, tempOffset, SEEK_SET) < 0 ? copyReadFailed : copyUnfinished;
    }
    if (startOffset < 0 || toPipe) {
        const CopyStatus tempSpliced =
            spliceToEnd(tempFrom, startOffset < 0 ? nullptr : &tempOffset, tempTo, written);
        if (!toPipe && !standAfterTheCopy(toStream)) {
            return copyWriteFailed;
        }
        if (tempSpliced == copyUnfinished && startOffset >= 0 && lseek(tempFrom, tempOffset, SEEK_SET) < 0) {
            return copyReadFailed;
        }
        return tempSpliced;
    }
    // Where the input cannot be asked, the kernel's copy is tried and meets
    // any real error itself.
    struct stat tempFromStat;
    const bool tempFromKnown = fstat(tempFrom, &tempFromStat) == 0;
    if (tempFromKnown && tooSmallForKernelCopy(tempFromStat, tempOffset)) {
        return lseek(tempFrom, tempOffset, SEEK_SET) < 0 ? copyReadFailed : copyUnfinished;
    }
    CopyStatus tempStatus = copyUnfinished;
    const bool tempBuffered = tempFromKnown && S_ISREG(tempFromStat.st_mode) &&
                              copiesFasterThroughBuffer(tempOffset, tempTo, static_cast<off_t>(*written));
    // A replacement is synced before its rename. Its writeback starts
    // behind the copy, a few MiB at a time, so that the sync waits for the
    // tail alone; a copy that ends within its first few MiB is left to the
    // sync.
    const std::size_t tempChunk = writeBehind ? std::size_t(8) << 20 : std::size_t(1) << 30;
    for (bool tempFirstCall = true;; tempFirstCall = false) {
        std::size_t tempCopied = 0;
        if (tempBuffered) {
            std::uint64_t tempAt = static_cast<std::uint64_t>(tempOffset);
            const SystemError tempError = copyThroughBuffer(tempFrom, &tempAt, tempAt + tempChunk, tempTo,
                                                            copyWhereItStands, nullptr);
            tempCopied = static_cast<std::size_t>(tempAt - static_cast<std::uint64_t>(tempOffset));
            tempOffset = static_cast<off_t>(tempAt);
            if ((tempError != noError && tempCopied == 0) || (tempCopied == 0 && tempFirstCall)) {
                break;  // the block loop carries on, and meets the error itself
            }
        } else {
            const KernelCopy tempCopy = tryKernelCopy(tempFrom, &tempOffset, tempTo, nullptr, tempChunk,
                                                      tempFirstCall);
            if (tempCopy.result == kernelDeclined) {
                break;
            }
            tempCopied = tempCopy.copied;
        }
        if (tempCopied == 0) {
            tempStatus = copyDone;
            break;
        }
        if (writeBehind && (tempCopied == tempChunk || !tempFirstCall)) {
            // Only a hint: the sync at commit meets any real write error.
            sync_file_range(tempTo, static_cast<off_t>(*written), static_cast<off_t>(tempCopied),
                            SYNC_FILE_RANGE_WRITE);
        }
        *written += static_cast<std::uint64_t>(tempCopied);
    }
    if (!standAfterTheCopy(toStream)) {
        return copyWriteFailed;
    }
    if (tempStatus == copyUnfinished && lseek(tempFrom, tempOffset, SEEK_SET) < 0) {
        return copyReadFailed;
    }
    return tempStatus;
}
#else
CopyStatus copyFast(NativeHandle from, long startOffset, std::FILE*, NativeHandle, CopyInto, bool, std::uint64_t*)
{
    return startOffset >= 0 && positionInput(from, static_cast<std::uint64_t>(startOffset)) != noError
               ? copyReadFailed
               : copyUnfinished;
}
#endif

bool isStream(NativeHandle handle)
{
    return lseek(static_cast<int>(handle), 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

bool isPipe(NativeHandle handle)
{
    struct stat tempStat;
    return fstat(static_cast<int>(handle), &tempStat) == 0 && S_ISFIFO(tempStat.st_mode);
}

bool isCharacterDevice(NativeHandle handle)
{
    struct stat tempStatus;
    return fstat(static_cast<int>(handle), &tempStatus) == 0 && S_ISCHR(tempStatus.st_mode);
}
