// The temporary file on Windows, and the files the policy handles by their
// handles. The temporary file is made in its folder through the folder's
// handle, and carries a delete disposition until it must outlive the run,
// so that even a killed run leaves nothing of it; it is renamed relative to
// the to-file's folder handle and deleted through its own handle, so that
// no path is resolved again.
#include "file_system.h"
#include "windows_support.h"

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

bool setDeleteDisposition(HANDLE handle, bool deleteFile)
{
    FILE_DISPOSITION_INFO tempDisposition = {};
    tempDisposition.DeleteFile = deleteFile ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &tempDisposition, sizeof tempDisposition) != 0;
}

// A security descriptor that gives this user alone every right, and takes
// nothing from the folder: what a private file is made with, as POSIX's
// mode 0600. False where the process's user cannot be told.
struct PrivateSecurity {
    SECURITY_DESCRIPTOR descriptor;
    // Each read as its struct, so aligned as that is.
    alignas(TOKEN_USER) unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    alignas(ACCESS_ALLOWED_ACE) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
};

static bool makePrivateSecurity(PrivateSecurity* security)
{
    HANDLE tempToken = nullptr;
    DWORD tempLength = 0;
    const bool tempKnown = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tempToken) &&
                           GetTokenInformation(tempToken, TokenUser, security->user, sizeof security->user, &tempLength);
    if (tempToken != nullptr) {
        CloseHandle(tempToken);
    }
    PACL tempAcl = reinterpret_cast<PACL>(security->acl);
    const PSID tempUser = reinterpret_cast<TOKEN_USER*>(security->user)->User.Sid;
    return tempKnown && InitializeAcl(tempAcl, sizeof security->acl, ACL_REVISION) &&
           AddAccessAllowedAce(tempAcl, ACL_REVISION, FILE_ALL_ACCESS, tempUser) &&
           InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&security->descriptor, TRUE, tempAcl, FALSE) &&
           SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

std::uint32_t temporarySeed(int attempt)
{
    LARGE_INTEGER tempNow = {};
    QueryPerformanceCounter(&tempNow);
    return static_cast<std::uint32_t>(tempNow.QuadPart) ^ static_cast<std::uint32_t>(GetCurrentProcessId()) << 16 ^
           static_cast<std::uint32_t>(attempt) * 0x9E3779B9u;
}

bool nameTaken(SystemError error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

SystemError createTemporary(NativeHandle folder, const char* toFileName, bool isPrivate, Temporary* temporary)
{
    *temporary = {noHandle, folder, false, temporaryNone, {0, 0}, ""};
    // A replacement or a staged merge is the user's alone until it takes
    // the old file's access control; a new to-file takes the folder's.
    static PrivateSecurity tempPrivate;
    if (isPrivate && !makePrivateSecurity(&tempPrivate)) {
        return static_cast<SystemError>(GetLastError());
    }
    HANDLE tempHandle = INVALID_HANDLE_VALUE;
    const SystemError tempError =
        tryTemporaryNames(toFileName, temporarySeed, nameTaken, temporary->name, [&](const char* name) {
            bool tempCollision = false;
            if (openAt(asHandle(folder), fromUtf8(name),
                       GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                       isPrivate ? &tempPrivate.descriptor : nullptr, &tempHandle, &tempCollision)) {
                return noError;
            }
            return tempCollision ? static_cast<SystemError>(ERROR_FILE_EXISTS) : static_cast<SystemError>(GetLastError());
        });
    if (tempError != noError) {
        temporary->name[0] = '\0';
        return tempError;
    }
    temporary->handle = asNative(tempHandle);
    // Where the file system allows it, a killed run leaves nothing.
    temporary->state = setDeleteDisposition(tempHandle, true) ? temporaryTransient : temporaryHidden;
    identityOfHandle(temporary->handle, &temporary->identity);  // where unknown, its removal goes by its handle alone
    registerCleanup(temporary);
    return noError;
}

bool folderTakesNoNewFile(SystemError error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

NativeHandle openSystemTemporaryFolder(int choice)
{
    wchar_t tempFolder[MAX_PATH + 1];
    const DWORD tempLength = choice == 0 ? GetTempPathW(MAX_PATH + 1, tempFolder) : 0;
    if (tempLength == 0 || tempLength > MAX_PATH) {
        return noHandle;
    }
    const HANDLE tempHandle = openFolderHandle(std::wstring(tempFolder, tempLength));
    return tempHandle == INVALID_HANDLE_VALUE ? noHandle : asNative(tempHandle);
}

// The folder GetTempPathW names is in the user's own profile.
SystemError checkFolderForStaging(NativeHandle)
{
    return noError;
}

SystemError keepTemporary(Temporary* temporary, const char*)
{
    if (temporary->state == temporaryTransient && !setDeleteDisposition(asHandle(temporary->handle), false)) {
        return static_cast<SystemError>(GetLastError());
    }
    temporary->state = temporaryKept;
    dropCleanup(temporary);
    return noError;
}

// Renamed within its folder, over no file, then let outlive the run. Its
// delete disposition is lifted for the rename and set again where that
// fails: a run cut short before the rename leaves nothing at `name`.
SystemError keepTemporaryAs(Temporary* temporary, const char* name)
{
    if (temporary->state != temporaryTransient) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!setDeleteDisposition(asHandle(temporary->handle), false)) {
        return static_cast<SystemError>(GetLastError());
    }
    const std::wstring tempName = fromUtf8(name);
    const std::size_t tempBytes = tempName.size() * sizeof(wchar_t);
    // The name runs on past the struct's end; ReplaceIfExists stays zero.
    std::vector<unsigned char> tempBuffer(sizeof(FILE_RENAME_INFO) + tempBytes);
    FILE_RENAME_INFO* tempInfo = reinterpret_cast<FILE_RENAME_INFO*>(tempBuffer.data());
    tempInfo->RootDirectory = asHandle(temporary->folder);
    tempInfo->FileNameLength = static_cast<DWORD>(tempBytes);
    std::memcpy(tempInfo->FileName, tempName.data(), tempBytes);
    IO_STATUS_BLOCK tempStatus = {};
    const NTSTATUS tempResult =
        NtSetInformationFile(asHandle(temporary->handle), &tempStatus, tempInfo, static_cast<ULONG>(tempBuffer.size()),
                             static_cast<FILE_INFORMATION_CLASS>(10));  // FileRenameInformation
    if (tempResult < 0) {
        if (!setDeleteDisposition(asHandle(temporary->handle), true)) {
            temporary->state = temporaryHidden;
        }
        return static_cast<SystemError>(RtlNtStatusToDosError(tempResult));
    }
    std::snprintf(temporary->name, sizeof temporary->name, "%s", name);
    temporary->state = temporaryKept;
    dropCleanup(temporary);
    return noError;
}

// Whether a rename over an old file failed as one does over a file that
// another program holds open.
static bool renameBarredByHolder(NTSTATUS result)
{
    return result == static_cast<NTSTATUS>(0xC0000022L) ||  // STATUS_ACCESS_DENIED
           result == static_cast<NTSTATUS>(0xC0000043L);    // STATUS_SHARING_VIOLATION
}

// Windows swaps no two names in one step: the policy has checked the name
// just before, and the rename goes over the file there, or nowhere. The
// delete disposition is lifted for the rename, and set again where it fails.
PutOutcome putTemporaryAt(Temporary* temporary, const Folder& folder, const FileIdentity* replacing)
{
    const bool replace = replacing != nullptr;
    if (temporary->state == temporaryTransient && !setDeleteDisposition(asHandle(temporary->handle), false)) {
        return {putFailed, static_cast<SystemError>(GetLastError())};
    }
    const std::wstring tempName = fromUtf8(folder.name);
    const std::size_t tempBytes = tempName.size() * sizeof(wchar_t);
    // The name runs on past the struct's end.
    std::vector<unsigned char> tempBuffer(sizeof(FILE_RENAME_INFO) + tempBytes);
    FILE_RENAME_INFO* tempInfo = reinterpret_cast<FILE_RENAME_INFO*>(tempBuffer.data());
    tempInfo->RootDirectory = asHandle(folder.handle);
    tempInfo->FileNameLength = static_cast<DWORD>(tempBytes);
    std::memcpy(tempInfo->FileName, tempName.data(), tempBytes);
    // With POSIX semantics (Windows 10 1709 and later, on NTFS) the rename
    // goes over an old file that another program holds open, as a log
    // viewer or the indexer does, wherever it shares deletion. Its flags
    // take the place of ReplaceIfExists: FILE_RENAME_FLAG_REPLACE_IF_EXISTS
    // is 1, FILE_RENAME_FLAG_POSIX_SEMANTICS 2. A system or file system
    // without it (FAT, a network share, wine) takes the plain rename.
    const DWORD tempFlags = (replace ? 1u : 0u) | 2u;
    std::memcpy(tempBuffer.data(), &tempFlags, sizeof tempFlags);
    IO_STATUS_BLOCK tempStatus = {};
    NTSTATUS tempResult =
        NtSetInformationFile(asHandle(temporary->handle), &tempStatus, tempInfo, static_cast<ULONG>(tempBuffer.size()),
                             static_cast<FILE_INFORMATION_CLASS>(65));  // FileRenameInformationEx
    const bool tempNoPosixRename = tempResult == static_cast<NTSTATUS>(0xC0000002L) ||  // STATUS_NOT_IMPLEMENTED
                                   tempResult == static_cast<NTSTATUS>(0xC0000003L) ||  // STATUS_INVALID_INFO_CLASS
                                   tempResult == static_cast<NTSTATUS>(0xC000000DL) ||  // STATUS_INVALID_PARAMETER
                                   tempResult == static_cast<NTSTATUS>(0xC0000010L) ||  // STATUS_INVALID_DEVICE_REQUEST
                                   tempResult == static_cast<NTSTATUS>(0xC00000BBL);    // STATUS_NOT_SUPPORTED
    const auto tempRename = [&] {
        tempStatus = {};
        return NtSetInformationFile(asHandle(temporary->handle), &tempStatus, tempInfo,
                                    static_cast<ULONG>(tempBuffer.size()),
                                    static_cast<FILE_INFORMATION_CLASS>(tempNoPosixRename ? 10 : 65));
    };
    if (tempNoPosixRename) {
        const DWORD tempReplace = replace ? 1u : 0u;  // ReplaceIfExists, with the bytes after it zero
        std::memcpy(tempBuffer.data(), &tempReplace, sizeof tempReplace);
        tempResult = tempRename();  // FileRenameInformation
    }
    // An old file that another program holds for a moment is waited for;
    // one that it keeps holding the caller writes in place instead.
    for (int tempTry = 1; tempTry < momentaryHoldTries && replace && renameBarredByHolder(tempResult); ++tempTry) {
        Sleep(momentaryHoldPause);
        tempResult = tempRename();
    }
    if (tempResult < 0) {
        const SystemError tempError = static_cast<SystemError>(RtlNtStatusToDosError(tempResult));
        if (temporary->state == temporaryTransient && !setDeleteDisposition(asHandle(temporary->handle), true)) {
            temporary->state = temporaryHidden;
        }
        // A file that came at a name that had to be free.
        return {!replace && tempResult == static_cast<NTSTATUS>(0xC0000035L) ? putFoundOther : putFailed, tempError};
    }
    temporary->name[0] = '\0';  // it is the to-file now, under the to-file's name
    temporary->state = temporaryInPlace;
    dropCleanup(temporary);
    return {putDone, noError};
}

void removeTemporary(const Temporary* temporary)
{
    if (temporary != nullptr && temporary->handle != noHandle && temporary->state != temporaryInPlace &&
        temporary->name[0] != '\0') {
        setDeleteDisposition(asHandle(temporary->handle), true);  // gone once its handle closes
    }
}

// Whether the temporary file's name, opened relative to its folder, shows
// the file this run made: its handle through `opened`, or closed where null.
static bool nameShowsTemporary(const Temporary* temporary, ACCESS_MASK access, HANDLE* opened)
{
    HANDLE tempNamed = INVALID_HANDLE_VALUE;
    bool tempCollision = false;
    FileIdentity tempShown = {0, 0};
    const bool tempOpened = openAt(asHandle(temporary->folder), fromUtf8(temporary->name), access | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, &tempNamed, &tempCollision);
    const bool tempOurs = tempOpened && identityOfHandle(asNative(tempNamed), &tempShown) == noError &&
                          sameIdentity(tempShown, temporary->identity);
    if (tempOpened && (!tempOurs || opened == nullptr)) {
        CloseHandle(tempNamed);
    } else if (tempOurs) {
        *opened = tempNamed;
    }
    return tempOurs;
}

// The name is opened for its deletion, and given its delete disposition
// only where it shows the run's own file; it is looked at again once that
// handle is closed, since a file system may keep the name of a file it
// still holds (fuse2fs at a full disk, under wine, whose server removes
// the name before the process has let go of the file): ERROR_BUSY then.
// A file whose deletion another program's hold keeps pending is no longer
// shown at its name, and goes when that program closes it.
SystemError removeTemporaryName(const Temporary* temporary)
{
    const bool tempIdentityKnown = temporary->identity.volume != 0 || temporary->identity.file != 0;
    HANDLE tempNamed = INVALID_HANDLE_VALUE;
    if (temporary->state == temporaryInPlace || temporary->name[0] == '\0' || temporary->folder == noHandle ||
        !tempIdentityKnown || !nameShowsTemporary(temporary, DELETE, &tempNamed)) {
        return noError;
    }
    // The disposition goes on a copy of the handle, the one that was asked
    // closed first: under wine a handle that was asked about keeps the host's
    // file open in the process until after the server has removed the name
    // of a file closed with its disposition.
    HANDLE tempCopy = INVALID_HANDLE_VALUE;
    const bool tempCopied =
        DuplicateHandle(GetCurrentProcess(), tempNamed, GetCurrentProcess(), &tempCopy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    SystemError tempError = tempCopied ? noError : static_cast<SystemError>(GetLastError());
    CloseHandle(tempNamed);
    if (tempCopied && !setDeleteDisposition(tempCopy, true)) {
        tempError = static_cast<SystemError>(GetLastError());
    }
    if (tempCopied) {
        CloseHandle(tempCopy);
    }
    if (tempError != noError) {
        return tempError;
    }
    return nameShowsTemporary(temporary, 0, nullptr) ? static_cast<SystemError>(ERROR_BUSY) : noError;
}

bool removalAwaitsRelease(SystemError error)
{
    return error == ERROR_BUSY;
}

// --- Files by their handles -------------------------------------------------------

static SystemError lastError()
{
    return static_cast<SystemError>(GetLastError());
}

SystemError copyOfHandle(NativeHandle handle, NativeHandle* copy)
{
    HANDLE tempCopy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), asHandle(handle), GetCurrentProcess(), &tempCopy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        *copy = noHandle;
        return lastError();
    }
    *copy = asNative(tempCopy);
    return noError;
}

SystemError streamOver(NativeHandle handle, std::FILE** stream)
{
    NativeHandle tempCopy = noHandle;
    const SystemError tempError = copyOfHandle(handle, &tempCopy);
    if (tempError != noError) {
        return tempError;
    }
    const int tempDescriptor = _open_osfhandle(static_cast<intptr_t>(tempCopy), _O_BINARY);
    if (tempDescriptor == -1) {
        CloseHandle(asHandle(tempCopy));
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    *stream = _fdopen(tempDescriptor, "wb");
    if (*stream == nullptr) {
        _close(tempDescriptor);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return noError;
}

NativeHandle handleOfStream(std::FILE* stream)
{
    return static_cast<NativeHandle>(_get_osfhandle(_fileno(stream)));
}

// The runtime's write fails where WriteFile failed, whose error stands.
SystemError flushStream(std::FILE* stream)
{
    return std::fflush(stream) == 0 ? noError : lastError();
}

SystemError closeStream(std::FILE* stream)
{
    return std::fclose(stream) == 0 ? noError : lastError();
}

void closeHandle(NativeHandle handle)
{
    CloseHandle(asHandle(handle));
}

SystemError closeWritten(NativeHandle handle)
{
    return CloseHandle(asHandle(handle)) ? noError : lastError();
}

SystemError sizeOf(NativeHandle handle, std::uint64_t* size)
{
    LARGE_INTEGER tempSize = {};
    if (!GetFileSizeEx(asHandle(handle), &tempSize)) {
        return lastError();
    }
    *size = static_cast<std::uint64_t>(tempSize.QuadPart);
    return noError;
}

SystemError syncData(NativeHandle handle)
{
    return FlushFileBuffers(asHandle(handle)) != 0 ? noError : lastError();
}

SystemError syncIfFile(NativeHandle handle)
{
    return GetFileType(asHandle(handle)) != FILE_TYPE_DISK ? noError : syncData(handle);
}

SystemError syncRename(const Folder&, const Temporary& temporary)
{
    // The rename is flushed with the file, as MOVEFILE_WRITE_THROUGH would.
    return syncData(temporary.handle);
}

// Whether the volume has `size - now` bytes free for a file of `now`
// bytes to grow to `size`: its error where it has not, or where it cannot
// be asked.
static SystemError checkVolumeRoom(HANDLE handle, std::uint64_t now, std::uint64_t size)
{
    struct SizeInformation {
        LARGE_INTEGER totalUnits;
        LARGE_INTEGER availableUnits;
        ULONG sectorsPerUnit;
        ULONG bytesPerSector;
    } tempVolume = {};
    IO_STATUS_BLOCK tempStatus = {};
    const NTSTATUS tempResult = NtQueryVolumeInformationFile(handle, &tempStatus, &tempVolume, sizeof tempVolume,
                                                             static_cast<FS_INFORMATION_CLASS>(3));  // FileFsSizeInformation
    if (tempResult < 0) {
        return static_cast<SystemError>(RtlNtStatusToDosError(tempResult));
    }
    const std::uint64_t tempFree = static_cast<std::uint64_t>(tempVolume.availableUnits.QuadPart) *
                                   tempVolume.sectorsPerUnit * tempVolume.bytesPerSector;
    return size > now && size - now > tempFree ? ERROR_DISK_FULL : noError;
}

// The room is taken as the file's allocation, on the handle that the
// copy-in writes through, so that no other program can take it meanwhile;
// the size that others see stays. A file system that keeps no allocation
// of its own (wine's, a network share) is asked for its free space instead;
// where neither can be asked, the copy-in is not begun, rather than meet a
// full disk halfway.
static NTSTATUS setAllocation(NativeHandle handle, std::uint64_t size)
{
    FILE_ALLOCATION_INFO tempRoom = {};
    tempRoom.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    IO_STATUS_BLOCK tempStatus = {};
    return NtSetInformationFile(asHandle(handle), &tempStatus, &tempRoom, sizeof tempRoom,
                                static_cast<FILE_INFORMATION_CLASS>(19));  // FileAllocationInformation
}

SystemError reserveRoom(NativeHandle handle, std::uint64_t size)
{
    std::uint64_t tempNow = 0;
    const SystemError tempSized = sizeOf(handle, &tempNow);
    if (tempSized != noError) {
        return tempSized;
    }
    // Never less than the file holds now, which would cut it.
    const NTSTATUS tempResult = setAllocation(handle, size > tempNow ? size : tempNow);
    if (tempResult >= 0) {
        return noError;
    }
    const bool tempNoAllocation = tempResult == static_cast<NTSTATUS>(0xC0000002L) ||  // STATUS_NOT_IMPLEMENTED
                                  tempResult == static_cast<NTSTATUS>(0xC0000003L) ||  // STATUS_INVALID_INFO_CLASS
                                  tempResult == static_cast<NTSTATUS>(0xC0000010L) ||  // STATUS_INVALID_DEVICE_REQUEST
                                  tempResult == static_cast<NTSTATUS>(0xC00000BBL);    // STATUS_NOT_SUPPORTED
    return tempNoAllocation ? checkVolumeRoom(asHandle(handle), tempNow, size)
                            : static_cast<SystemError>(RtlNtStatusToDosError(tempResult));
}

SystemError giveBackRoom(NativeHandle handle, std::uint64_t size)
{
    // The allocation set at the size the file has; a file system that
    // keeps none took nothing to give back.
    std::uint64_t tempNow = 0;
    const SystemError tempSized = sizeOf(handle, &tempNow);
    if (tempSized != noError || tempNow >= size) {
        return tempSized;
    }
    setAllocation(handle, tempNow);
    return noError;
}

SystemError copyThroughBuffer(NativeHandle from, std::uint64_t* offset, std::uint64_t end, NativeHandle to,
                              CopyPlace place, std::uint64_t* toOffset)
{
    static unsigned char tempBuffer[1 << 20];
    while (*offset < end) {
        const DWORD tempWanted = end - *offset < sizeof tempBuffer ? static_cast<DWORD>(end - *offset)
                                                                   : static_cast<DWORD>(sizeof tempBuffer);
        OVERLAPPED tempFrom = {};
        tempFrom.Offset = static_cast<DWORD>(*offset);
        tempFrom.OffsetHigh = static_cast<DWORD>(*offset >> 32);
        DWORD tempGot = 0;
        if (!ReadFile(asHandle(from), tempBuffer, tempWanted, &tempGot, &tempFrom) &&
            GetLastError() != ERROR_HANDLE_EOF) {
            return lastError();
        }
        if (tempGot == 0) {
            break;  // the end of the input
        }
        // Offsets of all ones write at the end of the file as it then is.
        OVERLAPPED tempTo = {};
        tempTo.Offset = 0xFFFFFFFF;
        tempTo.OffsetHigh = 0xFFFFFFFF;
        if (place == copyAtOffset) {
            tempTo.Offset = static_cast<DWORD>(*toOffset);
            tempTo.OffsetHigh = static_cast<DWORD>(*toOffset >> 32);
        }
        DWORD tempPut = 0;
        if (!WriteFile(asHandle(to), tempBuffer, tempGot, &tempPut, place == copyWhereItStands ? nullptr : &tempTo)) {
            return lastError();
        }
        if (tempPut != tempGot) {
            return ERROR_WRITE_FAULT;
        }
        *offset += tempGot;
        if (place == copyAtOffset) {
            *toOffset += tempGot;
        }
        if (tempGot < tempWanted) {
            break;
        }
    }
    return noError;
}

// A copy that must reach `end` and stopped short: the file ended early.
static SystemError reachedEnd(SystemError error, std::uint64_t offset, std::uint64_t end)
{
    return error != noError ? error : offset < end ? static_cast<SystemError>(ERROR_HANDLE_EOF) : noError;
}

SystemError copyRangeTo(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to,
                        std::uint64_t at)
{
    std::uint64_t tempIn = offset;
    std::uint64_t tempOut = at;
    const SystemError tempError = copyThroughBuffer(from, &tempIn, end, to, copyAtOffset, &tempOut);
    return reachedEnd(tempError, tempIn, end);
}

SystemError copyRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to)
{
    return copyRangeTo(from, offset, end, to, offset);
}

// Through the handle's end-of-file information, which leaves its position
// where it stands.
SystemError cutTo(NativeHandle handle, std::uint64_t size)
{
    FILE_END_OF_FILE_INFO tempEnd = {};
    tempEnd.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(asHandle(handle), FileEndOfFileInfo, &tempEnd, sizeof tempEnd) ? noError
                                                                                                     : lastError();
}

SystemError writeThrough(NativeHandle handle, bool truncate)
{
    const LARGE_INTEGER tempStart = {};
    return !truncate ||
                   (SetFilePointerEx(asHandle(handle), tempStart, nullptr, FILE_BEGIN) && SetEndOfFile(asHandle(handle)))
               ? noError
               : lastError();
}
