// The platform layer on Windows: messages, inputs and the copy. The
// to-file's mechanisms are in folder_, temporary_, attributes_ and
// interrupts_windows.cpp. The tool's manifest makes
// the process code page UTF-8, so the command line arrives as UTF-8; every
// path is decoded from UTF-8 explicitly, before it reaches a wide Win32 or
// runtime call, and never through the narrow calls' own conversion.
#include "platform.h"
#include "windows_support.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <string>
#include <system_error>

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

void setLastSystemError(int error)
{
    SetLastError(static_cast<DWORD>(error));
}

const char* systemErrorText(int error)
{
    static std::string tempText;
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

// True when the path names the very file open as `handle`.
static bool pathNamesHandle(const char* path, HANDLE handle)
{
    HANDLE tempNamed = CreateFileW(fromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (tempNamed == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION tempNamedInformation = {};
    BY_HANDLE_FILE_INFORMATION tempOpenInformation = {};
    const bool tempSame = GetFileInformationByHandle(tempNamed, &tempNamedInformation) &&
                          GetFileInformationByHandle(handle, &tempOpenInformation) &&
                          tempNamedInformation.dwVolumeSerialNumber == tempOpenInformation.dwVolumeSerialNumber &&
                          tempNamedInformation.nFileIndexHigh == tempOpenInformation.nFileIndexHigh &&
                          tempNamedInformation.nFileIndexLow == tempOpenInformation.nFileIndexLow;
    CloseHandle(tempNamed);
    return tempSame;
}

bool namesStandardOutput(const char* path)
{
    return pathNamesHandle(path, GetStdHandle(STD_OUTPUT_HANDLE));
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

bool namesFile(const char* path, std::FILE* fp)
{
    return pathNamesHandle(path, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))));
}

// The handle that holds the run's lock, or none.
static HANDLE lockHandle = INVALID_HANDLE_VALUE;

LockResult lockFile(std::FILE* fp, int milliseconds)
{
    // The lock belongs to the open file, which a copy of the stream's handle
    // keeps open past the stream's close, until the run's end. A lock taken
    // before is let go. Windows locks bar other handles from reading what
    // they cover: the lock is on one byte far beyond any log's end, which
    // runs that lock the same file still contend for.
    if (lockHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(lockHandle);
        lockHandle = INVALID_HANDLE_VALUE;
    }
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))),
                         GetCurrentProcess(), &lockHandle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return lockFailed;
    }
    for (int tempTry = 0; tempTry < milliseconds / 10; ++tempTry) {
        OVERLAPPED tempFarByte = {};
        tempFarByte.Offset = 0xFFFFFFFE;
        tempFarByte.OffsetHigh = 0x7FFFFFFF;
        if (LockFileEx(lockHandle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &tempFarByte)) {
            return lockHeld;
        }
        if (GetLastError() != ERROR_LOCK_VIOLATION) {
            return lockFailed;
        }
        Sleep(10);
    }
    return lockTimedOut;
}


// --- The copy -----------------------------------------------------------------

bool isStream(std::FILE* fp)
{
    const DWORD tempType = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))));
    return tempType == FILE_TYPE_PIPE || tempType == FILE_TYPE_CHAR;
}

// Windows has no copy between two open streams that would serve here: the
// block loop does it all.
CopyStatus copyFast(std::FILE*, long, std::FILE*, bool, std::uint64_t*)
{
    return copyUnfinished;
}
