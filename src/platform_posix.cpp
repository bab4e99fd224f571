// The platform layer on POSIX systems: plain system calls, so that the tool
// needs the C library alone. On Linux the copy runs inside the kernel; the
// block-copy build (LOGSPLICE_BLOCK_COPY_ONLY), which tests the plain loop,
// leaves that out.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/limits.h>  // XATTR_LIST_MAX, XATTR_SIZE_MAX: not every C library's headers pull it in
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

void printMessage(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

std::FILE* openInput(const char* path)
{
    return std::fopen(path, "rb");
}

bool sameFile(const char* path, const char* otherPath)
{
    struct stat tempStat;
    struct stat tempOtherStat;
    return stat(path, &tempStat) == 0 && stat(otherPath, &tempOtherStat) == 0 &&
           tempStat.st_dev == tempOtherStat.st_dev && tempStat.st_ino == tempOtherStat.st_ino;
}

bool namesFifo(const char* path)
{
    struct stat tempStat;
    return stat(path, &tempStat) == 0 && S_ISFIFO(tempStat.st_mode);
}

// --- The to-file ---------------------------------------------------------------
//
// The to-file is written one of three ways:
// - replacing: into a temporary file in the folder of the file the path
//   names, renamed over it on commit. On Linux the temporary file has no
//   name until just before the rename (O_TMPFILE), so a killed run leaves
//   nothing; elsewhere it is a hidden file beside the to-file.
// - new: the same, where no to-file exists yet.
// - in place: created or truncated through the path itself, as "wb" does.
// The state lives here, fixed before the interrupt handler is armed. Paths
// are kept in fixed buffers: the tool links the C library alone, which keeps
// a small merge's start as quick as cat's.

enum ToFileWay { toFileInPlace, toFileNew, toFileReplacing };

static ToFileWay toFileWay = toFileInPlace;
static char targetPath[PATH_MAX];     // what the rename replaces: the path, or where its link leads
static char temporaryPath[PATH_MAX];  // the temporary file's name, once it has one
static bool temporaryUnnamed = false;
// What the interrupt handler and abandonToFile remove: this path, but only
// while it still names this file.
static const char* volatile cleanupPath = nullptr;
static dev_t cleanupDevice = 0;
static ino_t cleanupInode = 0;

// Removes what this run made: the cleanup path, where it still names the
// regular file this run opened. lstat and unlink are async-signal-safe: the
// interrupt handler calls this too.
static void removeWhatThisRunMade()
{
    const char* tempPath = cleanupPath;
    struct stat tempStat;
    if (tempPath != nullptr && lstat(tempPath, &tempStat) == 0 && S_ISREG(tempStat.st_mode) &&
        tempStat.st_dev == cleanupDevice && tempStat.st_ino == cleanupInode) {
        unlink(tempPath);
    }
}

static void setCleanup(const char* path, int descriptor)
{
    struct stat tempStat;
    if (fstat(descriptor, &tempStat) == 0) {
        cleanupDevice = tempStat.st_dev;
        cleanupInode = tempStat.st_ino;
        cleanupPath = path;
    }
}

// --- Interrupts -------------------------------------------------------------

static const int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t cleanupSignalCount = sizeof cleanupSignals / sizeof cleanupSignals[0];
static struct sigaction previousActions[cleanupSignalCount];
static bool cleanupArmed = false;

// Removes what this run made, then ends the run by the same signal at its
// default action, so that the caller sees what stopped it.
static void cleanUpAndEnd(int signalNumber)
{
    removeWhatThisRunMade();
    signal(signalNumber, SIG_DFL);
    // The signal is blocked while its handler runs: it ends the process as
    // soon as the handler returns.
    raise(signalNumber);
}

// sigaction and sigprocmask fail only for an invalid signal or argument,
// which these fixed calls never pass, so their results are not tested.
static sigset_t blockCleanupSignals()
{
    sigset_t tempSet;
    sigemptyset(&tempSet);
    for (int tempSignal : cleanupSignals) {
        sigaddset(&tempSet, tempSignal);
    }
    sigset_t tempPrevious;
    sigprocmask(SIG_BLOCK, &tempSet, &tempPrevious);
    return tempPrevious;
}

static void armCleanup()
{
    struct sigaction tempAction = {};
    tempAction.sa_handler = cleanUpAndEnd;
    sigemptyset(&tempAction.sa_mask);
    for (int tempSignal : cleanupSignals) {
        sigaddset(&tempAction.sa_mask, tempSignal);
    }
    for (std::size_t i = 0; i < cleanupSignalCount; ++i) {
        sigaction(cleanupSignals[i], nullptr, &previousActions[i]);
        // A signal ignored from the start (nohup, a background job) stays
        // ignored.
        if (previousActions[i].sa_handler != SIG_IGN) {
            sigaction(cleanupSignals[i], &tempAction, nullptr);
        }
    }
    cleanupArmed = true;
    // Past a file-size limit a write then fails with EFBIG, which the run
    // reports and cleans up like any write error.
    signal(SIGXFSZ, SIG_IGN);
}

// Called with the signals blocked, so the handler never sees the state
// change under it.
static void disarmCleanup()
{
    if (cleanupArmed) {
        for (std::size_t i = 0; i < cleanupSignalCount; ++i) {
            sigaction(cleanupSignals[i], &previousActions[i], nullptr);
        }
        cleanupArmed = false;
    }
    cleanupPath = nullptr;
}

// --- Opening ------------------------------------------------------------------

// The last component of a path: what follows its last slash.
static const char* lastComponentOf(const char* path)
{
    const char* tempSlash = std::strrchr(path, '/');
    return tempSlash == nullptr ? path : tempSlash + 1;
}

// Writes into `name` a name for a temporary file beside target: hidden,
// unique with high odds, and ending in no extension of the to-file's, so
// that a glob such as *.log never picks it up. A long last component is cut
// short, so that the name stays within the file system's limit. False
// where the name would not fit in a path.
static bool temporaryNameFor(const char* target, char (&name)[PATH_MAX])
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::uint64_t tempSequence = 0;
    struct timespec tempNow = {};
    clock_gettime(CLOCK_REALTIME, &tempNow);
    std::uint64_t tempBits = static_cast<std::uint64_t>(tempNow.tv_nsec) * 2654435761u ^
                             static_cast<std::uint64_t>(tempNow.tv_sec) << 20 ^
                             static_cast<std::uint64_t>(getpid()) << 40 ^ ++tempSequence * 40503u;
    char tempSuffix[9] = {};
    for (int i = 0; i < 8; ++i) {
        tempSuffix[i] = letters[tempBits % (sizeof letters - 1)];
        tempBits = tempBits / (sizeof letters - 1) ^ tempBits << 29;
    }
    // The folder as the path spells it, with its slash: none, "/" or "dir/".
    const char* tempLast = lastComponentOf(target);
    const int tempFolderLength = static_cast<int>(tempLast - target);
    const std::size_t tempLastLength = std::strlen(tempLast);
    const int tempKept = tempLastLength > 200 ? 200 : static_cast<int>(tempLastLength);
    const int tempWritten = std::snprintf(name, sizeof name, "%.*s.%.*s.tmp-%s", tempFolderLength,
                                          target, tempKept, tempLast, tempSuffix);
    return tempWritten > 0 && static_cast<std::size_t>(tempWritten) < sizeof name;
}

// Creates the hidden temporary file, never through an existing name.
static int createNamedTemporary(const char* target, mode_t mode)
{
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        if (!temporaryNameFor(target, temporaryPath)) {
            errno = EACCES;  // no room for the name: written in place, as a folder it cannot write
            temporaryPath[0] = '\0';
            return -1;
        }
        int tempDescriptor =
            open(temporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (tempDescriptor >= 0) {
            return tempDescriptor;
        }
        temporaryPath[0] = '\0';
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

enum CarryResult { carried, carryNotPermitted, carryFailed };

static CarryResult carryFailure()
{
    return errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP ? carryNotPermitted
                                                                      : carryFailed;
}

#if defined(__linux__)
// The old file's POSIX access ACL and user extended attributes. Other
// namespaces (security, trusted) belong to the system and are left to it.
static CarryResult carryExtendedAttributes(int fromDescriptor, int toDescriptor)
{
    // The system's own limits on a list of names and on one value.
    static char tempNames[XATTR_LIST_MAX];
    static char tempValue[XATTR_SIZE_MAX];
    ssize_t tempLength = flistxattr(fromDescriptor, tempNames, sizeof tempNames);
    if (tempLength < 0) {
        return errno == ENOTSUP ? carried : carryFailed;
    }
    for (ssize_t at = 0; at < tempLength; at += static_cast<ssize_t>(std::strlen(tempNames + at)) + 1) {
        const char* tempName = tempNames + at;
        if (std::strncmp(tempName, "user.", 5) != 0 &&
            std::strcmp(tempName, "system.posix_acl_access") != 0) {
            continue;
        }
        ssize_t tempSize = fgetxattr(fromDescriptor, tempName, tempValue, sizeof tempValue);
        if (tempSize < 0) {
            return carryFailed;
        }
        if (fsetxattr(toDescriptor, tempName, tempValue, static_cast<std::size_t>(tempSize), 0) != 0) {
            return carryFailure();
        }
    }
    return carried;
}
#else
static CarryResult carryExtendedAttributes(int, int)
{
    return carried;
}
#endif

// Gives the temporary file what callers see of the old one: owner and group
// first, since changing them clears the set-ID bits, then the mode, then
// the access ACL.
static CarryResult carryAttributes(int fromDescriptor, const struct stat& from, int toDescriptor)
{
    if (fchown(toDescriptor, from.st_uid, from.st_gid) != 0 ||
        fchmod(toDescriptor, from.st_mode & 07777) != 0) {
        return carryFailure();
    }
    return carryExtendedAttributes(fromDescriptor, toDescriptor);
}

// Makes the temporary file for a replacement of target, which exists as
// `existing` (open as existingDescriptor) or, where that is -1, does not
// exist yet. Returns its descriptor; -1 where the to-file is to be written
// in place instead; -2 after a failure that ends the run.
static int createReplacement(const char* target, int existingDescriptor,
                             const struct stat& existing)
{
    // A new file's mode is 0666 less the umask, as "wb" gives it; a
    // replacement stays private until it has the old file's mode.
    const mode_t tempMode = existingDescriptor >= 0 ? 0600 : 0666;
    int tempDescriptor = -1;
    temporaryPath[0] = '\0';
    temporaryUnnamed = false;
#if defined(__linux__) && defined(O_TMPFILE)
    // The unnamed file gets its name through /proc/self/fd at commit. Its
    // folder keeps the path's final slash: "dir/", "/", or "." for none.
    char tempFolder[PATH_MAX];
    const char* tempLast = lastComponentOf(target);
    std::snprintf(tempFolder, sizeof tempFolder, "%.*s", static_cast<int>(tempLast - target), target);
    if (tempLast == target) {
        std::strcpy(tempFolder, ".");
    }
    if (access("/proc/self/fd", X_OK) == 0) {
        tempDescriptor = open(tempFolder, O_TMPFILE | O_WRONLY | O_CLOEXEC, tempMode);
        temporaryUnnamed = tempDescriptor >= 0;
    }
#endif
    if (tempDescriptor < 0) {
        tempDescriptor = createNamedTemporary(target, tempMode);
    }
    if (tempDescriptor < 0) {
        // Only a folder the user may not write sends the merge in place:
        // after any other failure (a full disk, a quota) writing in place
        // would lose the old to-file.
        return existingDescriptor < 0 || errno == EACCES || errno == EPERM ? -1 : -2;
    }
    if (existingDescriptor < 0) {
        return tempDescriptor;
    }
    CarryResult tempCarried = carryAttributes(existingDescriptor, existing, tempDescriptor);
    if (tempCarried == carried) {
        return tempDescriptor;
    }
    close(tempDescriptor);
    if (!temporaryUnnamed) {
        unlink(temporaryPath);
    }
    temporaryPath[0] = '\0';
    return tempCarried == carryNotPermitted ? -1 : -2;
}

// Where a replacement goes: the path itself, or the file its symbolic link
// names, so that the link stays a link. False where a link leads nowhere.
static bool replacementTarget(const char* path)
{
    struct stat tempStat;
    const char* tempTarget = path;
    char* tempResolved = nullptr;
    if (lstat(path, &tempStat) == 0 && S_ISLNK(tempStat.st_mode)) {
        tempResolved = realpath(path, nullptr);
        if (tempResolved == nullptr) {
            return false;
        }
        tempTarget = tempResolved;
    }
    const bool tempFits = std::strlen(tempTarget) < sizeof targetPath;
    if (tempFits) {
        std::strcpy(targetPath, tempTarget);
    }
    std::free(tempResolved);
    return tempFits;
}

// Opens the temporary file of a replacement, or -1 where the to-file is to
// be written in place, or -2 where it is refused.
static int openReplacement(const char* path)
{
    if (!replacementTarget(path)) {
        return -1;
    }
    struct stat tempExisting = {};
    if (stat(targetPath, &tempExisting) != 0) {
        if (errno != ENOENT) {
            return -1;
        }
        int tempDescriptor = createReplacement(targetPath, -1, tempExisting);
        toFileWay = toFileNew;
        return tempDescriptor;
    }
    if (!S_ISREG(tempExisting.st_mode)) {
        return -1;
    }
    // The user must be allowed to write the file itself, not only its
    // folder; opening it without truncating shows that, and changes nothing.
    int tempExistingDescriptor =
        open(targetPath, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tempExistingDescriptor < 0) {
        return -2;
    }
    int tempDescriptor = -1;
    // Replacing one of several hard links would part it from the others.
    if (fstat(tempExistingDescriptor, &tempExisting) == 0 && S_ISREG(tempExisting.st_mode) &&
        tempExisting.st_nlink == 1) {
        tempDescriptor = createReplacement(targetPath, tempExistingDescriptor, tempExisting);
        toFileWay = toFileReplacing;
    }
    close(tempExistingDescriptor);
    return tempDescriptor;
}

std::FILE* openToFile(const char* path)
{
    // The signals wait while the file is created and the handler armed: one
    // that came just before ends the run with nothing created, one that
    // comes after finds the handler in place.
    sigset_t tempPreviousMask = blockCleanupSignals();
    int tempDescriptor = openReplacement(path);
    if (tempDescriptor == -1) {
        toFileWay = toFileInPlace;
        tempDescriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    std::FILE* fpTo = tempDescriptor >= 0 ? fdopen(tempDescriptor, "wb") : nullptr;
    if (fpTo == nullptr) {
        if (tempDescriptor >= 0) {
            close(tempDescriptor);
            if (toFileWay != toFileInPlace && !temporaryUnnamed) {
                unlink(temporaryPath);
            }
        }
    } else {
        if (toFileWay == toFileInPlace) {
            setCleanup(path, tempDescriptor);
        } else if (!temporaryUnnamed) {
            setCleanup(temporaryPath, tempDescriptor);
        }
        armCleanup();
    }
    sigprocmask(SIG_SETMASK, &tempPreviousMask, nullptr);
    return fpTo;
}

// --- Commit and abandon ----------------------------------------------------------

#if defined(__linux__) && defined(O_TMPFILE)
// Gives the unnamed temporary file a hidden name beside the to-file.
static bool nameTemporary(int descriptor)
{
    char tempSource[32];
    std::snprintf(tempSource, sizeof tempSource, "/proc/self/fd/%d", descriptor);
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        if (!temporaryNameFor(targetPath, temporaryPath)) {
            break;
        }
        if (linkat(AT_FDCWD, tempSource, AT_FDCWD, temporaryPath, AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    temporaryPath[0] = '\0';
    return false;
}
#else
static bool nameTemporary(int)
{
    return false;
}
#endif

void abandonToFile(std::FILE* fpTo)
{
    sigset_t tempPreviousMask = blockCleanupSignals();
    std::fclose(fpTo);
    removeWhatThisRunMade();
    disarmCleanup();
    sigprocmask(SIG_SETMASK, &tempPreviousMask, nullptr);
}

bool commitToFile(std::FILE* fpTo)
{
    // Only a replacement is synced: were the machine to crash after the
    // rename with the data still in memory, the old content would be lost.
    // A new to-file has nothing to lose, just as with cp or cat.
    if (std::fflush(fpTo) != 0 ||
        (toFileWay == toFileReplacing && fdatasync(fileno(fpTo)) != 0)) {
        abandonToFile(fpTo);
        return false;
    }
    // From here on the signals wait: an interrupt either comes before, and
    // the old to-file stays, or after the merge is in place.
    sigset_t tempPreviousMask = blockCleanupSignals();
    bool tempCommitted = true;
    if (toFileWay == toFileInPlace) {
        tempCommitted = std::fclose(fpTo) == 0;
    } else {
        if (temporaryUnnamed) {
            tempCommitted = nameTemporary(fileno(fpTo));
            if (tempCommitted) {
                setCleanup(temporaryPath, fileno(fpTo));
            }
        }
        // The close is checked before the rename: a close that fails (a
        // network file system's late write error) leaves the old to-file.
        tempCommitted = std::fclose(fpTo) == 0 && tempCommitted &&
                        rename(temporaryPath, targetPath) == 0;
    }
    if (!tempCommitted) {
        removeWhatThisRunMade();
    }
    disarmCleanup();
    sigprocmask(SIG_SETMASK, &tempPreviousMask, nullptr);
    return tempCommitted;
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
    return tempPage > 0 && tempShift % static_cast<unsigned long>(tempPage) != 0 &&
           fstat(input, &tempInputStat) == 0 && S_ISREG(tempInputStat.st_mode) &&
           fstatfs(output, &tempOutputSystem) == 0 &&
           (tempOutputSystem.f_type == EXT4_SUPER_MAGIC ||
            tempOutputSystem.f_type == XFS_SUPER_MAGIC ||
            tempOutputSystem.f_type == BTRFS_SUPER_MAGIC);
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

// The kernel copies from file to file, sharing the blocks outright on a
// copy-on-write file system; off the page grid on ext4, XFS and btrfs, a
// buffer copies faster. When the copy is declined for this pair of files (an older
// kernel, another file system, a device) or fails, or its very first call
// copies nothing, which on procfs and sysfs does not mean an empty input,
// the block loop carries on from where it stopped and meets any real error
// itself.
CopyStatus copyFast(std::FILE* fpFrom, long startOffset, std::FILE* fpTo,
                    std::uint64_t* written)
{
    // The copy writes at the descriptor's own position, behind the stream's
    // back: nothing may wait in the stream's buffer beforehand, and the
    // stream is positioned afresh afterwards.
    if (std::fflush(fpTo) != 0) {
        return copyWriteFailed;
    }
    off_t tempOffset = startOffset;
    CopyStatus tempStatus = copyUnfinished;
    const bool tempBuffered = copiesFasterThroughBuffer(
        fileno(fpFrom), tempOffset, fileno(fpTo), static_cast<off_t>(*written));
    // A replacement is synced before its rename. Its writeback starts
    // behind the copy, a few MiB at a time, so that the sync waits for the
    // tail alone.
    const bool tempWriteBehind = toFileWay == toFileReplacing;
    const std::size_t tempChunk = tempWriteBehind ? std::size_t(8) << 20 : std::size_t(1) << 30;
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
        if (tempWriteBehind) {
            // Only a hint: the sync at commit meets any real write error.
            sync_file_range(fileno(fpTo), static_cast<off_t>(*written), tempCopied,
                            SYNC_FILE_RANGE_WRITE);
        }
        *written += static_cast<std::uint64_t>(tempCopied);
    }
    if (fseeko(fpTo, static_cast<off_t>(*written), SEEK_SET) != 0) {
        return copyWriteFailed;
    }
    if (tempStatus == copyUnfinished && fseeko(fpFrom, tempOffset, SEEK_SET) != 0) {
        return copyReadFailed;
    }
    return tempStatus;
}
#else
CopyStatus copyFast(std::FILE*, long, std::FILE*, std::uint64_t*)
{
    return copyUnfinished;
}
#endif
