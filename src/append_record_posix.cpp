// An append's mechanisms on POSIX systems: the record is the extended
// attribute user.logsplice.append of the log, which follows the file under
// every one of its names and is made durable by the log's own fsync; the
// stamp is fstat's size and st_ctim.
#include "append_record.h"

#include "kernel_copy_linux.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

const char appendRecordName[] = "user.logsplice.append";

SystemError stampOf(NativeHandle handle, FileStamp* stamp)
{
    struct stat tempStatus;
    if (fstat(static_cast<int>(handle), &tempStatus) != 0) {
        return errno;
    }
    *stamp = {static_cast<std::uint64_t>(tempStatus.st_size), static_cast<std::int64_t>(tempStatus.st_ctim.tv_sec),
              static_cast<std::int64_t>(tempStatus.st_ctim.tv_nsec)};
    return noError;
}

bool recordRefused(SystemError error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EPERM || error == EACCES;
}

RecordFound readAppendRecord(NativeHandle log, char (&text)[recordCapacity])
{
    text[0] = '\0';
#if defined(__linux__)
    const ssize_t tempLength = fgetxattr(static_cast<int>(log), appendRecordName, text, recordCapacity - 1);
    if (tempLength >= 0) {
        text[tempLength] = '\0';
        return tempLength == 0 ? recordEmpty : recordFound;
    }
    if (errno == ERANGE) {
        return recordFound;  // too long to be one of the tool's: found, and unreadable
    }
    if (errno == ENODATA) {
        return recordAbsent;
    }
    // Any other failure to read it may hide a record: found, and unreadable,
    // so that no run takes the log for one without.
    return errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS ? recordNotKept : recordFound;
#else
    (void)log;
    return recordNotKept;
#endif
}

bool pathHoldsAppendRecord(const char* path)
{
#if defined(__linux__)
    return getxattr(path, appendRecordName, nullptr, 0) >= 0;
#else
    (void)path;
    return false;
#endif
}

SystemError writeAppendRecord(NativeHandle log, const char* text)
{
#if defined(__linux__)
    return fsetxattr(static_cast<int>(log), appendRecordName, text, std::strlen(text), 0) == 0 ? noError : errno;
#else
    (void)log;
    (void)text;
    return ENOTSUP;
#endif
}

bool takesAppendRecord(NativeHandle log)
{
#if defined(__linux__)
    // A replacement of a record that is not there changes nothing: refused
    // as missing where records are taken, else for the refusal's cause.
    return fsetxattr(static_cast<int>(log), appendRecordName, "", 0, XATTR_REPLACE) != 0 && errno == ENODATA;
#else
    (void)log;
    return false;
#endif
}

SystemError removeAppendRecord(NativeHandle log)
{
#if defined(__linux__)
    return fremovexattr(static_cast<int>(log), appendRecordName) == 0 || errno == ENODATA ? noError : errno;
#else
    (void)log;
    return noError;
#endif
}

SystemError syncEverything(NativeHandle log)
{
    return fsync(static_cast<int>(log)) == 0 ? noError : errno;
}

bool sharesBlocks(NativeHandle reading, NativeHandle writing, std::uint64_t size)
{
#if defined(__linux__) && defined(FICLONERANGE)
    // A clone from the end of the file goes to its end: no bytes, and the
    // file unchanged, where the file system shares blocks; refused where
    // it cannot.
    struct file_clone_range tempRange = {};
    tempRange.src_fd = static_cast<std::int64_t>(reading);
    tempRange.src_offset = size;
    tempRange.src_length = 0;
    tempRange.dest_offset = size;
    return ioctl(static_cast<int>(writing), FICLONERANGE, &tempRange) == 0;
#else
    (void)reading;
    (void)writing;
    (void)size;
    return false;
#endif
}

SystemError writeBytesAt(NativeHandle to, const unsigned char* bytes, std::size_t length, std::uint64_t at)
{
    for (std::size_t tempDone = 0; tempDone < length;) {
        const ssize_t tempPut = pwrite(static_cast<int>(to), bytes + tempDone, length - tempDone,
                                       static_cast<off_t>(at + tempDone));
        if (tempPut <= 0) {
            return tempPut < 0 ? errno : EIO;
        }
        tempDone += static_cast<std::size_t>(tempPut);
    }
    return noError;
}

SystemError readBytesAt(NativeHandle from, unsigned char* bytes, std::size_t length, std::uint64_t at)
{
    for (std::size_t tempDone = 0; tempDone < length;) {
        const ssize_t tempGot =
            pread(static_cast<int>(from), bytes + tempDone, length - tempDone, static_cast<off_t>(at + tempDone));
        if (tempGot <= 0) {
            return tempGot < 0 ? errno : EIO;
        }
        tempDone += static_cast<std::size_t>(tempGot);
    }
    return noError;
}

// The path of `name` in the folder of the file that the path leads to, in
// `beside`.
static SystemError pathBesideLog(const char* path, const char* name, char (&beside)[PATH_MAX])
{
    if (realpath(path, beside) == nullptr) {
        return errno;
    }
    const char* const tempSlash = std::strrchr(beside, '/');
    const std::size_t tempFolder = tempSlash == nullptr ? 0 : static_cast<std::size_t>(tempSlash - beside) + 1;
    if (tempFolder == 0 || tempFolder + std::strlen(name) >= PATH_MAX) {
        return ENAMETOOLONG;
    }
    std::memcpy(beside + tempFolder, name, std::strlen(name) + 1);
    return noError;
}

SystemError openBesideLog(const char* path, const char* name, NativeHandle* opened)
{
    *opened = noHandle;
    char tempPath[PATH_MAX];
    const SystemError tempError = pathBesideLog(path, name, tempPath);
    if (tempError != noError) {
        return tempError;
    }
    const int tempFile = open(tempPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (tempFile < 0) {
        return errno;
    }
    *opened = tempFile;
    return noError;
}

bool isMissing(SystemError error)
{
    return error == ENOENT;
}

SystemError removeBesideLog(const char* path, const char* name)
{
    char tempPath[PATH_MAX];
    const SystemError tempError = pathBesideLog(path, name, tempPath);
    if (tempError != noError) {
        return tempError;
    }
    std::strrchr(tempPath, '/')[1] = '\0';
#if defined(O_PATH)
    const int tempFolder = open(tempPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    const int tempFolder = open(tempPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (tempFolder < 0) {
        return errno;
    }
    SystemError tempRemoved = unlinkat(tempFolder, name, 0) == 0 ? noError : errno;
    if (tempRemoved == noError) {
        tempRemoved = syncFolder(tempFolder);
    }
    close(tempFolder);
    return tempRemoved;
}

SystemError folderOfLog(const char* path, FileIdentity* folder, char (&name)[nameCapacity])
{
    char tempPath[PATH_MAX];
    if (realpath(path, tempPath) == nullptr) {
        return errno;
    }
    char* const tempSlash = std::strrchr(tempPath, '/');
    if (tempSlash == nullptr || std::strlen(tempSlash + 1) >= nameCapacity) {
        return ENAMETOOLONG;
    }
    std::memcpy(name, tempSlash + 1, std::strlen(tempSlash + 1) + 1);
    tempSlash[tempSlash == tempPath ? 1 : 0] = '\0';
    struct stat tempStatus;
    if (stat(tempPath, &tempStatus) != 0) {
        return errno;
    }
    *folder = {static_cast<std::uint64_t>(tempStatus.st_dev), static_cast<std::uint64_t>(tempStatus.st_ino)};
    return noError;
}

bool isOwnLoneFile(NativeHandle staged)
{
    struct stat tempStatus;
    return fstat(static_cast<int>(staged), &tempStatus) == 0 && S_ISREG(tempStatus.st_mode) &&
           tempStatus.st_nlink == 1 && tempStatus.st_uid == geteuid();
}

SystemError openLogToResolve(const char* path, NativeHandle* opened)
{
    *opened = noHandle;
    // Never waits: a FIFO put at the name meanwhile is no log.
    const int tempLog = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tempLog < 0) {
        return errno;
    }
    struct stat tempStatus;
    if (fstat(tempLog, &tempStatus) != 0 || !S_ISREG(tempStatus.st_mode)) {
        close(tempLog);
        return EINVAL;
    }
    *opened = tempLog;
    return noError;
}
