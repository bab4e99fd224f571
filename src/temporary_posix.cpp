// The temporary file on POSIX systems, and the files the policy handles by
// their descriptors. On Linux the temporary file has no name until it must
// have one (O_TMPFILE), so a killed run leaves nothing; elsewhere it is a
// hidden file beside the to-file. It is made, named, renamed and removed
// through its folder's descriptor alone.
#include "file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

// A seed for a temporary name: this moment, this process and the attempt.
static std::uint32_t temporarySeed(int attempt)
{
    struct timespec tempNow = {};
    clock_gettime(CLOCK_REALTIME, &tempNow);
    return static_cast<std::uint32_t>(tempNow.tv_nsec) ^ static_cast<std::uint32_t>(tempNow.tv_sec) << 7 ^
           static_cast<std::uint32_t>(getpid()) << 16 ^ static_cast<std::uint32_t>(attempt) * 0x9E3779B9u;
}

static bool takeIdentity(Temporary* temporary)
{
    struct stat tempStatus;
    if (fstat(static_cast<int>(temporary->handle), &tempStatus) != 0) {
        return false;
    }
    temporary->identity = {static_cast<std::uint64_t>(tempStatus.st_dev),
                           static_cast<std::uint64_t>(tempStatus.st_ino)};
    return true;
}

bool createTemporary(NativeHandle folder, const char* toFileName, bool isPrivate, Temporary* temporary)
{
    const int tempFolder = static_cast<int>(folder);
    const mode_t tempMode = isPrivate ? 0600 : 0666;
    *temporary = {noHandle, folder, false, false, {0, 0}, ""};
#if defined(__linux__) && defined(O_TMPFILE)
    // The unnamed file gets its name through /proc/self/fd. Any failure
    // tries the named way, which fails as well where the folder cannot take
    // a file.
    if (access("/proc/self/fd", X_OK) == 0) {
        const int tempDescriptor = openat(tempFolder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, tempMode);
        if (tempDescriptor >= 0) {
            temporary->handle = tempDescriptor;
            temporary->transient = true;
            return takeIdentity(temporary);
        }
    }
#endif
    char tempName[temporaryNameSize];
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        makeTemporaryName(toFileName, temporarySeed(tempAttempt), tempName);
        const int tempDescriptor = openat(tempFolder, tempName,
                                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, tempMode);
        if (tempDescriptor >= 0) {
            temporary->handle = tempDescriptor;
            std::memcpy(temporary->name, tempName, sizeof tempName);
            return takeIdentity(temporary);
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool folderTakesNoNewFile(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

NativeHandle openSystemTemporaryFolder(int choice)
{
#if defined(O_PATH)
    constexpr int tempFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int tempFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    const char* tempPath = choice == 0 ? std::getenv("TMPDIR") : choice == 1 ? "/tmp" : nullptr;
    if (tempPath == nullptr || tempPath[0] == '\0') {
        return noHandle;
    }
    const int tempFolder = open(tempPath, tempFlags);
    return tempFolder >= 0 ? tempFolder : noHandle;
}

bool folderSafeForStaging(NativeHandle folder)
{
    struct stat tempStatus;
    bool tempSafe = fstat(static_cast<int>(folder), &tempStatus) == 0 &&
                    (tempStatus.st_uid == geteuid() || tempStatus.st_uid == 0) &&
                    ((tempStatus.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (tempStatus.st_mode & S_ISVTX) != 0);
#if defined(__linux__)
    // A FUSE file system is served by a program, maybe another user's,
    // which would read the merge and could change what is copied back.
    struct statfs tempSystem;
    tempSafe = tempSafe && fstatfs(static_cast<int>(folder), &tempSystem) == 0 &&
               (static_cast<unsigned long>(tempSystem.f_type) & 0xFFFFFFFFul) != 0x65735546ul;  // FUSE_SUPER_MAGIC
#endif
    if (!tempSafe) {
        errno = EACCES;
    }
    return tempSafe;
}

// Links the unnamed temporary file in as `name` in `folder`, never over a
// file that stands there.
static bool linkUnnamed(const Temporary& temporary, NativeHandle folder, const char* name)
{
    char tempSource[32];
    std::snprintf(tempSource, sizeof tempSource, "/proc/self/fd/%d", static_cast<int>(temporary.handle));
    return linkat(AT_FDCWD, tempSource, static_cast<int>(folder), name, AT_SYMLINK_FOLLOW) == 0;
}

bool keepTemporary(Temporary* temporary, const char* toFileName)
{
    if (!temporary->transient) {
        return true;
    }
    char tempName[temporaryNameSize];
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        makeTemporaryName(toFileName, temporarySeed(tempAttempt), tempName);
        if (linkUnnamed(*temporary, temporary->folder, tempName)) {
            std::memcpy(temporary->name, tempName, sizeof tempName);
            temporary->transient = false;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Renames the named temporary file to a name that must be free, where
// the kernel can make that one step (renameat2 with RENAME_NOREPLACE); else by
// a plain rename, after the policy has seen the name free.
static bool renameToFreeName(const Temporary& temporary, const Folder& folder)
{
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    if (syscall(SYS_renameat2, static_cast<int>(temporary.folder), temporary.name, static_cast<int>(folder.handle),
                folder.name, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    return renameat(static_cast<int>(temporary.folder), temporary.name, static_cast<int>(folder.handle),
                    folder.name) == 0;
}

// Swaps the temporary file and what the name shows in one step, where the
// kernel can (renameat2 with RENAME_EXCHANGE), and checks what came out
// from under the name: the old file, whose name is then removed, or
// anything else, which is swapped back. putFailed with EINVAL where the
// kernel or the file system cannot swap.
static PutResult swapIntoPlace(const Temporary& temporary, const Folder& folder, const FileIdentity& replacing)
{
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
    const int tempFolder = static_cast<int>(folder.handle);
    if (syscall(SYS_renameat2, tempFolder, temporary.name, tempFolder, folder.name, RENAME_EXCHANGE) != 0) {
        return putFailed;
    }
    struct stat tempOut;
    const bool tempIsOld = fstatat(tempFolder, temporary.name, &tempOut, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(tempOut.st_mode) && tempOut.st_nlink == 1 &&
                           static_cast<std::uint64_t>(tempOut.st_dev) == replacing.volume &&
                           static_cast<std::uint64_t>(tempOut.st_ino) == replacing.file;
    if (!tempIsOld) {
        syscall(SYS_renameat2, tempFolder, temporary.name, tempFolder, folder.name, RENAME_EXCHANGE);
        return putFoundOther;
    }
    unlinkat(tempFolder, temporary.name, 0);  // the old file, gone as a rename would take it
    return putDone;
#else
    (void)temporary;
    (void)folder;
    (void)replacing;
    errno = EINVAL;
    return putFailed;
#endif
}

PutResult putTemporaryAt(Temporary* temporary, const Folder& folder, const FileIdentity* replacing)
{
    PutResult tempPut = putFailed;
    if (temporary->transient && replacing == nullptr) {
        tempPut = linkUnnamed(*temporary, folder.handle, folder.name) ? putDone : putFailed;
    } else if (keepTemporary(temporary, folder.name)) {
        if (replacing == nullptr) {
            tempPut = renameToFreeName(*temporary, folder) ? putDone : putFailed;
        } else {
            tempPut = swapIntoPlace(*temporary, folder, *replacing);
            if (tempPut == putFailed && (errno == EINVAL || errno == ENOSYS)) {
                tempPut = renameat(static_cast<int>(temporary->folder), temporary->name,
                                   static_cast<int>(folder.handle), folder.name) == 0
                              ? putDone
                              : putFailed;
            }
        }
    }
    if (tempPut == putFailed && replacing == nullptr && errno == EEXIST) {
        tempPut = putFoundOther;  // a file came at the name meanwhile
    }
    if (tempPut == putDone) {
        temporary->name[0] = '\0';  // it is the to-file now, under the to-file's name
    }
    return tempPut;
}

void removeTemporary(const Temporary* temporary)
{
    // fstatat and unlinkat are async-signal-safe: the interrupt handler
    // calls this too.
    struct stat tempStatus;
    if (temporary != nullptr && temporary->name[0] != '\0' &&
        fstatat(static_cast<int>(temporary->folder), temporary->name, &tempStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(tempStatus.st_mode) && static_cast<std::uint64_t>(tempStatus.st_dev) == temporary->identity.volume &&
        static_cast<std::uint64_t>(tempStatus.st_ino) == temporary->identity.file) {
        unlinkat(static_cast<int>(temporary->folder), temporary->name, 0);
    }
}

void closeTemporary(Temporary* temporary)
{
    if (temporary->handle != noHandle) {
        close(static_cast<int>(temporary->handle));
    }
    if (temporary->ownsFolder && temporary->folder != noHandle) {
        close(static_cast<int>(temporary->folder));
    }
    *temporary = {noHandle, noHandle, false, false, {0, 0}, ""};
}

// --- Files by their descriptors --------------------------------------------------

std::FILE* streamOver(NativeHandle handle)
{
    const int tempCopy = fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
    if (tempCopy < 0) {
        return nullptr;
    }
    std::FILE* tempStream = fdopen(tempCopy, "wb");
    if (tempStream == nullptr) {
        close(tempCopy);
    }
    return tempStream;
}

NativeHandle copyOfHandle(NativeHandle handle)
{
    return fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
}

NativeHandle handleOfStream(std::FILE* stream)
{
    return fileno(stream);
}

void closeHandle(NativeHandle handle)
{
    close(static_cast<int>(handle));
}

bool sizeOf(NativeHandle handle, std::uint64_t* size)
{
    struct stat tempStatus;
    if (fstat(static_cast<int>(handle), &tempStatus) != 0) {
        return false;
    }
    *size = static_cast<std::uint64_t>(tempStatus.st_size);
    return true;
}

bool syncData(NativeHandle handle)
{
    return fdatasync(static_cast<int>(handle)) == 0;
}

bool syncIfFile(NativeHandle handle)
{
    struct stat tempStatus;
    return fstat(static_cast<int>(handle), &tempStatus) == 0 &&
           (!S_ISREG(tempStatus.st_mode) || fdatasync(static_cast<int>(handle)) == 0);
}

bool syncRename(const Folder& folder, const Temporary& temporary)
{
    // The file first, now that it has its name: btrfs carries data synced
    // while a file had no name to that name only through this sync.
    if (fsync(static_cast<int>(temporary.handle)) != 0) {
        return false;
    }
    // A folder the user may not read cannot be opened to be synced: that is
    // left to the system.
    const int tempFolder = openat(static_cast<int>(folder.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder < 0) {
        return errno == EACCES;
    }
    const bool tempSynced = fsync(tempFolder) == 0;
    close(tempFolder);
    return tempSynced;
}

bool reserveRoom(NativeHandle handle, std::uint64_t size)
{
    const int tempDescriptor = static_cast<int>(handle);
#if defined(__linux__)
    if (fallocate(tempDescriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
        return true;
    }
    if (errno != EOPNOTSUPP) {
        return false;
    }
#endif
    // No reservation (ntfs-3g, bindfs, other systems): the room the file
    // grows by must be free now, or the copy-in is not begun.
    struct stat tempStatus;
    struct statvfs tempSystem;
    if (fstat(tempDescriptor, &tempStatus) != 0 || fstatvfs(tempDescriptor, &tempSystem) != 0) {
        return false;
    }
    const std::uint64_t tempFree = static_cast<std::uint64_t>(geteuid() == 0 ? tempSystem.f_bfree : tempSystem.f_bavail) *
                                   static_cast<std::uint64_t>(tempSystem.f_frsize);
    const std::uint64_t tempNow = static_cast<std::uint64_t>(tempStatus.st_size);
    if (size > tempNow && size - tempNow > tempFree) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Copies bytes [*in, end) of `from` through one buffer to `to`: at *out
// where `out` is given, else where each write of `to` lands (its end, in
// append mode).
static bool copyThroughBuffer(int from, off_t* in, off_t end, int to, off_t* out)
{
    static unsigned char tempBuffer[64 * 1024];
    while (*in < end) {
        const std::size_t tempWanted = static_cast<std::size_t>(std::min<off_t>(end - *in, sizeof tempBuffer));
        const ssize_t tempGot = pread(from, tempBuffer, tempWanted, *in);
        if (tempGot <= 0) {
            return false;
        }
        for (ssize_t tempDone = 0; tempDone < tempGot;) {
            const std::size_t tempLeft = static_cast<std::size_t>(tempGot - tempDone);
            const ssize_t tempPut = out != nullptr ? pwrite(to, tempBuffer + tempDone, tempLeft, *out)
                                                   : write(to, tempBuffer + tempDone, tempLeft);
            if (tempPut <= 0) {
                return false;
            }
            tempDone += tempPut;
            if (out != nullptr) {
                *out += tempPut;
            }
        }
        *in += tempGot;
    }
    return true;
}

bool copyRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to)
{
    const int tempFrom = static_cast<int>(from);
    const int tempTo = static_cast<int>(to);
    off_t tempIn = static_cast<off_t>(offset);
    off_t tempOut = static_cast<off_t>(offset);
    const off_t tempEnd = static_cast<off_t>(end);
#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
    // The kernel's copy shares the blocks outright where the file system
    // can (XFS, btrfs).
    while (tempIn < tempEnd) {
        const ssize_t tempCopied =
            copy_file_range(tempFrom, &tempIn, tempTo, &tempOut, static_cast<std::size_t>(tempEnd - tempIn), 0);
        if (tempCopied <= 0) {
            break;  // declined (another file system) or failed: the buffer carries on
        }
    }
#endif
    return copyThroughBuffer(tempFrom, &tempIn, tempEnd, tempTo, &tempOut);
}

bool appendRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to)
{
    const int tempTo = static_cast<int>(to);
    // In append mode each write lands at the end as it then stands, even
    // where another program has just appended there.
    const int tempFlags = fcntl(tempTo, F_GETFL);
    if (tempFlags < 0 || fcntl(tempTo, F_SETFL, tempFlags | O_APPEND) != 0) {
        return false;
    }
    off_t tempIn = static_cast<off_t>(offset);
    const bool tempAppended =
        copyThroughBuffer(static_cast<int>(from), &tempIn, static_cast<off_t>(end), tempTo, nullptr);
    const int tempError = errno;
    const bool tempRestored = fcntl(tempTo, F_SETFL, tempFlags) == 0;
    errno = tempError;
    return tempAppended && tempRestored;
}

bool cutTo(NativeHandle handle, std::uint64_t size)
{
    return ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) == 0;
}

bool writeThrough(NativeHandle handle, bool truncate)
{
    // A device may make the writes wait, as they would for cat.
    const int tempDescriptor = static_cast<int>(handle);
    const int tempFlags = fcntl(tempDescriptor, F_GETFL);
    return tempFlags >= 0 && fcntl(tempDescriptor, F_SETFL, tempFlags & ~O_NONBLOCK) == 0 &&
           (!truncate || ftruncate(tempDescriptor, 0) == 0);
}
