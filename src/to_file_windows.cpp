// The to-file on Windows: how it is opened, committed and abandoned.
//
// The to-file is written one of three ways, as on POSIX:
// - replacing: into a temporary file beside it, which takes the old file's
//   attributes and ACL, and is renamed over it at the commit through its
//   own handle (not ReplaceFileW: two replacements at once make it fail,
//   leaving a backup file of its own behind);
// - new: the same, where no to-file exists yet; a file that came at the
//   name meanwhile is never replaced;
// - in place: for a file with more than one link, a folder the user
//   cannot write, attributes that cannot be carried. The old file is not
//   touched until the whole merge is staged in a temporary file (beside
//   it, else in the system's temporary folder), which is then copied in
//   with the console's interrupts held. A device, or a file where no folder
//   the user may write takes the staged merge, is created or truncated
//   through the path itself, as "wb" does.
// The temporary file carries a delete disposition from its creation until
// just before the rename, so that even a killed run leaves nothing of it;
// it is renamed and deleted through its handle, so that its path is never
// resolved again.
#include "platform.h"
#include "temporary_name.h"
#include "to_file.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

enum ToFileWay { toFileInPlace, toFileNew, toFileReplacing };

// What openToFile settles on before a byte is written.
enum ToFileChoice { chooseReplace, chooseInPlace, chooseRefuse };

struct ToFile {
    ToFileWay way;
    std::wstring targetPath;  // the to-file spelled out in full, where the rename puts the merge
    HANDLE handle;            // what the merge is written to
    bool deletePending;       // the temporary file goes when its handle closes
    bool madeByThisRun;       // `handle` is a file this run made: a failure removes it
    bool existingFile;        // the to-file is an existing file on a disk
    HANDLE staged;            // in place: the to-file itself, which a staged merge is copied into
};

static ToFile toFile = {toFileInPlace, std::wstring(), INVALID_HANDLE_VALUE, false, false, false,
                        INVALID_HANDLE_VALUE};

// The input that is also the to-file, and how much of it the run read.
static HANDLE guardedInput = INVALID_HANDLE_VALUE;
static std::uint64_t guardedSize = 0;

void guardToFileInput(std::FILE* fp, std::uint64_t size)
{
    // A copy of the handle: the input is closed before the commit.
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))),
                         GetCurrentProcess(), &guardedInput, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        guardedInput = INVALID_HANDLE_VALUE;
    }
    guardedSize = size;
}

// False where the input that is the to-file has grown since it was read.
static bool guardedInputUnchanged()
{
    LARGE_INTEGER tempNow = {};
    return guardedInput == INVALID_HANDLE_VALUE ||
           (GetFileSizeEx(guardedInput, &tempNow) && static_cast<std::uint64_t>(tempNow.QuadPart) <= guardedSize);
}

bool toFileIsReplacement()
{
    return toFile.way == toFileReplacing;
}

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

// Removes what this run made: the temporary file, or a new to-file created
// in place; a file that existed before the run is never removed. Called
// with the lock held; the file goes once the handle is closed.
static void removeWhatThisRunMade()
{
    if (toFile.handle != INVALID_HANDLE_VALUE && toFile.madeByThisRun && !toFile.deletePending) {
        setDeleteDisposition(toFile.handle, true);
    }
}

// The to-file is closed: from now on an interrupt has nothing to remove.
// Called with the lock held.
static void endCleanup()
{
    if (toFile.staged != INVALID_HANDLE_VALUE) {
        CloseHandle(toFile.staged);
        toFile.staged = INVALID_HANDLE_VALUE;
    }
    toFile.handle = INVALID_HANDLE_VALUE;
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

// UTF-16 text as UTF-8.
static std::string toUtf8(const std::wstring& text)
{
    int tempLength = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                         0, nullptr, nullptr);
    std::string tempUtf8(static_cast<std::size_t>(tempLength > 0 ? tempLength : 0), '\0');
    if (tempLength > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &tempUtf8[0],
                            tempLength, nullptr, nullptr);
    }
    return tempUtf8;
}

// The to-file's folder, with its separator.
static std::wstring targetFolder()
{
    return toFile.targetPath.substr(0, toFile.targetPath.find_last_of(L"\\/") + 1);
}

// Creates a temporary file in `folder` (ending in its separator) under a
// hidden, unique name, never through an existing one. Readable too, for a
// staged merge.
static HANDLE createTemporary(const std::wstring& folder)
{
    const std::string tempName = toUtf8(toFile.targetPath.substr(toFile.targetPath.find_last_of(L"\\/") + 1));
    for (int tempAttempt = 0; tempAttempt < 100; ++tempAttempt) {
        LARGE_INTEGER tempNow = {};
        QueryPerformanceCounter(&tempNow);
        const std::uint32_t tempSeed = static_cast<std::uint32_t>(tempNow.QuadPart) ^
                                       static_cast<std::uint32_t>(GetCurrentProcessId()) << 16 ^
                                       static_cast<std::uint32_t>(tempAttempt) * 0x9E3779B9u;
        char tempTemporaryName[temporaryNameSize];
        makeTemporaryName(tempName.c_str(), tempSeed, tempTemporaryName);
        HANDLE tempHandle = CreateFileW((folder + fromUtf8(tempTemporaryName)).c_str(),
                                        GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (tempHandle != INVALID_HANDLE_VALUE) {
            return tempHandle;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Gives the temporary file what others see of the old one: its attributes
// and its access control list. Where the user may not set them, or the
// file system keeps none, the to-file is written in place instead; any
// other failure refuses it.
static ToFileChoice carryAttributes(HANDLE from, HANDLE to)
{
    FILE_BASIC_INFO tempFrom = {};
    if (!GetFileInformationByHandleEx(from, FileBasicInfo, &tempFrom, sizeof tempFrom)) {
        return chooseRefuse;
    }
    FILE_BASIC_INFO tempTo = {};  // times left at zero stay as they are
    tempTo.FileAttributes = tempFrom.FileAttributes &
                            (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (tempTo.FileAttributes == 0) {
        tempTo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!SetFileInformationByHandle(to, FileBasicInfo, &tempTo, sizeof tempTo)) {
        return chooseRefuse;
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
        return chooseReplace;
    }
    return tempResult == ERROR_ACCESS_DENIED || tempResult == ERROR_PRIVILEGE_NOT_HELD ||
                   tempResult == ERROR_NOT_SUPPORTED || tempResult == ERROR_INVALID_FUNCTION
               ? chooseInPlace
               : chooseRefuse;
}

// Chooses how the to-file is written and, for a replacement, creates the
// temporary file as the to-file's handle. `existing` is the old to-file,
// opened while its attributes are read. A to-file that is one of the
// inputs is never replaced: Windows renames over no file that is held
// open, as the run holds its inputs, so it is staged and copied in.
static ToFileChoice chooseWay(const std::wstring& path, bool isAnInput, HANDLE& existing)
{
    if (path.empty()) {
        return chooseRefuse;  // an empty path, or one that is not UTF-8
    }
    // The temporary file goes in the to-file's folder, spelled out.
    toFile.targetPath = fullPathOf(path);
    if (toFile.targetPath.empty()) {
        return chooseInPlace;
    }
    DWORD tempAttributes = GetFileAttributesW(toFile.targetPath.c_str());
    if (tempAttributes == INVALID_FILE_ATTRIBUTES) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return chooseInPlace;  // a device such as NUL, or a path that fails anyway
        }
        toFile.way = toFileNew;
    } else {
        // Refused up front: wine running as root would otherwise open it.
        if ((tempAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            (tempAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return chooseRefuse;
        }
        if ((tempAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            return chooseInPlace;
        }
        // Opening the file without truncating it shows that the user may
        // write it, and how many links it has; replacing one of several
        // links would part it from the others.
        existing = CreateFileW(toFile.targetPath.c_str(), GENERIC_WRITE | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing == INVALID_HANDLE_VALUE) {
            return chooseRefuse;
        }
        BY_HANDLE_FILE_INFORMATION tempInformation = {};
        if (GetFileType(existing) != FILE_TYPE_DISK || !GetFileInformationByHandle(existing, &tempInformation)) {
            return chooseInPlace;
        }
        toFile.existingFile = true;
        if (tempInformation.nNumberOfLinks != 1 || isAnInput) {
            return chooseInPlace;
        }
        toFile.way = toFileReplacing;
    }
    HANDLE tempHandle = createTemporary(targetFolder());
    if (tempHandle == INVALID_HANDLE_VALUE) {
        // Only a folder the user may not write sends the merge in place:
        // after any other failure (a full disk) that would lose the old
        // to-file.
        return toFile.way == toFileNew || GetLastError() == ERROR_ACCESS_DENIED ? chooseInPlace
                                                                                : chooseRefuse;
    }
    if (toFile.way == toFileReplacing) {
        ToFileChoice tempCarried = carryAttributes(existing, tempHandle);
        if (tempCarried != chooseReplace) {
            setDeleteDisposition(tempHandle, true);
            CloseHandle(tempHandle);
            return tempCarried;
        }
    }
    toFile.handle = tempHandle;
    toFile.madeByThisRun = true;
    // Where the file system allows it, a killed run leaves no temporary file.
    toFile.deletePending = setDeleteDisposition(tempHandle, true);
    return chooseReplace;
}

// Stages a merge that is to be written in place over an existing file: the
// to-file is opened as it stands, and the merge goes to a temporary file
// beside it, else in the system's temporary folder. False where no folder
// the user may write takes it.
static bool openStaged(const std::wstring& path)
{
    toFile.staged = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (toFile.staged == INVALID_HANDLE_VALUE) {
        return false;
    }
    toFile.handle = createTemporary(targetFolder());
    if (toFile.handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        wchar_t tempFolder[MAX_PATH + 1];
        const DWORD tempLength = GetTempPathW(MAX_PATH + 1, tempFolder);
        if (tempLength > 0 && tempLength <= MAX_PATH) {
            toFile.handle = createTemporary(std::wstring(tempFolder, tempLength));
        }
    }
    if (toFile.handle == INVALID_HANDLE_VALUE) {
        CloseHandle(toFile.staged);
        toFile.staged = INVALID_HANDLE_VALUE;
        return false;
    }
    toFile.madeByThisRun = true;
    toFile.deletePending = setDeleteDisposition(toFile.handle, true);
    return true;
}

std::FILE* openToFile(const char* path, bool isAnInput, bool* wouldOverwriteAnInput)
{
    *wouldOverwriteAnInput = false;
    // The handler fails to install only where there is no console, and so
    // nothing to interrupt the run.
    SetConsoleCtrlHandler(removeToFileAndEnd, TRUE);
    const std::wstring tempPath = fromUtf8(path);
    AcquireSRWLockExclusive(&cleanupLock);
    HANDLE tempExisting = INVALID_HANDLE_VALUE;
    ToFileChoice tempChoice = chooseWay(tempPath, isAnInput, tempExisting);
    if (tempExisting != INVALID_HANDLE_VALUE) {
        CloseHandle(tempExisting);
    }
    if (tempChoice == chooseInPlace) {
        toFile.way = toFileInPlace;
    }
    const bool tempStaged = tempChoice == chooseInPlace && toFile.existingFile && openStaged(tempPath);
    if (tempChoice == chooseInPlace && !tempStaged && isAnInput) {
        // Written directly, the to-file would lose an input's bytes before
        // they were read.
        *wouldOverwriteAnInput = true;
        tempChoice = chooseRefuse;
    }
    if (tempChoice == chooseInPlace && !tempStaged) {
        // DELETE lets a failure or an interrupt remove the file this run
        // made through its handle.
        toFile.handle = CreateFileW(tempPath.c_str(), GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        toFile.madeByThisRun = toFile.handle != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
        if (toFile.handle == INVALID_HANDLE_VALUE) {
            // A device opens without DELETE.
            toFile.handle = CreateFileW(tempPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    }
    ReleaseSRWLockExclusive(&cleanupLock);
    if (tempChoice == chooseRefuse || toFile.handle == INVALID_HANDLE_VALUE) {
        toFile.handle = INVALID_HANDLE_VALUE;
        return nullptr;
    }
    int tempDescriptor = _open_osfhandle(reinterpret_cast<intptr_t>(toFile.handle), _O_BINARY);
    std::FILE* fpTo = tempDescriptor == -1 ? nullptr : _fdopen(tempDescriptor, "wb");
    if (fpTo == nullptr) {
        AcquireSRWLockExclusive(&cleanupLock);
        removeWhatThisRunMade();
        if (tempDescriptor == -1) {
            CloseHandle(toFile.handle);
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

// Renames the temporary file, open as `handle`, to the to-file's full path
// through that handle; over an existing to-file only where `replace`.
static bool renameThroughHandle(HANDLE handle, bool replace)
{
    const std::size_t tempBytes = toFile.targetPath.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO ends in the name, which runs on past the struct.
    std::vector<unsigned char> tempBuffer(sizeof(FILE_RENAME_INFO) + tempBytes);
    FILE_RENAME_INFO* tempInfo = reinterpret_cast<FILE_RENAME_INFO*>(tempBuffer.data());
    tempInfo->ReplaceIfExists = replace ? TRUE : FALSE;
    tempInfo->RootDirectory = nullptr;
    tempInfo->FileNameLength = static_cast<DWORD>(tempBytes);
    std::memcpy(tempInfo->FileName, toFile.targetPath.data(), tempBytes);
    return SetFileInformationByHandle(handle, FileRenameInfo, tempInfo,
                                      static_cast<DWORD>(tempBuffer.size())) != 0;
}

// Copies the staged merge over the to-file from its start, cuts the
// to-file to its size and flushes it to disk.
static bool copyStagedIn()
{
    LARGE_INTEGER tempStart = {};
    if (!SetFilePointerEx(toFile.handle, tempStart, nullptr, FILE_BEGIN) ||
        !SetFilePointerEx(toFile.staged, tempStart, nullptr, FILE_BEGIN)) {
        return false;
    }
    static unsigned char tempBuffer[64 * 1024];
    for (;;) {
        DWORD tempGot = 0;
        if (!ReadFile(toFile.handle, tempBuffer, sizeof tempBuffer, &tempGot, nullptr)) {
            return false;
        }
        if (tempGot == 0) {
            break;
        }
        DWORD tempPut = 0;
        if (!WriteFile(toFile.staged, tempBuffer, tempGot, &tempPut, nullptr) || tempPut != tempGot) {
            return false;
        }
    }
    return SetEndOfFile(toFile.staged) && FlushFileBuffers(toFile.staged);
}

// Puts a staged merge in place: with the lock held, the console's
// interrupts wait until the copy-in is done. The staged file loses its
// delete disposition first, so that a killed copy-in leaves the whole merge
// in it; it is deleted once the copy-in is flushed, and kept where the
// copy-in fails.
static bool commitStaged(std::FILE* fpTo)
{
    const bool tempKept = !toFile.deletePending || setDeleteDisposition(toFile.handle, false);
    toFile.deletePending = !tempKept;
    const bool tempCopied = tempKept && copyStagedIn();
    if (tempCopied) {
        setDeleteDisposition(toFile.handle, true);
    }
    return std::fclose(fpTo) == 0 && tempCopied;
}

bool commitToFile(std::FILE* fpTo)
{
    // Only a replacement is flushed to disk: were the machine to crash after
    // the rename with the data still in memory, the old content would be
    // lost. A new to-file has nothing to lose.
    if (std::fflush(fpTo) != 0 ||
        (toFile.way == toFileReplacing && !FlushFileBuffers(toFile.handle))) {
        abandonToFile(fpTo);
        return false;
    }
    AcquireSRWLockExclusive(&cleanupLock);
    bool tempCommitted = true;
    if (!guardedInputUnchanged()) {
        removeWhatThisRunMade();
        std::fclose(fpTo);
        tempCommitted = false;
    } else if (toFile.staged != INVALID_HANDLE_VALUE) {
        tempCommitted = commitStaged(fpTo);
    } else if (toFile.way == toFileInPlace) {
        // A second handle outlives the stream's, so that a close that fails
        // can still remove the file this run made, and nothing else.
        HANDLE tempKept = INVALID_HANDLE_VALUE;
        DuplicateHandle(GetCurrentProcess(), toFile.handle, GetCurrentProcess(), &tempKept, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        tempCommitted = std::fclose(fpTo) == 0;
        if (tempKept != INVALID_HANDLE_VALUE) {
            if (!tempCommitted && toFile.madeByThisRun) {
                setDeleteDisposition(tempKept, true);
            }
            CloseHandle(tempKept);
        }
    } else {
        // Where the delete disposition cannot be cleared, the close removes
        // the temporary file and the old to-file stays. The rename goes
        // through the open handle, so the close comes after it; the merge
        // is flushed by then, and a close that fails is still reported.
        const bool tempKept = !toFile.deletePending || setDeleteDisposition(toFile.handle, false);
        toFile.deletePending = !tempKept;
        const bool tempRenamed = tempKept && renameThroughHandle(toFile.handle, toFile.way == toFileReplacing);
        if (!tempRenamed && tempKept) {
            setDeleteDisposition(toFile.handle, true);
        }
        // Exit 0 means the merge is on the disk: over an old to-file, the
        // rename is flushed too, as MOVEFILE_WRITE_THROUGH would. Where that
        // fails the run fails, though the name already shows the merge.
        tempCommitted = tempRenamed && (toFile.way != toFileReplacing || FlushFileBuffers(toFile.handle));
        tempCommitted = std::fclose(fpTo) == 0 && tempCommitted;
    }
    endCleanup();
    ReleaseSRWLockExclusive(&cleanupLock);
    return tempCommitted;
}
