// A run held at a system call for as long as a case needs (POSIX, strace):
// strace stops the tool as it enters (or leaves) the call, the case acts on
// the to-file or on the run meanwhile, and the release lets the call go on.
// The hold lasts until the release, never for a guessed time, so that what
// the case does meanwhile always lands while the run waits.
#ifndef LOGSPLICE_TESTS_HELD_CALL_H
#define LOGSPLICE_TESTS_HELD_CALL_H

#include <filesystem>
#include <string>
#include <vector>

struct HeldRun {
    int tracer = -1;                  // strace's pid, -1 once released
    std::filesystem::path capture;    // the run's stdout, stderr, trace, pid and status
    int eventSender = -1;             // under wine: the sender of a console event, until the run takes it
};

// Where the hold begins: `calls` (strace's list, "rename,renameat,renameat2"),
// held as they enter, or with `atExit` as they return; `needle` is what the
// held call's line must show (a name), empty for any of them.
struct HoldAt {
    std::string calls;
    std::string needle;
    bool atExit = false;
    std::string path = "";  // where given, only the calls on this path are traced and held (strace -P)
    int ordinal = 1;        // the hold is at the ordinal-th of those calls (strace's when=)
};

// Starts the tool with `args` in the current folder, under strace, and
// waits until it is held at the call; its streams are captured in
// `capture`. `prefix` goes before strace on the command line (unshare, a
// mount namespace). False, with the case failed, where it never got there.
bool startHeldRun(const HoldAt& hold, const std::vector<std::string>& args, const std::filesystem::path& capture,
                  HeldRun* run, const std::string& prefix = "");

// Under wine: runs the tool once with `args`, to the end, and tells which
// of its calls `call` on `path` is the last before its first call `before`
// on it, counted as strace's when= counts; 0 where there is none. A hold
// at it is then a hold at that moment of the run.
int ordinalUnderWine(const std::string& call, const std::string& before, const std::filesystem::path& path,
                     const std::vector<std::string>& args);

// The tool's own pid while it is held.
int toolPidOf(const HeldRun& run);

// Sends the held tool a signal ("SIGINT"); under wine SIGINT and SIGKILL
// as the host's signal to wine's process, which wine gives the tool as
// Ctrl-C or ends it by, and the others as their console event
// (consoleEventFor), which the tool takes as it goes on.
bool signalHeldRun(HeldRun* run, const std::string& signalName);

// Lets the held call go on and waits for the run's end: the tool's exit
// status, or 128 + N after signal N; -1 where it never ended. Safe to call
// again, and from a case's cleanup.
int releaseHeldRun(HeldRun* run);

#endif
