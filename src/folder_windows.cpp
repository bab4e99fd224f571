// The to-file's path on Windows: the system's own open of it, the folder
// that holds the file it reached, opened once by a handle, and the name in
// it; what the name shows, asked relative to that handle.
#include "file_system.h"
#include "windows_support.h"

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <string>
#include <vector>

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

// How much of a full path is its root, which ".." never climbs above:
// "C:", "\\?\C:", "\\?\Volume{...}", "\\server\share", "\\?\UNC\server\share".
static std::size_t rootLength(const std::wstring& path)
{
    std::size_t tempStart = 0;
    int tempParts = 1;
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        tempStart = 8;
        tempParts = 2;
    } else if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0) {
        tempStart = 4;
    } else if (path.compare(0, 2, L"\\\\") == 0) {
        tempStart = 2;
        tempParts = 2;
    }
    std::size_t tempEnd = tempStart;
    for (int tempPart = 0; tempPart < tempParts; ++tempPart) {
        tempEnd = path.find(L'\\', tempPart == 0 ? tempEnd : tempEnd + 1);
        if (tempEnd == std::wstring::npos) {
            return path.size();
        }
    }
    return tempEnd;
}

// The full path that a relative link's target names from the link's
// folder `folder` (a full path): by its text, as the system resolves such
// a link, "." and ".." taken as they come and a leading "\" as the root of
// the folder's volume.
static std::wstring joinedPath(std::wstring folder, const std::wstring& relative)
{
    const std::size_t tempRoot = rootLength(folder);
    if (!relative.empty() && relative[0] == L'\\') {
        folder.resize(tempRoot);
    }
    while (folder.size() > tempRoot && folder.back() == L'\\') {
        folder.pop_back();
    }
    for (std::size_t tempStart = 0; tempStart <= relative.size();) {
        std::size_t tempEnd = relative.find(L'\\', tempStart);
        if (tempEnd == std::wstring::npos) {
            tempEnd = relative.size();
        }
        const std::wstring tempPart = relative.substr(tempStart, tempEnd - tempStart);
        if (tempPart == L"..") {
            const std::size_t tempCut = folder.find_last_of(L'\\');
            folder.resize(tempCut == std::wstring::npos || tempCut < tempRoot ? tempRoot : tempCut);
        } else if (!tempPart.empty() && tempPart != L".") {
            folder += L'\\';
            folder += tempPart;
        }
        tempStart = tempEnd + 1;
    }
    return folder;
}

// The symbolic link part of REPARSE_DATA_BUFFER, which only a driver's
// header (ntifs.h) declares: the tag and the data's length, then where the
// substitute name (the target the system follows) and the print name lie
// in PathBuffer, in bytes, and the flags.
struct SymbolicLinkData {
    ULONG ReparseTag;
    USHORT ReparseDataLength;
    USHORT Reserved;
    USHORT SubstituteNameOffset;
    USHORT SubstituteNameLength;
    USHORT PrintNameOffset;
    USHORT PrintNameLength;
    ULONG Flags;
    WCHAR PathBuffer[1];
};
static_assert(offsetof(SymbolicLinkData, PathBuffer) == 20, "laid out as REPARSE_DATA_BUFFER is");

// Where the symbolic link at the folder's name leads, as a full path, read
// from the link itself (FSCTL_GET_REPARSE_POINT): its target relative to
// the folder that holds it (`linkPath`'s, as the path reached it, where the
// system cannot tell the folder's own), or the system's absolute path it
// names ("\??\C:\logs\all.log"). Empty, with no error, where the name is
// no symbolic link to a file: a folder or a file put there meanwhile. A
// link to a folder (a junction, a folder's symbolic link) names no file:
// the folder it leads to was not found, as the open through it found.
// `beside` is the target relative to the held folder where it lies in it
// or beneath it, no ".." on the way, so that it is found from that handle
// rather than by a path that may name another folder by now; else empty.
static SystemError fileLinkTargetOf(const Folder& folder, const std::wstring& linkPath, std::wstring* target,
                                    std::wstring* beside)
{
    target->clear();
    beside->clear();
    HANDLE tempLink = INVALID_HANDLE_VALUE;
    bool tempCollision = false;
    if (!openAt(asHandle(folder.handle), fromUtf8(folder.name), FILE_READ_ATTRIBUTES, shareAll, FILE_OPEN,
                FILE_OPEN_REPARSE_POINT, nullptr, &tempLink, &tempCollision)) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? noError : static_cast<SystemError>(GetLastError());
    }
    FILE_ATTRIBUTE_TAG_INFO tempTag = {};
    std::vector<ULONG> tempData(MAXIMUM_REPARSE_DATA_BUFFER_SIZE / sizeof(ULONG));
    DWORD tempBytes = 0;
    const bool tempRead =
        GetFileInformationByHandleEx(tempLink, FileAttributeTagInfo, &tempTag, sizeof tempTag) != 0 &&
        ((tempTag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
         DeviceIoControl(tempLink, FSCTL_GET_REPARSE_POINT, nullptr, 0, tempData.data(),
                         static_cast<DWORD>(tempData.size() * sizeof(ULONG)), &tempBytes, nullptr) != 0);
    const SystemError tempError = tempRead ? noError : static_cast<SystemError>(GetLastError());
    CloseHandle(tempLink);
    if (!tempRead) {
        return tempError;
    }
    if ((tempTag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || !IsReparseTagNameSurrogate(tempTag.ReparseTag)) {
        return noError;
    }
    if (tempTag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT ||
        (tempTag.ReparseTag == IO_REPARSE_TAG_SYMLINK && (tempTag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (tempTag.ReparseTag != IO_REPARSE_TAG_SYMLINK) {
        return ERROR_CANT_RESOLVE_FILENAME;  // a link of another kind, which the system's open did not follow
    }
    // The data read is the one judged: its tag is the one asked, and the
    // substitute name lies within what was read.
    const SymbolicLinkData* tempLinkData = reinterpret_cast<const SymbolicLinkData*>(tempData.data());
    const std::size_t tempNames = tempBytes < offsetof(SymbolicLinkData, PathBuffer)
                                      ? 0
                                      : tempBytes - offsetof(SymbolicLinkData, PathBuffer);
    const std::size_t tempOffset = tempLinkData->SubstituteNameOffset;
    const std::size_t tempLength = tempLinkData->SubstituteNameLength;
    if (tempNames == 0 || tempLinkData->ReparseTag != IO_REPARSE_TAG_SYMLINK || tempOffset % sizeof(WCHAR) != 0 ||
        tempLength % sizeof(WCHAR) != 0 || tempLength == 0 || tempOffset + tempLength > tempNames) {
        return ERROR_INVALID_REPARSE_DATA;
    }
    const std::wstring tempSubstitute(tempLinkData->PathBuffer + tempOffset / sizeof(WCHAR), tempLength / sizeof(WCHAR));
    // A NUL would end the path early when it is opened.
    if (tempSubstitute.find(L'\0') != std::wstring::npos) {
        return ERROR_INVALID_REPARSE_DATA;
    }
    // A forward slash is no separator in a link's target: the system's
    // open through such a link fails so. One that ends in "\" names a
    // folder, where no file is made.
    if (tempSubstitute.find(L'/') != std::wstring::npos || tempSubstitute.back() == L'\\') {
        return ERROR_INVALID_NAME;
    }
    if ((tempLinkData->Flags & SYMLINK_FLAG_RELATIVE) != 0) {
        std::wstring tempFolder = finalPathOf(asHandle(folder.handle));
        if (tempFolder.empty()) {
            tempFolder = linkPath.substr(0, linkPath.find_last_of(L"\\/"));
        }
        *target = joinedPath(tempFolder, tempSubstitute);
        const std::wstring tempParts = L"\\" + tempSubstitute + L"\\";
        if (tempSubstitute[0] != L'\\' && tempParts.find(L"\\..\\") == std::wstring::npos) {
            const std::wstring tempRelative = joinedPath(std::wstring(), tempSubstitute);  // "\real\new.log"
            if (tempRelative.size() > 1) {
                *beside = tempRelative.substr(1);
            }
        }
    } else if (tempSubstitute.compare(0, 4, L"\\??\\") == 0) {
        *target = L"\\\\?\\" + tempSubstitute.substr(4);  // the same name in the Win32 namespace
    } else if (tempSubstitute[0] != L'\\') {
        return ERROR_INVALID_REPARSE_DATA;  // neither relative nor a path from the system's root
    } else {
        *target = L"\\\\?\\GLOBALROOT" + tempSubstitute;  // a device's path ("\Device\HarddiskVolume2\...")
    }
    return noError;
}

// Whether the folder lies on another machine (a network share), or cannot
// tell. The system follows a symbolic link found there only where its
// rules for links allow it (fsutil behavior SymlinkEvaluation), which by
// default follow none, to this machine (R2L) or to another (R2R), and
// which no call tells; the links the tool follows itself keep to that
// default, as a link put there after the system's open was never checked
// by them.
static bool onAnotherMachine(HANDLE folder)
{
    FILE_FS_DEVICE_INFORMATION tempDevice = {};
    IO_STATUS_BLOCK tempStatus = {};
    const NTSTATUS tempResult =
        NtQueryVolumeInformationFile(folder, &tempStatus, &tempDevice, sizeof tempDevice, FileFsDeviceInformation);
    const ULONG tempRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE, which only a driver's header declares
    return tempResult < 0 || (tempDevice.Characteristics & tempRemoteDevice) != 0;
}

// Opens the folder of the full path `path`, or where `at` is given, of
// the path relative to that folder (which is itself the folder for a bare
// name), and takes its last part as the name; what the name shows there,
// asked relative to that handle.
static FolderOpening enterFolderOf(HANDLE at, const std::wstring& path, Folder* folder)
{
    const NameSeen tempNothing = {nameShowsNothing, {0, 0}, 0};
    const std::size_t tempSeparator = path.find_last_of(at == nullptr ? L"\\/" : L"\\");
    if (path.empty() || (at == nullptr && tempSeparator == std::wstring::npos) || tempSeparator + 1 == path.size()) {
        const SystemError tempError = path.empty() && at == nullptr ? static_cast<SystemError>(GetLastError())
                                                                    : ERROR_INVALID_NAME;
        return {folderFailed, tempError, tempNothing};
    }
    const std::string tempName = toUtf8(path.substr(tempSeparator == std::wstring::npos ? 0 : tempSeparator + 1));
    if (tempName.size() >= nameCapacity || tempName == "." || tempName == "..") {
        return {folderFailed, ERROR_INVALID_NAME, tempNothing};
    }
    // A link may lead to a file's stream ("c.log:x"), as a typed path is
    // refused for: its temporary file would be a stream of a new file.
    if (tempName.find(':') != std::string::npos) {
        return {folderFailed, errorStreamName, tempNothing};
    }
    HANDLE tempFolder = at;
    bool tempCollision = false;
    if (at == nullptr) {
        tempFolder = openFolderHandle(path.substr(0, tempSeparator + 1));
    } else if (tempSeparator != std::wstring::npos &&
               !openAt(at, path.substr(0, tempSeparator), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       shareAll, FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, &tempFolder, &tempCollision)) {
        tempFolder = INVALID_HANDLE_VALUE;
    }
    if (tempFolder == INVALID_HANDLE_VALUE) {
        return {folderFailed, static_cast<SystemError>(GetLastError()), tempNothing};
    }
    if (folder->handle != noHandle && asHandle(folder->handle) != tempFolder) {
        CloseHandle(asHandle(folder->handle));
    }
    folder->handle = asNative(tempFolder);
    folder->readable = true;
    tempName.copy(folder->name, tempName.size());
    folder->name[tempName.size()] = '\0';
    NameSeen tempSeen = tempNothing;
    const SystemError tempError = lookAtName(*folder, &tempSeen);
    return {tempError == noError ? folderOpened : folderFailed, tempError, tempSeen};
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
    // A new to-file's name may be a symbolic link to a file not made yet,
    // which the open found nothing through: the merge is made where the
    // link leads, and the link stays, each link of a chain read in the
    // folder held for it, and a target beneath that folder found from it.
    // The name is looked at once more than links are followed: the last
    // link's target is a name like any other.
    std::wstring tempBeside;
    for (int tempHops = 0;; ++tempHops) {
        const HANDLE tempAt = tempBeside.empty() ? nullptr : asHandle(folder->handle);
        const FolderOpening tempOpened = enterFolderOf(tempAt, tempBeside.empty() ? tempPath : tempBeside, folder);
        if (tempOpened.result != folderOpened || target.kind != targetMissing ||
            tempOpened.seen.shows != nameShowsOther) {
            return tempOpened;
        }
        std::wstring tempTarget;
        const SystemError tempError = fileLinkTargetOf(*folder, tempPath, &tempTarget, &tempBeside);
        if (tempError != noError) {
            return {folderFailed, tempError, tempNothing};
        }
        if (tempTarget.empty()) {
            return tempOpened;
        }
        if (tempHops == linkHopsAtMost) {
            return {folderFailed, ERROR_CANT_RESOLVE_FILENAME, tempNothing};
        }
        if (onAnotherMachine(asHandle(folder->handle))) {
            return {folderFailed, ERROR_SYMLINK_CLASS_DISABLED, tempNothing};
        }
        tempPath = tempTarget;
    }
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
