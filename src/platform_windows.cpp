// The platform layer on Windows: messages, inputs and the copy. The
// to-file's mechanisms are in folder_, temporary_, attributes_ and
// interrupts_windows.cpp. The tool's manifest makes
// the process code page UTF-8, so the command line arrives as UTF-8; every
// path is decoded from UTF-8 explicitly, before it reaches a wide Win32 or
// runtime call, and never through the narrow calls' own conversion.
#include "platform.h"
#include "file_system.h"
#include "windows_support.h"

#include <windows.h>
#include <winternl.h>

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

std::wstring fromUtf8(const char* text)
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

std::string toUtf8(const std::wstring& text)
{
    int tempLength = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string tempUtf8(static_cast<std::size_t>(tempLength > 0 ? tempLength : 0), '\0');
    if (tempLength > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &tempUtf8[0], tempLength,
                            nullptr, nullptr);
    }
    return tempUtf8;
}

int lastSystemError()
{
    return static_cast<int>(GetLastError());
}

const char* systemErrorText(int error)
{
    static std::string tempText;
    if (static_cast<DWORD>(error) == errorStreamName) {
        return "the name is a stream of a file (after its ':'), which a merge does not replace; name the file itself";
    }
    wchar_t* tempWide = nullptr;
    const DWORD tempLength = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&tempWide), 0, nullptr);
    tempText = tempLength > 0 ? toUtf8(std::wstring(tempWide, tempLength)) : "error " + std::to_string(error);
    LocalFree(tempWide);
    // The system's text ends in a line break.
    while (!tempText.empty() && (tempText.back() == '\n' || tempText.back() == '\r' || tempText.back() == '.')) {
        tempText.pop_back();
    }
    return tempText.c_str();
}

void printMessage(Channel channel, const char* format, ...)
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
    std::FILE* tempStream = channel == standardOutput ? stdout : stderr;
    HANDLE tempOut = GetStdHandle(channel == standardOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD tempMode = 0;
    if (tempOut != INVALID_HANDLE_VALUE && tempOut != nullptr && GetConsoleMode(tempOut, &tempMode)) {
        std::wstring tempWide = fromUtf8(tempMessage);
        DWORD tempWritten = 0;
        std::fflush(tempStream);
        if (!tempWide.empty() &&
            WriteConsoleW(tempOut, tempWide.data(), static_cast<DWORD>(tempWide.size()),
                          &tempWritten, nullptr)) {
            return;
        }
    }
    std::fputs(tempMessage, tempStream);
}

bool isTerminal(Channel channel)
{
    DWORD tempMode = 0;
    return GetConsoleMode(GetStdHandle(channel == standardOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), &tempMode) != 0;
}

// Which device is open as `handle`, for a device (NUL, a serial port)
// that has no file id: its name in the system's namespace (\Device\Null),
// which every handle to it shows, however the path spelt it. The name is
// folded into the identity's numbers, its volume 0 as no disk's: FNV-1a,
// once from each of two starts.
static bool identityOfDevice(HANDLE handle, FileIdentity* identity)
{
    alignas(OBJECT_NAME_INFORMATION) unsigned char tempBuffer[sizeof(OBJECT_NAME_INFORMATION) + 1024 * sizeof(wchar_t)];
    ULONG tempLength = 0;
    if (NtQueryObject(handle, ObjectNameInformation, tempBuffer, sizeof tempBuffer, &tempLength) < 0) {
        return false;
    }
    const UNICODE_STRING& tempName = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(tempBuffer)->Name;
    if (tempName.Buffer == nullptr || tempName.Length == 0) {
        return false;  // a device without a name tells nothing of which it is
    }
    std::uint64_t tempHashes[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    for (std::size_t i = 0; i < tempName.Length / sizeof(wchar_t); ++i) {
        for (std::uint64_t& tempHash : tempHashes) {
            tempHash = (tempHash ^ static_cast<std::uint16_t>(tempName.Buffer[i])) * 0x100000001b3ULL;
        }
    }
    *identity = {0, tempHashes[0], tempHashes[1]};
    return true;
}

SystemError identityOfHandle(NativeHandle handle, FileIdentity* identity)
{
    BY_HANDLE_FILE_INFORMATION tempInformation = {};
    if (!GetFileInformationByHandle(asHandle(handle), &tempInformation)) {
        const SystemError tempError = static_cast<SystemError>(GetLastError());
        if (GetFileType(asHandle(handle)) == FILE_TYPE_CHAR && identityOfDevice(asHandle(handle), identity)) {
            return noError;
        }
        return tempError;
    }
    *identity = identityOf(asHandle(handle), tempInformation);
    return noError;
}

bool namesAPipe(const std::wstring& path)
{
    if (path.size() < 9 || (path.compare(0, 4, L"\\\\.\\") != 0 && path.compare(0, 4, L"\\\\?\\") != 0 &&
                            path.compare(0, 4, L"//./") != 0)) {
        return false;
    }
    const std::wstring tempDevice = path.substr(4, 5);
    return _wcsicmp(tempDevice.c_str(), L"pipe\\") == 0 || _wcsicmp(tempDevice.c_str(), L"pipe/") == 0;
}

SystemError identityOfPath(const char* path, FileIdentity* identity)
{
    if (namesAPipe(fromUtf8(path))) {
        return ERROR_NOT_SUPPORTED;
    }
    HANDLE tempNamed = CreateFileW(fromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (tempNamed == INVALID_HANDLE_VALUE) {
        return static_cast<SystemError>(GetLastError());
    }
    const SystemError tempError = identityOfHandle(asNative(tempNamed), identity);
    CloseHandle(tempNamed);
    return tempError;
}

// True when the path names the very file open as `handle`.
static bool pathNamesHandle(const char* path, HANDLE handle)
{
    FileIdentity tempNamed = {0, 0};
    FileIdentity tempOpen = {0, 0};
    return identityOfPath(path, &tempNamed) == noError && identityOfHandle(asNative(handle), &tempOpen) == noError &&
           sameIdentity(tempNamed, tempOpen);
}

bool namesStandardOutput(const char* path)
{
    return pathNamesHandle(path, GetStdHandle(STD_OUTPUT_HANDLE));
}

bool namesStandardError(const char* path)
{
    return pathNamesHandle(path, GetStdHandle(STD_ERROR_HANDLE));
}

NativeHandle openInput(const char* path)
{
    // Shared for deletion too, so that a rotation may rename or remove the
    // log while the merge reads it, as it may on POSIX systems. A folder
    // opens too, as it opens there, and fails at its first read: the run
    // fails reading it, not opening it, on every system.
    const HANDLE tempHandle = CreateFileW(fromUtf8(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return tempHandle == INVALID_HANDLE_VALUE ? noHandle : asNative(tempHandle);
}

// Each call moves at most this much, whatever DWORD could count.
constexpr std::size_t callBytes = 1u << 30;

// A pipe whose writer has closed it ends there, as the runtime's reads
// take it.
SystemError readInput(NativeHandle input, unsigned char* bytes, std::size_t length, std::size_t* got)
{
    *got = 0;
    while (*got < length) {
        const std::size_t tempLeft = length - *got;
        DWORD tempRead = 0;
        if (!ReadFile(asHandle(input), bytes + *got, static_cast<DWORD>(tempLeft < callBytes ? tempLeft : callBytes),
                      &tempRead, nullptr)) {
            const DWORD tempError = GetLastError();
            if (tempError == ERROR_BROKEN_PIPE || tempError == ERROR_HANDLE_EOF) {
                break;
            }
            return static_cast<SystemError>(tempError);
        }
        if (tempRead == 0) {
            break;  // the end of the input
        }
        *got += tempRead;
    }
    return noError;
}

SystemError positionInput(NativeHandle input, std::uint64_t offset)
{
    LARGE_INTEGER tempAt = {};
    tempAt.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(asHandle(input), tempAt, nullptr, FILE_BEGIN) ? noError
                                                                           : static_cast<SystemError>(GetLastError());
}

// Writes all of the bytes, where the file stands or, given `at`, there.
static SystemError writeAll(NativeHandle output, const unsigned char* bytes, std::size_t length, const std::uint64_t* at)
{
    for (std::size_t tempDone = 0; tempDone < length;) {
        const std::size_t tempLeft = length - tempDone;
        OVERLAPPED tempPlace = {};
        if (at != nullptr) {
            const std::uint64_t tempOffset = *at + tempDone;
            tempPlace.Offset = static_cast<DWORD>(tempOffset & 0xFFFFFFFFu);
            tempPlace.OffsetHigh = static_cast<DWORD>(tempOffset >> 32);
        }
        DWORD tempPut = 0;
        if (!WriteFile(asHandle(output), bytes + tempDone, static_cast<DWORD>(tempLeft < callBytes ? tempLeft : callBytes),
                       &tempPut, at != nullptr ? &tempPlace : nullptr)) {
            return static_cast<SystemError>(GetLastError());
        }
        if (tempPut == 0) {
            return ERROR_WRITE_FAULT;
        }
        tempDone += tempPut;
    }
    return noError;
}

SystemError writeOutput(NativeHandle output, const unsigned char* bytes, std::size_t length)
{
    return writeAll(output, bytes, length, nullptr);
}

SystemError writeOutputAt(NativeHandle output, std::uint64_t offset, const unsigned char* bytes, std::size_t length)
{
    return writeAll(output, bytes, length, &offset);
}

// Windows locks bar other handles from reading what they cover: the lock
// is on one byte far beyond any log's end, which runs that lock the same
// file still contend for.
static OVERLAPPED lockedByte()
{
    OVERLAPPED tempFarByte = {};
    tempFarByte.Offset = 0xFFFFFFFE;
    tempFarByte.OffsetHigh = 0x7FFFFFFF;
    return tempFarByte;
}

SystemError tryLock(NativeHandle handle)
{
    // It lasts while the handle is open.
    OVERLAPPED tempFarByte = lockedByte();
    return LockFileEx(asHandle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &tempFarByte)
               ? noError
               : static_cast<SystemError>(GetLastError());
}

bool lockIsBusy(SystemError error)
{
    return error == ERROR_LOCK_VIOLATION;
}

void letGoOfLock(NativeHandle handle)
{
    OVERLAPPED tempFarByte = lockedByte();
    UnlockFileEx(asHandle(handle), 0, 1, 0, &tempFarByte);
}

void pauseMilliseconds(int milliseconds)
{
    Sleep(static_cast<DWORD>(milliseconds));
}

// --- The copy -----------------------------------------------------------------

bool isStream(NativeHandle handle)
{
    const DWORD tempType = GetFileType(asHandle(handle));
    return tempType == FILE_TYPE_PIPE || tempType == FILE_TYPE_CHAR;
}

bool isPipe(NativeHandle handle)
{
    return GetFileType(asHandle(handle)) == FILE_TYPE_PIPE;
}

bool isCharacterDevice(NativeHandle handle)
{
    return GetFileType(asHandle(handle)) == FILE_TYPE_CHAR;
}

// Windows has no copy between two open files that would serve here: the
// block loop does it all, from startOffset.
CopyStatus copyFast(NativeHandle from, long startOffset, std::FILE*, NativeHandle, CopyInto, bool, std::uint64_t*)
{
    return startOffset >= 0 && positionInput(from, static_cast<std::uint64_t>(startOffset)) != noError
               ? copyReadFailed
               : copyUnfinished;
}
