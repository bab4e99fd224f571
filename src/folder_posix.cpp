// The to-file's path on POSIX systems: the kernel's own open of it, the
// folder that holds what that open reached, opened once, and the name in
// it, with symbolic links followed one by one by the kernel's rules for
// sticky folders; what the name shows; the folder's and the file's facts
// that the policy asks for.
#include "file_system.h"
#include "inode_flags_linux.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#include <linux/limits.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#endif

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

// A folder is opened for reading where the user may read it, so that its
// flags can be asked and it can be synced through the one handle; else
// only to find names in.
constexpr int readableFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#if defined(O_PATH)
constexpr int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// What the policy asks of a file or a folder, in one call where the kernel
// answers statx: its kind, identity, links (asked of the file system
// itself, as a layer such as bindfs may hold a count for a second, and a
// file linked just before the run would seem to have one link), owner,
// group, mode, the mount it is on, and its size and change time.
struct Facts {
    mode_t mode;
    FileIdentity identity;
    std::uint32_t links;
    std::uint32_t owner;
    std::uint32_t group;
    std::int64_t mount;  // -1 where the kernel does not tell it
    FileStamp stamp;
};

static Facts factsOfStat(const struct stat& status)
{
    return {status.st_mode,
            {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
            static_cast<std::uint32_t>(status.st_nlink),
            static_cast<std::uint32_t>(status.st_uid),
            static_cast<std::uint32_t>(status.st_gid),
            -1,
            {static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_ctim.tv_sec),
             static_cast<std::int64_t>(status.st_ctim.tv_nsec)}};
}

#if defined(__linux__)
// The mount that a descriptor's file is on (procfs), or -1 where unknown:
// for a kernel whose statx does not tell it.
static std::int64_t mountIdOf(int descriptor)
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
    return tempField == nullptr ? -1 : std::strtoll(tempField + 8, nullptr, 10);
}
#endif

// The facts of `name` in `folder` (or of `folder` itself, for an empty name
// with AT_EMPTY_PATH), by the flags of fstatat. Where statx is missing,
// fstatat's.
static SystemError factsOf(int folder, const char* name, int flags, Facts* facts)
{
#if defined(__linux__) && defined(SYS_statx) && defined(STATX_NLINK) && defined(AT_STATX_FORCE_SYNC)
#if defined(STATX_MNT_ID)
    const unsigned tempWanted = STATX_BASIC_STATS | STATX_MNT_ID;
#else
    const unsigned tempWanted = STATX_BASIC_STATS;
#endif
    struct statx tempStatus = {};
    if (syscall(SYS_statx, folder, name, flags | AT_STATX_FORCE_SYNC, tempWanted, &tempStatus) == 0) {
        *facts = {static_cast<mode_t>(tempStatus.stx_mode),
                  {static_cast<std::uint64_t>(makedev(tempStatus.stx_dev_major, tempStatus.stx_dev_minor)),
                   static_cast<std::uint64_t>(tempStatus.stx_ino)},
                  tempStatus.stx_nlink,
                  tempStatus.stx_uid,
                  tempStatus.stx_gid,
                  -1,
                  {static_cast<std::uint64_t>(tempStatus.stx_size),
                   static_cast<std::int64_t>(tempStatus.stx_ctime.tv_sec),
                   static_cast<std::int64_t>(tempStatus.stx_ctime.tv_nsec)}};
#if defined(STATX_MNT_ID)
        // An emulator (qemu-user) may pass the mask on without the field:
        // a mount ID of 0 tells nothing, and procfs is asked instead.
        if ((tempStatus.stx_mask & STATX_MNT_ID) != 0 && tempStatus.stx_mnt_id != 0) {
            facts->mount = static_cast<std::int64_t>(tempStatus.stx_mnt_id);
        }
#endif
        return noError;
    }
    if (errno != ENOSYS) {
        return errno;
    }
#endif
    struct stat tempStat;
    if (fstatat(folder, name, &tempStat, flags) != 0) {
        return errno;
    }
    *facts = factsOfStat(tempStat);
    return noError;
}

// The descriptor a path names (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N), or -1.
static int descriptorNamed(const char* path)
{
    const char* tempNumber = nullptr;
    if (std::strcmp(path, "/dev/stdout") == 0) {
        return STDOUT_FILENO;
    }
    if (std::strcmp(path, "/dev/stderr") == 0) {
        return STDERR_FILENO;
    }
    if (std::strncmp(path, "/dev/fd/", 8) == 0) {
        tempNumber = path + 8;
    } else if (std::strncmp(path, "/proc/self/fd/", 14) == 0) {
        tempNumber = path + 14;
    }
    if (tempNumber != nullptr && *tempNumber != '\0' && std::strspn(tempNumber, "0123456789") == std::strlen(tempNumber) &&
        std::strlen(tempNumber) < 9) {
        return std::atoi(tempNumber);
    }
    return -1;
}

SystemError checkDescriptorName(const char* path)
{
    const int tempDescriptor = descriptorNamed(path);
    return tempDescriptor >= 0 && fcntl(tempDescriptor, F_GETFD) < 0 && errno == EBADF ? EBADF : noError;
}

NativeHandle callersDescriptorNamed(const char* path)
{
    const int tempDescriptor = descriptorNamed(path);
    // A descriptor not open for writing is no way to write: its path is
    // then opened as any other, as cat would open it.
    const int tempFlags = tempDescriptor < 0 ? -1 : fcntl(tempDescriptor, F_GETFL);
    if (tempFlags < 0 || (tempFlags & O_ACCMODE) == O_RDONLY) {
        return noHandle;
    }
    return tempDescriptor;
}

// Takes the facts of what an open of the to-file's path reached; the
// descriptor is closed where they cannot be asked.
static SystemError takeTarget(int descriptor, Target* target)
{
    Facts tempFacts = {};
    const SystemError tempError = factsOf(descriptor, "", AT_EMPTY_PATH, &tempFacts);
    if (tempError != noError) {
        close(descriptor);
        return tempError;
    }
    target->kind = S_ISREG(tempFacts.mode) ? targetRegular : S_ISFIFO(tempFacts.mode) ? targetFifo : targetStream;
    target->handle = descriptor;
    target->identity = tempFacts.identity;
    target->links = tempFacts.links;
    target->owner = tempFacts.owner;
    target->group = tempFacts.group;
    target->mode = static_cast<std::uint32_t>(tempFacts.mode);
    target->mount = tempFacts.mount;
    target->stamp = tempFacts.stamp;
    return noError;
}

SystemError openTarget(const char* path, Target* target)
{
    *target = {targetMissing, noHandle, {0, 0}, 0, 0, 0, 0, -1, false};
    // Neither creating nor truncating, the open changes nothing. It follows
    // links by the kernel's rules (fs.protected_symlinks) and refuses a file
    // the user may not write.
    const int tempDescriptor = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tempDescriptor >= 0) {
        return takeTarget(tempDescriptor, target);
    }
    if (errno != ENXIO) {
        return errno == ENOENT && path[0] != '\0' ? noError : errno;
    }
    // A FIFO with no reader yet: opened where no open waits and no reader
    // learns of it, to be looked at before the open that waits.
#if defined(O_PATH)
    const int tempLooked = open(path, O_PATH | O_CLOEXEC);
#else
    const int tempLooked = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (tempLooked < 0) {
        return errno;
    }
    const SystemError tempError = takeTarget(tempLooked, target);
    if (tempError != noError) {
        return tempError;
    }
    if (target->kind != targetFifo) {
        close(tempLooked);
        *target = {targetMissing, noHandle, {0, 0}, 0, 0, 0, 0, -1, false};
        return ENXIO;  // as the first open found: no FIFO there by now
    }
    target->awaitingReader = true;
    return noError;
}

SystemError openTargetWaiting(const char* path, Target* target)
{
    *target = {targetMissing, noHandle, {0, 0}, 0, 0, 0, 0, -1, false};
    int tempDescriptor = -1;
    do {
        tempDescriptor = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (tempDescriptor < 0 && errno == EINTR);
    return tempDescriptor >= 0 ? takeTarget(tempDescriptor, target) : errno;
}

#if defined(__linux__)
// A sysctl's number. Where it cannot be read (no /proc in this mount
// namespace, /proc mounted with subset=pid), the rule is taken at its
// strictest, `strictest`: the tool never steps around a rule it cannot see.
static int sysctlValue(const char* path, int strictest)
{
    int tempFile = open(path, O_RDONLY | O_CLOEXEC);
    if (tempFile < 0) {
        return strictest;
    }
    char tempText[16] = {};
    const ssize_t tempLength = read(tempFile, tempText, sizeof tempText - 1);
    close(tempFile);
    return tempLength > 0 ? std::atoi(tempText) : strictest;
}

#endif

SystemError lookAtFile(NativeHandle handle, FileNow* now)
{
    Facts tempFacts = {};
    const SystemError tempError = factsOf(static_cast<int>(handle), "", AT_EMPTY_PATH, &tempFacts);
    if (tempError == noError) {
        *now = {tempFacts.identity, tempFacts.stamp, tempFacts.links};
    }
    return tempError;
}

// The kernel's rule for following a symbolic link in a sticky folder that
// others may write (fs.protected_symlinks): only a link of the follower's
// own, or of the folder's owner. The kernel applied it to the links its
// own open followed; the tool applies it to every link it follows itself,
// which another user may have put there since.
static bool refusedToFollow(int folder, const Facts& link)
{
#if defined(__linux__)
    Facts tempFolder = {};
    if (factsOf(folder, "", AT_EMPTY_PATH, &tempFolder) != noError) {
        return true;
    }
    return (tempFolder.mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && link.owner != geteuid() &&
           link.owner != tempFolder.owner && sysctlValue("/proc/sys/fs/protected_symlinks", 1) >= 1;
#else
    (void)folder;
    (void)link;
    return false;
#endif
}

// Opens a folder, for reading where the user may read it.
static int openFolder(int at, const char* path, bool* readable)
{
    int tempFolder = openat(at, path, readableFolderFlags);
    *readable = tempFolder >= 0;
    if (tempFolder < 0 && errno == EACCES) {
        tempFolder = openat(at, path, folderFlags);
    }
    return tempFolder;
}

// Opens the folder in which `path`, relative to the folder `at`, names its
// last component, and takes that component as the name. Returns the error
// where the folder cannot be opened or the component names no file ("",
// "." or "..", a name too long).
static SystemError enterFolderOf(int at, const char* path, Folder* folder)
{
    const char* tempSlash = std::strrchr(path, '/');
    const char* tempName = tempSlash == nullptr ? path : tempSlash + 1;
    const std::size_t tempNameLength = std::strlen(tempName);
    if (tempNameLength == 0 || std::strcmp(tempName, ".") == 0 || std::strcmp(tempName, "..") == 0) {
        return EISDIR;
    }
    if (tempNameLength > NAME_MAX) {
        return ENAMETOOLONG;
    }
    int tempFolder = -1;
    bool tempReadable = false;
    if (tempSlash == nullptr) {
        tempFolder = openFolder(at, ".", &tempReadable);
    } else {
        // The folder as the path spells it, up to its last slash ("/" for
        // the root).
        char* tempFolderPath = strndup(path, static_cast<std::size_t>(tempSlash - path) + 1);
        if (tempFolderPath == nullptr) {
            return ENOMEM;
        }
        tempFolder = openFolder(at, tempFolderPath, &tempReadable);
        std::free(tempFolderPath);
    }
    if (tempFolder < 0) {
        return errno;
    }
    if (folder->handle != noHandle) {
        close(static_cast<int>(folder->handle));
    }
    folder->handle = tempFolder;
    folder->readable = tempReadable;
    std::memcpy(folder->name, tempName, tempNameLength + 1);
    return noError;
}

// What a name's facts show.
static NameSeen seenOf(const Facts& facts)
{
    if (S_ISLNK(facts.mode) || S_ISDIR(facts.mode)) {
        return {nameShowsOther, {0, 0}, 0};
    }
    return {nameShowsFile, facts.identity, facts.links};
}

FolderOpening openFolderOf(const char* path, const Target&, Folder* folder)
{
    // A link's content, which the kernel keeps within PATH_MAX.
    static char tempTarget[PATH_MAX];
    const NameSeen tempNothing = {nameShowsNothing, {0, 0}, 0};
    folder->handle = noHandle;
    SystemError tempError = enterFolderOf(AT_FDCWD, path, folder);
    if (tempError != noError) {
        return {folderFailed, tempError, tempNothing};
    }
    // The name is looked at once more than links are followed: the target
    // of the last link the kernel would follow, as it follows that many.
    for (int tempHops = 0;; ++tempHops) {
        const int tempFolder = static_cast<int>(folder->handle);
        Facts tempFacts = {};
        tempError = factsOf(tempFolder, folder->name, AT_SYMLINK_NOFOLLOW, &tempFacts);
        if (tempError != noError) {
            return tempError == ENOENT ? FolderOpening{folderOpened, noError, tempNothing}
                                       : FolderOpening{folderFailed, tempError, tempNothing};
        }
        if (!S_ISLNK(tempFacts.mode)) {
            return {folderOpened, noError, seenOf(tempFacts)};
        }
        if (tempHops == linkHopsAtMost) {
            return {folderFailed, ELOOP, tempNothing};
        }
        if (refusedToFollow(tempFolder, tempFacts)) {
            return {folderLinkBarred, EACCES, tempNothing};
        }
        const ssize_t tempLength = readlinkat(tempFolder, folder->name, tempTarget, sizeof tempTarget - 1);
        if (tempLength <= 0) {
            return {folderFailed, tempLength < 0 ? errno : ENOENT, tempNothing};
        }
        tempTarget[tempLength] = '\0';
        tempError = enterFolderOf(tempFolder, tempTarget, folder);
        if (tempError != noError) {
            return {folderFailed, tempError, tempNothing};
        }
    }
}

SystemError lookAtName(const Folder& folder, NameSeen* seen)
{
    Facts tempFacts = {};
    const SystemError tempError = factsOf(static_cast<int>(folder.handle), folder.name, AT_SYMLINK_NOFOLLOW, &tempFacts);
    if (tempError == ENOENT) {
        *seen = {nameShowsNothing, {0, 0}, 0};
        return noError;
    }
    if (tempError == noError) {
        *seen = seenOf(tempFacts);
    }
    return tempError;
}

SystemError lookAtFolder(Folder* folder)
{
    Facts tempFacts = {};
    const SystemError tempError = factsOf(static_cast<int>(folder->handle), "", AT_EMPTY_PATH, &tempFacts);
    if (tempError != noError) {
        return tempError;
    }
    folder->identity = tempFacts.identity;
    folder->identityKnown = true;
    folder->owner = tempFacts.owner;
    folder->mode = static_cast<std::uint32_t>(tempFacts.mode);
    folder->mount = tempFacts.mount;
    return noError;
}

// The kernel refuses an open with O_CREAT of another user's file or FIFO in
// a sticky folder that others may write (fs.protected_regular,
// fs.protected_fifos), as `cat > file` makes. The tool opens an existing
// to-file without O_CREAT, so it applies those rules itself, to every way
// of writing.
bool barredInStickyFolder(const Folder& folder, const Target& target)
{
#if defined(__linux__)
    if ((target.kind != targetRegular && target.kind != targetFifo) || (folder.mode & S_ISVTX) == 0 ||
        target.owner == folder.owner || target.owner == geteuid()) {
        return false;
    }
    const int tempLevel = target.kind == targetFifo ? sysctlValue("/proc/sys/fs/protected_fifos", 2)
                                                    : sysctlValue("/proc/sys/fs/protected_regular", 2);
    return (tempLevel >= 1 && (folder.mode & S_IWOTH) != 0) || (tempLevel >= 2 && (folder.mode & S_IWGRP) != 0);
#else
    (void)folder;
    (void)target;
    return false;
#endif
}

bool targetIsMountPoint(const Folder& folder, const Target& target)
{
    if (target.identity.volume != folder.identity.volume) {
        return true;
    }
#if defined(__linux__)
    // A file bound from the same file system has the same device. A kernel
    // whose statx does not tell the mount is asked through procfs.
    const std::int64_t tempFileMount = target.mount >= 0 ? target.mount : mountIdOf(static_cast<int>(target.handle));
    const std::int64_t tempFolderMount = folder.mount >= 0 ? folder.mount : mountIdOf(static_cast<int>(folder.handle));
    return tempFileMount >= 0 && tempFolderMount >= 0 && tempFileMount != tempFolderMount;
#else
    return false;
#endif
}

bool folderRenamesNothing(const Folder& folder)
{
#if defined(__linux__)
    if (!folder.readable) {
        return false;  // a folder the user may not read: the rename will tell
    }
    int tempFlags = 0;
    return fileIoctl(static_cast<int>(folder.handle), FS_IOC_GETFLAGS, &tempFlags) == 0 &&
           (tempFlags & FS_APPEND_FL) != 0;
#else
    (void)folder;
    return false;
#endif
}

bool systemRenamesOverNoOpenFile()
{
    return false;
}

// A POSIX rename goes over an open file: never asked.
bool renameBarredByOpenFile(SystemError)
{
    return false;
}

// No open keeps others from removing a file here; the descriptor that is
// open keeps its inode from being given to another file.
SystemError holdAgainstRemoval(Target*)
{
    return noError;
}

SystemError reopenTarget(const Folder& folder, Target* target)
{
    const int tempDescriptor =
        openat(static_cast<int>(folder.handle), folder.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (tempDescriptor == -1) {
        return errno;
    }
    target->handle = tempDescriptor;
    return identityOfHandle(target->handle, &target->identity);
}
