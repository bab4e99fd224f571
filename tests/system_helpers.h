// How the suite starts programs and makes the faults it tests, on POSIX
// systems and on Windows. Everything that differs between the two is in
// system_helpers.cpp.
#ifndef LOGSPLICE_TESTS_SYSTEM_HELPERS_H
#define LOGSPLICE_TESTS_SYSTEM_HELPERS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::string;  // file contents, any byte values

struct ProgramResult {
    int status;  // the exit status, or 128 + N after signal N
    Bytes out;
    Bytes err;
};

// How a started program begins, beyond its arguments (POSIX only, but for
// ignoreInterrupt).
struct ChildSetup {
    bool ignoreHangup = false;      // starts with SIGHUP ignored, as under nohup
    bool ignoreInterrupt = false;   // starts with SIGINT ignored, as a shell starts a background job; Ctrl-C on Windows
    long long fileSizeLimit = -1;   // RLIMIT_FSIZE in bytes, SIGXFSZ at its default action
};

// Runs a program in the current folder with UTF-8 arguments, passed as
// Unicode on Windows, and captures both its streams in files in captureDir.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& captureDir, const ChildSetup& setup = {});

// Whether the suite runs on a POSIX system; the cases that need a fault or
// a feature only POSIX offers skip elsewhere (prerequisites.h), so that on
// Windows the POSIX-only helpers below are never reached.
#ifdef _WIN32
constexpr bool onPosix = false;
#else
constexpr bool onPosix = true;
#endif

// Whether the suite runs as root (never on Windows).
bool runningAsRoot();

// POSIX only: runs a shell command line, as runProgram does, with
// positional parameters $0, $1 and on.
ProgramResult runShell(const std::string& commandLine, const std::filesystem::path& captureDir,
                       const std::vector<std::string>& positional = {});

// POSIX only: makes a FIFO; opens it for reading without waiting for a
// writer, and tells whether anything was written to it since.
bool makeFifo(const std::filesystem::path& path);
int openFifoReader(const std::filesystem::path& path);
bool fifoReceivedNothing(int reader);

// A program running in the background, and its end: the exit status, or
// 128 + N after signal N.
int startProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& captureDir, const ChildSetup& setup = {});
int waitForExit(int pid);
// Whether a program started in the background has ended, without waiting.
bool hasEnded(int pid);

// How far a running merge has got: the size of the largest regular file in
// `folder` that the program holds open for writing (procfs), whatever its
// name or none; -1 where it holds none there. On Windows, where no such view
// exists, the size of the largest file in `folder` whose name begins with a
// dot, which is where the tool writes.
long long largestOutputOf(int pid, const std::filesystem::path& folder);

// POSIX only: waits for an exclusive lock on the file at `path` (created
// where missing), which lasts until unlockMachineWide, so that cases that
// change the whole machine take turns even between two suites at once.
int lockMachineWide(const std::string& path);
void unlockMachineWide(int lock);

// POSIX only: a signal by name ("SIGINT", "SIGTERM", "SIGHUP", "SIGKILL").
bool sendSignal(int pid, const std::string& signalName);
int signalNumber(const std::string& signalName);
// The bytes the program has written so far, by any means (procfs).
long long bytesWrittenBy(int pid);

// Windows only: whether this process has a console, and a console event
// ("CTRL_C_EVENT", "CTRL_BREAK_EVENT") sent to every process on it. Under
// wine a console needs a terminal.
bool hasConsole();
bool sendConsoleEvent(const std::string& eventName);
// Windows only: starts the suite's sender (console_event.cpp, beside the
// suite) of a console event ("CTRL_CLOSE_EVENT") to one process, given by
// its pid or by the path of the program it was started from, its streams
// captured in `captureDir`; the sender's pid, which waitForExit gives 0
// once the process has taken the event, or -1.
int startConsoleEvent(const std::string& eventName, const std::string& process,
                      const std::filesystem::path& captureDir);
// Windows only: runs a program with a fresh console screen as its output
// and returns the screen's first line, as UTF-8.
std::string firstConsoleLineOf(const std::string& program, const std::vector<std::string>& args);
unsigned consoleOutputCodePage();
// Windows only: which file a path names, as its volume and index: a file
// written in place keeps them, a replacement does not. Empty where the
// path names none.
std::string fileIndexOf(const std::filesystem::path& path);
// Which file or folder a path names, as the record of a staged merge names
// it: "DEVICE INODE" on POSIX, "VOLUME FILE" on Windows (the volume's serial
// number and the lower half of the file's id). Empty where the path names
// none.
std::string identityAsRecorded(const std::filesystem::path& path);
// Windows only: opens the file for reading as another program would (a log
// viewer), sharing reading, and writing and deletion where asked; -1 where
// it cannot. letFileGo closes it.
std::intptr_t holdFileOpen(const std::filesystem::path& path, bool shareWriting, bool shareDeletion);
void letFileGo(std::intptr_t held);
// Windows only: opens the log and locks it as another run would, by the
// bytes far beyond any log's end that runs lock a log by; -1 where it
// cannot. letFileGo closes it, and so lets the lock go.
std::intptr_t holdLogLock(const std::filesystem::path& path);
// Windows only: how the tool names this suite's process as the holder of
// a file that holdFileOpen holds ("logsplice_tests.exe (pid 1234)").
std::string suiteAsHolder();

#endif
