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
#include <linux/limits.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#endif

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

#if defined(O_PATH)
constexpr int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

static FileIdentity identityOf(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

static std::uint32_t linksOf(int folder, const char* name, int flags, const struct stat& status);

NativeHandle callersDescriptorNamed(const char* path)
{
    int tempDescriptor = -1;
    const char* tempNumber = nullptr;
    if (std::strcmp(path, "/dev/stdout") == 0) {
        tempDescriptor = STDOUT_FILENO;
    } else if (std::strcmp(path, "/dev/stderr") == 0) {
        tempDescriptor = STDERR_FILENO;
    } else if (std::strncmp(path, "/dev/fd/", 8) == 0) {
        tempNumber = path + 8;
    } else if (std::strncmp(path, "/proc/self/fd/", 14) == 0) {
        tempNumber = path + 14;
    }
    if (tempNumber != nullptr && *tempNumber != '\0' && std::strspn(tempNumber, "0123456789") == std::strlen(tempNumber) &&
        std::strlen(tempNumber) < 9) {
        tempDescriptor = std::atoi(tempNumber);
    }
    // A descriptor not open for writing is no way to write: its path is
    // then opened as any other, as cat would open it.
    const int tempFlags = tempDescriptor < 0 ? -1 : fcntl(tempDescriptor, F_GETFL);
    if (tempFlags < 0 || (tempFlags & O_ACCMODE) == O_RDONLY) {
        return noHandle;
    }
    return tempDescriptor;
}

bool openTarget(const char* path, Target* target)
{
    *target = {targetMissing, noHandle, {0, 0}, 0};
    // Neither creating nor truncating, the open changes nothing. It follows
    // links by the kernel's rules (fs.protected_symlinks) and refuses a file
    // the user may not write.
    int tempDescriptor = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tempDescriptor < 0 && errno == ENXIO) {
        // A FIFO with no reader yet: waited for, as cat waits.
        do {
            tempDescriptor = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } while (tempDescriptor < 0 && errno == EINTR);
    }
    if (tempDescriptor < 0) {
        return errno == ENOENT && path[0] != '\0';
    }
    struct stat tempStatus;
    if (fstat(tempDescriptor, &tempStatus) != 0) {
        const int tempError = errno;
        close(tempDescriptor);
        errno = tempError;
        return false;
    }
    target->kind = S_ISREG(tempStatus.st_mode) ? targetRegular : S_ISFIFO(tempStatus.st_mode) ? targetFifo : targetStream;
    target->handle = tempDescriptor;
    target->identity = identityOf(tempStatus);
    target->links = linksOf(tempDescriptor, "", AT_EMPTY_PATH, tempStatus);
    return true;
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

// The links a file has, asked of the file system itself: a layer such as
// bindfs may hold a count for a second, and a file linked just before the
// run would seem to have one link. Where statx is missing, fstat's count.
static std::uint32_t linksOf(int folder, const char* name, int flags, const struct stat& status)
{
#if defined(SYS_statx) && defined(STATX_NLINK) && defined(AT_STATX_FORCE_SYNC)
    struct statx tempStatus = {};
    if (syscall(SYS_statx, folder, name, flags | AT_STATX_FORCE_SYNC, STATX_NLINK, &tempStatus) == 0 &&
        (tempStatus.stx_mask & STATX_NLINK) != 0) {
        return tempStatus.stx_nlink;
    }
#else
    (void)folder;
    (void)name;
    (void)flags;
#endif
    return static_cast<std::uint32_t>(status.st_nlink);
}
#else
static std::uint32_t linksOf(int, const char*, int, const struct stat& status)
{
    return static_cast<std::uint32_t>(status.st_nlink);
}
#endif

// The kernel's rule for following a symbolic link in a sticky folder that
// others may write (fs.protected_symlinks): only a link of the follower's
// own, or of the folder's owner. The kernel applied it to the links its
// own open followed; the tool applies it to every link it follows itself,
// which another user may have put there since.
static bool refusedToFollow(int folder, const struct stat& link)
{
#if defined(__linux__)
    struct stat tempFolder;
    if (fstat(folder, &tempFolder) != 0) {
        return true;
    }
    return (tempFolder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && link.st_uid != geteuid() &&
           link.st_uid != tempFolder.st_uid && sysctlValue("/proc/sys/fs/protected_symlinks", 1) >= 1;
#else
    (void)folder;
    (void)link;
    return false;
#endif
}

// Opens the folder in which `path`, relative to the folder `at`, names its
// last component, and takes that component as the name. False, with errno
// set, where the folder cannot be opened or the component names no file
// ("", "." or "..", a name too long).
static bool enterFolderOf(int at, const char* path, Folder* folder)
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
    if (folder->handle != noHandle) {
        close(static_cast<int>(folder->handle));
    }
    folder->handle = tempFolder;
    std::memcpy(folder->name, tempName, tempNameLength + 1);
    return true;
}

FolderOpened openFolderOf(const char* path, const Target&, Folder* folder)
{
    // A link's content, which the kernel keeps within PATH_MAX.
    static char tempTarget[PATH_MAX];
    folder->handle = noHandle;
    if (!enterFolderOf(AT_FDCWD, path, folder)) {
        return folderFailed;
    }
    for (int tempHops = 0; tempHops < 40; ++tempHops) {
        const int tempFolder = static_cast<int>(folder->handle);
        struct stat tempStatus;
        if (fstatat(tempFolder, folder->name, &tempStatus, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? folderOpened : folderFailed;
        }
        if (!S_ISLNK(tempStatus.st_mode)) {
            return folderOpened;
        }
        if (refusedToFollow(tempFolder, tempStatus)) {
            errno = EACCES;
            return folderLinkBarred;
        }
        const ssize_t tempLength = readlinkat(tempFolder, folder->name, tempTarget, sizeof tempTarget - 1);
        if (tempLength <= 0) {
            return folderFailed;
        }
        tempTarget[tempLength] = '\0';
        if (!enterFolderOf(tempFolder, tempTarget, folder)) {
            return folderFailed;
        }
    }
    errno = ELOOP;
    return folderFailed;
}

NameShows lookAtName(const Folder& folder, FileIdentity* identity, std::uint32_t* links)
{
    struct stat tempStatus;
    if (fstatat(static_cast<int>(folder.handle), folder.name, &tempStatus, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? nameShowsNothing : nameUnreadable;
    }
    if (S_ISLNK(tempStatus.st_mode) || S_ISDIR(tempStatus.st_mode)) {
        return nameShowsOther;
    }
    *identity = identityOf(tempStatus);
    *links = linksOf(static_cast<int>(folder.handle), folder.name, AT_SYMLINK_NOFOLLOW, tempStatus);
    return nameShowsFile;
}

// The kernel refuses an open with O_CREAT of another user's file or FIFO in
// a sticky folder that others may write (fs.protected_regular,
// fs.protected_fifos), as `cat > file` makes. The tool opens an existing
// to-file without O_CREAT, so it applies those rules itself, to every way
// of writing.
bool barredInStickyFolder(const Folder& folder, const Target& target)
{
#if defined(__linux__)
    struct stat tempFolder;
    struct stat tempFile;
    if (fstat(static_cast<int>(folder.handle), &tempFolder) != 0 ||
        fstat(static_cast<int>(target.handle), &tempFile) != 0) {
        return true;
    }
    if ((!S_ISREG(tempFile.st_mode) && !S_ISFIFO(tempFile.st_mode)) || (tempFolder.st_mode & S_ISVTX) == 0 ||
        tempFile.st_uid == tempFolder.st_uid || tempFile.st_uid == geteuid()) {
        return false;
    }
    const int tempLevel = S_ISFIFO(tempFile.st_mode) ? sysctlValue("/proc/sys/fs/protected_fifos", 2)
                                                     : sysctlValue("/proc/sys/fs/protected_regular", 2);
    return (tempLevel >= 1 && (tempFolder.st_mode & S_IWOTH) != 0) ||
           (tempLevel >= 2 && (tempFolder.st_mode & S_IWGRP) != 0);
#else
    (void)folder;
    (void)target;
    return false;
#endif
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

bool targetIsMountPoint(const Folder& folder, const Target& target)
{
    struct stat tempFolder;
    if (fstat(static_cast<int>(folder.handle), &tempFolder) != 0 ||
        target.identity.volume != static_cast<std::uint64_t>(tempFolder.st_dev)) {
        return true;
    }
#if defined(__linux__)
    // A file bound from the same file system has the same device.
    const long tempFileMount = mountIdOf(static_cast<int>(target.handle));
    const long tempFolderMount = mountIdOf(static_cast<int>(folder.handle));
    return tempFileMount >= 0 && tempFolderMount >= 0 && tempFileMount != tempFolderMount;
#else
    return false;
#endif
}

bool folderRenamesNothing(const Folder& folder)
{
#if defined(__linux__)
    int tempFolder = openat(static_cast<int>(folder.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder < 0) {
        return false;  // a folder the user may not read: the rename will tell
    }
    int tempFlags = 0;
    const bool tempAppendOnly = fileIoctl(tempFolder, FS_IOC_GETFLAGS, &tempFlags) == 0 &&
                                (tempFlags & FS_APPEND_FL) != 0;
    close(tempFolder);
    return tempAppendOnly;
#else
    (void)folder;
    return false;
#endif
}

bool systemRenamesOverNoOpenFile()
{
    return false;
}
