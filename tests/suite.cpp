// The shared fixture and helpers of the suite (see suite.h).
#include "suite.h"

#include "mid_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

// These definitions give the suite's cases their option values, file helpers, trace readers and
// fixture. SetUp makes a folder per case with a work folder inside it and makes that the current
// directory, so relative names such as a.log land there, while captured streams go one level up.
// Runs start the tool directly, through a shell with strace or setpriv in front, or under wine
// through the host's shell, and their outcome comes back as a status, output lines and error text
// for the expect methods to compare. TearDown stops a merge still running, runs the registered
// undos and deletes the folder.
std::string toolPath;
std::string manualPath;
fs::path examplesPath;
fs::path smallDiskPath;
fs::path largeFolderPath;
fs::path fileSystemsPath;
fs::path wineForNobodyPath;
fs::path emulatedBinaryPath;
bool toolIsEmulated = false;
bool toolCopiesBlocksOnly = false;
bool toolHasOtherCLibrary = false;

// The probes that start the tool as nobody compare its whole standard output with this text, so it
// has to match the tool's own wording exactly.
const std::string usageLine = "Usage: logsplice from1.log from2.log to.log";
const char* const nonAsciiNames[3] = {"журнал.log", "日志 文件.log", "\xF0\x9F\x93\x9C scroll.log"};
// The assignment goes through env because this text also follows the shell's exec, which would
// take a bare NAME=value for the name of a program.
const std::string strace = "env ASAN_OPTIONS=detect_leaks=0 strace";
// Clearing the supplementary groups matters as much as the ids: a group kept from the starting
// user could still open files that nobody should be refused.
const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

// A file that cannot be opened reads as empty, not as a failure. The captured runs depend on this:
// an absent status file reads as "" and becomes status -1.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& content)
{
    // Binary mode keeps Windows from turning 0A into 0D 0A, which would alter the bytes a case
    // wants merged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The explicit flush brings a full disk to light here; the destructor would drop the error
    // silently. A failed assertion returns from this helper only, and the calling case runs on.
    ASSERT_TRUE(out.flush()) << "cannot write fixture " << path;
}

// Splits at each 0A, dropping one 0D right before it; a 0D elsewhere stays in the line. "a\r\nb"
// gives "a" and "b<no line break>", "\n" gives one empty line, and empty text gives no lines.
std::vector<std::string> linesOf(const Bytes& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            // A Windows console ends its lines with 0D 0A.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The marker makes a missing final line break show up as a difference when a case compares
    // lines.
    if (!line.empty()) {
        lines.push_back(line + "<no line break>");
    }
    return lines;
}

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so without the sort a comparison with a fixed list
    // would depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

bool eventually(const std::function<bool()>& condition)
{
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the deadline, so it is tried at least once, and a slow last try that succeeds
    // still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A run of other characters becomes one underscore, and none is left at either end: "--a, b!"
// gives "a_b". Text without letters or digits gives "". Rows that differ only in punctuation get
// the same name, and GoogleTest wants the names distinct.
std::string rowName(const std::string& what)
{
    std::string name;
    for (char c : what) {
        // The cast is needed because isalnum is undefined for negative values, which the bytes of
        // UTF-8 text can be where char is signed.
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (plain) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

// The call's name on a line of a strace trace, after the process number
// that strace -f puts first.
static std::string callOnTraceLine(const std::string& line)
{
    // On a line of only digits and blanks the search finds nothing; min then makes start the
    // line's length, since substr throws for a start beyond the end.
    const std::size_t start = std::min(line.find_first_not_of("0123456789 "), line.size());
    // "1234 read(3, ..." gives "read". Without a parenthesis the count is huge and substr returns
    // the rest of the line, so exit and signal lines yield text that equals no call's name.
    return line.substr(start, line.find('(', start) - start);
}

// Counts the calls named exactly `name` and remembers the number of the latest one whose line
// holds `needle`. With openat calls on a, b and c and the needle "b", the result is 2. A call that
// strace splits in two counts once, at its first line, so the needle must stand in that part.
int ordinalOfCall(const Bytes& trace, const std::string& name, const std::string& needle, const std::string& before)
{
    int ordinal = 0;
    int found = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::string call = callOnTraceLine(line);
        // This test comes before the counting, so a line that matches both `before` and `name`
        // ends the search uncounted.
        if (!before.empty() && call.rfind(before, 0) == 0) {
            break;
        }
        if (call == name) {
            ++ordinal;
            if (line.find(needle) != std::string::npos) {
                found = ordinal;
            }
        }
    }
    return found;
}

std::string faultMissedIn(const Bytes& trace, const std::string& options)
{
    const std::size_t at = options.rfind("inject=");
    // Options without an injection leave nothing to prove, so the answer is the same as for a
    // fault that was met.
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t begin = at + std::string("inject=").size();
    // Takes the text up to the next blank, or to the end: "-e inject=read:signal=INT:when=3 -qq"
    // gives "read:signal=INT:when=3", and the part before its first colon, "read", is the list of
    // calls.
    const std::string injection = options.substr(begin, options.find(' ', begin) - begin);
    const std::string calls = injection.substr(0, injection.find(':'));
    // A name after a slash is strace's pattern: any call whose name holds it.
    auto named = [&](const std::string& call) {
        std::istringstream names(calls);
        for (std::string name; std::getline(names, name, ',');) {
            // The text after the slash is compared as plain text, not as a regular expression:
            // "/sync" matches both fsync and fdatasync, but an anchor or a wildcard would match
            // nothing.
            if (name == call || (name[0] == '/' && call.find(name.substr(1)) != std::string::npos)) {
                return true;
            }
        }
        return false;
    };
    const std::size_t signalAt = injection.find("signal=");
    std::string signalName;
    if (signalAt != std::string::npos) {
        signalName = injection.substr(signalAt + 7, injection.find(':', signalAt) - signalAt - 7);
        // The option may say INT or SIGINT, while the trace lines searched below carry the full
        // form, so both are brought to "SIGINT".
        signalName = signalName.rfind("SIG", 0) == 0 ? signalName : "SIG" + signalName;
    }
    // Where an injection gives both an error or return value and a signal, only the "(INJECTED)"
    // mark counts as proof, because the signal's branch below requires that the call was not
    // tampered with.
    const bool tampered = injection.find("error=") != std::string::npos || injection.find("retval=") != std::string::npos;
    const bool delayed = injection.find("delay_") != std::string::npos;
    // strace sends the signal as the call begins, to every such call where
    // no when= picks one: the call shows it was sent, though the tool may
    // hold it blocked until it exits.
    const bool everyCall = injection.find(":when=") == std::string::npos;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // Where another thread came between, the call's end is a line of
        // its own: "<... fsync resumed>) = -1 EIO (Input/output error) (INJECTED)".
        std::string call = callOnTraceLine(line);
        if (call.rfind("<... ", 0) == 0) {
            // Five is the length of "<... ", so "<... fsync resumed>" is reduced to "fsync" and
            // can be matched like an unsplit call.
            call = call.substr(5, call.find(' ', 5) - 5);
        }
        const bool ofCall = named(call);
        // The delivery and "killed by" lines name no call, so they are accepted whatever call came
        // before them; the other marks must stand on a line of a call the injection names.
        if ((tampered && ofCall && line.find("(INJECTED)") != std::string::npos) ||
            (delayed && ofCall && line.find("(DELAYED)") != std::string::npos) ||
            (!tampered && !signalName.empty() &&
             ((everyCall && ofCall) || line.find("--- " + signalName + " {") != std::string::npos ||
              line.find("+++ killed by " + signalName) != std::string::npos))) {
            return "";
        }
    }
    return "the run never met " + injection;
}

// Runs a command line in the host's shell, its streams and status
// captured in captureDir, as a run of the tool's are.
static RunResult runCapturedOnHost(const std::string& commandLine, const fs::path& captureDir)
{
    const std::string captured = hostPathOf(captureDir);
    // Without this, a run that fails before writing its status would be given the status of the
    // previous run in the same folder.
    fs::remove(captureDir / "status");
    // The inner parentheses give the command a subshell, so an exec or exit in it ends only that
    // subshell and the echo still records the status. The outer redirection hides what the waiting
    // shell itself would print, such as a notice that the run was killed.
    const bool ran = runHostShell("{ (" + commandLine + " >\"" + captured + "/stdout\" 2>\"" + captured +
                                  "/stderr\"); echo $? >\"" + captured + "/status\"; } 2>/dev/null");
    const std::string status = readFile(captureDir / "status");
    // The status is -1 when the host's shell reports failure or no status was written; stoi stops
    // at the line break that echo adds.
    return RunResult{ran && !status.empty() ? std::stoi(status) : -1, linesOf(readFile(captureDir / "stdout")),
                     readFile(captureDir / "stderr")};
}

// A word in single quotes for the host's sh.
static std::string quotedForShell(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word) {
        // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

ProgramResult runShellOnHost(const std::string& commandLine, const fs::path& captureDir,
                             const std::vector<std::string>& positional)
{
    // After sh -c and the command text, the first positional word becomes $0 and the next $1.
    // Quoting each one hands it over unchanged, blanks and dollar signs included.
    std::string line = "exec sh -c " + quotedForShell(commandLine);
    for (const std::string& word : positional) {
        line += " " + quotedForShell(word);
    }
    // The returned RunResult holds its output already split into lines, so it is dropped and the
    // files are read again for the raw bytes that ProgramResult carries.
    runCapturedOnHost(line, captureDir);
    const std::string status = readFile(captureDir / "status");
    return ProgramResult{status.empty() ? -1 : std::stoi(status), readFile(captureDir / "stdout"),
                         readFile(captureDir / "stderr")};
}

void setMode(const fs::path& path, fs::perms mode)
{
    if (!underWine()) {
        fs::permissions(path, mode);
        return;
    }
    std::ostringstream octal;
    // chmod reads its number as octal: mode 0755 must be written "755", not the decimal 493.
    octal << std::oct << static_cast<unsigned>(mode);
    EXPECT_TRUE(runHostShell("chmod " + octal.str() + " \"" + hostPathOf(path) + "\"")) << path;
}

// The copy of the tool in the case's folder, which nobody may start.
static fs::path copyToolForNobody(const fs::path& caseRoot)
{
    const fs::path copies = caseRoot / "tool-for-nobody";
    fs::create_directories(copies);
    if (underWine()) {
        EXPECT_TRUE(runHostShell("chmod o+x \"" + hostPathOf(caseRoot) + "\"")) << caseRoot;
    } else {
        // Others get only the right to pass through the case's folder to the copy, not to list it;
        // `add` leaves the other mode bits alone.
        fs::permissions(caseRoot, fs::perms::others_exec, fs::perm_options::add);
    }
    setMode(copies, fs::perms(0755));
    std::vector<fs::path> files = {toolPath};
    if (!emulatedBinaryPath.empty()) {
        files.push_back(emulatedBinaryPath);  // the script runs the binary beside it
    }
    for (const fs::path& file : files) {
        // A case may start the tool as nobody more than once, and without overwriting, the second
        // copy would throw.
        fs::copy_file(file, copies / file.filename(), fs::copy_options::overwrite_existing);
        setMode(copies / file.filename(), fs::perms(0755));
    }
    return copies / fs::path(toolPath).filename();
}

std::string wineAsNobody(const fs::path& caseRoot)
{
    const std::string home = hostPathOf(wineForNobodyPath);
    const std::string wine = asNobody + " env HOME=\"" + home + "\" WINEPREFIX=\"" + home + "/prefix\" wine \"" +
                             hostPathOf(copyToolForNobody(caseRoot)) + "\"";
    // The copy must answer with the usage line first, so that a tool
    // nobody cannot start never passes for one that refused.
    const RunResult probe = runCapturedOnHost("exec " + wine, caseRoot);
    // Run without arguments, the copy should answer status 2 and the usage line. These checks
    // record a failure but do not stop, so the command line is returned either way. The probe's
    // captures lie in caseRoot until the next run there replaces them.
    EXPECT_EQ(probe.status, 2) << "the tool does not start as nobody: " << probe.err;
    EXPECT_EQ(probe.out, std::vector<std::string>{usageLine}) << probe.err;
    return wine;
}

std::string realHostPathOf(const fs::path& path)
{
    std::random_device seed;
    const fs::path answer = fs::temp_directory_path() / ("logsplice-real-path-" + std::to_string(seed()));
    // The answer travels through a file because runHostShell is used here only for success or
    // failure. With -m, realpath also resolves a path whose parts do not exist yet.
    EXPECT_TRUE(runHostShell("realpath -m \"" + hostPathOf(path) + "\" >\"" + hostPathOf(answer) + "\""));
    std::string name = readFile(answer);
    std::error_code ec;
    fs::remove(answer, ec);
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

std::string pathForNobody(const fs::path& path)
{
    if (!underWine()) {
        return path.string();
    }
    std::string name = realHostPathOf(path);
    // The host's root is drive Z: under wine, so /tmp/x becomes Z:\tmp\x.
    std::replace(name.begin(), name.end(), '/', '\\');
    return "Z:" + name;
}

fs::path temporaryFolderOfNobody()
{
    return wineForNobodyPath / "prefix" / "drive_c" / "users" / "nobody" / "Temp";
}

// `arguments` is shell text pasted into the command, so the caller quotes what needs it, while the
// paths travel as $0 (the copy), $1 (the coverage folder) and $2 (the temporary folder). The pid
// returned belongs to the real run; the probe before it has already ended.
int startToolAsNobody(const std::string& arguments, const fs::path& caseRoot, const std::string& temporaryFolder)
{
    const fs::path copy = copyToolForNobody(caseRoot);
    // A build with --coverage writes its counts where nobody may write.
    const fs::path copies = copy.parent_path();
    fs::create_directories(copies / "coverage");
    // The folder belongs to the user running the suite, so it has to be opened to everyone before
    // nobody can write counts into it.
    fs::permissions(copies / "coverage", fs::perms::all);
    // exec, so that the pid is the tool's.
    const std::string run = "exec env GCOV_PREFIX=\"$1\" " +
                            (temporaryFolder.empty() ? std::string() : "TMPDIR=\"$2\" ") + asNobody + " \"$0\"";
    const std::vector<std::string> positional = {copy.string(), (copies / "coverage").string(), temporaryFolder};
    const ProgramResult probe = runShell(run, caseRoot, positional);
    EXPECT_EQ(probe.status, 2) << "the tool does not start as nobody: " << probe.out << probe.err;
    EXPECT_EQ(linesOf(probe.out), std::vector<std::string>{usageLine}) << probe.err;
    std::vector<std::string> shellArgs = {"-c", run + " " + arguments};
    shellArgs.insert(shellArgs.end(), positional.begin(), positional.end());
    return startProgram("/bin/sh", shellArgs, caseRoot);
}

RunResult runToolAsNobody(const std::string& arguments, const fs::path& caseRoot)
{
    if (underWine()) {
        return runCapturedOnHost("exec " + wineAsNobody(caseRoot) + " " + arguments, caseRoot);
    }
    // The streams are read only after the wait, when the run has finished writing them.
    const int status = waitForExit(startToolAsNobody(arguments, caseRoot));
    return RunResult{status, linesOf(readFile(caseRoot / "stdout")), readFile(caseRoot / "stderr")};
}

void LogspliceTest::SetUp()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // The names of parameterised cases contain slashes, which would otherwise turn into nested
    // folders: "A.b/1" becomes "A_b_1".
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    std::random_device seed;
    // The random number keeps two runs of the same case, at once or one after the other, out of
    // each other's folder.
    root_ = fs::temp_directory_path() / ("logsplice-" + name + "-" + std::to_string(seed()));
    fs::create_directories(root_ / "work");
    previousDir_ = fs::current_path();
    // The current directory belongs to the whole process, so cases cannot share one process in
    // parallel threads. The old one is saved first for TearDown to return to.
    fs::current_path(root_ / "work");
}

// Tries it out with a real file and removes that file again. On Windows `folder` must be empty
// beforehand, since the listing has to show probe.log and nothing else.
bool LogspliceTest::keepsAppendRecords(const fs::path& folder)
{
    const fs::path probe = folder / "probe.log";
    writeFile(probe, "probe");
    bool kept = false;
    if (onPosix) {
        kept = runShell("setfattr -n user.probe -v 1 \"$0\"", root_, {probe.string()}).status == 0;
    } else {
        std::ofstream(probe.string() + ":probe", std::ios::binary) << "1";
        // Reading the text back is not enough: where the colon name becomes a separate file the
        // content is also right, and only the listing tells the two apart.
        kept = readFile(probe.string() + ":probe") == "1" && namesIn(folder) == std::vector<std::string>{"probe.log"};
    }
    std::error_code ec;
    fs::remove(probe.string() + ":probe", ec);
    fs::remove(probe, ec);
    return kept;
}

void LogspliceTest::TearDown()
{
    // A merge that a failed assertion left running ends with the case.
    if (pid_ > 0 && !hasEnded(pid_) && sendSignal(pid_, "SIGKILL")) {
        waitForExit(pid_);
    }
    for (auto undo = undos_.rbegin(); undo != undos_.rend(); ++undo) {
        (*undo)();
    }
    // The work folder has to be left before it is deleted, since Windows refuses to remove a
    // process's current directory. The undos above still run with it as the current one.
    fs::current_path(previousDir_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

RunResult LogspliceTest::runTool(const std::vector<std::string>& args)
{
    // Both streams are captured outside the work folder, so that it holds
    // only what the tool made.
    return asRunResult(runProgram(toolPath, args, root_));
}

RunResult LogspliceTest::asRunResult(const ProgramResult& result)
{
    return RunResult{result.status, linesOf(result.out), result.err};
}

void LogspliceTest::expectMergeOf(const std::string& from1Path, const std::string& from2Path, const Bytes& merged)
{
    // The paths are UTF-8, as the tool gets them.
    const std::string warnings = expectedWarnings(from1Path, readFile(fs::u8path(from1Path)), from2Path,
                                                  readFile(fs::u8path(from2Path)), "c.log");
    RunResult result = runTool({from1Path, from2Path, "c.log"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(linesOf(result.err), linesOf(warnings));
    // Comparing as hex keeps a failure readable when the merged bytes are not printable text.
    EXPECT_EQ(hex(readFile("c.log")), hex(merged));
}

void LogspliceTest::expectMerge(const Bytes& from1, const Bytes& from2, const Bytes& merged)
{
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    expectMergeOf("a.log", "b.log", merged);
    EXPECT_EQ(readFile("a.log"), from1);
    EXPECT_EQ(readFile("b.log"), from2);
}

// "Error opening 'to-file': x.log (same file as 'a.log')" gives "x.log". The first "': " ends the
// label, so a path may contain that sequence itself. A message without it gives "".
std::string pathInMessage(const std::string& message)
{
    const std::size_t tempStart = message.find("': ");
    if (tempStart == std::string::npos) {
        return "";
    }
    const std::string tempRest = message.substr(tempStart + 3);
    const std::size_t tempSameFile = tempRest.rfind(" (same file as '");
    return tempSameFile == std::string::npos ? tempRest : tempRest.substr(0, tempSameFile);
}

std::string systemText(int error)
{
    // An empty text passed on to expectFailure as the cause turns off its exact comparison and
    // leaves the check of the line's shape.
    return onPosix && !toolHasOtherCLibrary ? std::strerror(error) : "";
}

void LogspliceTest::expectFailure(const RunResult& result, const std::string& message, const std::string& cause)
{
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, std::vector<std::string>{message});
    // The cause follows on standard error: one line, naming the same path.
    const std::string tempLead = "logsplice: " + pathInMessage(message) + ": ";
    const std::vector<std::string> tempErr = linesOf(result.err);
    // This has to be an ASSERT: the lines below read element 0, which does not exist when standard
    // error was empty.
    ASSERT_EQ(tempErr.size(), 1U) << result.err;
    EXPECT_EQ(tempErr[0].rfind(tempLead, 0), 0U) << tempErr[0];
    EXPECT_GT(tempErr[0].size(), tempLead.size()) << "no cause after the path";
    if (!cause.empty()) {
        EXPECT_EQ(tempErr[0], tempLead + cause);
    }
}

RunResult LogspliceTest::runToolTraced(const std::string& options, const std::string& to, const std::string& traceFile)
{
    return runToolTraced(options, std::vector<std::string>{"a.log", "b.log", to}, traceFile);
}

RunResult LogspliceTest::runToolTraced(const std::string& options, const std::vector<std::string>& args,
                                       const std::string& traceFile, const std::string& wine)
{
    // A run that injects a fault keeps its trace, beside the work folder
    // where the case wants none, to show that the fault was met.
    const bool injects = options.find("inject=") != std::string::npos;
    // A trace sent to /dev/null could not be searched afterwards, so an injecting run gets a file
    // in root_ instead, outside the work folder whose contents cases check.
    const fs::path ownTrace = injects && traceFile == "/dev/null" ? root_ / "injected-trace" : fs::path();
    const std::string tracePath = ownTrace.empty() ? traceFile : underWine() ? hostPathOf(ownTrace) : ownTrace.string();
    RunResult result;
    if (underWine()) {
        // wine runs the tool from the host's shell, which strace starts.
        result = runToolFromHost("cd -P . && exec " + strace + " -f -o \"" + tracePath + "\" " + options, args, wine);
    } else {
        std::string quotedArgs;
        for (std::size_t i = 1; i <= args.size(); ++i) {
            // Arguments are passed as "$1", "$2" and on, so blanks or quotes in a file name need
            // no care. The options are pasted in as shell text, which is what lets "$PWD" in them
            // expand.
            quotedArgs += " \"$" + std::to_string(i) + "\"";
        }
        std::vector<std::string> positional = {toolPath};
        positional.insert(positional.end(), args.begin(), args.end());
        // cd -P . sets PWD to the folder's real path, free of symbolic links, so that a path built
        // from "$PWD" is the real one.
        result = asRunResult(runShell("cd -P . && " + strace + " -f -o \"" + tracePath + "\" " + options + " \"$0\"" +
                                          quotedArgs,
                                      root_, positional));
    }
    if (injects) {
        const fs::path read = ownTrace.empty() ? fs::path(traceFile) : ownTrace;
        const Bytes trace = readFile(read);
        const std::string missed = faultMissedIn(trace, options);
        EXPECT_EQ(missed, "") << trace;
        if (!ownTrace.empty()) {
            fs::remove(ownTrace);
        }
    }
    return result;
}

RunResult LogspliceTest::runToolFromHost(const std::string& start, const std::vector<std::string>& args,
                                         const std::string& wine)
{
    // The streams go beside the work folder, as runTool's do. The run has
    // a shell of its own, which then becomes it, so that the shell that
    // waits tells no signal's end on the tool's standard error.
    std::string line = start + " " + (wine.empty() ? "wine \"" + toolPath + "\"" : wine);
    // Double quotes keep blanks together but leave dollar signs and backquotes to the host's
    // shell, unlike the positional parameters of the POSIX route.
    for (const std::string& arg : args) {
        line += " \"" + arg + "\"";
    }
    return runCapturedOnHost(line, root_);
}

RunResult LogspliceTest::runToolSignalledAtRead(const std::string& signalName, const std::string& input, int ordinal,
                                                const std::vector<std::string>& args, const std::string& wine)
{
    // Under wine the tool reads a file with read(2) in its own process.
    const std::string path = fs::path(input).is_absolute() ? input : "\"$PWD\"/" + input;
    return runToolTraced("-qq -P " + path + " -e trace=read -e inject=read:signal=" + signalName +
                             ":when=" + std::to_string(ordinal),
                         args, "/dev/null", wine);
}

int statusEndedBy(const std::string& signalName)
{
    if (onPosix) {
        return 128 + signalNumber(signalName);
    }
    // The low byte of 0xC000013A is 0x3A, so the host's shell reports 58; SIGKILL gives 137.
    return signalName == "SIGKILL" ? 128 + 9 : 0xC000013A & 0xFF;
}

std::string consoleEventFor(const std::string& signalName)
{
    return signalName == "SIGINT"    ? "CTRL_C_EVENT"
           : signalName == "SIGQUIT" ? "CTRL_BREAK_EVENT"
           : signalName == "SIGHUP"  ? "CTRL_CLOSE_EVENT"
           : signalName == "SIGTERM" ? "CTRL_SHUTDOWN_EVENT"
                                     : "";
}

void LogspliceTest::expectWholeOrRefused(const RunResult& result, const std::string& message, const fs::path& to,
                                         const Bytes& merged, const std::string& cause)
{
    if (message.empty()) {
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(result.err, "");
        // Comparing inside EXPECT_TRUE keeps a large merge from being printed whole on failure.
        EXPECT_TRUE(readFile(to) == merged) << "the merge differs";
    } else {
        expectFailure(result, message, cause);
        // A case that expects a refusal must have written exactly "old content" to the to-file
        // before the run.
        EXPECT_TRUE(readFile(to) == "old content") << "the old to-file changed";
    }
}

std::vector<std::string> LogspliceTest::filesInWorkFolder()
{
    return namesIn(".");
}

void LogspliceTest::startMerge(const std::vector<std::string>& args, const std::function<bool()>& underWay,
                               const ChildSetup& setup)
{
    pid_ = startProgram(toolPath, args, root_, setup);
    ASSERT_GT(pid_, 0);
    if (!eventually(underWay)) {
        // The merge is ended and waited for before the failure is reported. FAIL returns from this
        // method only, so a case that goes on has to check for the failure itself.
        sendSignal(pid_, "SIGTERM");
        waitForExit(pid_);
        FAIL() << "the merge never got under way";
    }
}

void LogspliceTest::expectEndedBy(const std::string& signalName)
{
    if (onPosix) {
        ASSERT_TRUE(sendSignal(pid_, signalName));
        EXPECT_EQ(waitForExit(pid_), 128 + signalNumber(signalName));
    } else {
        // The sender captures its streams in a folder of its own; in root_ they would overwrite
        // the merge's stdout and stderr, which are checked below.
        const int sender = startConsoleEvent(consoleEventFor(signalName), std::to_string(pid_), root_ / "event");
        ASSERT_GT(sender, 0);
        EXPECT_EQ(waitForExit(sender), 0) << readFile(root_ / "event" / "stderr");
        // The value does not fit a signed int; the cast turns it into -1073741510, the form in
        // which an int status holds it.
        EXPECT_EQ(waitForExit(pid_), static_cast<int>(0xC000013A));  // STATUS_CONTROL_C_EXIT
    }
    EXPECT_EQ(readFile(root_ / "stdout"), "");
    EXPECT_EQ(readFile(root_ / "stderr"), "");
}

fs::path memoryFolderOfTheHost()
{
    return underWine() ? fs::path("Z:\\dev\\shm") : fs::path("/dev/shm");
}

fs::path LogspliceTest::memoryFolder()
{
    const fs::path folder = memoryFolderOfTheHost() / root_.filename();
    // create_directories returns true only when it made the folder, so a second call in the same
    // case returns the same folder without registering its removal twice.
    if (fs::create_directories(folder)) {
        whenFinished([folder] {
            std::error_code ec;
            fs::remove_all(folder, ec);
        });
    }
    return folder;
}

fs::path LogspliceTest::folderOn(const std::string& kind)
{
    // Apart from "small-tmpfs", which has its own option, the kind is the name of a folder under
    // fileSystemsPath. The last part repeats the case's folder name, which keeps cases apart on a
    // shared mount.
    const fs::path folder = (kind == "small-tmpfs" ? smallDiskPath : fileSystemsPath / kind) / root_.filename();
    if (fs::create_directories(folder)) {
        whenFinished([folder] {
            std::error_code ec;
            fs::remove_all(folder, ec);
        });
    }
    return folder;
}

void LogspliceTest::whenFinished(const std::function<void()>& undo)
{
    // The undo runs after this method and its caller have returned, so it must capture locals by
    // value. It should not throw either: an exception would leave TearDown before the remaining
    // undos and the deletion.
    undos_.push_back(undo);
}
