// The to-file on POSIX systems: how it is opened, committed and abandoned.
//
// The kernel opens the to-file first, as cat would, so that its own rules
// for links and files in sticky folders apply. Then the folder that holds
// the file the kernel reached is opened once, and every later step goes
// through that folder's descriptor: no path is resolved again, so a folder
// swapped for a link while the merge runs never redirects it.
//
// The to-file is written one of three ways, chosen before the merge starts:
// - replacing: an existing regular file with one link. The merge goes to a
//   temporary file in the same folder, which takes the old file's
//   attributes, and is renamed over it at the commit, once the name is seen
//   to still show the old file. On Linux the temporary file has no name
//   until just before the rename (O_TMPFILE), so a killed run leaves
//   nothing; elsewhere it is a hidden file beside the to-file.
// - new: the same, where no file stands yet; the name must still be free.
// - in place: through the descriptor the kernel opened: a device, a file
//   with more than one link (so that all its names keep showing one file),
//   a mount point, a file in a folder that is append-only or that the user
//   may not write, a file whose attributes cannot be carried. A regular
//   file is not touched until the whole merge is staged in a temporary
//   file (beside it, else in the system's temporary folder), which is then
//   copied in with the interrupts held. Only where no folder the user may
//   write can take the staged file is the to-file truncated and written as
//   "wb" does.
// The state is one record, fixed before the interrupt handler is armed.
// The tool links the C library alone, which keeps a small merge's start as
// quick as cat's.
#include "platform.h"
#include "temporary_name.h"
#include "to_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

#if defined(O_PATH)
constexpr int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

enum ToFileWay { toFileInPlace, toFileNew, toFileReplacing };

// What openToFile settles on before a byte is written.
enum ToFileChoice { chooseReplace, chooseInPlace, chooseRefuse };

struct ToFile {
    ToFileWay way;
    int folder;                 // holds the to-file's name; every step goes through it
    char name[NAME_MAX + 1];    // the to-file's name in that folder
    int existing;               // the old to-file as the kernel opened it, or -1
    struct stat existingStat;   // what the old to-file was when opened
    int descriptor;             // what the merge is written to, or -1
    bool staged;                // in place, by way of a staged copy of the merge
    int temporaryFolder;        // the temporary file's folder: `folder`, or the system's for a staged one
    bool unnamed;               // an O_TMPFILE, with no name until the commit
    char temporaryName[temporaryNameSize];
    // What a failure or an interrupt removes: this name in the temporary
    // folder, while it still names the file this run made. Changed with the
    // signals blocked, so that the handler never sees it half set.
    const char* cleanupName;
    dev_t cleanupDevice;
    ino_t cleanupInode;
};

static ToFile toFile = {toFileInPlace, -1, "", -1, {}, -1, false, -1, false, "", nullptr, 0, 0};

// The input that is also the to-file, and how much of it the run read.
static int guardedInput = -1;
static off_t guardedSize = 0;

void guardToFileInput(std::FILE* fp, std::uint64_t size)
{
    // A copy of the descriptor: the input is closed before the commit.
    guardedInput = fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0);
    guardedSize = static_cast<off_t>(size);
}

// False where the input that is the to-file has grown since it was read.
static bool guardedInputUnchanged()
{
    struct stat tempNow;
    return guardedInput < 0 || (fstat(guardedInput, &tempNow) == 0 && tempNow.st_size <= guardedSize);
}

bool toFileIsReplacement()
{
    return toFile.way == toFileReplacing;
}

// --- What this run made -------------------------------------------------------

// Removes the file this run made, where its name in its folder still names
// it: a file that existed before the run is never removed. fstatat and
// unlinkat are async-signal-safe: the interrupt handler calls this too.
static void removeWhatThisRunMade()
{
    const char* tempName = toFile.cleanupName;
    struct stat tempStat;
    if (tempName != nullptr &&
        fstatat(toFile.temporaryFolder, tempName, &tempStat, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(tempStat.st_mode) && tempStat.st_dev == toFile.cleanupDevice &&
        tempStat.st_ino == toFile.cleanupInode) {
        unlinkat(toFile.temporaryFolder, tempName, 0);
    }
}

static void setCleanup(const char* name, int descriptor)
{
    struct stat tempStat;
    if (fstat(descriptor, &tempStat) == 0) {
        toFile.cleanupDevice = tempStat.st_dev;
        toFile.cleanupInode = tempStat.st_ino;
        toFile.cleanupName = name;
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

// The commit blocks every signal that can be blocked, not only the three
// the cleanup takes: once the rename or the copy-in starts, SIGQUIT, a
// timer's SIGALRM or a CPU limit's SIGXCPU wait for its end as well.
static sigset_t blockEverySignal()
{
    sigset_t tempSet;
    sigfillset(&tempSet);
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

// Ends the to-file's lifecycle: the handlers as they were, nothing left to
// remove, the descriptors closed. Called with the signals blocked.
static void endToFile()
{
    if (cleanupArmed) {
        for (std::size_t i = 0; i < cleanupSignalCount; ++i) {
            sigaction(cleanupSignals[i], &previousActions[i], nullptr);
        }
        cleanupArmed = false;
    }
    toFile.cleanupName = nullptr;
    if (toFile.existing >= 0) {
        close(toFile.existing);
        toFile.existing = -1;
    }
    if (toFile.temporaryFolder >= 0 && toFile.temporaryFolder != toFile.folder) {
        close(toFile.temporaryFolder);
    }
    toFile.temporaryFolder = -1;
    if (toFile.folder >= 0) {
        close(toFile.folder);
        toFile.folder = -1;
    }
}

// --- Where the to-file is -------------------------------------------------------

#if defined(__linux__)
// A sysctl's number, or 0 where it cannot be read.
static int sysctlValue(const char* path)
{
    int tempFile = open(path, O_RDONLY | O_CLOEXEC);
    if (tempFile < 0) {
        return 0;
    }
    char tempText[16] = {};
    const ssize_t tempLength = read(tempFile, tempText, sizeof tempText - 1);
    close(tempFile);
    return tempLength > 0 ? std::atoi(tempText) : 0;
}
#endif

// The kernel's rule for following a symbolic link in a sticky folder that
// others may write (fs.protected_symlinks): only a link of the follower's
// own, or of the folder's owner. The kernel applied it to the links its
// own open followed; the tool applies it to every link it follows itself,
// which another user may have put there since.
static bool refusedToFollow(const struct stat& link)
{
#if defined(__linux__)
    struct stat tempFolder;
    if (fstat(toFile.folder, &tempFolder) != 0) {
        return true;
    }
    return (tempFolder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && link.st_uid != geteuid() &&
           link.st_uid != tempFolder.st_uid && sysctlValue("/proc/sys/fs/protected_symlinks") >= 1;
#else
    (void)link;
    return false;
#endif
}

// Opens the folder in which `path`, relative to the folder `at`, names its
// last component, as the to-file's folder, and takes that component as the
// to-file's name. False, with errno set, where the folder cannot be opened
// or the component names no file ("", "." or "..", a name too long).
static bool enterFolderOf(int at, const char* path)
{
    const char* tempSlash = std::strrchr(path, '/');
    const char* tempName = tempSlash == nullptr ? path : tempSlash + 1;
    const std::size_t tempNameLength = std::strlen(tempName);
    if (tempNameLength == 0 || std::strcmp(tempName, ".") == 0 || std::strcmp(tempName, "..") == 0) {
        errno = EISDIR;
        return false;
    }
    if (tempNameLength > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    int tempFolder = -1;
    if (tempSlash == nullptr) {
        tempFolder = openat(at, ".", folderFlags);
    } else {
        // The folder as the path spells it, up to its last slash ("/" for
        // the root).
        char* tempFolderPath = strndup(path, static_cast<std::size_t>(tempSlash - path) + 1);
        if (tempFolderPath == nullptr) {
            return false;
        }
        tempFolder = openat(at, tempFolderPath, folderFlags);
        std::free(tempFolderPath);
    }
    if (tempFolder < 0) {
        return false;
    }
    if (toFile.folder >= 0) {
        close(toFile.folder);
    }
    toFile.folder = tempFolder;
    std::memcpy(toFile.name, tempName, tempNameLength + 1);
    return true;
}

enum Reached { reachedFile, reachedNothing, reachedError };

// Follows the to-file's symbolic links, each from the folder it is in,
// until the name in the folder is no link: a symbolic link stays a link,
// and the file it leads to is replaced in that file's own folder. Called
// only after the kernel's own open of the path followed the same links by
// its rules. *reached is what the name shows at the end.
static Reached followLinks(struct stat* reached)
{
    // A link's content, which the kernel keeps within PATH_MAX.
    static char tempTarget[PATH_MAX];
    for (int tempHops = 0; tempHops < 40; ++tempHops) {
        if (fstatat(toFile.folder, toFile.name, reached, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? reachedNothing : reachedError;
        }
        if (!S_ISLNK(reached->st_mode)) {
            return reachedFile;
        }
        if (refusedToFollow(*reached)) {
            errno = EACCES;
            return reachedError;
        }
        const ssize_t tempLength = readlinkat(toFile.folder, toFile.name, tempTarget, sizeof tempTarget - 1);
        if (tempLength <= 0) {
            return reachedError;
        }
        tempTarget[tempLength] = '\0';
        if (!enterFolderOf(toFile.folder, tempTarget)) {
            return reachedError;
        }
    }
    errno = ELOOP;
    return reachedError;
}

#if defined(__linux__)
// The mount that a descriptor's file is on (procfs), or -1 where unknown.
static long mountIdOf(int descriptor)
{
    char tempPath[48];
    std::snprintf(tempPath, sizeof tempPath, "/proc/self/fdinfo/%d", descriptor);
    int tempInfo = open(tempPath, O_RDONLY | O_CLOEXEC);
    if (tempInfo < 0) {
        return -1;
    }
    char tempText[1024];
    const ssize_t tempLength = read(tempInfo, tempText, sizeof tempText - 1);
    close(tempInfo);
    if (tempLength <= 0) {
        return -1;
    }
    tempText[tempLength] = '\0';
    const char* tempField = std::strstr(tempText, "\nmnt_id:");
    return tempField == nullptr ? -1 : std::strtol(tempField + 8, nullptr, 10);
}
#endif

// The kernel refuses an open with O_CREAT of another user's file in a
// sticky folder that others may write (fs.protected_regular), as
// `cat > file` makes. The tool opens an existing to-file without O_CREAT,
// so it applies that rule itself, to every way of writing.
static bool refusedInStickyFolder(const struct stat& folder, const struct stat& file)
{
#if defined(__linux__)
    if ((folder.st_mode & S_ISVTX) == 0 || file.st_uid == folder.st_uid || file.st_uid == geteuid()) {
        return false;
    }
    const int tempLevel = sysctlValue("/proc/sys/fs/protected_regular");
    return (tempLevel >= 1 && (folder.st_mode & S_IWOTH) != 0) ||
           (tempLevel >= 2 && (folder.st_mode & S_IWGRP) != 0);
#else
    (void)folder;
    (void)file;
    return false;
#endif
}

// A to-file that is itself a mount point (a single file bind-mounted, as
// containers do): no rename can replace it.
static bool toFileIsMountPoint(const struct stat& folder)
{
    if (toFile.existingStat.st_dev != folder.st_dev) {
        return true;
    }
#if defined(__linux__)
    // A file bound from the same file system has the same device.
    const long tempFileMount = mountIdOf(toFile.existing);
    const long tempFolderMount = mountIdOf(toFile.folder);
    return tempFileMount >= 0 && tempFolderMount >= 0 && tempFileMount != tempFolderMount;
#else
    return false;
#endif
}

#if defined(__linux__)
// An inode-flags request (FS_IOC_*) on a file. The requests are unsigned
// long, which glibc's ioctl takes and musl's takes as an int: the kernel
// reads 32 bits either way.
static int fileIoctl(int descriptor, unsigned long request, void* argument)
{
    return ioctl(descriptor, request, argument);
}
#endif

// An append-only folder (chattr +a) takes new names but renames none.
static bool folderIsAppendOnly()
{
#if defined(__linux__)
    int tempFolder = openat(toFile.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder < 0) {
        return false;  // a folder the user may not read: the rename will tell
    }
    int tempFlags = 0;
    const bool tempAppendOnly = fileIoctl(tempFolder, FS_IOC_GETFLAGS, &tempFlags) == 0 &&
                                (tempFlags & FS_APPEND_FL) != 0;
    close(tempFolder);
    return tempAppendOnly;
#else
    return false;
#endif
}

// Chooses how the to-file is written, from what the kernel opened and
// what its folder holds. Sets errno where the to-file is refused.
static ToFileChoice chooseWay(const char* path)
{
    if (path[0] == '\0') {
        errno = ENOENT;
        return chooseRefuse;
    }
    // The kernel opens the to-file first, as cat would: it follows links by
    // its own rules (fs.protected_symlinks) and refuses a file the user may
    // not write. Neither creating nor truncating, the open changes nothing.
    toFile.existing = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (toFile.existing < 0) {
        if (errno != ENOENT) {
            return chooseRefuse;
        }
    } else if (fstat(toFile.existing, &toFile.existingStat) != 0) {
        return chooseRefuse;
    } else if (!S_ISREG(toFile.existingStat.st_mode)) {
        return chooseInPlace;  // a device, written through as it is
    }
    // The folder that holds what the kernel reached, opened once.
    struct stat tempReached;
    struct stat tempFolder;
    if (!enterFolderOf(AT_FDCWD, path)) {
        return chooseRefuse;
    }
    const Reached tempWhat = followLinks(&tempReached);
    if (tempWhat == reachedError || fstat(toFile.folder, &tempFolder) != 0) {
        return chooseRefuse;
    }
    if (toFile.existing < 0) {
        if (tempWhat != reachedNothing) {
            errno = EEXIST;  // a file came at the name meanwhile
            return chooseRefuse;
        }
        toFile.way = toFileNew;
        return chooseReplace;
    }
    if (tempWhat != reachedFile || tempReached.st_dev != toFile.existingStat.st_dev ||
        tempReached.st_ino != toFile.existingStat.st_ino) {
        errno = ENOENT;  // the name no longer leads to the file the kernel opened
        return chooseRefuse;
    }
    if (refusedInStickyFolder(tempFolder, toFile.existingStat)) {
        errno = EACCES;
        return chooseRefuse;
    }
    toFile.way = toFileReplacing;
    return toFile.existingStat.st_nlink != 1 || toFileIsMountPoint(tempFolder) || folderIsAppendOnly()
               ? chooseInPlace
               : chooseReplace;
}

// --- The temporary file ----------------------------------------------------------

// A seed for a temporary name: this moment, this process and the attempt.
static std::uint32_t temporarySeed(int attempt)
{
    struct timespec tempNow = {};
    clock_gettime(CLOCK_REALTIME, &tempNow);
    return static_cast<std::uint32_t>(tempNow.tv_nsec) ^ static_cast<std::uint32_t>(tempNow.tv_sec) << 7 ^
           static_cast<std::uint32_t>(getpid()) << 16 ^ static_cast<std::uint32_t>(attempt) * 0x9E3779B9u;
}

// Creates the temporary file in `folder`, which becomes the temporary
// folder: unnamed where the system offers it, else under a hidden name,
// never through an existing one. Readable too, for a staged merge.
static int createTemporary(int folder, mode_t mode)
{
    toFile.temporaryFolder = folder;
    toFile.unnamed = false;
#if defined(__linux__) && defined(O_TMPFILE)
    // The unnamed file gets its name through /proc/self/fd at the commit.
    // Any failure tries the named way, which fails as well where the
    // folder cannot take a file.
    if (access("/proc/self/fd", X_OK) == 0) {
        int tempDescriptor = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (tempDescriptor >= 0) {
            toFile.unnamed = true;
            return tempDescriptor;
        }
    }
#endif
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        makeTemporaryName(toFile.name, temporarySeed(tempAttempt), toFile.temporaryName);
        int tempDescriptor = openat(folder, toFile.temporaryName,
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (tempDescriptor >= 0) {
            setCleanup(toFile.temporaryName, tempDescriptor);
        }
        if (tempDescriptor >= 0 || errno != EEXIST) {
            return tempDescriptor;
        }
    }
    return -1;
}

// Links the unnamed temporary file in as `name` in the temporary folder.
static bool linkTemporary(int descriptor, const char* name)
{
    char tempSource[32];
    std::snprintf(tempSource, sizeof tempSource, "/proc/self/fd/%d", descriptor);
    return linkat(AT_FDCWD, tempSource, toFile.temporaryFolder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the unnamed temporary file a hidden name in its folder.
static bool nameTemporary(int descriptor)
{
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        makeTemporaryName(toFile.name, temporarySeed(tempAttempt), toFile.temporaryName);
        if (linkTemporary(descriptor, toFile.temporaryName)) {
            setCleanup(toFile.temporaryName, descriptor);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The system's temporary folder, opened: TMPDIR, else, or where TMPDIR
// cannot be opened, /tmp. -1, with the error of /tmp's open, where neither can.
static int systemTemporaryFolder()
{
    const char* tempPath = std::getenv("TMPDIR");
    const int tempFolder = tempPath != nullptr && tempPath[0] != '\0' ? open(tempPath, folderFlags) : -1;
    return tempFolder >= 0 ? tempFolder : open("/tmp", folderFlags);
}

// --- The old file's attributes ------------------------------------------------------

enum CarryResult { carried, carryNotPermitted, carryFailed };

// Where the user may not set an attribute, or the file system keeps none,
// the to-file is written in place instead; any other failure refuses it.
static CarryResult carryFailure()
{
    return errno == EPERM || errno == EACCES || errno == ENOTSUP || errno == EOPNOTSUPP ? carryNotPermitted
                                                                                        : carryFailed;
}

#if defined(__linux__)
// The inode flags that chattr sets on a file and that mean something for a
// log: no atime, no dump, secure deletion, undeletable, synchronous,
// compression, data journalling, tail merging, copy on write, DAX.
constexpr int carriedInodeFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                  FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                                  FS_NOCOW_FL | FS_DAX_FL;

// The old file's inode flags and project ID (XFS, ext4), on the empty
// temporary file; where the file system or the user cannot set them, the
// to-file is written in place.
static CarryResult carryInodeFlags(int from, int to)
{
    int tempFrom = 0;
    int tempTo = 0;
    if (fileIoctl(from, FS_IOC_GETFLAGS, &tempFrom) == 0) {
        if (fileIoctl(to, FS_IOC_GETFLAGS, &tempTo) != 0) {
            return carryNotPermitted;
        }
        if (((tempFrom ^ tempTo) & carriedInodeFlags) != 0) {
            int tempWanted = (tempTo & ~carriedInodeFlags) | (tempFrom & carriedInodeFlags);
            if (fileIoctl(to, FS_IOC_SETFLAGS, &tempWanted) != 0 || fileIoctl(to, FS_IOC_GETFLAGS, &tempTo) != 0 ||
                ((tempFrom ^ tempTo) & carriedInodeFlags) != 0) {
                return carryNotPermitted;
            }
        }
    }
    struct fsxattr tempFromProject = {};
    struct fsxattr tempToProject = {};
    if (fileIoctl(from, FS_IOC_FSGETXATTR, &tempFromProject) == 0) {
        if (fileIoctl(to, FS_IOC_FSGETXATTR, &tempToProject) != 0) {
            return carryNotPermitted;
        }
        if (tempToProject.fsx_projid != tempFromProject.fsx_projid) {
            tempToProject.fsx_projid = tempFromProject.fsx_projid;
            if (fileIoctl(to, FS_IOC_FSSETXATTR, &tempToProject) != 0 ||
                fileIoctl(to, FS_IOC_FSGETXATTR, &tempToProject) != 0 ||
                tempToProject.fsx_projid != tempFromProject.fsx_projid) {
                return carryNotPermitted;
            }
        }
    }
    return carried;
}

// The old file's POSIX access ACL and its user and trusted extended
// attributes (only root sees trusted.*). security.* belongs to the
// system's policy, which labels the new file itself. Where the old file
// has no access ACL, one that the folder's default ACL gave the temporary
// file is removed: the replacement grants no one more than the old file.
static CarryResult carryExtendedAttributes(int from, int to)
{
    // The system's own limits on a list of names and on one value.
    static char tempNames[XATTR_LIST_MAX];
    static char tempValue[XATTR_SIZE_MAX];
    static const char accessAcl[] = "system.posix_acl_access";
    const ssize_t tempLength = flistxattr(from, tempNames, sizeof tempNames);
    if (tempLength < 0) {
        return errno == ENOTSUP ? carried : carryFailed;
    }
    bool tempHadAcl = false;
    for (ssize_t at = 0; at < tempLength; at += static_cast<ssize_t>(std::strlen(tempNames + at)) + 1) {
        const char* tempName = tempNames + at;
        const bool tempIsAcl = std::strcmp(tempName, accessAcl) == 0;
        if (!tempIsAcl && std::strncmp(tempName, "user.", 5) != 0 && std::strncmp(tempName, "trusted.", 8) != 0) {
            continue;
        }
        tempHadAcl = tempHadAcl || tempIsAcl;
        const ssize_t tempSize = fgetxattr(from, tempName, tempValue, sizeof tempValue);
        if (tempSize < 0 ||
            fsetxattr(to, tempName, tempValue, static_cast<std::size_t>(tempSize), 0) != 0) {
            return carryFailure();
        }
    }
    if (!tempHadAcl && fremovexattr(to, accessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return carryNotPermitted;
    }
    return carried;
}
#endif

// Gives the temporary file what callers see of the old one: the inode
// flags first, while the file is empty and still the user's; owner and
// group, then the access ACL and attributes, then the mode last, since
// changing the owner clears the set-ID bits.
static CarryResult carryAttributes(int from, const struct stat& fromStat, int to)
{
#if defined(__linux__)
    CarryResult tempCarried = carryInodeFlags(from, to);
    if (tempCarried != carried) {
        return tempCarried;
    }
#endif
    if (fchown(to, fromStat.st_uid, fromStat.st_gid) != 0) {
        // EINVAL: an owner that this user namespace cannot map.
        return errno == EPERM || errno == EINVAL ? carryNotPermitted : carryFailed;
    }
#if defined(__linux__)
    tempCarried = carryExtendedAttributes(from, to);
    if (tempCarried != carried) {
        return tempCarried;
    }
#endif
    return fchmod(to, fromStat.st_mode & 07777) == 0 ? carried : carryFailure();
}

// --- Opening ---------------------------------------------------------------------

// Creates the temporary file of a replacement or a new to-file, and gives it
// the old file's attributes. Returns chooseInPlace where the folder cannot
// take it because the user may not write there, or the attributes cannot
// be carried.
static ToFileChoice openReplacement()
{
    const bool tempReplacing = toFile.existing >= 0;
    // A new file's mode is 0666 less the umask, as "wb" gives it; a
    // replacement stays private until it has the old file's mode.
    toFile.descriptor = createTemporary(toFile.folder, tempReplacing ? 0600 : 0666);
    if (toFile.descriptor < 0) {
        // Only a folder the user may not write sends the merge in place:
        // after any other failure (a full disk, a quota) writing in place
        // would lose the old to-file. A new one could not be created there.
        return tempReplacing && (errno == EACCES || errno == EPERM) ? chooseInPlace : chooseRefuse;
    }
    if (!tempReplacing) {
        return chooseReplace;
    }
    const CarryResult tempCarried = carryAttributes(toFile.existing, toFile.existingStat, toFile.descriptor);
    if (tempCarried == carried) {
        return chooseReplace;
    }
    removeWhatThisRunMade();
    toFile.cleanupName = nullptr;
    close(toFile.descriptor);
    toFile.descriptor = -1;
    return tempCarried == carryNotPermitted ? chooseInPlace : chooseRefuse;
}

// Creates the file that a merge written in place is staged in: beside the
// to-file where its folder takes one (neither append-only, whose staged
// name could not be removed, nor closed to the user), else in the system's
// temporary folder. Private: only the to-file's own mode counts.
static int createStaged()
{
    if (!folderIsAppendOnly()) {
        const int tempDescriptor = createTemporary(toFile.folder, 0600);
        if (tempDescriptor >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) {
            return tempDescriptor;
        }
    }
    const int tempFolder = systemTemporaryFolder();
    if (tempFolder < 0) {
        return -1;
    }
    const int tempDescriptor = createTemporary(tempFolder, 0600);
    if (tempDescriptor < 0) {
        const int tempError = errno;
        close(tempFolder);
        toFile.temporaryFolder = -1;
        errno = tempError;
    }
    return tempDescriptor;
}

// Opens the to-file to be written in place. A regular file is left as it
// is while the merge is staged; a device is written through as cat writes
// it. Where no folder the user may write can take the staged merge, the
// to-file is truncated and written as "wb" does; after any other failure
// (a full disk, a quota) that would risk the old content, and it is refused.
// A to-file that is one of the inputs is refused unless staged: writing it
// directly would overwrite the input before it was read.
static ToFileChoice openInPlace(bool isAnInput, bool* wouldOverwriteAnInput)
{
    toFile.way = toFileInPlace;
    if (S_ISREG(toFile.existingStat.st_mode)) {
        toFile.descriptor = createStaged();
        if (toFile.descriptor >= 0) {
            toFile.staged = true;
            return chooseInPlace;
        }
        if (errno != EACCES && errno != EPERM && errno != EROFS) {
            return chooseRefuse;
        }
    }
    if (isAnInput) {
        *wouldOverwriteAnInput = true;
        return chooseRefuse;
    }
    // A device may make the writes wait, as they would for cat.
    const int tempFlags = fcntl(toFile.existing, F_GETFL);
    if (tempFlags < 0 || fcntl(toFile.existing, F_SETFL, tempFlags & ~O_NONBLOCK) != 0 ||
        (S_ISREG(toFile.existingStat.st_mode) && ftruncate(toFile.existing, 0) != 0)) {
        return chooseRefuse;
    }
    toFile.descriptor = toFile.existing;
    toFile.existing = -1;
    return chooseInPlace;
}

// Opens a to-file that is a FIFO as cat opens one: the open waits for a
// reader, and an interrupt meanwhile ends the run with nothing made. The
// merge passes through it as a stream; nothing is ever removed from its
// path. Returns -1 where the path names no FIFO once opened.
static int openFifo(const char* path)
{
    int tempDescriptor = -1;
    do {
        tempDescriptor = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (tempDescriptor < 0 && errno == EINTR);
    struct stat tempOpened;
    if (tempDescriptor >= 0 && (fstat(tempDescriptor, &tempOpened) != 0 || !S_ISFIFO(tempOpened.st_mode))) {
        close(tempDescriptor);  // no longer a FIFO: opened the usual way instead
        tempDescriptor = -1;
    }
    return tempDescriptor;
}

std::FILE* openToFile(const char* path, bool isAnInput, bool* wouldOverwriteAnInput)
{
    *wouldOverwriteAnInput = false;
    struct stat tempNamed;
    if (stat(path, &tempNamed) == 0 && S_ISFIFO(tempNamed.st_mode)) {
        if (isAnInput) {
            *wouldOverwriteAnInput = true;  // its bytes pass once: they cannot be read and written
            return nullptr;
        }
        const int tempFifo = openFifo(path);
        if (tempFifo >= 0) {
            toFile.way = toFileInPlace;
            toFile.descriptor = tempFifo;
            std::FILE* fpFifo = fdopen(tempFifo, "wb");
            if (fpFifo == nullptr) {
                close(tempFifo);
            }
            return fpFifo;
        }
    }
    // The signals wait while the file is created and the handler armed: one
    // that came just before ends the run with nothing created, one that
    // comes after finds the handler in place.
    sigset_t tempPreviousMask = blockCleanupSignals();
    ToFileChoice tempChoice = chooseWay(path);
    if (tempChoice == chooseReplace) {
        tempChoice = openReplacement();
    }
    if (tempChoice == chooseInPlace) {
        tempChoice = openInPlace(isAnInput, wouldOverwriteAnInput);
    }
    std::FILE* fpTo = tempChoice == chooseRefuse ? nullptr : fdopen(toFile.descriptor, "wb");
    if (fpTo == nullptr) {
        removeWhatThisRunMade();
        if (toFile.descriptor >= 0) {
            close(toFile.descriptor);
            toFile.descriptor = -1;
        }
        endToFile();
    } else {
        if (toFile.existing >= 0 && !toFile.staged) {
            close(toFile.existing);  // its attributes are carried
            toFile.existing = -1;
        }
        armCleanup();
    }
    sigprocmask(SIG_SETMASK, &tempPreviousMask, nullptr);
    return fpTo;
}

// --- Commit and abandon ----------------------------------------------------------

// Whether the to-file's name still shows what the run found there: the old
// file, with its one link, or nothing. Anything else, another merge's or
// the user's own, is kept.
static bool nameShowsWhatWasThere()
{
    struct stat tempNow;
    if (fstatat(toFile.folder, toFile.name, &tempNow, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && toFile.way == toFileNew;
    }
    return toFile.way == toFileReplacing && tempNow.st_dev == toFile.existingStat.st_dev &&
           tempNow.st_ino == toFile.existingStat.st_ino && tempNow.st_nlink == 1;
}

// Syncs the to-file's folder, and with it a rename in it. A folder the user
// may not read cannot be opened to be synced: that is left to the system.
static bool syncFolder()
{
    const int tempFolder = openat(toFile.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder < 0) {
        return errno == EACCES;
    }
    const bool tempSynced = fsync(tempFolder) == 0;
    close(tempFolder);
    return tempSynced;
}

void abandonToFile(std::FILE* fpTo)
{
    sigset_t tempPreviousMask = blockCleanupSignals();
    std::fclose(fpTo);
    removeWhatThisRunMade();
    endToFile();
    sigprocmask(SIG_SETMASK, &tempPreviousMask, nullptr);
}

// Copies the staged merge, `size` bytes, over the to-file from its start,
// then cuts the to-file to that size: by the kernel's copy, which shares
// the blocks outright where the file system can (XFS, btrfs), else through
// one buffer.
static bool copyStagedIn(int staged, off_t size)
{
    off_t tempIn = 0;
    off_t tempOut = 0;
#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
    while (tempIn < size) {
        const ssize_t tempCopied = copy_file_range(staged, &tempIn, toFile.existing, &tempOut,
                                                   static_cast<std::size_t>(size - tempIn), 0);
        if (tempCopied <= 0) {
            break;  // declined (another file system) or failed: the buffer carries on
        }
    }
#endif
    static unsigned char tempBuffer[64 * 1024];
    while (tempIn < size) {
        const ssize_t tempGot = pread(staged, tempBuffer, sizeof tempBuffer, tempIn);
        if (tempGot <= 0) {
            return false;
        }
        for (ssize_t tempDone = 0; tempDone < tempGot;) {
            const ssize_t tempPut = pwrite(toFile.existing, tempBuffer + tempDone,
                                           static_cast<std::size_t>(tempGot - tempDone), tempOut);
            if (tempPut <= 0) {
                return false;
            }
            tempDone += tempPut;
            tempOut += tempPut;
        }
        tempIn += tempGot;
    }
    return ftruncate(toFile.existing, size) == 0;
}

// Puts a staged merge in place over the to-file, with the signals blocked:
// only SIGKILL or a crash can stop the copy-in. The staged file gets its
// name first, so that whatever stops it leaves the whole merge where the
// user can find it; it is removed once the copy-in is synced. Where the
// copy-in fails, it stays, and the run fails.
static bool commitStaged(std::FILE* fpTo)
{
    struct stat tempStaged;
    if (fstat(fileno(fpTo), &tempStaged) != 0 || (toFile.unnamed && !nameTemporary(fileno(fpTo)))) {
        std::fclose(fpTo);
        return false;
    }
#if defined(__linux__)
    // Room for the merge is taken before a byte of the old content goes, so
    // that a full disk or a quota still leaves it as it was.
    if (fallocate(toFile.existing, FALLOC_FL_KEEP_SIZE, 0, tempStaged.st_size) != 0 &&
        errno != EOPNOTSUPP) {
        std::fclose(fpTo);
        return false;
    }
#endif
    const bool tempCopied = copyStagedIn(fileno(fpTo), tempStaged.st_size) && fdatasync(toFile.existing) == 0;
    if (tempCopied) {
        removeWhatThisRunMade();
    }
    toFile.cleanupName = nullptr;  // a merge staged but not copied in is kept
    return std::fclose(fpTo) == 0 && tempCopied;
}

bool commitToFile(std::FILE* fpTo)
{
    // Only a replacement is synced: were the machine to crash after the
    // rename with the data still in memory, the old content would be lost.
    // A new to-file has nothing to lose, just as with cp or cat.
    if (std::fflush(fpTo) != 0 ||
        (toFile.way == toFileReplacing && fdatasync(fileno(fpTo)) != 0)) {
        abandonToFile(fpTo);
        return false;
    }
    // From here on the signals wait: an interrupt either comes before, and
    // the old to-file stays, or after the merge is in place.
    sigset_t tempPreviousMask = blockEverySignal();
    bool tempCommitted = true;
    if (!guardedInputUnchanged()) {
        std::fclose(fpTo);
        tempCommitted = false;
    } else if (toFile.staged) {
        tempCommitted = commitStaged(fpTo);
    } else if (toFile.way == toFileInPlace) {
        tempCommitted = std::fclose(fpTo) == 0;
    } else if (toFile.way == toFileNew && toFile.unnamed) {
        // Linked in at its name, which must still be free: never over a
        // file that came there meanwhile. An append-only folder allows it.
        tempCommitted = linkTemporary(fileno(fpTo), toFile.name);
        if (tempCommitted) {
            setCleanup(toFile.name, fileno(fpTo));
        }
        tempCommitted = std::fclose(fpTo) == 0 && tempCommitted;
    } else {
        tempCommitted = !toFile.unnamed || nameTemporary(fileno(fpTo));
        // The close is checked before the rename: a close that fails (a
        // network file system's late write error) leaves the old to-file.
        tempCommitted = std::fclose(fpTo) == 0 && tempCommitted && nameShowsWhatWasThere() &&
                        renameat(toFile.folder, toFile.temporaryName, toFile.folder, toFile.name) == 0;
        // Exit 0 means the merge is on the disk: the rename over an old
        // to-file is synced too, so that a crash cannot bring the old one
        // back once the user has deleted the inputs. Where that sync fails
        // the run fails, though the name already shows the merge.
        tempCommitted = tempCommitted && (toFile.way != toFileReplacing || syncFolder());
    }
    if (!tempCommitted) {
        removeWhatThisRunMade();
    }
    endToFile();
    sigprocmask(SIG_SETMASK, &tempPreviousMask, nullptr);
    return tempCommitted;
}
