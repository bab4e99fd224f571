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
    unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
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

bool createTemporary(NativeHandle folder, const char* toFileName, bool isPrivate, Temporary* temporary)
{
    *temporary = {noHandle, folder, false, false, {0, 0}, ""};
    // A replacement or a staged merge is the user's alone until it takes
    // the old file's access control; a new to-file takes the folder's.
    static PrivateSecurity tempPrivate;
    if (isPrivate && !makePrivateSecurity(&tempPrivate)) {
        return false;
    }
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        LARGE_INTEGER tempNow = {};
        QueryPerformanceCounter(&tempNow);
        const std::uint32_t tempSeed = static_cast<std::uint32_t>(tempNow.QuadPart) ^
                                       static_cast<std::uint32_t>(GetCurrentProcessId()) << 16 ^
                                       static_cast<std::uint32_t>(tempAttempt) * 0x9E3779B9u;
        char tempName[temporaryNameSize];
        makeTemporaryName(toFileName, tempSeed, tempName);
        HANDLE tempHandle = INVALID_HANDLE_VALUE;
        bool tempCollision = false;
        if (openAt(asHandle(folder), fromUtf8(tempName),
                   GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                   FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                   isPrivate ? &tempPrivate.descriptor : nullptr, &tempHandle, &tempCollision)) {
            temporary->handle = asNative(tempHandle);
            std::memcpy(temporary->name, tempName, sizeof tempName);
            // Where the file system allows it, a killed run leaves nothing.
            temporary->transient = setDeleteDisposition(tempHandle, true);
            BY_HANDLE_FILE_INFORMATION tempInformation = {};
            if (GetFileInformationByHandle(tempHandle, &tempInformation)) {
                temporary->identity = {tempInformation.dwVolumeSerialNumber,
                                       static_cast<std::uint64_t>(tempInformation.nFileIndexHigh) << 32 |
                                           tempInformation.nFileIndexLow};
            }
            return true;
        }
        if (!tempCollision) {
            return false;
        }
    }
    return false;
}

bool folderTakesNoNewFile(int error)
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
bool folderSafeForStaging(NativeHandle)
{
    return true;
}

bool keepTemporary(Temporary* temporary, const char*)
{
    if (temporary->transient && !setDeleteDisposition(asHandle(temporary->handle), false)) {
        return false;
    }
    temporary->transient = false;
    return true;
}

// Windows swaps no two names in one step: the policy has checked the name
// just before, and the rename goes over the file there, or nowhere.
PutResult putTemporaryAt(Temporary* temporary, const Folder& folder, const FileIdentity* replacing)
{
    const bool replace = replacing != nullptr;
    if (!keepTemporary(temporary, folder.name)) {
        return putFailed;
    }
    const std::wstring tempName = fromUtf8(folder.name);
    const std::size_t tempBytes = tempName.size() * sizeof(wchar_t);
    // The name runs on past the struct's end.
    std::vector<unsigned char> tempBuffer(sizeof(FILE_RENAME_INFO) + tempBytes);
    FILE_RENAME_INFO* tempInfo = reinterpret_cast<FILE_RENAME_INFO*>(tempBuffer.data());
    tempInfo->ReplaceIfExists = replace ? TRUE : FALSE;
    tempInfo->RootDirectory = asHandle(folder.handle);
    tempInfo->FileNameLength = static_cast<DWORD>(tempBytes);
    std::memcpy(tempInfo->FileName, tempName.data(), tempBytes);
    IO_STATUS_BLOCK tempStatus = {};
    const NTSTATUS tempResult =
        NtSetInformationFile(asHandle(temporary->handle), &tempStatus, tempInfo, static_cast<ULONG>(tempBuffer.size()),
                             static_cast<FILE_INFORMATION_CLASS>(10));  // FileRenameInformation
    if (tempResult < 0) {
        SetLastError(RtlNtStatusToDosError(tempResult));
        temporary->transient = setDeleteDisposition(asHandle(temporary->handle), true);
        // A file that came at a name that had to be free.
        return !replace && tempResult == static_cast<NTSTATUS>(0xC0000035L) ? putFoundOther : putFailed;
    }
    temporary->name[0] = '\0';  // it is the to-file now, under the to-file's name
    return putDone;
}

void removeTemporary(const Temporary* temporary)
{
    if (temporary != nullptr && temporary->handle != noHandle && temporary->name[0] != '\0') {
        setDeleteDisposition(asHandle(temporary->handle), true);  // gone once its handle closes
    }
}

void closeTemporary(Temporary* temporary)
{
    if (temporary->handle != noHandle) {
        CloseHandle(asHandle(temporary->handle));
    }
    if (temporary->ownsFolder && temporary->folder != noHandle) {
        CloseHandle(asHandle(temporary->folder));
    }
    *temporary = {noHandle, noHandle, false, false, {0, 0}, ""};
}

// --- Files by their handles -------------------------------------------------------

NativeHandle copyOfHandle(NativeHandle handle)
{
    HANDLE tempCopy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), asHandle(handle), GetCurrentProcess(), &tempCopy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return noHandle;
    }
    return asNative(tempCopy);
}

std::FILE* streamOver(NativeHandle handle)
{
    const NativeHandle tempCopy = copyOfHandle(handle);
    if (tempCopy == noHandle) {
        return nullptr;
    }
    const int tempDescriptor = _open_osfhandle(static_cast<intptr_t>(tempCopy), _O_BINARY);
    if (tempDescriptor == -1) {
        CloseHandle(asHandle(tempCopy));
        return nullptr;
    }
    std::FILE* tempStream = _fdopen(tempDescriptor, "wb");
    if (tempStream == nullptr) {
        _close(tempDescriptor);
    }
    return tempStream;
}

NativeHandle handleOfStream(std::FILE* stream)
{
    return static_cast<NativeHandle>(_get_osfhandle(_fileno(stream)));
}

void closeHandle(NativeHandle handle)
{
    CloseHandle(asHandle(handle));
}

bool sizeOf(NativeHandle handle, std::uint64_t* size)
{
    LARGE_INTEGER tempSize = {};
    if (!GetFileSizeEx(asHandle(handle), &tempSize)) {
        return false;
    }
    *size = static_cast<std::uint64_t>(tempSize.QuadPart);
    return true;
}

bool syncData(NativeHandle handle)
{
    return FlushFileBuffers(asHandle(handle)) != 0;
}

bool syncIfFile(NativeHandle handle)
{
    return GetFileType(asHandle(handle)) != FILE_TYPE_DISK || FlushFileBuffers(asHandle(handle)) != 0;
}

bool syncRename(const Folder&, const Temporary& temporary)
{
    // The rename is flushed with the file, as MOVEFILE_WRITE_THROUGH would.
    return FlushFileBuffers(asHandle(temporary.handle)) != 0;
}

// Windows reserves no room without changing what the file's size means to
// others: the room the file grows by must be free now, or the copy-in is
// not begun.
bool reserveRoom(NativeHandle handle, std::uint64_t size)
{
    struct SizeInformation {
        LARGE_INTEGER totalUnits;
        LARGE_INTEGER availableUnits;
        ULONG sectorsPerUnit;
        ULONG bytesPerSector;
    } tempVolume = {};
    IO_STATUS_BLOCK tempStatus = {};
    std::uint64_t tempNow = 0;
    const NTSTATUS tempResult = NtQueryVolumeInformationFile(asHandle(handle), &tempStatus, &tempVolume,
                                                             sizeof tempVolume,
                                                             static_cast<FS_INFORMATION_CLASS>(3));  // FileFsSizeInformation
    if (tempResult < 0 || !sizeOf(handle, &tempNow)) {
        return true;  // the volume tells nothing: the copy-in meets a full disk itself
    }
    const std::uint64_t tempFree = static_cast<std::uint64_t>(tempVolume.availableUnits.QuadPart) *
                                   tempVolume.sectorsPerUnit * tempVolume.bytesPerSector;
    if (size > tempNow && size - tempNow > tempFree) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

// Moves the file's position and copies bytes [offset, end) of `from` to
// where `to` then stands, or, with `atEnd`, to its end as it stands at
// each write.
static bool copyBytes(HANDLE from, std::uint64_t offset, std::uint64_t end, HANDLE to, bool atEnd)
{
    LARGE_INTEGER tempAt = {};
    tempAt.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(from, tempAt, nullptr, FILE_BEGIN) ||
        (!atEnd && !SetFilePointerEx(to, tempAt, nullptr, FILE_BEGIN))) {
        return false;
    }
    static unsigned char tempBuffer[64 * 1024];
    for (std::uint64_t tempDone = offset; tempDone < end;) {
        const DWORD tempWanted = end - tempDone < sizeof tempBuffer ? static_cast<DWORD>(end - tempDone)
                                                                    : static_cast<DWORD>(sizeof tempBuffer);
        DWORD tempGot = 0;
        if (!ReadFile(from, tempBuffer, tempWanted, &tempGot, nullptr) || tempGot == 0) {
            return false;
        }
        // Offsets of all ones write at the end of the file as it then is.
        OVERLAPPED tempEnd = {};
        tempEnd.Offset = 0xFFFFFFFF;
        tempEnd.OffsetHigh = 0xFFFFFFFF;
        DWORD tempPut = 0;
        if (!WriteFile(to, tempBuffer, tempGot, &tempPut, atEnd ? &tempEnd : nullptr) || tempPut != tempGot) {
            return false;
        }
        tempDone += tempGot;
    }
    return true;
}

bool copyRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to)
{
    return copyBytes(asHandle(from), offset, end, asHandle(to), false);
}

bool appendRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to)
{
    return copyBytes(asHandle(from), offset, end, asHandle(to), true);
}

bool cutTo(NativeHandle handle, std::uint64_t size)
{
    LARGE_INTEGER tempAt = {};
    tempAt.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(asHandle(handle), tempAt, nullptr, FILE_BEGIN) && SetEndOfFile(asHandle(handle));
}

bool writeThrough(NativeHandle handle, bool truncate)
{
    const LARGE_INTEGER tempStart = {};
    return !truncate ||
           (SetFilePointerEx(asHandle(handle), tempStart, nullptr, FILE_BEGIN) && SetEndOfFile(asHandle(handle)));
}
