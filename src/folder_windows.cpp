// The to-file's path on Windows: the system's own open of it, the folder
// that holds the file it reached, opened once by a handle, and the name in
// it; what the name shows, asked relative to that handle.
#include "file_system.h"
#include "windows_support.h"

#include <windows.h>
#include <winternl.h>

#include <string>

bool openAt(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
            ULONG options, PSECURITY_DESCRIPTOR security, HANDLE* opened, bool* collision)
{
    UNICODE_STRING tempName;
    tempName.Buffer = const_cast<PWSTR>(name.c_str());
    tempName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    tempName.MaximumLength = tempName.Length;
    OBJECT_ATTRIBUTES tempAttributes;
    InitializeObjectAttributes(&tempAttributes, &tempName, OBJ_CASE_INSENSITIVE, folder, security);
    IO_STATUS_BLOCK tempStatus = {};
    const NTSTATUS tempResult =
        NtCreateFile(opened, access | SYNCHRONIZE, &tempAttributes, &tempStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                     share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    *collision = tempResult == static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION
    if (tempResult < 0) {
        SetLastError(RtlNtStatusToDosError(tempResult));
        *opened = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows names no descriptor of the caller's by a path: the console, CON,
// is a stream already.
NativeHandle callersDescriptorNamed(const char*)
{
    return noHandle;
}

// A named pipe is never awaiting its reader here: openTarget's open is the
// one that waits, as for any other file.
SystemError openTargetWaiting(const char* path, Target* target)
{
    return openTarget(path, target);
}

SystemError checkDescriptorName(const char*)
{
    return noError;
}

// Whether the path's last part names a stream of a file ("to.log:x"),
// beyond a drive's colon ("C:to.log"). Its temporary file would be a
// stream of a new file beside it, which no rename puts in place.
static bool namesAStream(const std::wstring& path)
{
    const std::size_t tempSeparator = path.find_last_of(L"\\/");
    std::size_t tempStart = tempSeparator == std::wstring::npos ? 0 : tempSeparator + 1;
    if (tempSeparator == std::wstring::npos && path.size() >= 2 && path[1] == L':') {
        tempStart = 2;
    }
    return path.find(L':', tempStart) != std::wstring::npos;
}

// Whether the file's holders share deletion, so that a rename could go
// over it: it opens for deletion, as the rename opens it. The error stays
// a sharing violation either way.
static bool renameCouldGoOver(const std::wstring& path)
{
    const HANDLE tempProbe = CreateFileW(path.c_str(), DELETE, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (tempProbe != INVALID_HANDLE_VALUE) {
        CloseHandle(tempProbe);
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    return tempProbe != INVALID_HANDLE_VALUE;
}

SystemError openTarget(const char* path, Target* target)
{
    *target = {targetMissing, noHandle, {0, 0}, 0, 0, 0, 0, -1, false};
    const std::wstring tempPath = fromUtf8(path);
    if (tempPath.empty()) {
        return ERROR_PATH_NOT_FOUND;  // an empty path, or one that is not UTF-8
    }
    if (namesAStream(tempPath)) {
        return errorStreamName;
    }
    // Refused up front: wine running as root would otherwise open it.
    const DWORD tempAttributes = GetFileAttributesW(tempPath.c_str());
    if (tempAttributes != INVALID_FILE_ATTRIBUTES && (tempAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (tempAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    // Neither creating nor truncating, the open changes nothing; it follows
    // links, and shows whether the user may write the file. The old file's
    // attributes and access control are read through the same handle; a
    // device that grants no such reading is opened for writing alone.
    // A holder that shares no writing and lets go within a moment is
    // waited for.
    HANDLE tempHandle = INVALID_HANDLE_VALUE;
    for (int tempTry = 0; tempTry < momentaryHoldTries; ++tempTry) {
        if (tempTry > 0) {
            Sleep(momentaryHoldPause);
        }
        tempHandle = CreateFileW(tempPath.c_str(), GENERIC_WRITE | READ_CONTROL | FILE_READ_ATTRIBUTES, shareAll,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (tempHandle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) {
            break;
        }
    }
    // A holder that shares reading but not writing, and keeps its hold,
    // lets nothing write the file. Where it shares deletion, a rename with
    // POSIX semantics still goes over it, and a replacement writes nothing
    // of the old file: it is opened only to read what the replacement
    // carries, which no sharing bars.
    if (tempHandle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION &&
        renameCouldGoOver(tempPath)) {
        tempHandle = CreateFileW(tempPath.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (tempHandle != INVALID_HANDLE_VALUE && GetFileType(tempHandle) != FILE_TYPE_DISK) {
            CloseHandle(tempHandle);  // a stream is only ever written
            tempHandle = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_SHARING_VIOLATION);
        }
        if (tempHandle != INVALID_HANDLE_VALUE) {
            target->writeRefused = ERROR_SHARING_VIOLATION;
        }
    }
    if (tempHandle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND &&
        GetLastError() != ERROR_PATH_NOT_FOUND) {
        tempHandle = CreateFileW(tempPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (tempHandle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? noError : static_cast<SystemError>(GetLastError());
    }
    target->handle = asNative(tempHandle);
    if (GetFileType(tempHandle) != FILE_TYPE_DISK) {
        target->kind = targetStream;  // the console, NUL, a named pipe
        return noError;
    }
    // A file on a disk that cannot be asked which it is, and how it stands,
    // could be checked against nothing before the rename: refused, never
    // written as a stream.
    BY_HANDLE_FILE_INFORMATION tempInformation = {};
    FILE_BASIC_INFO tempBasic = {};
    if (!GetFileInformationByHandle(tempHandle, &tempInformation) ||
        !GetFileInformationByHandleEx(tempHandle, FileBasicInfo, &tempBasic, sizeof tempBasic)) {
        const SystemError tempError = static_cast<SystemError>(GetLastError());
        CloseHandle(tempHandle);
        target->handle = noHandle;
        return tempError;
    }
    target->kind = targetRegular;
    target->identity = identityOf(tempHandle, tempInformation);
    target->links = tempInformation.nNumberOfLinks;
    target->stamp = stampOfTimes(
        tempBasic.ChangeTime,
        static_cast<std::uint64_t>(tempInformation.nFileSizeHigh) << 32 | tempInformation.nFileSizeLow);
    return noError;
}

// The full path of the file open as `handle`, links followed; empty where
// the system cannot tell it.
static std::wstring finalPathOf(HANDLE handle)
{
    DWORD tempLength = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (tempLength == 0) {
        return std::wstring();
    }
    std::wstring tempPath(tempLength, L'\0');
    tempLength = GetFinalPathNameByHandleW(handle, &tempPath[0], tempLength, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (tempLength == 0 || tempLength >= tempPath.size()) {
        return std::wstring();
    }
    tempPath.resize(tempLength);
    return tempPath;
}

// The path made absolute, or empty where it cannot be.
static std::wstring fullPathOf(const std::wstring& path)
{
    DWORD tempLength = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (tempLength == 0) {
        return std::wstring();
    }
    std::wstring tempFull(tempLength, L'\0');
    tempLength = GetFullPathNameW(path.c_str(), tempLength, &tempFull[0], nullptr);
    if (tempLength == 0 || tempLength >= tempFull.size()) {
        return std::wstring();
    }
    tempFull.resize(tempLength);
    return tempFull;
}

// Opens a folder by its full path, for the opens and renames relative to
// it, and for its identity.
HANDLE openFolderHandle(const std::wstring& path)
{
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FolderOpening openFolderOf(const char* path, const Target& target, Folder* folder)
{
    const NameSeen tempNothing = {nameShowsNothing, {0, 0}, 0};
    folder->handle = noHandle;
    // An existing to-file is written in the folder of the file the open
    // reached, through any link; a new one in the folder its path names.
    // Where the system cannot tell the file's own path (wine, beyond
    // MAX_PATH), the path's folder serves: the name there must lead to the
    // file the open reached all the same.
    std::wstring tempPath = target.kind == targetMissing ? std::wstring() : finalPathOf(asHandle(target.handle));
    if (tempPath.empty()) {
        tempPath = fullPathOf(fromUtf8(path));
    }
    const std::size_t tempSeparator = tempPath.find_last_of(L"\\/");
    if (tempPath.empty() || tempSeparator == std::wstring::npos || tempSeparator + 1 == tempPath.size()) {
        const SystemError tempError = tempPath.empty() ? static_cast<SystemError>(GetLastError()) : ERROR_INVALID_NAME;
        return {folderFailed, tempError, tempNothing};
    }
    const std::string tempName = toUtf8(tempPath.substr(tempSeparator + 1));
    if (tempName.size() >= nameCapacity || tempName == "." || tempName == "..") {
        return {folderFailed, ERROR_INVALID_NAME, tempNothing};
    }
    const HANDLE tempFolder = openFolderHandle(tempPath.substr(0, tempSeparator + 1));
    if (tempFolder == INVALID_HANDLE_VALUE) {
        return {folderFailed, static_cast<SystemError>(GetLastError()), tempNothing};
    }
    folder->handle = asNative(tempFolder);
    folder->readable = true;
    tempName.copy(folder->name, tempName.size());
    folder->name[tempName.size()] = '\0';
    NameSeen tempSeen = tempNothing;
    const SystemError tempError = lookAtName(*folder, &tempSeen);
    return {tempError == noError ? folderOpened : folderFailed, tempError, tempSeen};
}

SystemError lookAtName(const Folder& folder, NameSeen* seen)
{
    HANDLE tempNamed = INVALID_HANDLE_VALUE;
    bool tempCollision = false;
    if (!openAt(asHandle(folder.handle), fromUtf8(folder.name), FILE_READ_ATTRIBUTES, shareAll, FILE_OPEN,
                FILE_OPEN_REPARSE_POINT, nullptr, &tempNamed, &tempCollision)) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            *seen = {nameShowsNothing, {0, 0}, 0};
            return noError;
        }
        return static_cast<SystemError>(GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION tempInformation = {};
    FILE_ATTRIBUTE_TAG_INFO tempTag = {};
    const bool tempKnown =
        GetFileInformationByHandle(tempNamed, &tempInformation) != 0 &&
        ((tempInformation.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
         GetFileInformationByHandleEx(tempNamed, FileAttributeTagInfo, &tempTag, sizeof tempTag) != 0);
    const SystemError tempError = tempKnown ? noError : static_cast<SystemError>(GetLastError());
    const FileIdentity tempIdentity = tempKnown ? identityOf(tempNamed, tempInformation) : FileIdentity{0, 0};
    CloseHandle(tempNamed);
    if (!tempKnown) {
        return tempError;
    }
    // Only a reparse point that stands for another name (a symbolic link, a
    // junction) is a link; a deduplicated, cloud or compressed file is a
    // file like any other.
    const bool tempIsLink = (tempInformation.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                            IsReparseTagNameSurrogate(tempTag.ReparseTag);
    if ((tempInformation.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || tempIsLink) {
        *seen = {nameShowsOther, {0, 0}, 0};
        return noError;
    }
    *seen = {nameShowsFile, tempIdentity, tempInformation.nNumberOfLinks};
    return noError;
}

// Of a folder's facts, Windows has its identity alone, which a staged
// merge's record names.
SystemError lookAtFolder(Folder* folder)
{
    folder->identityKnown = identityOfHandle(folder->handle, &folder->identity) == noError;
    return noError;
}

// The change time is the basic information's alone; the 128-bit id's
// volume also gives the standard information, with the size and the
// links; any other gives its index with them.
SystemError lookAtFile(NativeHandle handle, FileNow* now)
{
    const HANDLE tempHandle = asHandle(handle);
    FILE_BASIC_INFO tempBasic = {};
    if (!GetFileInformationByHandleEx(tempHandle, FileBasicInfo, &tempBasic, sizeof tempBasic)) {
        return static_cast<SystemError>(GetLastError());
    }
    FILE_ID_INFO tempId = {};
    FILE_STANDARD_INFO tempStandard = {};
    if (GetFileInformationByHandleEx(tempHandle, FileIdInfo, &tempId, sizeof tempId)) {
        if (!GetFileInformationByHandleEx(tempHandle, FileStandardInfo, &tempStandard, sizeof tempStandard)) {
            return static_cast<SystemError>(GetLastError());
        }
        *now = {identityOfId(tempId),
                stampOfTimes(tempBasic.ChangeTime, static_cast<std::uint64_t>(tempStandard.EndOfFile.QuadPart)),
                tempStandard.NumberOfLinks};
        return noError;
    }
    BY_HANDLE_FILE_INFORMATION tempInformation = {};
    if (!GetFileInformationByHandle(tempHandle, &tempInformation)) {
        return static_cast<SystemError>(GetLastError());
    }
    *now = {identityOfIndex(tempInformation),
            stampOfTimes(tempBasic.ChangeTime,
                         static_cast<std::uint64_t>(tempInformation.nFileSizeHigh) << 32 | tempInformation.nFileSizeLow),
            tempInformation.nNumberOfLinks};
    return noError;
}

// Windows has no sticky folders, and a file is no mount point of its own.
bool barredInStickyFolder(const Folder&, const Target&)
{
    return false;
}

bool targetIsMountPoint(const Folder&, const Target&)
{
    return false;
}

bool folderRenamesNothing(const Folder&)
{
    return false;
}

bool systemRenamesOverNoOpenFile()
{
    return true;
}

// A plain rename goes over no file that is open, and one with POSIX
// semantics over none that is open without sharing deletion.
bool renameBarredByOpenFile(SystemError error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// The open that found the file shares deletion, as its holders may ask.
// The hold opens the same file again through that handle, no name resolved
// again, for reading its data, sharing reading and writing but not
// deletion: an open without data access would take no part in sharing.
SystemError holdAgainstRemoval(Target* target)
{
    const HANDLE tempHold = ReOpenFile(asHandle(target->handle), FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (tempHold == INVALID_HANDLE_VALUE) {
        return static_cast<SystemError>(GetLastError());
    }
    CloseHandle(asHandle(target->handle));
    target->handle = asNative(tempHold);
    return noError;
}

SystemError reopenTarget(const Folder& folder, Target* target)
{
    HANDLE tempHandle = INVALID_HANDLE_VALUE;
    bool tempCollision = false;
    if (!openAt(asHandle(folder.handle), fromUtf8(folder.name), GENERIC_WRITE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                shareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, &tempHandle,
                &tempCollision)) {
        return static_cast<SystemError>(GetLastError());
    }
    target->handle = asNative(tempHandle);
    return identityOfHandle(target->handle, &target->identity);
}
