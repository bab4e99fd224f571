// An append's mechanisms on Windows: the record is the log's stream
// logsplice.append ("all.log:logsplice.append"), opened relative to the
// log's own handle, so that it follows the file under every one of its
// names and is never put on another file that came at the path; it is
// flushed as it is written. A volume that keeps no named streams (FAT,
// exFAT; wine, which makes "all.log:NAME" a file of that name) keeps no
// record. The stamp is the file's size and its change time.
#include "append_record.h"
#include "windows_support.h"

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

const char appendRecordName[] = "the stream logsplice.append";
static const wchar_t recordStream[] = L":logsplice.append";

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static SystemError lastError()
{
    return static_cast<SystemError>(GetLastError());
}

// Whether the handle is a file on a volume that keeps named streams: a
// pipe or a device keeps none.
static bool keepsStreams(HANDLE handle)
{
    DWORD tempFlags = 0;
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &tempFlags, nullptr, 0) != 0 &&
           (tempFlags & FILE_NAMED_STREAMS) != 0;
}

// Opens the record stream of the file open as `log`, relative to that
// handle. False, with the Win32 error set (ERROR_FILE_NOT_FOUND where
// there is none), where it fails.
static bool openRecord(HANDLE log, ACCESS_MASK access, ULONG disposition, HANDLE* opened)
{
    bool tempCollision = false;
    // A retire holds the stream alone for the instant it removes it.
    for (int tempTry = 1;; ++tempTry) {
        if (openAt(log, recordStream, access, shareAll, disposition, FILE_NON_DIRECTORY_FILE, nullptr, opened,
                   &tempCollision)) {
            return true;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION || tempTry >= momentaryHoldTries) {
            return false;
        }
        Sleep(momentaryHoldPause);
    }
}

// Whether a failed open of the record means that no stream can be opened
// so on this file (a network share that opens nothing relative to a file,
// a name the volume refuses), rather than a fault that may hide a record.
static bool streamsRefused(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_NAME ||
           error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_FUNCTION;
}

enum StreamListing { recordListed, recordNotListed, listingNotKept, listingFailed };

// Asks the file open as `file` which streams it has, as its volume keeps
// them, and finds the record's among them, with its size: no open of the
// stream, which a volume may refuse for reasons of its own (a network
// redirector that opens nothing relative to a file). listingNotKept where
// the volume lists no streams at all.
static StreamListing listRecordStream(HANDLE file, std::uint64_t* size)
{
    static const wchar_t tempListed[] = L":logsplice.append:$DATA";
    constexpr std::size_t tempListedLength = sizeof tempListed / sizeof tempListed[0] - 1;
    // The entries are aligned to 8 bytes, as the buffer must be.
    std::vector<std::uint64_t> tempBuffer(512);
    while (!GetFileInformationByHandleEx(file, FileStreamInfo, tempBuffer.data(),
                                         static_cast<DWORD>(tempBuffer.size() * sizeof tempBuffer[0]))) {
        const DWORD tempError = GetLastError();
        if (tempError == ERROR_HANDLE_EOF) {
            return recordNotListed;  // a file with no stream at all
        }
        if ((tempError == ERROR_MORE_DATA || tempError == ERROR_INSUFFICIENT_BUFFER) && tempBuffer.size() < 1 << 20) {
            tempBuffer.resize(tempBuffer.size() * 4);
            continue;
        }
        return tempError == ERROR_INVALID_PARAMETER || tempError == ERROR_NOT_SUPPORTED ||
                       tempError == ERROR_INVALID_FUNCTION
                   ? listingNotKept
                   : listingFailed;
    }
    const unsigned char* const tempStart = reinterpret_cast<const unsigned char*>(tempBuffer.data());
    for (std::size_t tempAt = 0;;) {
        const FILE_STREAM_INFO* const tempEntry = reinterpret_cast<const FILE_STREAM_INFO*>(tempStart + tempAt);
        if (tempEntry->StreamNameLength == tempListedLength * sizeof(wchar_t) &&
            _wcsnicmp(tempEntry->StreamName, tempListed, tempListedLength) == 0) {
            *size = static_cast<std::uint64_t>(tempEntry->StreamSize.QuadPart);
            return recordListed;
        }
        if (tempEntry->NextEntryOffset == 0) {
            return recordNotListed;
        }
        tempAt += tempEntry->NextEntryOffset;
    }
}

SystemError stampOf(NativeHandle handle, FileStamp* stamp)
{
    FILE_BASIC_INFO tempBasic = {};
    LARGE_INTEGER tempSize = {};
    if (!GetFileInformationByHandleEx(asHandle(handle), FileBasicInfo, &tempBasic, sizeof tempBasic) ||
        !GetFileSizeEx(asHandle(handle), &tempSize)) {
        return lastError();
    }
    *stamp = stampOfTimes(tempBasic.ChangeTime, static_cast<std::uint64_t>(tempSize.QuadPart));
    return noError;
}

bool recordRefused(SystemError error)
{
    return streamsRefused(static_cast<DWORD>(error)) || error == ERROR_ACCESS_DENIED;
}

RecordFound readAppendRecord(NativeHandle log, char (&text)[recordCapacity])
{
    text[0] = '\0';
    if (!keepsStreams(asHandle(log))) {
        return recordNotKept;
    }
    // A listing that fails may hide a record, and so may a listed record
    // that does not open: found, and unreadable, so that no run takes the
    // log for one without.
    std::uint64_t tempListedSize = 0;
    const StreamListing tempListing = listRecordStream(asHandle(log), &tempListedSize);
    if (tempListing != recordListed) {
        return tempListing == recordNotListed ? recordAbsent : tempListing == listingNotKept ? recordNotKept : recordFound;
    }
    if (tempListedSize == 0) {
        return recordEmpty;
    }
    HANDLE tempRecord = INVALID_HANDLE_VALUE;
    if (!openRecord(asHandle(log), GENERIC_READ, FILE_OPEN, &tempRecord)) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? recordAbsent : recordFound;  // gone since, or hidden
    }
    LARGE_INTEGER tempSize = {};
    DWORD tempGot = 0;
    // One too long to be one of the tool's is found, and unreadable.
    const bool tempRead = GetFileSizeEx(tempRecord, &tempSize) && tempSize.QuadPart < LONGLONG{recordCapacity} &&
                          ReadFile(tempRecord, text, static_cast<DWORD>(tempSize.QuadPart), &tempGot, nullptr) &&
                          tempGot == static_cast<DWORD>(tempSize.QuadPart);
    CloseHandle(tempRecord);
    text[tempRead ? tempGot : 0] = '\0';
    return tempRead && tempGot == 0 ? recordEmpty : recordFound;
}

// Whether `name`, one part of a path, is a DOS device's (CON, NUL, COM1,
// LPT1 and their kin), which Windows reaches in any folder and with any
// extension ("COM1.log", "NUL ").
static bool isDosDeviceName(const std::wstring& name)
{
    std::wstring tempBase = name.substr(0, name.find_first_of(L".:"));
    while (!tempBase.empty() && tempBase.back() == L' ') {
        tempBase.pop_back();
    }
    static const wchar_t* const tempDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* tempDevice : tempDevices) {
        if (_wcsicmp(tempBase.c_str(), tempDevice) == 0) {
            return true;
        }
    }
    // COM1 to COM9 and LPT1 to LPT9, and with the superscript digits.
    const wchar_t tempDigit = tempBase.size() == 4 ? tempBase[3] : L'\0';
    return (_wcsnicmp(tempBase.c_str(), L"COM", 3) == 0 || _wcsnicmp(tempBase.c_str(), L"LPT", 3) == 0) &&
           ((tempDigit >= L'1' && tempDigit <= L'9') || tempDigit == L'\u00B9' || tempDigit == L'\u00B2' ||
            tempDigit == L'\u00B3');
}

static bool isSlash(wchar_t character)
{
    return character == L'\\' || character == L'/';
}

// Whether the path names a device rather than a file: a DOS device's name
// as its last part, or a device path ("\\.\COM3", "\\.\Tape0",
// "\\?\C:"), whose one part after the prefix is the device itself; a
// file reached through such a prefix has more parts ("\\.\C:\logs\all.log").
static bool namesADevice(const std::wstring& path)
{
    const bool tempDevicePath = path.size() >= 4 && isSlash(path[0]) && isSlash(path[1]) &&
                                (path[2] == L'.' || path[2] == L'?') && isSlash(path[3]);
    if (tempDevicePath) {
        const std::size_t tempEnd = path.find_first_of(L"\\/", 4);
        if (tempEnd == std::wstring::npos || tempEnd + 1 >= path.size() ||
            isDosDeviceName(path.substr(4, tempEnd - 4))) {
            return true;
        }
    }
    const std::size_t tempLast = path.find_last_of(L"\\/");
    return isDosDeviceName(path.substr(tempLast == std::wstring::npos ? 0 : tempLast + 1));
}

bool pathHoldsAppendRecord(const char* path)
{
    // A named pipe is never opened: that would connect to its server; nor
    // a device, which an open may claim or set going (a serial port, a
    // tape).
    const std::wstring tempPath = fromUtf8(path);
    if (tempPath.empty() || namesAPipe(tempPath) || namesADevice(tempPath)) {
        return false;
    }
    const HANDLE tempFile = CreateFileW(tempPath.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (tempFile == INVALID_HANDLE_VALUE) {
        return false;
    }
    // As readAppendRecord finds it: a record listed, an empty one too, which
    // the resolve takes away, or a listing that fails.
    std::uint64_t tempSize = 0;
    const StreamListing tempListing = keepsStreams(tempFile) ? listRecordStream(tempFile, &tempSize) : listingNotKept;
    CloseHandle(tempFile);
    return tempListing == recordListed || tempListing == listingFailed;
}

SystemError writeAppendRecord(NativeHandle log, const char* text)
{
    if (!keepsStreams(asHandle(log))) {
        return ERROR_NOT_SUPPORTED;
    }
    HANDLE tempRecord = INVALID_HANDLE_VALUE;
    if (!openRecord(asHandle(log), GENERIC_WRITE, FILE_OVERWRITE_IF, &tempRecord)) {
        return lastError();
    }
    const DWORD tempLength = static_cast<DWORD>(std::strlen(text));
    DWORD tempPut = 0;
    // Flushed here: a flush of the log's own data need not reach another
    // of its streams.
    SystemError tempError = WriteFile(tempRecord, text, tempLength, &tempPut, nullptr) ? noError : lastError();
    if (tempError == noError && tempPut != tempLength) {
        tempError = ERROR_WRITE_FAULT;
    }
    if (tempError == noError && !FlushFileBuffers(tempRecord)) {
        tempError = lastError();
    }
    CloseHandle(tempRecord);
    return tempError;
}

// Asked of the file itself, as the record would be opened: the volume may
// say it keeps streams and open none so (a network share).
bool takesAppendRecord(NativeHandle log)
{
    HANDLE tempRecord = INVALID_HANDLE_VALUE;
    if (!keepsStreams(asHandle(log))) {
        return false;
    }
    if (openRecord(asHandle(log), FILE_READ_ATTRIBUTES, FILE_OPEN, &tempRecord)) {
        CloseHandle(tempRecord);
        return true;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// A stream marked for deletion goes only once every handle of it has
// closed, another run's or a scanner's too, and until then no open of it
// succeeds: the record is emptied instead, which reads as none, and
// flushed. Only then is it removed, where no other handle of it is open:
// the open that removes it shares nothing, so that it goes as that one
// handle closes.
SystemError removeAppendRecord(NativeHandle log)
{
    if (!keepsStreams(asHandle(log))) {
        return noError;
    }
    HANDLE tempRecord = INVALID_HANDLE_VALUE;
    if (!openRecord(asHandle(log), GENERIC_WRITE, FILE_OPEN, &tempRecord)) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? noError : lastError();
    }
    FILE_END_OF_FILE_INFO tempEnd = {};
    SystemError tempError =
        SetFileInformationByHandle(tempRecord, FileEndOfFileInfo, &tempEnd, sizeof tempEnd) ? noError : lastError();
    if (tempError == noError && !FlushFileBuffers(tempRecord)) {
        tempError = lastError();
    }
    CloseHandle(tempRecord);
    if (tempError != noError) {
        return tempError;
    }
    bool tempCollision = false;
    if (openAt(asHandle(log), recordStream, DELETE, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, &tempRecord,
               &tempCollision)) {
        setDeleteDisposition(tempRecord, true);
        CloseHandle(tempRecord);
    }
    return noError;
}

// The log's flush writes out its data and its metadata, among them which
// streams it has.
SystemError syncEverything(NativeHandle log)
{
    return FlushFileBuffers(asHandle(log)) ? noError : lastError();
}

// The copy here is a block loop on every volume, which shares no blocks
// (not even ReFS's block cloning): a replacement would cost the whole log.
bool sharesBlocks(NativeHandle, NativeHandle, std::uint64_t)
{
    return false;
}

// Positioned at `at`, whatever the handle's own position is.
static OVERLAPPED placeAt(std::uint64_t at)
{
    OVERLAPPED tempPlace = {};
    tempPlace.Offset = static_cast<DWORD>(at);
    tempPlace.OffsetHigh = static_cast<DWORD>(at >> 32);
    return tempPlace;
}

SystemError writeBytesAt(NativeHandle to, const unsigned char* bytes, std::size_t length, std::uint64_t at)
{
    for (std::size_t tempDone = 0; tempDone < length;) {
        OVERLAPPED tempPlace = placeAt(at + tempDone);
        DWORD tempPut = 0;
        if (!WriteFile(asHandle(to), bytes + tempDone, static_cast<DWORD>(length - tempDone), &tempPut, &tempPlace)) {
            return lastError();
        }
        if (tempPut == 0) {
            return ERROR_WRITE_FAULT;
        }
        tempDone += tempPut;
    }
    return noError;
}

SystemError readBytesAt(NativeHandle from, unsigned char* bytes, std::size_t length, std::uint64_t at)
{
    for (std::size_t tempDone = 0; tempDone < length;) {
        OVERLAPPED tempPlace = placeAt(at + tempDone);
        DWORD tempGot = 0;
        if (!ReadFile(asHandle(from), bytes + tempDone, static_cast<DWORD>(length - tempDone), &tempGot, &tempPlace) &&
            GetLastError() != ERROR_HANDLE_EOF) {
            return lastError();
        }
        if (tempGot == 0) {
            return ERROR_HANDLE_EOF;
        }
        tempDone += tempGot;
    }
    return noError;
}

// No folder is synced by a handle here: a name made or removed in it is
// in the volume's journal, which the next flush of a file on it writes
// out (the staged file's, the log's as its record is retired).
SystemError syncFolder(NativeHandle)
{
    return noError;
}

// Opens the folder of the file that the path leads to, its links followed,
// as the to-file's own folder is opened, and checks that its name there
// still leads to that file.
static SystemError openFolderOfLog(const char* path, Folder* folder)
{
    *folder = {noHandle, false, {0, 0}, 0, 0, -1, ""};
    const std::wstring tempPath = fromUtf8(path);
    if (tempPath.empty() || namesAPipe(tempPath)) {
        return ERROR_INVALID_NAME;
    }
    const HANDLE tempFile =
        CreateFileW(tempPath.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (tempFile == INVALID_HANDLE_VALUE) {
        return lastError();
    }
    Target tempTarget = {targetRegular, asNative(tempFile), {0, 0}, 1, 0, 0, 0, -1, false};
    SystemError tempError = identityOfHandle(tempTarget.handle, &tempTarget.identity);
    if (tempError == noError) {
        const FolderOpening tempOpened = openFolderOf(path, tempTarget, folder);
        tempError = tempOpened.result != folderOpened ? tempOpened.error
                    : tempOpened.seen.shows != nameShowsFile || !sameIdentity(tempOpened.seen.identity, tempTarget.identity)
                        ? static_cast<SystemError>(ERROR_FILE_NOT_FOUND)
                        : noError;
    }
    CloseHandle(tempFile);
    if (tempError != noError && folder->handle != noHandle) {
        CloseHandle(asHandle(folder->handle));
        folder->handle = noHandle;
    }
    return tempError;
}

// Opens the file at `name` in the log's folder, never through a link put
// at the name.
static SystemError openNameBesideLog(const char* path, const char* name, ACCESS_MASK access, DWORD share,
                                     HANDLE* opened)
{
    *opened = INVALID_HANDLE_VALUE;
    Folder tempFolder;
    SystemError tempError = openFolderOfLog(path, &tempFolder);
    if (tempError != noError) {
        return tempError;
    }
    bool tempCollision = false;
    if (!openAt(asHandle(tempFolder.handle), fromUtf8(name), access, share, FILE_OPEN,
                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, opened, &tempCollision)) {
        tempError = lastError();
    }
    CloseHandle(asHandle(tempFolder.handle));
    return tempError;
}

SystemError openBesideLog(const char* path, const char* name, NativeHandle* opened)
{
    HANDLE tempFile = INVALID_HANDLE_VALUE;
    const SystemError tempError =
        openNameBesideLog(path, name, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE, &tempFile);
    *opened = tempError == noError ? asNative(tempFile) : noHandle;
    return tempError;
}

bool isMissing(SystemError error)
{
    return error == ERROR_FILE_NOT_FOUND;
}

SystemError removeBesideLog(const char* path, const char* name)
{
    HANDLE tempFile = INVALID_HANDLE_VALUE;
    SystemError tempError = openNameBesideLog(path, name, DELETE, shareAll, &tempFile);
    if (tempError == noError) {
        tempError = setDeleteDisposition(tempFile, true) ? noError : lastError();
        CloseHandle(tempFile);  // the file goes as its one handle closes
    }
    return tempError;
}

SystemError folderOfLog(const char* path, FileIdentity* folder, char (&name)[nameCapacity])
{
    Folder tempFolder;
    SystemError tempError = openFolderOfLog(path, &tempFolder);
    if (tempError != noError) {
        return tempError;
    }
    tempError = identityOfHandle(tempFolder.handle, folder);
    std::memcpy(name, tempFolder.name, sizeof name);
    CloseHandle(asHandle(tempFolder.handle));
    return tempError;
}

// Whether the SID is this process's user, or the owner its files are
// given (the Administrators group, for an elevated administrator).
static bool isOwnSid(PSID sid)
{
    HANDLE tempToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tempToken)) {
        return false;
    }
    // Each read as its struct, so aligned as that is.
    alignas(TOKEN_USER) unsigned char tempUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(TOKEN_OWNER) unsigned char tempOwner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    DWORD tempLength = 0;
    const bool tempIsUser = GetTokenInformation(tempToken, TokenUser, tempUser, sizeof tempUser, &tempLength) &&
                            EqualSid(sid, reinterpret_cast<TOKEN_USER*>(tempUser)->User.Sid);
    const bool tempIsOwner = GetTokenInformation(tempToken, TokenOwner, tempOwner, sizeof tempOwner, &tempLength) &&
                             EqualSid(sid, reinterpret_cast<TOKEN_OWNER*>(tempOwner)->Owner);
    CloseHandle(tempToken);
    return tempIsUser || tempIsOwner;
}

bool isOwnLoneFile(NativeHandle staged)
{
    BY_HANDLE_FILE_INFORMATION tempInformation = {};
    if (GetFileType(asHandle(staged)) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(asHandle(staged), &tempInformation) ||
        (tempInformation.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        tempInformation.nNumberOfLinks != 1) {
        return false;
    }
    PSID tempOwner = nullptr;
    PSECURITY_DESCRIPTOR tempSecurity = nullptr;
    if (GetSecurityInfo(asHandle(staged), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &tempOwner, nullptr, nullptr,
                        nullptr, &tempSecurity) != ERROR_SUCCESS) {
        return false;
    }
    const bool tempOwn = tempOwner != nullptr && isOwnSid(tempOwner);
    LocalFree(tempSecurity);
    return tempOwn;
}

SystemError openLogToResolve(const char* path, NativeHandle* opened)
{
    *opened = noHandle;
    const std::wstring tempPath = fromUtf8(path);
    if (tempPath.empty() || namesAPipe(tempPath)) {
        return ERROR_INVALID_PARAMETER;  // no pipe is a log
    }
    const HANDLE tempLog = CreateFileW(tempPath.c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (tempLog == INVALID_HANDLE_VALUE) {
        return lastError();
    }
    BY_HANDLE_FILE_INFORMATION tempInformation = {};
    if (GetFileType(tempLog) != FILE_TYPE_DISK || !GetFileInformationByHandle(tempLog, &tempInformation) ||
        (tempInformation.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(tempLog);
        return ERROR_INVALID_PARAMETER;
    }
    *opened = asNative(tempLog);
    return noError;
}
