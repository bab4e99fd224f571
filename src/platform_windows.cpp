// The platform layer on Windows: messages, inputs and the copy. The
// to-file's lifecycle is in to_file_windows.cpp. The tool's manifest makes
// the process code page UTF-8, so the command line arrives as UTF-8; every
// path is decoded from UTF-8 explicitly, before it reaches a wide Win32 or
// runtime call, and never through the narrow calls' own conversion.
#include "platform.h"
#include "to_file.h"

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

// --- The copy -----------------------------------------------------------------

// Windows has no copy between two open streams that would serve here: the
// block loop does it all.
CopyStatus copyFast(std::FILE*, long, std::FILE*, std::uint64_t*)
{
    return copyUnfinished;
}
