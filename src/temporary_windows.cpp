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

bool createTemporary(NativeHandle folder, const char* toFileName, bool, Temporary* temporary)
{
    *temporary = {noHandle, folder, false, false, {0, 0}, ""};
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
        if (openAt(asHandle(folder), fromUtf8(tempName), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                   FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &tempHandle,
                   &tempCollision)) {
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

NativeHandle openSystemTemporaryFolder()
{
    wchar_t tempFolder[MAX_PATH + 1];
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, tempFolder);
    if (tempLength == 0 || tempLength > MAX_PATH) {
        return noHandle;
    }
    const HANDLE tempHandle = openFolderHandle(std::wstring(tempFolder, tempLength));
    return tempHandle == INVALID_HANDLE_VALUE ? noHandle : asNative(tempHandle);
}

bool keepTemporary(Temporary* temporary, const char*)
{
    if (temporary->transient && !setDeleteDisposition(asHandle(temporary->handle), false)) {
        return false;
    }
    temporary->transient = false;
    return true;
}

bool putTemporaryAt(Temporary* temporary, const Folder& folder, bool replace)
{
    if (!keepTemporary(temporary, folder.name)) {
        return false;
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
        return false;
    }
    temporary->name[0] = '\0';  // it is the to-file now, under the to-file's name
    return true;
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

bool syncRename(const Folder&, const Temporary& temporary)
{
    // The rename is flushed with the file, as MOVEFILE_WRITE_THROUGH would.
    return FlushFileBuffers(asHandle(temporary.handle)) != 0;
}

bool reserveRoom(NativeHandle, std::uint64_t)
{
    return true;
}

bool copyOver(NativeHandle from, NativeHandle to, std::uint64_t size)
{
    const LARGE_INTEGER tempStart = {};
    if (!SetFilePointerEx(asHandle(from), tempStart, nullptr, FILE_BEGIN) ||
        !SetFilePointerEx(asHandle(to), tempStart, nullptr, FILE_BEGIN)) {
        return false;
    }
    static unsigned char tempBuffer[64 * 1024];
    for (std::uint64_t tempDone = 0; tempDone < size;) {
        const DWORD tempWanted = size - tempDone < sizeof tempBuffer ? static_cast<DWORD>(size - tempDone)
                                                                     : static_cast<DWORD>(sizeof tempBuffer);
        DWORD tempGot = 0;
        if (!ReadFile(asHandle(from), tempBuffer, tempWanted, &tempGot, nullptr) || tempGot == 0) {
            return false;
        }
        DWORD tempPut = 0;
        if (!WriteFile(asHandle(to), tempBuffer, tempGot, &tempPut, nullptr) || tempPut != tempGot) {
            return false;
        }
        tempDone += tempGot;
    }
    return SetEndOfFile(asHandle(to)) != 0;
}

bool writeThrough(NativeHandle handle, bool truncate)
{
    const LARGE_INTEGER tempStart = {};
    return !truncate ||
           (SetFilePointerEx(asHandle(handle), tempStart, nullptr, FILE_BEGIN) && SetEndOfFile(asHandle(handle)));
}
