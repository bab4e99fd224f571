// The temporary file on POSIX systems, and the files the policy handles by
// their descriptors. On Linux the temporary file has no name until it must
// have one (O_TMPFILE), so a killed run leaves nothing; elsewhere it is a
// hidden file beside the to-file. It is made, named, renamed and removed
// through its folder's descriptor alone.
#include "file_system.h"
#include "kernel_copy_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

std::uint32_t temporarySeed(int attempt)
{
    struct timespec tempNow = {};
    clock_gettime(CLOCK_REALTIME, &tempNow);
    return static_cast<std::uint32_t>(tempNow.tv_nsec) ^ static_cast<std::uint32_t>(tempNow.tv_sec) << 7 ^
           static_cast<std::uint32_t>(getpid()) << 16 ^ static_cast<std::uint32_t>(attempt) * 0x9E3779B9u;
}

// A new temporary file is the run's to remove from the moment it exists:
// the cleanup record, and closed again where its identity cannot be told.
static SystemError madeTemporary(Temporary* temporary, int descriptor, TemporaryState state)
{
    temporary->handle = descriptor;
    temporary->state = state;
    const SystemError tempError = identityOfHandle(descriptor, &temporary->identity);
    if (tempError != noError) {
        if (state == temporaryHidden) {
            unlinkat(static_cast<int>(temporary->folder), temporary->name, 0);
        }
        close(descriptor);
        *temporary = {noHandle, temporary->folder, false, temporaryNone, {0, 0}, ""};
        return tempError;
    }
    registerCleanup(temporary);
    return noError;
}

bool nameTaken(SystemError error)
{
    return error == EEXIST;
}

#if defined(__linux__) && defined(O_TMPFILE)
// Whether /proc shows this process, so that its descriptors can be reached
// through /proc/self/fd: /proc/self leads to its number there. Read as a
// link, it costs the kernel none of the process's own entries in /proc,
// which a look into /proc/self/fd makes for the run, and which cost a
// small merge about 30 microseconds, made and freed.
static bool procShowsThisProcess()
{
    char tempNumber[32];
    return readlink("/proc/self", tempNumber, sizeof tempNumber) > 0;
}
#endif

SystemError createTemporary(NativeHandle folder, const char* toFileName, bool isPrivate, Temporary* temporary)
{
    const int tempFolder = static_cast<int>(folder);
    const mode_t tempMode = isPrivate ? 0600 : 0666;
    *temporary = {noHandle, folder, false, temporaryNone, {0, 0}, ""};
#if defined(__linux__) && defined(O_TMPFILE)
    // The unnamed file gets its name by its descriptor, or where the kernel
    // allows no such link, through /proc/self/fd, which must be there. Any
    // failure tries the named way, which fails as well where the folder
    // cannot take a file.
    if (procShowsThisProcess()) {
        const int tempDescriptor = openat(tempFolder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, tempMode);
        if (tempDescriptor >= 0) {
            return madeTemporary(temporary, tempDescriptor, temporaryTransient);
        }
    }
#endif
    int tempDescriptor = -1;
    const SystemError tempError = tryTemporaryNames(toFileName, temporarySeed, nameTaken, temporary->name,
                                                    [&](const char* name) {
                                                        tempDescriptor = openat(tempFolder, name,
                                                                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
                                                                                    O_NOCTTY | O_CLOEXEC,
                                                                                tempMode);
                                                        return tempDescriptor >= 0 ? noError : errno;
                                                    });
    if (tempError != noError) {
        temporary->name[0] = '\0';
        return tempError;
    }
    return madeTemporary(temporary, tempDescriptor, temporaryHidden);
}

bool folderTakesNoNewFile(SystemError error)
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

SystemError checkFolderForStaging(NativeHandle folder)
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
    return tempSafe ? noError : EACCES;
}

// Links the unnamed temporary file in as `name` in `folder`, never over a
// file that stands there: by its descriptor, or where the kernel lets this
// process link no file so (ENOENT), through /proc/self/fd.
static SystemError linkUnnamed(const Temporary& temporary, NativeHandle folder, const char* name)
{
#if defined(__linux__) && defined(AT_EMPTY_PATH)
    if (linkat(static_cast<int>(temporary.handle), "", static_cast<int>(folder), name, AT_EMPTY_PATH) == 0) {
        return noError;
    }
    if (errno != ENOENT) {
        return errno;
    }
#endif
    char tempSource[32];
    std::snprintf(tempSource, sizeof tempSource, "/proc/self/fd/%d", static_cast<int>(temporary.handle));
    return linkat(AT_FDCWD, tempSource, static_cast<int>(folder), name, AT_SYMLINK_FOLLOW) == 0 ? noError : errno;
}

// Gives a transient temporary file a hidden name in its folder.
static SystemError nameTemporary(Temporary* temporary, const char* toFileName)
{
    if (temporary->state != temporaryTransient) {
        return noError;
    }
    const SystemError tempError =
        tryTemporaryNames(toFileName, temporarySeed, nameTaken, temporary->name,
                          [&](const char* name) { return linkUnnamed(*temporary, temporary->folder, name); });
    if (tempError != noError) {
        temporary->name[0] = '\0';
        return tempError;
    }
    temporary->state = temporaryHidden;
    return noError;
}

SystemError keepTemporary(Temporary* temporary, const char* toFileName)
{
    const SystemError tempError = nameTemporary(temporary, toFileName);
    if (tempError != noError) {
        return tempError;
    }
    temporary->state = temporaryKept;
    dropCleanup(temporary);
    return noError;
}

SystemError keepTemporaryAs(Temporary* temporary, const char* name)
{
    if (temporary->state != temporaryTransient) {
        return EINVAL;
    }
    const SystemError tempError = linkUnnamed(*temporary, temporary->folder, name);
    if (tempError != noError) {
        return tempError;
    }
    std::snprintf(temporary->name, sizeof temporary->name, "%s", name);
    temporary->state = temporaryKept;
    dropCleanup(temporary);
    return noError;
}

// Whether renameat2 failed only because the kernel or the file system
// knows no such flag: a plain rename then does.
static bool renameFlagsUnknown(int error)
{
    return error == EINVAL || error == ENOSYS;
}

// An exclusive lock of the folder, which every run that renames at a name
// there without the kernel's one-step check takes: the descriptor; -1
// where the user may not read the folder, which then cannot be locked; -2
// with errno set where it fails, or another holds it for ten seconds.
static int lockFolder(int folder)
{
    const int tempFolder = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder < 0) {
        return errno == EACCES ? -1 : -2;
    }
    constexpr long tempPauseNanoseconds = 10 * 1000 * 1000;
    for (int tempTry = 0; tempTry < 1000; ++tempTry) {
        if (flock(tempFolder, LOCK_EX | LOCK_NB) == 0) {
            return tempFolder;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        const struct timespec tempPause = {0, tempPauseNanoseconds};
        nanosleep(&tempPause, nullptr);
    }
    const int tempError = errno;
    close(tempFolder);
    errno = tempError;
    return -2;
}

// The file a folder's name shows is `identity`, a regular file.
static bool nameShowsRegular(int folder, const char* name, const FileIdentity& identity, bool oneLink)
{
    struct stat tempStatus;
    return fstatat(folder, name, &tempStatus, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(tempStatus.st_mode) &&
           (!oneLink || tempStatus.st_nlink == 1) &&
           sameIdentity({static_cast<std::uint64_t>(tempStatus.st_dev), static_cast<std::uint64_t>(tempStatus.st_ino)},
                        identity);
}

// Renames the temporary file over the file `replacing` is, or where that
// is null to a free name, where the file system cannot check and rename in
// one step (FUSE without an exchange): the name is looked at again under
// the folder's lock, so that two runs never both put a merge at one name.
static PutOutcome renameUnderLock(const Temporary& temporary, const Folder& folder, const FileIdentity* replacing)
{
    const int tempFolder = static_cast<int>(folder.handle);
    const int tempLock = lockFolder(tempFolder);
    if (tempLock == -2) {
        return {putFailed, errno};
    }
    struct stat tempShown;
    const bool tempLooked = fstatat(tempFolder, folder.name, &tempShown, AT_SYMLINK_NOFOLLOW) == 0;
    const bool tempAsFound =
        replacing == nullptr ? !tempLooked && errno == ENOENT : nameShowsRegular(tempFolder, folder.name, *replacing, true);
    PutOutcome tempPut = {putFoundOther, noError};
    if (tempAsFound && renameat(static_cast<int>(temporary.folder), temporary.name, tempFolder, folder.name) != 0) {
        tempPut = {putFailed, errno};
    } else if (tempAsFound) {
        tempPut = {putDone, noError};
    }
    if (tempLock >= 0) {
        close(tempLock);
    }
    return tempPut;
}

// Renames the named temporary file to a name that must be free, where
// the kernel can make that one step (renameat2 with RENAME_NOREPLACE); else
// under the folder's lock.
static PutOutcome renameToFreeName(const Temporary& temporary, const Folder& folder)
{
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    if (syscall(SYS_renameat2, static_cast<int>(temporary.folder), temporary.name, static_cast<int>(folder.handle),
                folder.name, RENAME_NOREPLACE) == 0) {
        return {putDone, noError};
    }
    if (!renameFlagsUnknown(errno)) {
        return {putFailed, errno};
    }
#endif
    return renameUnderLock(temporary, folder, nullptr);
}

// Swaps the temporary file and what the name shows in one step, where the
// kernel can (renameat2 with RENAME_EXCHANGE), and checks what came out
// from under the name: the old file, whose name is then removed, or
// anything else, which is swapped back. What came out decides alone where
// it is the old file: the merge went in at the name, and whatever the name
// shows by the time it is looked at came after (another run's swap, which
// that run undoes). Another program may swap the names meanwhile: what
// each name shows at the end then decides, so that the old file is never
// left under the hidden name while the run says that nothing was done.
// Fails with the error that says where the kernel or the file system
// cannot swap.
static PutOutcome swapIntoPlace(const Temporary& temporary, const Folder& folder, const FileIdentity& replacing)
{
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
    const int tempFolder = static_cast<int>(folder.handle);
    const char* tempHidden = temporary.name;
    if (syscall(SYS_renameat2, tempFolder, tempHidden, tempFolder, folder.name, RENAME_EXCHANGE) != 0) {
        return {putFailed, errno};
    }
    if (nameShowsRegular(tempFolder, tempHidden, replacing, true)) {
        unlinkat(tempFolder, tempHidden, 0);  // the old file, gone as a rename would take it
        return {putDone, noError};
    }
    if (!nameShowsRegular(tempFolder, tempHidden, temporary.identity, false)) {
        syscall(SYS_renameat2, tempFolder, tempHidden, tempFolder, folder.name, RENAME_EXCHANGE);
    }
    if (nameShowsRegular(tempFolder, tempHidden, temporary.identity, false)) {
        return {putFoundOther, noError};  // the name shows what it showed before the swap
    }
    if (nameShowsRegular(tempFolder, folder.name, temporary.identity, false)) {
        // The names were swapped back and forth meanwhile: the merge is in
        // place all the same.
        if (nameShowsRegular(tempFolder, tempHidden, replacing, true)) {
            unlinkat(tempFolder, tempHidden, 0);
        }
        return {putDone, noError};
    }
    if (nameShowsRegular(tempFolder, tempHidden, replacing, false)) {
        // The old file under the hidden name: back at its name where that
        // is free, else left where the run tells.
        return syscall(SYS_renameat2, tempFolder, tempHidden, tempFolder, folder.name, RENAME_NOREPLACE) == 0
                   ? PutOutcome{putFoundOther, noError}
                   : PutOutcome{putLeftAside, noError};
    }
    return {putFoundOther, noError};
#else
    (void)temporary;
    (void)folder;
    (void)replacing;
    return {putFailed, EINVAL};
#endif
}

PutOutcome putTemporaryAt(Temporary* temporary, const Folder& folder, const FileIdentity* replacing)
{
    PutOutcome tempPut = {putFailed, noError};
    if (temporary->state == temporaryTransient && replacing == nullptr) {
        tempPut.error = linkUnnamed(*temporary, folder.handle, folder.name);
    } else {
        tempPut.error = nameTemporary(temporary, folder.name);
        if (tempPut.error == noError && replacing == nullptr) {
            tempPut = renameToFreeName(*temporary, folder);
        } else if (tempPut.error == noError) {
            tempPut = swapIntoPlace(*temporary, folder, *replacing);
            if (tempPut.result == putFailed && renameFlagsUnknown(tempPut.error)) {
                tempPut = renameUnderLock(*temporary, folder, replacing);
            }
        }
    }
    if (tempPut.result == putFailed && tempPut.error == noError) {
        tempPut.result = putDone;
    }
    if (tempPut.result == putFailed && replacing == nullptr && nameTaken(tempPut.error)) {
        tempPut.result = putFoundOther;  // a file came at the name meanwhile
    }
    if (tempPut.result == putDone) {
        temporary->name[0] = '\0';  // it is the to-file now, under the to-file's name
        temporary->state = temporaryInPlace;
        dropCleanup(temporary);
    }
    return tempPut;
}

// Removes the temporary file's name while it still shows the file this run
// made; the error where the name is left. fstatat and unlinkat are
// async-signal-safe: the interrupt handler calls this too.
static SystemError removeName(const Temporary* temporary)
{
    if (temporary != nullptr && temporary->state != temporaryInPlace && temporary->name[0] != '\0' &&
        nameShowsRegular(static_cast<int>(temporary->folder), temporary->name, temporary->identity, false) &&
        unlinkat(static_cast<int>(temporary->folder), temporary->name, 0) != 0) {
        return errno;
    }
    return noError;
}

void removeTemporary(const Temporary* temporary)
{
    removeName(temporary);
}

SystemError removeTemporaryName(const Temporary* temporary)
{
    return removeName(temporary);
}

bool removalAwaitsRelease(SystemError error)
{
    return error == ENOSPC || error == EDQUOT;
}

// --- Files by their descriptors --------------------------------------------------

SystemError copyOfHandle(NativeHandle handle, NativeHandle* copy)
{
    const int tempCopy = fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
    *copy = tempCopy >= 0 ? tempCopy : noHandle;
    return tempCopy >= 0 ? noError : errno;
}

SystemError streamOver(NativeHandle handle, std::FILE** stream)
{
    NativeHandle tempCopy = noHandle;
    const SystemError tempError = copyOfHandle(handle, &tempCopy);
    if (tempError != noError) {
        return tempError;
    }
    *stream = fdopen(static_cast<int>(tempCopy), "wb");
    if (*stream == nullptr) {
        const SystemError tempOpenError = errno;
        close(static_cast<int>(tempCopy));
        return tempOpenError;
    }
    return noError;
}

NativeHandle handleOfStream(std::FILE* stream)
{
    return fileno(stream);
}

SystemError flushStream(std::FILE* stream)
{
    return std::fflush(stream) == 0 ? noError : errno;
}

SystemError closeStream(std::FILE* stream)
{
    return std::fclose(stream) == 0 ? noError : errno;
}

void closeHandle(NativeHandle handle)
{
    close(static_cast<int>(handle));
}

SystemError closeWritten(NativeHandle handle)
{
    return close(static_cast<int>(handle)) == 0 ? noError : errno;
}

SystemError sizeOf(NativeHandle handle, std::uint64_t* size)
{
    struct stat tempStatus;
    if (fstat(static_cast<int>(handle), &tempStatus) != 0) {
        return errno;
    }
    *size = static_cast<std::uint64_t>(tempStatus.st_size);
    return noError;
}

SystemError syncData(NativeHandle handle)
{
    return fdatasync(static_cast<int>(handle)) == 0 ? noError : errno;
}

SystemError syncIfFile(NativeHandle handle)
{
    struct stat tempStatus;
    if (fstat(static_cast<int>(handle), &tempStatus) != 0) {
        return errno;
    }
    return !S_ISREG(tempStatus.st_mode) ? noError : syncData(handle);
}

SystemError syncRename(const Folder& folder, const Temporary& temporary)
{
    // The file first, now that it has its name: btrfs carries data synced
    // while a file had no name to that name only through this sync.
    if (fsync(static_cast<int>(temporary.handle)) != 0) {
        return errno;
    }
    return syncFolder(folder.handle);
}

SystemError syncFolder(NativeHandle folder)
{
    if (fsync(static_cast<int>(folder)) == 0) {
        return noError;
    }
    if (errno != EBADF) {
        return errno;
    }
    // Open only to find names in (O_PATH): opened again to be synced,
    // where the user may read it.
    const int tempFolder = openat(static_cast<int>(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder < 0) {
        return errno == EACCES ? noError : errno;
    }
    const SystemError tempError = fsync(tempFolder) == 0 ? noError : errno;
    close(tempFolder);
    return tempError;
}

// Whether the file system reserves no room ahead (ntfs-3g, bindfs), so
// that the room must be looked for instead.
static bool reservesNoRoom(int error)
{
    return error == EOPNOTSUPP;
}

SystemError reserveRoom(NativeHandle handle, std::uint64_t size)
{
    const int tempDescriptor = static_cast<int>(handle);
#if defined(__linux__)
    if (fallocate(tempDescriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
        return noError;
    }
    if (!reservesNoRoom(errno)) {
        return errno;
    }
#endif
    // No reservation (ntfs-3g, bindfs, other systems): the room the file
    // grows by must be free now, or the copy-in is not begun.
    struct stat tempStatus;
    struct statvfs tempSystem;
    if (fstat(tempDescriptor, &tempStatus) != 0 || fstatvfs(tempDescriptor, &tempSystem) != 0) {
        return errno;
    }
    const std::uint64_t tempFree = static_cast<std::uint64_t>(geteuid() == 0 ? tempSystem.f_bfree : tempSystem.f_bavail) *
                                   static_cast<std::uint64_t>(tempSystem.f_frsize);
    const std::uint64_t tempNow = static_cast<std::uint64_t>(tempStatus.st_size);
    return size > tempNow && size - tempNow > tempFree ? ENOSPC : noError;
}

SystemError giveBackRoom(NativeHandle handle, std::uint64_t size)
{
#if defined(__linux__)
    // A cut at the file's own size drops the blocks reserved past it.
    const int tempDescriptor = static_cast<int>(handle);
    struct stat tempStatus;
    if (fstat(tempDescriptor, &tempStatus) != 0) {
        return errno;
    }
    if (static_cast<std::uint64_t>(tempStatus.st_size) >= size) {
        return noError;
    }
    return ftruncate(tempDescriptor, tempStatus.st_size) == 0 ? noError : errno;
#else
    (void)handle;
    (void)size;
    return noError;  // nothing was reserved past the end
#endif
}

SystemError copyThroughBuffer(NativeHandle from, std::uint64_t* offset, std::uint64_t end, NativeHandle to,
                              CopyPlace place, std::uint64_t* toOffset)
{
    // One buffer of 1 MiB writes whole pages.
    alignas(4096) static unsigned char tempBuffer[1 << 20];
    while (*offset < end) {
        const std::size_t tempWanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - *offset, sizeof tempBuffer));
        const ssize_t tempGot = pread(static_cast<int>(from), tempBuffer, tempWanted, static_cast<off_t>(*offset));
        if (tempGot < 0) {
            return errno;
        }
        for (ssize_t tempDone = 0; tempDone < tempGot;) {
            const std::size_t tempLeft = static_cast<std::size_t>(tempGot - tempDone);
            const ssize_t tempPut =
                place == copyAtOffset
                    ? pwrite(static_cast<int>(to), tempBuffer + tempDone, tempLeft, static_cast<off_t>(*toOffset))
                    : write(static_cast<int>(to), tempBuffer + tempDone, tempLeft);
            if (tempPut < 0) {
                return errno;
            }
            if (tempPut == 0) {
                return EIO;
            }
            tempDone += tempPut;
            *offset += static_cast<std::uint64_t>(tempPut);
            if (place == copyAtOffset) {
                *toOffset += static_cast<std::uint64_t>(tempPut);
            }
        }
        if (static_cast<std::size_t>(tempGot) < tempWanted) {
            break;  // the end of the input
        }
    }
    return noError;
}

// A copy that must reach `end` and stopped short: the file ended early.
static SystemError reachedEnd(SystemError error, std::uint64_t offset, std::uint64_t end)
{
    return error != noError ? error : offset < end ? EIO : noError;
}

SystemError copyRangeTo(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to,
                        std::uint64_t at)
{
    std::uint64_t tempIn = offset;
    std::uint64_t tempOut = at;
#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
    // The kernel's copy shares the blocks outright where the file system
    // can (XFS, btrfs); where it declines, the buffer carries on.
    off_t tempKernelIn = static_cast<off_t>(offset);
    off_t tempKernelOut = static_cast<off_t>(at);
    for (bool tempFirstCall = true; tempKernelIn < static_cast<off_t>(end); tempFirstCall = false) {
        const std::size_t tempLeft = static_cast<std::size_t>(end - static_cast<std::uint64_t>(tempKernelIn));
        const KernelCopy tempCopy = tryKernelCopy(static_cast<int>(from), &tempKernelIn, static_cast<int>(to),
                                                  &tempKernelOut, tempLeft, tempFirstCall);
        if (tempCopy.result != kernelCopied) {
            break;
        }
    }
    tempIn = static_cast<std::uint64_t>(tempKernelIn);
    tempOut = static_cast<std::uint64_t>(tempKernelOut);
#endif
    const SystemError tempError = copyThroughBuffer(from, &tempIn, end, to, copyAtOffset, &tempOut);
    return reachedEnd(tempError, tempIn, end);
}

SystemError copyRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to)
{
    return copyRangeTo(from, offset, end, to, offset);
}

SystemError cutTo(NativeHandle handle, std::uint64_t size)
{
    return ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) == 0 ? noError : errno;
}

SystemError writeThrough(NativeHandle handle, bool truncate)
{
    // A device may make the writes wait, as they would for cat.
    const int tempDescriptor = static_cast<int>(handle);
    const int tempFlags = fcntl(tempDescriptor, F_GETFL);
    if (tempFlags < 0 || fcntl(tempDescriptor, F_SETFL, tempFlags & ~O_NONBLOCK) != 0 ||
        (truncate && ftruncate(tempDescriptor, 0) != 0)) {
        return errno;
    }
    return noError;
}
