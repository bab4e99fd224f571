// The temporary file on POSIX systems, and the files the policy handles by
// their descriptors. On Linux the temporary file has no name until it must
// have one (O_TMPFILE), so a killed run leaves nothing; elsewhere it is a
// hidden file beside the to-file. It is made, named, renamed and removed
// through its folder's descriptor alone.
#include "file_system.h"

#include <cerrno>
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

NativeHandle openSystemTemporaryFolder()
{
#if defined(O_PATH)
    constexpr int tempFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int tempFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    // TMPDIR, else, or where TMPDIR cannot be opened, /tmp.
    const char* tempPath = std::getenv("TMPDIR");
    const int tempFolder = tempPath != nullptr && tempPath[0] != '\0' ? open(tempPath, tempFlags) : -1;
    return tempFolder >= 0 ? tempFolder : open("/tmp", tempFlags);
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

// Renames the named temporary file to a name that must be free, where the
// kernel can make that one step (renameat2 with RENAME_NOREPLACE); else by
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

bool putTemporaryAt(Temporary* temporary, const Folder& folder, bool replace)
{
    bool tempPut = false;
    if (temporary->transient && !replace) {
        tempPut = linkUnnamed(*temporary, folder.handle, folder.name);
    } else if (keepTemporary(temporary, folder.name)) {
        tempPut = replace ? renameat(static_cast<int>(temporary->folder), temporary->name,
                                     static_cast<int>(folder.handle), folder.name) == 0
                          : renameToFreeName(*temporary, folder);
    }
    if (tempPut) {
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

bool syncRename(const Folder& folder, const Temporary&)
{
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
#if defined(__linux__)
    return fallocate(static_cast<int>(handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ||
           errno == EOPNOTSUPP;
#else
    (void)handle;
    (void)size;
    return true;
#endif
}

bool copyOver(NativeHandle from, NativeHandle to, std::uint64_t size)
{
    const int tempFrom = static_cast<int>(from);
    const int tempTo = static_cast<int>(to);
    const off_t tempSize = static_cast<off_t>(size);
    off_t tempIn = 0;
    off_t tempOut = 0;
#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
    // The kernel's copy shares the blocks outright where the file system
    // can (XFS, btrfs).
    while (tempIn < tempSize) {
        const ssize_t tempCopied =
            copy_file_range(tempFrom, &tempIn, tempTo, &tempOut, static_cast<std::size_t>(tempSize - tempIn), 0);
        if (tempCopied <= 0) {
            break;  // declined (another file system) or failed: the buffer carries on
        }
    }
#endif
    static unsigned char tempBuffer[64 * 1024];
    while (tempIn < tempSize) {
        const ssize_t tempGot = pread(tempFrom, tempBuffer, sizeof tempBuffer, tempIn);
        if (tempGot <= 0) {
            return false;
        }
        for (ssize_t tempDone = 0; tempDone < tempGot;) {
            const ssize_t tempPut =
                pwrite(tempTo, tempBuffer + tempDone, static_cast<std::size_t>(tempGot - tempDone), tempOut);
            if (tempPut <= 0) {
                return false;
            }
            tempDone += tempPut;
            tempOut += tempPut;
        }
        tempIn += tempGot;
    }
    return ftruncate(tempTo, tempSize) == 0;
}

bool writeThrough(NativeHandle handle, bool truncate)
{
    // A device may make the writes wait, as they would for cat.
    const int tempDescriptor = static_cast<int>(handle);
    const int tempFlags = fcntl(tempDescriptor, F_GETFL);
    return tempFlags >= 0 && fcntl(tempDescriptor, F_SETFL, tempFlags & ~O_NONBLOCK) == 0 &&
           (!truncate || ftruncate(tempDescriptor, 0) == 0);
}
