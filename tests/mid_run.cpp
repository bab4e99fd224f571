// What the cases need to act on the to-file while a merge runs: a held
// input stream and a folder link, on POSIX systems and on Windows.
#include "mid_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#ifdef _WIN32
#include <windows.h>

#include <thread>

static std::wstring wideOf(const std::string& text)
{
    return std::wstring(text.begin(), text.end());  // the pipe's name is ASCII
}

bool makeHeldInput(const std::filesystem::path&, const std::string& name, HeldInput* input)
{
    std::random_device seed;
    input->path = "\\\\.\\pipe\\logsplice-" + name + "-" + std::to_string(seed());
    HANDLE tempPipe = CreateNamedPipeW(wideOf(input->path).c_str(), PIPE_ACCESS_OUTBOUND,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
    input->handle = tempPipe == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(tempPipe);
    input->readerCame = false;
    return input->handle != -1;
}

bool feedHeldInput(HeldInput* input, const std::string& bytes)
{
    HANDLE tempPipe = reinterpret_cast<HANDLE>(input->handle);
    if (!input->readerCame) {
        if (!ConnectNamedPipe(tempPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            return false;
        }
        input->readerCame = true;
    }
    for (std::size_t tempDone = 0; tempDone < bytes.size();) {
        DWORD tempPut = 0;
        if (!WriteFile(tempPipe, bytes.data() + tempDone, static_cast<DWORD>(bytes.size() - tempDone), &tempPut,
                       nullptr)) {
            return false;
        }
        tempDone += tempPut;
    }
    return true;
}

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A thread's own end of a pipe, and what it moves. The thread never
// outlives its finish, which unblocks it where the tool never came: a
// connection of the suite's own, at once closed.
struct PipeThread {
    std::string path;
    HANDLE pipe;
    std::string bytes;
    std::thread worker;
};

static void unblockAndJoin(PipeThread* piped, DWORD access)
{
    HANDLE tempClient = CreateFileW(wideOf(piped->path).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (tempClient != INVALID_HANDLE_VALUE) {
        CloseHandle(tempClient);
    }
    piped->worker.join();
}

struct PipeReader : PipeThread {};
struct PipeFeeder : PipeThread {
    HeldInput* input;
};

PipeReader* startPipeReader(const std::string& name, std::string* path, std::size_t most)
{
    std::random_device seed;
    PipeReader* tempReader = new PipeReader;
    tempReader->path = "\\\\.\\pipe\\logsplice-" + name + "-" + std::to_string(seed());
    tempReader->pipe = CreateNamedPipeW(wideOf(tempReader->path).c_str(), PIPE_ACCESS_INBOUND,
                                        PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
    *path = tempReader->path;
    tempReader->worker = std::thread([tempReader, most] {
        if (!ConnectNamedPipe(tempReader->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            return;
        }
        char tempBuffer[1 << 16];
        DWORD tempGot = 0;
        while (tempReader->bytes.size() < most &&
               ReadFile(tempReader->pipe, tempBuffer,
                        static_cast<DWORD>(std::min<std::size_t>(sizeof tempBuffer, most - tempReader->bytes.size())),
                        &tempGot, nullptr)) {
            tempReader->bytes.append(tempBuffer, tempGot);
        }
        // The writer's end is then one without a reader.
        DisconnectNamedPipe(tempReader->pipe);
    });
    return tempReader;
}

std::string finishPipeReader(PipeReader* reader)
{
    unblockAndJoin(reader, GENERIC_WRITE);
    CloseHandle(reader->pipe);
    const std::string tempReceived = reader->bytes;
    delete reader;
    return tempReceived;
}

PipeFeeder* startFeeding(HeldInput* input, const std::string& bytes)
{
    PipeFeeder* tempFeeder = new PipeFeeder;
    tempFeeder->path = input->path;
    tempFeeder->input = input;
    tempFeeder->bytes = bytes;
    tempFeeder->worker = std::thread([tempFeeder] {
        feedHeldInput(tempFeeder->input, tempFeeder->bytes);
        closeHeldInput(tempFeeder->input);
    });
    return tempFeeder;
}

void finishFeeding(PipeFeeder* feeder)
{
    unblockAndJoin(feeder, GENERIC_READ);
    delete feeder;
}

std::string hostPathOf(const std::filesystem::path& path)
{
    using UnixNameOf = char*(CDECL*)(const wchar_t*);
    const UnixNameOf tempUnixNameOf = reinterpret_cast<UnixNameOf>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* tempName = tempUnixNameOf == nullptr ? nullptr : tempUnixNameOf(std::filesystem::absolute(path).c_str());
    if (tempName == nullptr) {
        return std::string();
    }
    const std::string tempHostName = tempName;
    HeapFree(GetProcessHeap(), 0, tempName);
    return tempHostName;
}

bool startHostShell(const std::string& commandLine)
{
    // The host's program starts in the folder wine itself started in, with
    // the Windows PATH, which names no host folder.
    const std::string tempFolder = underWine() ? hostPathOf(std::filesystem::current_path()) : std::string();
    if (tempFolder.empty()) {
        return false;
    }
    const std::string tempLine =
        "PATH=/usr/local/bin:/usr/bin:/bin; cd \"" + tempFolder + "\" || exit; " + commandLine;
    // In the one argument, a double quote is written \".
    std::wstring tempCommand = L"Z:\\bin\\sh -c \"";
    for (const char tempCharacter : tempLine) {
        tempCommand += tempCharacter == '"' ? std::wstring(L"\\\"") : std::wstring(1, static_cast<wchar_t>(tempCharacter));
    }
    tempCommand += L"\"";
    STARTUPINFOW tempStartup = {};
    tempStartup.cb = sizeof tempStartup;
    PROCESS_INFORMATION tempProcess = {};
    if (!CreateProcessW(nullptr, &tempCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &tempStartup,
                        &tempProcess)) {
        return false;
    }
    CloseHandle(tempProcess.hProcess);
    CloseHandle(tempProcess.hThread);
    return true;
}

bool runHostShell(const std::string& commandLine)
{
    // wine cannot wait for a host program: it marks its end in a file of
    // its own, which is waited for.
    std::random_device seed;
    const std::filesystem::path tempDone =
        std::filesystem::temp_directory_path() / ("logsplice-host-shell-" + std::to_string(seed()));
    const std::string tempDoneName = underWine() ? hostPathOf(tempDone) : std::string();
    if (tempDoneName.empty() || !startHostShell("{ " + commandLine + "; }; : >\"" + tempDoneName + "\"")) {
        return false;
    }
    std::error_code ec;
    for (int tempWaited = 0; tempWaited < 60000 && !std::filesystem::exists(tempDone, ec); ++tempWaited) {
        Sleep(1);
    }
    return std::filesystem::remove(tempDone, ec);
}

bool hostShellSucceeds(const std::string& commandLine)
{
    std::random_device seed;
    const std::filesystem::path tempMark =
        std::filesystem::temp_directory_path() / ("logsplice-host-test-" + std::to_string(seed()));
    std::error_code ec;
    return runHostShell("if " + commandLine + "; then : >\"" + hostPathOf(tempMark) + "\"; fi") &&
           std::filesystem::remove(tempMark, ec);
}

bool pointFolderLink(const std::filesystem::path& link, const std::string& target)
{
    std::error_code ec;
    if (underWine()) {
        // wine's own links are stubs that make nothing.
        return runHostShell("ln -sfn \"" + target + "\" \"" + link.string() + "\"") &&
               std::filesystem::equivalent(link, link.parent_path() / target, ec);
    }
    std::filesystem::remove(link, ec);
    return CreateSymbolicLinkW(link.wstring().c_str(), wideOf(target).c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           std::filesystem::is_symlink(link, ec);
}

void removeFolderLink(const std::filesystem::path& link)
{
    if (underWine()) {
        runHostShell("rm -f \"" + link.string() + "\"");
    } else {
        RemoveDirectoryW(link.wstring().c_str());
    }
}

void closeHeldInput(HeldInput* input)
{
    if (input->handle != -1) {
        // The reader then reads the pipe's end, as it would a FIFO's.
        FlushFileBuffers(reinterpret_cast<HANDLE>(input->handle));
        CloseHandle(reinterpret_cast<HANDLE>(input->handle));
        input->handle = -1;
    }
}

#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool makeHeldInput(const std::filesystem::path& folder, const std::string& name, HeldInput* input)
{
    input->path = (folder / name).string();
    input->handle = -1;
    input->readerCame = false;
    return mkfifo(input->path.c_str(), 0600) == 0;
}

bool feedHeldInput(HeldInput* input, const std::string& bytes)
{
    if (input->handle == -1) {
        input->handle = open(input->path.c_str(), O_WRONLY | O_CLOEXEC);
        if (input->handle == -1) {
            return false;
        }
        input->readerCame = true;
    }
    for (std::size_t tempDone = 0; tempDone < bytes.size();) {
        const ssize_t tempPut = write(static_cast<int>(input->handle), bytes.data() + tempDone, bytes.size() - tempDone);
        if (tempPut <= 0) {
            return false;
        }
        tempDone += static_cast<std::size_t>(tempPut);
    }
    return true;
}

void closeHeldInput(HeldInput* input)
{
    if (input->handle != -1) {
        close(static_cast<int>(input->handle));
        input->handle = -1;
    }
    unlink(input->path.c_str());
}

bool underWine()
{
    return false;
}

bool runHostShell(const std::string&)
{
    return false;
}

bool startHostShell(const std::string&)
{
    return false;
}

bool hostShellSucceeds(const std::string&)
{
    return false;
}

struct PipeReader {};
struct PipeFeeder {};

PipeReader* startPipeReader(const std::string&, std::string*, std::size_t)
{
    return nullptr;
}

std::string finishPipeReader(PipeReader*)
{
    return std::string();
}

PipeFeeder* startFeeding(HeldInput*, const std::string&)
{
    return nullptr;
}

void finishFeeding(PipeFeeder*) {}

std::string hostPathOf(const std::filesystem::path&)
{
    return std::string();
}

void removeFolderLink(const std::filesystem::path& link)
{
    unlink(link.c_str());
}

bool pointFolderLink(const std::filesystem::path& link, const std::string& target)
{
    const std::string tempNew = link.string() + ".new";
    return symlink(target.c_str(), tempNew.c_str()) == 0 && rename(tempNew.c_str(), link.c_str()) == 0;
}
#endif
