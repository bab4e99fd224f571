// The platform layer on Windows. The tool's manifest makes the process code
// page UTF-8, so the command line arrives as UTF-8; every path is decoded
// from UTF-8 here, explicitly, before it reaches a wide Win32 or runtime
// call, and never through the narrow calls' own conversion.
#include "platform.h"

#include <windows.h>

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

void removeIfRegularFile(const char* path)
{
    std::error_code ec;
    const std::filesystem::path tempPath(fromUtf8(path));
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(tempPath, ec))) {
        std::filesystem::remove(tempPath, ec);
    }
}

// --- Interrupts -------------------------------------------------------------

// Windows runs the console control handler in a thread of its own, while the
// run goes on. The lock keeps the handler apart from the creation of the
// to-file and from the end of the cleanup.
static SRWLOCK cleanupLock = SRWLOCK_INIT;
static const char* interruptedToPath = nullptr;  // set once the to-file exists
static bool cleanupEnded = false;

static BOOL WINAPI removeToFileAndEnd(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    AcquireSRWLockExclusive(&cleanupLock);
    if (!cleanupEnded) {
        if (interruptedToPath != nullptr) {
            removeIfRegularFile(interruptedToPath);
        }
        // End at once, with the status the default handler gives, before the
        // run could create the to-file or go on to report success.
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    ReleaseSRWLockExclusive(&cleanupLock);
    return FALSE;  // the merge is complete: the default handler ends the process
}

std::FILE* openToFile(const char* path)
{
    // The handler fails to install only where there is no console, and so
    // nothing to interrupt the run.
    SetConsoleCtrlHandler(removeToFileAndEnd, TRUE);
    // The to-file is shared for deletion, so that an interrupt can remove it
    // while the run still holds it open.
    AcquireSRWLockExclusive(&cleanupLock);
    HANDLE tempHandle = CreateFileW(fromUtf8(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (tempHandle != INVALID_HANDLE_VALUE) {
        interruptedToPath = path;
    }
    ReleaseSRWLockExclusive(&cleanupLock);
    if (tempHandle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    int tempDescriptor = _open_osfhandle(reinterpret_cast<intptr_t>(tempHandle), _O_BINARY);
    if (tempDescriptor == -1) {
        CloseHandle(tempHandle);
        return nullptr;
    }
    std::FILE* fpTo = _fdopen(tempDescriptor, "wb");
    if (fpTo == nullptr) {
        _close(tempDescriptor);
    }
    return fpTo;
}

void endInterruptCleanup()
{
    AcquireSRWLockExclusive(&cleanupLock);
    cleanupEnded = true;
    ReleaseSRWLockExclusive(&cleanupLock);
}

// --- The copy -----------------------------------------------------------------

// Windows has no copy between two open streams that would serve here: the
// block loop does it all.
CopyStatus copyFast(std::FILE*, long, std::FILE*, std::uint64_t*)
{
    return copyUnfinished;
}
