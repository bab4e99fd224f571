// What every topic file of the suite shares: the options the suite was
// started with, the fixture that gives each case a fresh folder and runs
// the tool there as a user would, and the helpers that read what a run
// left behind. The topics themselves are the *_test.cpp files, one test
// suite name each, so that `ctest -R SelfMerge` runs one of them.
#ifndef LOGSPLICE_TESTS_SUITE_H
#define LOGSPLICE_TESTS_SUITE_H

#include "merge_model.h"
#include "prerequisites.h"
#include "system_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// --- The options (suite_main.cpp) -------------------------------------------

extern std::string toolPath;         // --tool=PATH
extern std::string manualPath;       // --manual=PATH
extern fs::path examplesPath;        // --examples=PATH: the examples folder, with the nightly recipes
extern fs::path smallDiskPath;       // --small-disk=PATH: a small file system, where there is one
extern fs::path largeFolderPath;     // --large-folder=PATH: room on disk for a merge beyond 4 GiB
extern fs::path fileSystemsPath;     // --file-systems=PATH: ext4, a small ext4, XFS and btrfs in PATH
extern fs::path wineForNobodyPath;   // --wine-for-nobody=PATH: under wine, the user nobody's prefix in PATH/prefix
extern fs::path emulatedBinaryPath;  // --emulated=PATH: the tool is a script that runs PATH under qemu-user
extern bool toolIsEmulated;          // set with it
extern bool toolCopiesBlocksOnly;    // --block-copy: the tool never copies by other means
extern bool toolHasOtherCLibrary;    // --other-c-library: its system texts are another C library's

// --- Files and output ---------------------------------------------------------

extern const std::string usageLine;

// Cyrillic; CJK with a space; an emoji outside the Basic Multilingual Plane.
// The suite holds them as UTF-8: plain bytes on Linux, decoded on Windows.
extern const char* const nonAsciiNames[3];

Bytes readFile(const fs::path& path);
void writeFile(const fs::path& path, const Bytes& content);
// Standard output line by line, a console's 0D 0A taken as a line end.
std::vector<std::string> linesOf(const Bytes& text);
// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder);
// Polls the condition every millisecond until it holds, for a minute at most.
bool eventually(const std::function<bool()>& condition);
// A row's name for a parameterised case: letters, digits and underscores.
std::string rowName(const std::string& what);

// --- strace -------------------------------------------------------------------

// strace as the suite starts it: a sanitized build's leak check cannot run
// under ptrace, so it is off for the traced tool.
extern const std::string strace;

// A system call made to fail, and what the run must then do.
struct FailingCall {
    std::string injection;  // strace options: which call fails, and how
    std::string message;    // empty where the merge must still come out whole
    std::string opened = "";  // where it takes another way: a name that the trace shows opened
};

// The number of the call to `name` in a strace trace that reads `needle`
// and is the last such before the first call whose name begins with
// `before` (or the last of all where `before` is empty), counted from 1 as
// strace's when= counts the calls to `name`; 0 where there is none.
int ordinalOfCall(const Bytes& trace, const std::string& name, const std::string& needle,
                  const std::string& before);

// What a strace trace lacks to show that the run met the fault its
// options aim at, the last injection in them (those before it only steer
// the run there): "(INJECTED)" on a line of the call, for an error or a
// value strace gave; "(DELAYED)" for a delay; for a signal, its delivery,
// the end it gave the run, or where every such call is to get it, a call
// (a signal the tool holds blocked is never delivered). Empty where the
// trace shows it:
// a case whose run never makes the call would pass without testing it.
std::string faultMissedIn(const Bytes& trace, const std::string& options);

// Under wine: the host's own name for a path, not wine's through the
// prefix's drive links (dosdevices/c:/...), which a PATH or a Windows path
// cannot hold.
std::string realHostPathOf(const fs::path& path);

// Under wine: runs a command line in the host's sh as runShell does, with
// positional parameters $0, $1 and on, its streams captured in captureDir.
ProgramResult runShellOnHost(const std::string& commandLine, const fs::path& captureDir,
                             const std::vector<std::string>& positional = {});

// The status of a run that the signal ended (needSignal): 128 + N on POSIX
// systems; under wine as the host's shell sees it: SIGKILL's 128 + 9, and
// for SIGINT and the signals sent as their Windows counterparts (below),
// the handler's STATUS_CONTROL_C_EXIT, of which the host sees the low byte.
int statusEndedBy(const std::string& signalName);

// On Windows, the console event that a POSIX signal stands for there, as
// the suite sends it (startConsoleEvent): SIGINT is Ctrl-C; SIGQUIT, the
// keyboard's other interrupt, Ctrl-Break; SIGHUP, the terminal's going
// away, the console's close; SIGTERM, the system asking every process to
// end, the shutdown. Empty for a signal Windows has no counterpart of.
std::string consoleEventFor(const std::string& signalName);

// --- Another user ---------------------------------------------------------------

// How the suite becomes the user nobody (needAnotherUser).
extern const std::string asNobody;

struct RunResult {
    int status;
    std::vector<std::string> out;  // standard output, line by line
    Bytes err;
};

// Starts the tool in the background as the user nobody, from a copy in the
// case's own folder: the build folder may lie where nobody cannot enter (a
// private home, a 0700 temporary folder). The copy must answer with the
// usage line first, so that a tool nobody cannot start never passes for one
// that refused. TMPDIR is temporaryFolder where one is given.
int startToolAsNobody(const std::string& arguments, const fs::path& caseRoot,
                      const std::string& temporaryFolder = "");
// The same, waiting for the run's end. Under wine, where the suite starts
// no host program in the background, only this runs the tool as nobody.
RunResult runToolAsNobody(const std::string& arguments, const fs::path& caseRoot);
// Under wine: the host's command line that starts the tool as nobody,
// through wine with nobody's own prefix, from such a copy.
std::string wineAsNobody(const fs::path& caseRoot);
// A path as the tool run as nobody is given it: under wine nobody's drive
// C: is its own prefix's, so the path is named through the host's drive.
std::string pathForNobody(const fs::path& path);
// Under wine: the temporary folder that the tool run as nobody stages in,
// its profile's, one for every case (no host variable sets it).
fs::path temporaryFolderOfNobody();
// Gives a file or folder its POSIX mode: under wine, whose own call sets
// only the read-only attribute, through the host's chmod.
void setMode(const fs::path& path, fs::perms mode);

// The path a message names, as typed: "Error opening 'to-file': PATH".
std::string pathInMessage(const std::string& message);

// The system's text for an error number, as a cause line gives it:
// strerror's on POSIX systems. "" on Windows, whose text (FormatMessage's)
// is in the system's language, and for a tool built against another C
// library (the static one, musl's texts): there a cause line's shape alone
// is checked.
std::string systemText(int error);

// /dev/shm, a folder in memory: under wine on the drive of the host's
// root, another volume than the suite's temporary folder.
fs::path memoryFolderOfTheHost();

// --- The fixture ------------------------------------------------------------------

// Each case runs in a fresh work folder, which holds only what the case and
// the tool made there; the tool's streams are captured beside it.
class LogspliceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the tool in the work folder.
    RunResult runTool(const std::vector<std::string>& args);
    static RunResult asRunResult(const ProgramResult& result);

    // Merges two existing files into c.log and checks that the run
    // succeeded with exactly the expected bytes, silently but for the
    // warnings the inputs call for.
    void expectMergeOf(const std::string& from1Path, const std::string& from2Path, const Bytes& merged);
    // Writes a.log and b.log, merges them, and checks the merge and that
    // both inputs are unchanged.
    void expectMerge(const Bytes& from1, const Bytes& from2, const Bytes& merged);
    // Checks a failed run: status 1, just the one message, and on standard
    // error one line with its cause: "logsplice: PATH: CAUSE", the cause
    // exactly the one given where one is.
    static void expectFailure(const RunResult& result, const std::string& message, const std::string& cause = "");

    // Runs the tool under strace, merging a.log and b.log into `to`, with
    // the strace options given (in which "$PWD" is the work folder's real
    // path) and the trace written to traceFile; under wine, strace traces
    // the host's calls of wine's process.
    RunResult runToolTraced(const std::string& options, const std::string& to,
                            const std::string& traceFile = "/dev/null");
    // The same with the tool's arguments given.
    RunResult runToolTraced(const std::string& options, const std::vector<std::string>& args,
                            const std::string& traceFile = "/dev/null", const std::string& wine = "");
    // Under wine: runs the tool with `args` from the host's shell in the
    // work folder. `start` comes first: what the tool's process is to
    // inherit from the host (a limit), then exec and what starts wine
    // ("exec", "cd -P . && exec strace ...").
    // `wine` is the host's command line that starts the tool (wineAsNobody),
    // where it is not `wine TOOL`.
    RunResult runToolFromHost(const std::string& start, const std::vector<std::string>& args,
                              const std::string& wine = "");
    // Runs the tool with `args` until its read number `ordinal` of the input
    // at `input`, where strace sends it the signal (needSignal): the run is
    // then well under way, the rest of that input still to be merged.
    RunResult runToolSignalledAtRead(const std::string& signalName, const std::string& input, int ordinal,
                                     const std::vector<std::string>& args, const std::string& wine = "");
    // Checks a run in which a system call failed: without a message the
    // merge must still come out whole; with one, the run fails with just
    // that message (and the cause given, where one is) and the old to-file
    // stays as it was.
    static void expectWholeOrRefused(const RunResult& result, const std::string& message, const fs::path& to,
                                     const Bytes& merged, const std::string& cause = "");

    static std::vector<std::string> filesInWorkFolder();

    // Whether a file in `folder` can hold the record of an append in place:
    // user attributes on POSIX, named streams on Windows (NTFS; wine makes
    // "probe.log:probe" a file of its own, FAT refuses the name).
    bool keepsAppendRecords(const fs::path& folder);

    // Starts a merge and waits until `underWay` says it is well under way;
    // the pid is then in pid_. Fails the case if it never is.
    void startMerge(const std::vector<std::string>& args, const std::function<bool()>& underWay,
                    const ChildSetup& setup = {});
    // Sends the signal and checks that the run ended by it, silently; on
    // Windows its console event, which the handler ends a run that has a
    // temporary file with by STATUS_CONTROL_C_EXIT.
    void expectEndedBy(const std::string& signalName);

    // A folder of this case's own in /dev/shm (needMemoryFolder), removed
    // when the case ends.
    fs::path memoryFolder();
    // A folder of this case's own on a mounted file system of a kind
    // (needFileSystem), removed when the case ends.
    fs::path folderOn(const std::string& kind);
    // Runs `undo` when the case ends, however it ends: the last one given
    // first.
    void whenFinished(const std::function<void()>& undo);

    fs::path root_;
    int pid_ = -1;  // a merge started in the background

private:
    fs::path previousDir_;
    std::vector<std::function<void()>> undos_;
};

#endif
