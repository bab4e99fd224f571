// The platform layer on Windows. The tool's manifest makes the process code
// page UTF-8, so the command line arrives as UTF-8; every path is decoded
// from UTF-8 here, explicitly, before it reaches a wide Win32 or runtime
// call, and never through the narrow calls' own conversion.
#include "platform.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <string>
#include <system_error>

// UTF-8 text, a path or a message, as UTF-16; empty when it is not valid
// UTF-8, which no file name then matches.
static std::wstring fromUtf8(const char* text)
{
    int tempLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (tempLength <= 0) {
        return std::wstring();
    }
    std::wstring tempWide(static_cast<std::size_t>(tempLength), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &tempWide[0], tempLength) !=
        tempLength) {
        return std::wstring();
    }
    tempWide.resize(static_cast<std::size_t>(tempLength - 1));  // the terminating zero
    return tempWide;
}

void printMessage(const char* format, ...)
{
    std::va_list args;
    std::va_list argsAgain;
    va_start(args, format);
    va_copy(argsAgain, args);
    int tempLength = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (tempLength < 0) {
        va_end(argsAgain);
        return;
    }
    std::string tempText(static_cast<std::size_t>(tempLength) + 1, '\0');
    std::vsnprintf(&tempText[0], tempText.size(), format, argsAgain);
    va_end(argsAgain);
    tempText.pop_back();  // the terminating zero
    const char* tempMessage = tempText.c_str();
    // A console shows the characters as typed only when they reach it as
    // UTF-16; a file or a pipe gets the UTF-8 bytes.
    HANDLE tempOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD tempMode = 0;
    if (tempOut != INVALID_HANDLE_VALUE && tempOut != nullptr && GetConsoleMode(tempOut, &tempMode)) {
        std::wstring tempWide = fromUtf8(tempMessage);
        DWORD tempWritten = 0;
        std::fflush(stdout);
        if (!tempWide.empty() &&
            WriteConsoleW(tempOut, tempWide.data(), static_cast<DWORD>(tempWide.size()),
                          &tempWritten, nullptr)) {
            return;
        }
    }
    std::fputs(tempMessage, stdout);
}

std::FILE* openInput(const char* path)
{
    return _wfopen(fromUtf8(path).c_str(), L"rb");
}

bool sameFile(const char* path, const char* otherPath)
{
    std::error_code ec;
    return std::filesystem::equivalent(fromUtf8(path), fromUtf8(otherPath), ec) && !ec;
}

bool namesFifo(const char*)
{
    return false;  // a named pipe on Windows is no path a user can create a file at
}

// --- The to-file ---------------------------------------------------------------
//
// The to-file is written one of three ways, as on POSIX:
// - replacing: into a temporary file beside it, which takes the old file's
//   attributes and ACL, renamed over it on commit by MoveFileExW (not
//   ReplaceFileW: two replacements at once make it fail, leaving a backup
//   file of its own behind);
// - new: the same, where no to-file exists yet;
// - in place: created or truncated through the path itself, as "wb" does,
//   for a file with more than one link, a device, or a folder the user
//   cannot write.
// The temporary file carries a delete disposition from its creation until
// just before the rename, so that even a killed run leaves nothing of it.

enum ToFileWay { toFileInPlace, toFileNew, toFileReplacing };

static ToFileWay toFileWay = toFileInPlace;
static std::wstring targetPath;     // what the rename replaces
static std::wstring temporaryPath;  // the temporary file, beside it
static HANDLE toFileHandle = INVALID_HANDLE_VALUE;
static bool deletePending = false;  // the temporary file goes when its handle closes

// Windows runs the console control handler in a thread of its own, while the
// run goes on. The lock keeps the handler apart from the opening of the
// to-file and from its commit.
static SRWLOCK cleanupLock = SRWLOCK_INIT;
static bool cleanupEnded = false;

// Marks the file open as `handle` for deletion when its last handle closes,
// or clears that mark. Deleting through the handle removes the very file
// this run made, whatever now stands at its name.
static bool setDeleteDisposition(HANDLE handle, bool deleteFile)
{
    FILE_DISPOSITION_INFO tempDisposition = {};
    tempDisposition.DeleteFile = deleteFile ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &tempDisposition,
                                      sizeof tempDisposition) != 0;
}

// Removes what this run made: the temporary file, or a to-file written in
// place (a device refuses the deletion, and stays). Called with the lock
// held; the file goes once the handle is closed.
static void removeWhatThisRunMade()
{
    if (toFileHandle != INVALID_HANDLE_VALUE && !deletePending) {
        setDeleteDisposition(toFileHandle, true);
    }
}

// The to-file is closed: from now on an interrupt has nothing to remove.
// Called with the lock held.
static void endCleanup()
{
    toFileHandle = INVALID_HANDLE_VALUE;
    cleanupEnded = true;
}

static BOOL WINAPI removeToFileAndEnd(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    AcquireSRWLockExclusive(&cleanupLock);
    if (!cleanupEnded) {
        removeWhatThisRunMade();
        // End at once, with the status the default handler gives, before the
        // run could go on to commit. Ending closes the handle.
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    ReleaseSRWLockExclusive(&cleanupLock);
    return FALSE;  // the merge is in place: the default handler ends the process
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

// The folder of a full path, ending in its separator, and its last component.
static std::wstring folderOf(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

static std::wstring lastComponentOf(const std::wstring& path)
{
    return path.substr(path.find_last_of(L"\\/") + 1);
}

// Creates the temporary file beside target under a hidden, unique name that
// ends in no extension of the to-file's, never through an existing name.
static HANDLE createTemporary(const std::wstring& target)
{
    static const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    const std::wstring tempFolder = folderOf(target);
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        LARGE_INTEGER tempNow = {};
        QueryPerformanceCounter(&tempNow);
        unsigned long long tempBits =
            static_cast<unsigned long long>(tempNow.QuadPart) * 2654435761u ^
            static_cast<unsigned long long>(GetCurrentProcessId()) << 32 ^
            static_cast<unsigned long long>(tempAttempt) * 40503u;
        // A long name is cut short, so that the temporary name stays within
        // the file system's limit.
        std::wstring tempName = tempFolder + L"." + lastComponentOf(target).substr(0, 200) + L".tmp-";
        for (int i = 0; i < 8; ++i) {
            tempName += letters[tempBits % (sizeof letters / sizeof letters[0] - 1)];
            tempBits /= sizeof letters / sizeof letters[0] - 1;
        }
        HANDLE tempHandle = CreateFileW(tempName.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (tempHandle != INVALID_HANDLE_VALUE) {
            temporaryPath = tempName;
            return tempHandle;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
}

enum OpenResult { openedReplacement, openInPlace, openRefused };

// Gives the temporary file what others see of the old one: its attributes
// and its access control list. Where the user may not set them, or the
// file system keeps none, the to-file is written in place instead; any
// other failure refuses it.
static OpenResult carryAttributes(HANDLE from, HANDLE to)
{
    FILE_BASIC_INFO tempFrom = {};
    if (!GetFileInformationByHandleEx(from, FileBasicInfo, &tempFrom, sizeof tempFrom)) {
        return openRefused;
    }
    FILE_BASIC_INFO tempTo = {};  // times left at zero stay as they are
    tempTo.FileAttributes = tempFrom.FileAttributes &
                            (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (tempTo.FileAttributes == 0) {
        tempTo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!SetFileInformationByHandle(to, FileBasicInfo, &tempTo, sizeof tempTo)) {
        return openRefused;
    }
    PACL tempAcl = nullptr;
    PSECURITY_DESCRIPTOR tempDescriptor = nullptr;
    DWORD tempResult = GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &tempAcl, nullptr, &tempDescriptor);
    if (tempResult == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL tempControl = 0;
        DWORD tempRevision = 0;
        GetSecurityDescriptorControl(tempDescriptor, &tempControl, &tempRevision);
        const SECURITY_INFORMATION tempInheritance = (tempControl & SE_DACL_PROTECTED) != 0
                                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION;
        tempResult = SetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | tempInheritance,
                                     nullptr, nullptr, tempAcl, nullptr);
        LocalFree(tempDescriptor);
    }
    if (tempResult == ERROR_SUCCESS) {
        return openedReplacement;
    }
    return tempResult == ERROR_ACCESS_DENIED || tempResult == ERROR_PRIVILEGE_NOT_HELD ||
                   tempResult == ERROR_NOT_SUPPORTED || tempResult == ERROR_INVALID_FUNCTION
               ? openInPlace
               : openRefused;
}

// Chooses how the to-file is written and, for a replacement, creates the
// temporary file as toFileHandle.
static OpenResult openReplacement(const std::wstring& path, HANDLE& existing)
{
    // The temporary file goes in the to-file's folder, spelled out.
    targetPath = fullPathOf(path);
    if (targetPath.empty()) {
        return openInPlace;
    }
    DWORD tempAttributes = GetFileAttributesW(targetPath.c_str());
    if (tempAttributes == INVALID_FILE_ATTRIBUTES) {
        DWORD tempError = GetLastError();
        if (tempError != ERROR_FILE_NOT_FOUND) {
            return openInPlace;  // a device such as NUL, or a path that fails anyway
        }
        toFileWay = toFileNew;
    } else {
        // Refused up front: wine running as root would otherwise open it.
        if ((tempAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            (tempAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return openRefused;
        }
        if ((tempAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            return openInPlace;
        }
        // Opening the file without truncating it shows that the user may
        // write it, and how many links it has; replacing one of several
        // links would part it from the others.
        existing = CreateFileW(targetPath.c_str(), GENERIC_WRITE | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing == INVALID_HANDLE_VALUE) {
            return openRefused;
        }
        BY_HANDLE_FILE_INFORMATION tempInformation = {};
        if (GetFileType(existing) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(existing, &tempInformation) ||
            tempInformation.nNumberOfLinks != 1) {
            return openInPlace;
        }
        toFileWay = toFileReplacing;
    }
    HANDLE tempHandle = createTemporary(targetPath);
    if (tempHandle == INVALID_HANDLE_VALUE) {
        // Only a folder the user may not write sends the merge in place:
        // after any other failure (a full disk) that would lose the old
        // to-file.
        return toFileWay == toFileNew || GetLastError() == ERROR_ACCESS_DENIED ? openInPlace
                                                                               : openRefused;
    }
    if (toFileWay == toFileReplacing) {
        OpenResult tempCarried = carryAttributes(existing, tempHandle);
        if (tempCarried != openedReplacement) {
            setDeleteDisposition(tempHandle, true);
            CloseHandle(tempHandle);
            return tempCarried;
        }
    }
    toFileHandle = tempHandle;
    // Where the file system allows it, a killed run leaves no temporary file.
    deletePending = setDeleteDisposition(tempHandle, true);
    return openedReplacement;
}

std::FILE* openToFile(const char* path)
{
    // The handler fails to install only where there is no console, and so
    // nothing to interrupt the run.
    SetConsoleCtrlHandler(removeToFileAndEnd, TRUE);
    const std::wstring tempPath = fromUtf8(path);
    AcquireSRWLockExclusive(&cleanupLock);
    HANDLE tempExisting = INVALID_HANDLE_VALUE;  // the old to-file, while its attributes are read
    OpenResult tempOpened = openReplacement(tempPath, tempExisting);
    if (tempExisting != INVALID_HANDLE_VALUE) {
        CloseHandle(tempExisting);
    }
    if (tempOpened == openInPlace) {
        toFileWay = toFileInPlace;
        // DELETE lets a failure or an interrupt remove the file this run
        // made through its handle.
        toFileHandle = CreateFileW(tempPath.c_str(), GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (toFileHandle == INVALID_HANDLE_VALUE) {
            // A device opens without DELETE.
            toFileHandle = CreateFileW(tempPath.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    }
    ReleaseSRWLockExclusive(&cleanupLock);
    if (tempOpened == openRefused || toFileHandle == INVALID_HANDLE_VALUE) {
        toFileHandle = INVALID_HANDLE_VALUE;
        return nullptr;
    }
    int tempDescriptor = _open_osfhandle(reinterpret_cast<intptr_t>(toFileHandle), _O_BINARY);
    std::FILE* fpTo = tempDescriptor == -1 ? nullptr : _fdopen(tempDescriptor, "wb");
    if (fpTo == nullptr) {
        AcquireSRWLockExclusive(&cleanupLock);
        removeWhatThisRunMade();
        if (tempDescriptor == -1) {
            CloseHandle(toFileHandle);
        } else {
            _close(tempDescriptor);
        }
        endCleanup();
        ReleaseSRWLockExclusive(&cleanupLock);
    }
    return fpTo;
}

void abandonToFile(std::FILE* fpTo)
{
    AcquireSRWLockExclusive(&cleanupLock);
    removeWhatThisRunMade();
    std::fclose(fpTo);
    endCleanup();
    ReleaseSRWLockExclusive(&cleanupLock);
}

bool commitToFile(std::FILE* fpTo)
{
    // Only a replacement is flushed to disk: were the machine to crash after
    // the rename with the data still in memory, the old content would be
    // lost. A new to-file has nothing to lose.
    if (std::fflush(fpTo) != 0 ||
        (toFileWay == toFileReplacing && !FlushFileBuffers(toFileHandle))) {
        abandonToFile(fpTo);
        return false;
    }
    AcquireSRWLockExclusive(&cleanupLock);
    bool tempCommitted = true;
    if (toFileWay == toFileInPlace) {
        // A second handle outlives the stream's, so that a close that fails
        // can still remove the file this run made, and nothing else.
        HANDLE tempKept = INVALID_HANDLE_VALUE;
        DuplicateHandle(GetCurrentProcess(), toFileHandle, GetCurrentProcess(), &tempKept, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        tempCommitted = std::fclose(fpTo) == 0;
        if (tempKept != INVALID_HANDLE_VALUE) {
            if (!tempCommitted) {
                setDeleteDisposition(tempKept, true);
            }
            CloseHandle(tempKept);
        }
    } else {
        // Where the delete disposition cannot be cleared, the close removes
        // the temporary file and the old to-file stays.
        const bool tempKept = !deletePending || setDeleteDisposition(toFileHandle, false);
        deletePending = !tempKept;
        // The close is checked before the rename: a close that fails leaves
        // the old to-file.
        tempCommitted = std::fclose(fpTo) == 0 && tempKept &&
                        MoveFileExW(temporaryPath.c_str(), targetPath.c_str(),
                                    MOVEFILE_REPLACE_EXISTING) != 0;
        if (!tempCommitted && tempKept) {
            DeleteFileW(temporaryPath.c_str());
        }
    }
    endCleanup();
    ReleaseSRWLockExclusive(&cleanupLock);
    return tempCommitted;
}

// --- The copy -----------------------------------------------------------------

// Windows has no copy between two open streams that would serve here: the
// block loop does it all.
CopyStatus copyFast(std::FILE*, long, std::FILE*, std::uint64_t*)
{
    return copyUnfinished;
}
