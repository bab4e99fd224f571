// How the suite starts programs and makes its faults (see system_helpers.h).
#include "system_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

// Starts child programs with stdout and stderr captured in files, waits for their end, and sets up
// the conditions tests need: ignored signals, file size limits, held or locked files, FIFOs and
// console events. There is one implementation for Windows and one for POSIX, with stubs for
// helpers that have no counterpart. runProgram chains startProgram, waitForExit and the reading of
// the two capture files; a background run uses the pid from startProgram with hasEnded or
// largestOutputOf before a single waitForExit, which gives up the process. The capture folder has
// to exist before startProgram runs, since opening the files does not create it.
static Bytes contentsOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32

#include <windows.h>

#include <map>

static std::wstring wide(const std::string& utf8)
{
    // The first call only measures. Because the byte count is passed explicitly, the length covers
    // no terminator, and an empty string gives 0 and so an empty result.
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &result[0], length);
    return result;
}

// One argument as the runtime's command-line parser reads it back: quoted,
// with backslashes doubled only where a quote follows them.
static std::wstring quoted(const std::wstring& arg)
{
    // A word without blanks, tabs or quotes passes unchanged, backslashes included, so C:\dir
    // stays as it is. An empty argument must still be quoted, or it would vanish from the command
    // line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A run of n backslashes before a quote becomes 2n + 1: n literal ones plus one that
        // escapes the quote. So one backslash and a quote turn into three backslashes and a quote,
        // while a run before any other character is copied as it stands.
        result.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(2 * backslashes, L'\\');
    return result + L"\"";
}

// The program name goes through the same quoting as the arguments because CreateProcessW gets no
// separate application name here and takes the program from the first word of this line.
static std::wstring commandLineOf(const std::string& program, const std::vector<std::string>& args)
{
    std::wstring commandLine = quoted(wide(program));
    for (const std::string& arg : args) {
        commandLine += L" " + quoted(wide(arg));
    }
    return commandLine;
}

static HANDLE inheritableFile(const fs::path& path, DWORD access, DWORD disposition)
{
    // TRUE makes the handle inheritable; without it the child could not use the handle as a
    // standard stream, even though CreateProcessW is told to pass handles on.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // The failure is recorded but not thrown, so the caller still receives
        // INVALID_HANDLE_VALUE and carries on.
        ADD_FAILURE() << "CreateFileW failed for " << path.string() << ": error " << GetLastError();
    }
    return file;
}

// Process handles by pid, added by startProgram and removed by waitForExit. While a handle is open
// Windows does not reuse its pid, so a pid in this map still means the program that was started.
static std::map<int, HANDLE> startedProcesses;

int startProgram(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& captureDir, const ChildSetup& setup)
{
    std::wstring commandLine = commandLineOf(program, args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
    startup.hStdOutput = inheritableFile(captureDir / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
    startup.hStdError = inheritableFile(captureDir / "stderr", GENERIC_WRITE, CREATE_ALWAYS);
    PROCESS_INFORMATION process = {};
    // A child inherits from its parent whether it ignores Ctrl-C.
    if (setup.ignoreInterrupt) {
        // This switches the suite itself to ignoring Ctrl-C, so it lasts just for the
        // CreateProcessW call, at which the child takes the setting over.
        SetConsoleCtrlHandler(nullptr, TRUE);
    }
    // CreateProcessW may write into the command line, which is why it is given the string's own
    // buffer and not a constant.
    BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    if (setup.ignoreInterrupt) {
        SetConsoleCtrlHandler(nullptr, FALSE);
    }
    // The child has its own inherited copies by now. The suite's copies are closed whether or not
    // the start succeeded.
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!started) {
        const DWORD error = GetLastError();
        // Whatever wine or the child wrote before it failed lands here.
        ADD_FAILURE() << "CreateProcessW failed: error " << error << "; its error output: \""
                      << contentsOf(captureDir / "stderr") << "\"";
        return -1;
    }
    // Only the process handle is needed for waiting and for the exit code.
    CloseHandle(process.hThread);
    startedProcesses[static_cast<int>(process.dwProcessId)] = process.hProcess;
    return static_cast<int>(process.dwProcessId);
}

int waitForExit(int pid)
{
    auto found = startedProcesses.find(pid);
    if (found == startedProcesses.end()) {
        return -1;  // never started, which startProgram has reported
    }
    const HANDLE process = found->second;
    // The entry goes before the wait, so a second call for the same pid finds nothing and returns
    // -1 instead of using a closed handle.
    startedProcesses.erase(found);
    DWORD exitCode = 0;
    const DWORD waited = WaitForSingleObject(process, INFINITE);
    if (waited != WAIT_OBJECT_0) {
        ADD_FAILURE() << "WaitForSingleObject returned " << waited << ": error " << GetLastError();
        // Cast to int at the end, this is -1, the same value as for a program that was never
        // started.
        exitCode = 0xFFFFFFFF;
    } else if (!GetExitCodeProcess(process, &exitCode)) {
        ADD_FAILURE() << "GetExitCodeProcess failed: error " << GetLastError();
        exitCode = 0xFFFFFFFF;
    }
    CloseHandle(process);
    return static_cast<int>(exitCode);
}

bool hasEnded(int pid)
{
    auto found = startedProcesses.find(pid);
    // A timeout of 0 polls instead of waiting. The handle stays in the map, so waitForExit can
    // still fetch the exit code; a pid not in the map, already waited for or never started, counts
    // as ended.
    return found == startedProcesses.end() || WaitForSingleObject(found->second, 0) == WAIT_OBJECT_0;
}

bool hasConsole()
{
    // CONIN$ names the console's input buffer itself, so this works even where standard input is
    // redirected, and fails where the process has no console.
    HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(console);
    return true;
}

bool sendConsoleEvent(const std::string& eventName)
{
    // The event goes to every process on this console: the suite itself
    // ignores it meanwhile.
    DWORD event = eventName == "CTRL_BREAK_EVENT" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    SetConsoleCtrlHandler(nullptr, TRUE);
    // Group 0 addresses the processes that share this console, the suite among them.
    BOOL sent = GenerateConsoleCtrlEvent(event, 0);
    // Delivery is asynchronous: restoring the handler at once could let a late Ctrl-C end the
    // suite.
    Sleep(100);  // the event reaches this process too, in a thread of its own
    SetConsoleCtrlHandler(nullptr, FALSE);
    return sent != FALSE;
}

int startConsoleEvent(const std::string& eventName, const std::string& process, const fs::path& captureDir)
{
    wchar_t suite[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, suite, MAX_PATH * 4);
    // A result equal to the buffer size means that the path was cut off, so it is treated like a
    // failure.
    if (length == 0 || length == MAX_PATH * 4) {
        ADD_FAILURE() << "the suite's own path is unknown: error " << GetLastError();
        return -1;
    }
    std::error_code ec;
    // An error here is not checked on its own; it shows when startProgram cannot create the
    // capture files in the folder.
    fs::create_directories(captureDir, ec);
    const fs::path sender = fs::path(suite).parent_path() / "logsplice_console_event.exe";
    return startProgram(sender.string(), {eventName, process}, captureDir);
}

std::string firstConsoleLineOf(const std::string& program, const std::vector<std::string>& args)
{
    std::wstring commandLine = commandLineOf(program, args);
    // A screen buffer of its own, which the program writes to as its
    // console and the suite then reads back.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE) {
        return "<no screen buffer>";
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION process = {};
    // 200 cells is the most that is read. The blanks are a placeholder that the read overwrites.
    std::wstring line(200, L' ');
    // Stays 0 if the program does not start or the read fails, so that the line shrinks to an
    // empty result below.
    DWORD got = 0;
    if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        // The first row alone: the cause goes on the line after it.
        CONSOLE_SCREEN_BUFFER_INFO screenInfo = {};
        // A read longer than a row runs on into the next one, so the request is cut to the
        // screen's width: with 80 columns, 80 cells are read and not 200.
        if (GetConsoleScreenBufferInfo(screen, &screenInfo) && screenInfo.dwSize.X > 0 &&
            static_cast<std::size_t>(screenInfo.dwSize.X) < line.size()) {
            line.resize(static_cast<std::size_t>(screenInfo.dwSize.X));
        }
        // The read comes after the program has ended, when the row is complete, and before the
        // screen buffer is closed.
        ReadConsoleOutputCharacterW(screen, &line[0], static_cast<DWORD>(line.size()), COORD{0, 0}, &got);
    }
    CloseHandle(screen);
    line.resize(got);
    // A console row is padded with blanks. For a row of nothing but blanks find_last_not_of gives
    // npos, npos + 1 wraps to 0, and the whole line is erased.
    line.erase(line.find_last_not_of(L' ') + 1);
    int length = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &utf8[0], length, nullptr, nullptr);
    return utf8;
}

unsigned consoleOutputCodePage()
{
    return GetConsoleOutputCP();
}

// The pid plays no part here: files are chosen by name and folder alone, so a leftover dot file
// from another run counts as well. The result is -1 when no such file has a readable size, which
// differs from 0 for an empty one.
long long largestOutputOf(int, const fs::path& folder)
{
    long long largest = -1;
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        std::error_code sizeError;
        const std::uintmax_t size = entry->file_size(sizeError);
        if (entry->path().filename().string().rfind(".", 0) == 0 && !sizeError) {
            largest = std::max(largest, static_cast<long long>(size));
        }
    }
    return largest;
}

std::intptr_t holdFileOpen(const fs::path& path, bool shareWriting, bool shareDeletion)
{
    // The share flags say what others may do while this handle is open. Without FILE_SHARE_WRITE
    // another program's attempt to open the file for writing fails, and without FILE_SHARE_DELETE
    // so does deleting or renaming it.
    const DWORD tempShare = FILE_SHARE_READ | (shareWriting ? FILE_SHARE_WRITE : 0) | (shareDeletion ? FILE_SHARE_DELETE : 0);
    HANDLE tempFile = CreateFileW(path.wstring().c_str(), GENERIC_READ, tempShare, nullptr, OPEN_EXISTING, 0, nullptr);
    return tempFile == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(tempFile);
}

void letFileGo(std::intptr_t held)
{
    if (held != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(held));
    }
}

std::intptr_t holdLogLock(const fs::path& path)
{
    HANDLE tempFile = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (tempFile == INVALID_HANDLE_VALUE) {
        return -1;
    }
    // The last 4 GiB below 2^63.
    OVERLAPPED tempFar = {};
    // The two halves form the 64-bit offset 0x7FFFFFFF00000000, which is 2^63 - 2^32. Windows
    // allows locks past a file's end, so the log's own bytes remain readable and writable.
    tempFar.Offset = 0;
    tempFar.OffsetHigh = 0x7FFFFFFF;
    // FAIL_IMMEDIATELY turns a lock held elsewhere into a quick -1 instead of a wait. On success
    // the open handle is the lock, so it is returned and not closed.
    if (!LockFileEx(tempFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0, &tempFar)) {
        CloseHandle(tempFile);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(tempFile);
}

std::string suiteAsHolder()
{
    wchar_t tempImage[MAX_PATH];
    const DWORD tempLength = GetModuleFileNameW(nullptr, tempImage, MAX_PATH);
    return fs::path(std::wstring(tempImage, tempLength)).filename().string() + " (pid " +
           std::to_string(GetCurrentProcessId()) + ")";
}

std::string fileIndexOf(const fs::path& path)
{
    // Access 0 is enough to query a file's attributes, and it asks for neither reading nor
    // writing, so the query works beside programs that share neither.
    HANDLE tempFile = CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION tempInformation = {};
    // The file may open and the query still fail; both must succeed, or the result is an empty
    // string.
    const bool tempKnown = tempFile != INVALID_HANDLE_VALUE && GetFileInformationByHandle(tempFile, &tempInformation);
    if (tempFile != INVALID_HANDLE_VALUE) {
        CloseHandle(tempFile);
    }
    return tempKnown ? std::to_string(tempInformation.dwVolumeSerialNumber) + ":" +
                           std::to_string(tempInformation.nFileIndexHigh) + ":" +
                           std::to_string(tempInformation.nFileIndexLow)
                     : std::string();
}

std::string identityAsRecorded(const fs::path& path)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it this would
    // work for files alone.
    HANDLE tempFile = CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILE_ID_INFO tempId = {};
    const bool tempKnown = tempFile != INVALID_HANDLE_VALUE &&
                           GetFileInformationByHandleEx(tempFile, FileIdInfo, &tempId, sizeof tempId);
    if (tempFile != INVALID_HANDLE_VALUE) {
        CloseHandle(tempFile);
    }
    unsigned long long tempLow = 0;
    // The id has 16 bytes, of which the first 8 are taken; on little-endian Windows these are its
    // lower half. If the query failed they are zeros, which the next line discards.
    std::memcpy(&tempLow, tempId.FileId.Identifier, sizeof tempLow);
    return tempKnown ? std::to_string(tempId.VolumeSerialNumber) + " " + std::to_string(tempLow) : std::string();
}

bool runningAsRoot()
{
    return false;
}

// Never reached: every case that needs these skips first on Windows.
ProgramResult runShell(const std::string&, const fs::path&, const std::vector<std::string>&) { return ProgramResult{-1, "", ""}; }
bool makeFifo(const fs::path&) { return false; }
int openFifoReader(const fs::path&) { return -1; }
bool fifoReceivedNothing(int) { return false; }
int lockMachineWide(const std::string&) { return -1; }
void unlockMachineWide(int) {}
bool sendSignal(int, const std::string&) { return false; }
int signalNumber(const std::string&) { return -1; }
long long bytesWrittenBy(int) { return -1; }

#else

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string identityAsRecorded(const fs::path& path)
{
    struct stat status = {};
    // stat follows symbolic links, so a link is identified by its target. Device and inode are
    // both needed, as inode numbers repeat across file systems.
    return stat(path.c_str(), &status) == 0 ? std::to_string(static_cast<unsigned long long>(status.st_dev)) + " " +
                                                  std::to_string(static_cast<unsigned long long>(status.st_ino))
                                            : std::string();
}

bool runningAsRoot()
{
    return geteuid() == 0;
}

// An unknown name gives -1, which kill rejects as an invalid signal, so sendSignal then returns
// false.
int signalNumber(const std::string& signalName)
{
    return signalName == "SIGINT"    ? SIGINT
           : signalName == "SIGTERM" ? SIGTERM
           : signalName == "SIGHUP"  ? SIGHUP
           : signalName == "SIGKILL" ? SIGKILL
                                     : -1;
}

// posix_spawn rather than fork: under qemu-user for i386 a forked copy of
// the suite can spin for ever before it reaches exec.
int startProgram(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& captureDir, const ChildSetup& setup)
{
    const std::string outPath = (captureDir / "stdout").string();
    const std::string errPath = (captureDir / "stderr").string();
    // The array holds pointers into program and args, not copies, so both must outlive the spawn
    // call. The casts only satisfy the argv type, and the null pointer added last marks the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens take place in the child, on descriptors 1 and 2. O_TRUNC clears an earlier run's
    // capture; standard input is not redirected, so the child shares the suite's.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts as a shell would start it, whatever the suite's own
    // dispositions: only what the case sets differs. A signal the parent
    // ignores, and that is not reset, stays ignored in the child; a limit
    // the parent has is the child's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t reset;
    sigemptyset(&reset);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) {
        // A signal goes into the reset set unless the case wants it ignored. With ignoreHangup
        // alone the set is SIGINT, SIGTERM, SIGXFSZ and SIGPIPE, and SIGHUP keeps the ignored
        // state set below.
        if ((signal != SIGHUP || !setup.ignoreHangup) && (signal != SIGINT || !setup.ignoreInterrupt)) {
            sigaddset(&reset, signal);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &reset);
    // The signal mask is inherited too; a signal the suite has blocked would otherwise stay
    // pending in the child and never act on it.
    posix_spawnattr_setsigmask(&attributes, &none);
    // The set and the mask take effect only when their flags are given here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousHangup = {};
    if (setup.ignoreHangup) {
        // Spawn attributes can reset a signal to its default but not ignore it. So the suite
        // ignores it for a moment, the child inherits that, and the old action is restored after
        // the spawn.
        sigaction(SIGHUP, &ignore, &previousHangup);
    }
    struct sigaction previousInterrupt = {};
    if (setup.ignoreInterrupt) {
        sigaction(SIGINT, &ignore, &previousInterrupt);
    }
    rlimit previousLimit{};
    getrlimit(RLIMIT_FSIZE, &previousLimit);
    bool limited = true;
    if (setup.fileSizeLimit >= 0) {
        rlimit limit = previousLimit;
        // Only the soft limit is changed. The hard limit stays, so the suite can raise its own
        // soft limit back afterwards without privileges. A value above the hard limit makes
        // setrlimit fail.
        limit.rlim_cur = static_cast<rlim_t>(setup.fileSizeLimit);
        limited = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, whereas a failed setrlimit leaves
    // its cause in errno. Both are picked up here, before the restoring calls below can change
    // errno.
    const int error = limited ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                              : errno;
    if (setup.fileSizeLimit >= 0) {
        setrlimit(RLIMIT_FSIZE, &previousLimit);
    }
    if (setup.ignoreHangup) {
        sigaction(SIGHUP, &previousHangup, nullptr);
    }
    if (setup.ignoreInterrupt) {
        sigaction(SIGINT, &previousInterrupt, nullptr);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
        return -1;
    }
    return pid;
}

int waitForExit(int pid)
{
    // Without this check, waitpid(-1) would wait for whichever child ends first and take its
    // status away from the call meant for it.
    if (pid <= 0) {
        return -1;  // never started, which startProgram has reported
    }
    int raw = 0;
    // A signal that reaches the suite can interrupt the wait, which then starts again; other
    // errors, such as a child already waited for, give -1.
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by SIGKILL, signal 9, gives 137, as a shell would report it.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

bool hasEnded(int pid)
{
    // An ended child stays a zombie until it is waited for: its state is Z.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    // The third field is the state: from "4321 (cat) Z" the loop ends with Z. Once the child has
    // been waited for the file is gone, the stream fails, and that counts as ended too. The zombie
    // itself is left for waitForExit.
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return !stat || field == "Z";
}

ProgramResult runShell(const std::string& commandLine, const fs::path& captureDir,
                       const std::vector<std::string>& positional)
{
    std::vector<std::string> args = {"-c", commandLine};
    // sh -c assigns the words after the command line from $0 on, so the first positional is the
    // shell's name for itself and the second is $1.
    args.insert(args.end(), positional.begin(), positional.end());
    return runProgram("/bin/sh", args, captureDir);
}

bool makeFifo(const fs::path& path)
{
    return mkfifo(path.c_str(), 0600) == 0;
}

int openFifoReader(const fs::path& path)
{
    // With O_NONBLOCK a reader opens at once instead of waiting for a writer, and a later read
    // does not block either.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

bool fifoReceivedNothing(int reader)
{
    char buffer[64];
    // A read gives 0 where no writer has the FIFO open and -1 where one has but has sent nothing;
    // both mean nothing was received. Bytes that did arrive are consumed by the check.
    return read(reader, buffer, sizeof buffer) <= 0;
}

int lockMachineWide(const std::string& path)
{
    // An flock lock belongs to the open file, which an inherited descriptor would share. O_CLOEXEC
    // keeps started programs from holding the lock on after the suite closes its own descriptor.
    const int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock blocks until the lock is free; the loop repeats it only when a signal interrupts the
    // wait.
    while (lock >= 0 && flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    return lock;
}

void unlockMachineWide(int lock)
{
    if (lock >= 0) {
        // Closing the descriptor releases the lock. The file stays in place, so later callers lock
        // the same one.
        close(lock);
    }
}

bool sendSignal(int pid, const std::string& signalName)
{
    return kill(pid, signalNumber(signalName)) == 0;
}

long long bytesWrittenBy(int pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    // The file is made of pairs such as "wchar: 4096". That counter covers the bytes passed to
    // write calls, whether or not they have reached a disk. If the process is gone the loop does
    // not run and the result is -1.
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "wchar:") {
            return value;
        }
    }
    return -1;
}

long long largestOutputOf(int pid, const fs::path& folder)
{
    const fs::path process = "/proc/" + std::to_string(pid);
    long long largest = -1;
    std::error_code ec;
    // What procfs shows as the open file's path, unnamed files included
    // ("FOLDER/#123 (deleted)"), is where it is now.
    const std::string within = fs::canonical(folder, ec).string() + "/";
    for (fs::directory_iterator fd(process / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        std::error_code linkError;
        // The link targets are resolved paths, hence the canonical folder to compare with. Its
        // trailing slash keeps /tmp/out2/x from matching the folder /tmp/out.
        if (fs::read_symlink(fd->path(), linkError).string().rfind(within, 0) != 0) {
            continue;  // elsewhere, such as a file the suite's own runner left open
        }
        std::ifstream info(process / "fdinfo" / fd->path().filename());
        int flags = -1;
        for (std::string key; info >> key;) {
            if (key == "flags:") {
                // The flags are printed in octal: 0100002 masked with O_ACCMODE leaves 2, O_RDWR,
                // so that descriptor counts as open for writing.
                info >> std::oct >> flags;
                break;
            }
        }
        struct stat file = {};
        // stat through the descriptor's link reaches the open file even when it has no name left.
        // A descriptor closed in the meantime makes stat fail and is passed over.
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && stat(fd->path().c_str(), &file) == 0 &&
            S_ISREG(file.st_mode)) {
            largest = std::max(largest, static_cast<long long>(file.st_size));
        }
    }
    return largest;
}

// Never reached: the console cases skip first on POSIX systems.
bool hasConsole() { return false; }
std::string fileIndexOf(const fs::path&) { return ""; }
std::intptr_t holdFileOpen(const fs::path&, bool, bool) { return -1; }
std::intptr_t holdLogLock(const fs::path&) { return -1; }
void letFileGo(std::intptr_t) {}
std::string suiteAsHolder() { return ""; }
bool sendConsoleEvent(const std::string&) { return false; }
int startConsoleEvent(const std::string&, const std::string&, const fs::path&) { return -1; }
std::string firstConsoleLineOf(const std::string&, const std::vector<std::string>&) { return ""; }
unsigned consoleOutputCodePage() { return 0; }

#endif

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& captureDir, const ChildSetup& setup)
{
    // The wait comes before the capture files are read, so they hold what the program wrote up to
    // its end. If the start failed, its -1 passes through waitForExit and becomes the status.
    int status = waitForExit(startProgram(program, args, captureDir, setup));
    return ProgramResult{status, contentsOf(captureDir / "stdout"), contentsOf(captureDir / "stderr")};
}
