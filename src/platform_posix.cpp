// The platform layer on POSIX systems: messages, inputs and the copy, in
// plain system calls, so that the tool needs the C library alone. The
// to-file's mechanisms are in folder_, temporary_, attributes_ and
// interrupts_posix.cpp. On Linux the copy runs inside
// the kernel; the block-copy build (LOGSPLICE_BLOCK_COPY_ONLY), which tests
// the plain loop, leaves that out.
#include "platform.h"

#include "file_system.h"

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

void setLastSystemError(int error)
{
    errno = error;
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

bool namesStandardOutput(const char* path)
{
    struct stat tempNamed;
    struct stat tempOutput;
    return stat(path, &tempNamed) == 0 && fstat(STDOUT_FILENO, &tempOutput) == 0 &&
           tempNamed.st_dev == tempOutput.st_dev && tempNamed.st_ino == tempOutput.st_ino &&
           (S_ISREG(tempNamed.st_mode) || S_ISFIFO(tempNamed.st_mode) || S_ISSOCK(tempNamed.st_mode) ||
            callersDescriptorNamed(path) == STDOUT_FILENO);
}

std::FILE* openInput(const char* path)
{
    return std::fopen(path, "rb");
}

bool sameFile(const char* path, const char* otherPath)
{
    // Another run appending to the same log may replace it between the two
    // looks: they are compared only once the first path names the same file
    // before and after the look at the second.
    for (int tempTry = 0; tempTry < 100; ++tempTry) {
        struct stat tempStat;
        struct stat tempOtherStat;
        struct stat tempAgain;
        if (stat(path, &tempStat) != 0 || stat(otherPath, &tempOtherStat) != 0 || stat(path, &tempAgain) != 0) {
            return false;
        }
        if (tempStat.st_dev == tempAgain.st_dev && tempStat.st_ino == tempAgain.st_ino) {
            return tempStat.st_dev == tempOtherStat.st_dev && tempStat.st_ino == tempOtherStat.st_ino;
        }
    }
    return false;
}

bool namesFile(const char* path, std::FILE* fp)
{
    struct stat tempStat;
    struct stat tempOpenStat;
    return stat(path, &tempStat) == 0 && fstat(fileno(fp), &tempOpenStat) == 0 &&
           tempStat.st_dev == tempOpenStat.st_dev && tempStat.st_ino == tempOpenStat.st_ino;
}

// The descriptor that holds the run's lock, or -1.
static int lockDescriptor = -1;
constexpr int lockPauseMilliseconds = 10;

LockResult lockFile(std::FILE* fp, int milliseconds)
{
    // flock's lock belongs to the open file, not to one descriptor: it is
    // taken through a copy of the descriptor that stays open, so that it
    // outlasts the stream's close and lasts until the run's end. A lock
    // taken before is let go.
    if (lockDescriptor >= 0) {
        close(lockDescriptor);
    }
    lockDescriptor = fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0);
    if (lockDescriptor < 0) {
        return lockFailed;
    }
    for (int tempTry = 0; tempTry < milliseconds / lockPauseMilliseconds; ++tempTry) {
        if (flock(lockDescriptor, LOCK_EX | LOCK_NB) == 0) {
            return lockHeld;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return lockFailed;
        }
        const struct timespec tempPause = {0, lockPauseMilliseconds * 1000 * 1000};
        nanosleep(&tempPause, nullptr);
    }
    return lockTimedOut;
}


// --- The copy -----------------------------------------------------------------

#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
// The kernel's copy of a page whose input and output offsets differ within
// the page grid (from file 2's body starts at offset 12) goes in two pieces.
// Into ext4 and XFS that makes it about 1.4 times as slow as a copy through
// one buffer of 1 MiB, which writes whole pages, and into btrfs a little
// slower; on tmpfs the two are alike, and elsewhere (a network file system
// may copy on the server) the kernel's copy stays.
static bool copiesFasterThroughBuffer(int input, off_t inputOffset, int output,
                                      off_t outputOffset)
{
    const long tempPage = sysconf(_SC_PAGESIZE);
    struct stat tempInputStat;
    struct statfs tempOutputSystem;
    // A page's size is a power of two, so the offsets' low bits alone tell
    // whether they share the grid: in unsigned long, which a 32-bit system
    // divides without calling on the compiler's runtime library (libgcc_s).
    const unsigned long tempShift =
        static_cast<unsigned long>(outputOffset) - static_cast<unsigned long>(inputOffset);
    if (tempPage <= 0 || tempShift % static_cast<unsigned long>(tempPage) == 0 ||
        fstat(input, &tempInputStat) != 0 || !S_ISREG(tempInputStat.st_mode) ||
        fstatfs(output, &tempOutputSystem) != 0) {
        return false;
    }
    // The magic numbers are 32-bit, beyond an int's range: f_type, an int
    // on some 32-bit systems, holds them as negative numbers.
    const unsigned long tempSystem = static_cast<unsigned long>(tempOutputSystem.f_type) & 0xFFFFFFFFul;
    return tempSystem == EXT4_SUPER_MAGIC || tempSystem == XFS_SUPER_MAGIC || tempSystem == BTRFS_SUPER_MAGIC;
}

// Copies up to `length` bytes from *inputOffset to the output's position,
// as copy_file_range does: returns the number of bytes copied (advancing
// *inputOffset), 0 at the end of the input, or -1 when nothing was copied.
static ssize_t copyThroughBuffer(int input, off_t* inputOffset, int output, std::size_t length)
{
    alignas(4096) static unsigned char tempBuffer[1 << 20];
    std::size_t tempCopied = 0;
    while (tempCopied < length) {
        const std::size_t tempWanted = std::min(sizeof tempBuffer, length - tempCopied);
        const ssize_t tempGot = pread(input, tempBuffer, tempWanted, *inputOffset);
        if (tempGot <= 0) {
            return tempCopied > 0 ? static_cast<ssize_t>(tempCopied) : tempGot;
        }
        // A short write is taken up by the next round, which reads the rest
        // afresh.
        const ssize_t tempPut = write(output, tempBuffer, static_cast<std::size_t>(tempGot));
        if (tempPut <= 0) {
            return tempCopied > 0 ? static_cast<ssize_t>(tempCopied) : -1;
        }
        *inputOffset += tempPut;
        tempCopied += static_cast<std::size_t>(tempPut);
        if (static_cast<std::size_t>(tempGot) < tempWanted) {
            break;  // the end of the input, most likely: the next call tells
        }
    }
    return static_cast<ssize_t>(tempCopied);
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
            // A reader gone with SIGPIPE ignored: as the block loop would.
            return errno == EPIPE ? copyWriteFailed : copyUnfinished;
        }
        if (tempMoved == 0) {
            return tempFirstCall ? copyUnfinished : copyDone;
        }
        *written += static_cast<std::uint64_t>(tempMoved);
    }
}

static bool isPipe(int descriptor)
{
    struct stat tempStat;
    return fstat(descriptor, &tempStat) == 0 && S_ISFIFO(tempStat.st_mode);
}

// Puts the stream where the kernel's copy left its descriptor, which need
// not be where the stream began (a caller's descriptor that stood past its
// start): the stream's own idea of its position is behind the copy's back.
static bool standAfterTheCopy(std::FILE* fpTo)
{
    const off_t tempAt = lseek(fileno(fpTo), 0, SEEK_CUR);
    return tempAt >= 0 && fseeko(fpTo, tempAt, SEEK_SET) == 0;
}

// The kernel copies from file to file, sharing the blocks outright on a
// copy-on-write file system; off the page grid on ext4, XFS and btrfs, a
// buffer copies faster; to or from a pipe it splices. When the copy is
// declined for this pair of files (an older kernel, another file system, a
// device) or fails, or its very first call copies nothing, which on procfs
// and sysfs does not mean an empty input, the block loop carries on from
// where it stopped and meets any real error itself.
CopyStatus copyFast(std::FILE* fpFrom, long startOffset, std::FILE* fpTo, bool writeBehind,
                    std::uint64_t* written)
{
    // The copy writes at the descriptor's own position, behind the stream's
    // back: nothing may wait in the stream's buffer beforehand, and the
    // stream is positioned afresh afterwards.
    if (std::fflush(fpTo) != 0) {
        return copyWriteFailed;
    }
    off_t tempOffset = startOffset;
    const bool tempToPipe = isPipe(fileno(fpTo));
    if (startOffset < 0 || tempToPipe) {
        const CopyStatus tempSpliced =
            spliceToEnd(fileno(fpFrom), startOffset < 0 ? nullptr : &tempOffset, fileno(fpTo), written);
        if (!tempToPipe && !standAfterTheCopy(fpTo)) {
            return copyWriteFailed;
        }
        if (tempSpliced == copyUnfinished && startOffset >= 0 && fseeko(fpFrom, tempOffset, SEEK_SET) != 0) {
            return copyReadFailed;
        }
        return tempSpliced;
    }
    CopyStatus tempStatus = copyUnfinished;
    const bool tempBuffered = copiesFasterThroughBuffer(
        fileno(fpFrom), tempOffset, fileno(fpTo), static_cast<off_t>(*written));
    // A replacement is synced before its rename. Its writeback starts
    // behind the copy, a few MiB at a time, so that the sync waits for the
    // tail alone.
    const std::size_t tempChunk = writeBehind ? std::size_t(8) << 20 : std::size_t(1) << 30;
    for (bool tempFirstCall = true;; tempFirstCall = false) {
        ssize_t tempCopied =
            tempBuffered
                ? copyThroughBuffer(fileno(fpFrom), &tempOffset, fileno(fpTo), tempChunk)
                : copy_file_range(fileno(fpFrom), &tempOffset, fileno(fpTo), nullptr, tempChunk, 0);
        if (tempCopied < 0 || (tempCopied == 0 && tempFirstCall)) {
            break;
        }
        if (tempCopied == 0) {
            tempStatus = copyDone;
            break;
        }
        if (writeBehind) {
            // Only a hint: the sync at commit meets any real write error.
            sync_file_range(fileno(fpTo), static_cast<off_t>(*written), tempCopied,
                            SYNC_FILE_RANGE_WRITE);
        }
        *written += static_cast<std::uint64_t>(tempCopied);
    }
    if (!standAfterTheCopy(fpTo)) {
        return copyWriteFailed;
    }
    if (tempStatus == copyUnfinished && fseeko(fpFrom, tempOffset, SEEK_SET) != 0) {
        return copyReadFailed;
    }
    return tempStatus;
}
#else
CopyStatus copyFast(std::FILE*, long, std::FILE*, bool, std::uint64_t*)
{
    return copyUnfinished;
}
#endif

bool isStream(std::FILE* fp)
{
    return lseek(fileno(fp), 0, SEEK_CUR) < 0 && errno == ESPIPE;
}
