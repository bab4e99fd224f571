// A log merged into itself: the same file as both inputs, a to-file that is
// one of the inputs by any name (a log that keeps growing), appends that
// take turns on one log, wait for another program's lock (as a to-file
// copied in over does), and keep the log whole when it grows meanwhile or
// the run is interrupted.
#include "held_call.h"
#include "mid_run.h"
#include "suite.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>

namespace {

class SelfMerge : public LogspliceTest {};

TEST_F(SelfMerge, SameFileAsBothInputsIsFollowedByItsOwnBody)
{
    const Bytes log = logFile(0x4001, "self");
    writeFile("a.log", log);
    expectMergeOf("a.log", "a.log", logFile(0x8002, "selfself"));
    EXPECT_EQ(readFile("a.log"), log);
}

// a.log is the log, link.log a symbolic link to it, hard.log a second hard
// link of b.log.
struct InputAsToFileRow {
    std::string name;
    std::string from1, from2, to;
    bool symbolicLink;
};
const InputAsToFileRow inputAsToFileRows[] = {
    {"from_file_1", "a.log", "b.log", "a.log", false},
    {"from_file_1_as_dot_slash", "a.log", "b.log", "./a.log", false},
    {"from_file_1_through_its_parent", "a.log", "b.log", "../work/a.log", false},
    {"from_file_1_through_a_symbolic_link", "a.log", "b.log", "link.log", true},
    {"from_file_2", "b.log", "a.log", "a.log", false},
    {"from_file_2_through_a_symbolic_link", "b.log", "a.log", "link.log", true},
    {"both_inputs", "a.log", "a.log", "a.log", false},
    {"a_hard_link_of_from_file_2", "a.log", "b.log", "hard.log", false},
};

class ToFileThatIsAnInput : public LogspliceTest, public ::testing::WithParamInterface<InputAsToFileRow> {};

TEST_P(ToFileThatIsAnInput, IsMergedAndReplacedWhole)
{
    const InputAsToFileRow& c = GetParam();
    // Under wine the host's ln makes the link, which wine follows as
    // Windows follows its own.
    if (c.symbolicLink && !underWine()) {
        REQUIRE(needPosix("symbolic links, which need rights a Windows user may lack"));
    }
    const bool linked = onPosix || c.symbolicLink;
    SCOPED_TRACE(c.from1 + " " + c.from2 + " " + c.to);
    const Bytes from1 = logFile(0x0101, "first");
    const Bytes from2 = logFile(0x0202, "second");
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    fs::create_hard_link("b.log", "hard.log");
    if (onPosix) {
        fs::create_symlink("a.log", "link.log");
        fs::permissions("a.log", fs::perms(0640));
        runShell("setfattr -n user.origin -v shipper a.log", root_);
    } else if (linked) {
        whenFinished([] { runHostShell("rm -f link.log"); });
        ASSERT_TRUE(hostShellSucceeds("ln -s a.log link.log"));
    }
    const Bytes old1 = readFile(c.from1);
    const Bytes old2 = readFile(c.from2);
    const std::string mode = onPosix ? runShell("stat -c %a a.log", root_).out : "";
    const std::string attribute = onPosix ? runShell("getfattr -n user.origin a.log", root_).out : "";
    RunResult result = runTool({c.from1, c.from2, c.to});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.empty()) << result.out[0];
    EXPECT_EQ(hex(readFile(c.to)), hex(expectedMerge(old1, old2)));
    if (onPosix) {
        EXPECT_EQ(runShell("stat -c %a a.log", root_).out, mode);
        EXPECT_EQ(runShell("getfattr -n user.origin a.log", root_).out, attribute);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status("link.log")));
    } else if (linked) {
        EXPECT_TRUE(hostShellSucceeds("test -L link.log")) << "the link was replaced";
    }
    // A hard link is merged in place, from a staged merge: its names
    // stay one file (MinGW's library counts links as 1 on Windows).
    if (onPosix) {
        EXPECT_EQ(fs::hard_link_count("b.log"), 2U);
    }
    EXPECT_EQ(readFile("b.log"), readFile("hard.log"));
    std::vector<std::string> expected = {"a.log", "b.log", "hard.log"};
    if (linked) {
        expected.push_back("link.log");
    }
    EXPECT_EQ(filesInWorkFolder(), expected);
}

INSTANTIATE_TEST_SUITE_P(SelfMerge, ToFileThatIsAnInput, ::testing::ValuesIn(inputAsToFileRows),
                         [](const ::testing::TestParamInfo<InputAsToFileRow>& info) { return info.param.name; });

// A log named in the long form of its path (\\?\C:\...), which reaches
// beyond MAX_PATH, is the log all the same: the merge into it is seen as
// one into an input, locked and staged, so that the log keeps its file.
TEST_F(SelfMerge, LogInTheLongFormOfItsPathIsSeenAsTheLog)
{
    REQUIRE(onPosix ? "needs the long form of a Windows path (\\\\?\\)" : "");
    const Bytes log = logFile(100, "the archive|");
    const Bytes day = logFile(1, "the day|");
    writeFile("all.log", log);
    writeFile("day.log", day);
    const std::string longForm = "\\\\?\\" + fs::absolute("all.log").string();
    const std::string file = fileIndexOf("all.log");
    ASSERT_NE(file, "");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{longForm, "day.log", "all.log"}, {"all.log", "day.log", longForm}}) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        writeFile("all.log", log);
        const RunResult result = runTool(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(hex(readFile("all.log")), hex(expectedMerge(log, day)));
        EXPECT_EQ(fileIndexOf("all.log"), file) << "the log was replaced, as if it were no input";
    }
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day.log"}));
}

// A to-file that is an input and could only be written directly (a device
// here) would be overwritten before it was read: it is refused.
TEST_F(SelfMerge, ToFileThatIsAnInputAndADeviceIsRefused)
{
    writeFile("a.log", logFile(1, "first"));
    const std::string cause = "it is also an input, which writing it directly would overwrite before it is read";
    // On Windows a device is told by its name in the system's namespace,
    // whatever the path's spelling: NUL is the host's /dev/null under wine.
    for (const std::string& device : onPosix ? std::vector<std::string>{"/dev/null"}
                                             : std::vector<std::string>{"/dev/null", "NUL"}) {
        expectFailure(runTool({device, "a.log", device}),
                      "Error opening 'to-file': " + device + " (same file as 'from file 1')", cause);
        expectFailure(runTool({"a.log", device, device}),
                      "Error opening 'to-file': " + device + " (same file as 'from file 2')", cause);
    }
    // Still the device, never a file put at its name; the Windows build's
    // runtime tells a device as nothing at all, but a file as one.
    EXPECT_TRUE(onPosix ? fs::is_character_file("/dev/null") : !fs::is_regular_file("/dev/null"));
}

// Ten jobs append ten logs to one at the same moment: they take turns,
// each reads what the one before wrote, and no day is lost.
TEST_F(SelfMerge, AppendsToOneLogAtOnceAllLand)
{
    const Bytes start = logFile(100, "start of the archive|");
    writeFile("all.log", start);
    std::vector<int> pids;
    std::vector<Bytes> bodies;
    for (int day = 0; day < 10; ++day) {
        const std::string name = "day" + std::to_string(day) + ".log";
        bodies.push_back("entries of day " + std::to_string(day) + "|");
        writeFile(name, logFile(1, bodies.back()));
        fs::create_directory(root_ / name);
        pids.push_back(startProgram(toolPath, {"all.log", name, "all.log"}, root_ / name));
    }
    for (int day = 0; day < 10; ++day) {
        const std::string name = "day" + std::to_string(day) + ".log";
        EXPECT_EQ(waitForExit(pids[static_cast<std::size_t>(day)]), 0) << readFile(root_ / name / "stdout");
    }
    const Bytes merged = readFile("all.log");
    EXPECT_EQ(countOf(merged), 110);
    ASSERT_EQ(merged.substr(0, start.size()).substr(8), start.substr(8));
    Bytes rest = merged.substr(start.size());
    for (const Bytes& body : bodies) {
        const std::size_t at = rest.find(body);
        EXPECT_NE(at, std::string::npos) << "a day was lost: " << body;
        if (at != std::string::npos) {
            rest.erase(at, body.size());
        }
    }
    EXPECT_EQ(rest, "") << "the archive holds more than its days";
    std::vector<std::string> expected = {"all.log"};
    for (int day = 0; day < 10; ++day) {
        expected.push_back("day" + std::to_string(day) + ".log");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesInWorkFolder(), expected);
}

// Another program that holds a lock on the log (here a shared one, as any
// reader may take) holds the append up: the run waits for it. Where the
// to-file's path is pointed elsewhere meanwhile, the run, once it has the
// lock, merges into what the path names now, an ordinary merge, and ends.
// On Windows the suite holds the lock, and under wine the host's ln makes
// the link and strace holds the run in its first pause between tries, the
// host's pselect6 in its process.
TEST_F(SelfMerge, AppendWaitsForTheLockAndFollowsThePath)
{
    REQUIRE(onPosix ? needCommand("flock", "(util-linux)") : needTracedTool());
    const Bytes log = logFile(100, "the archive|");
    const Bytes day = logFile(1, "the day|");
    writeFile("all-1.log", log);
    writeFile("all-2.log", log);
    writeFile("day.log", day);
    if (!onPosix) {
        whenFinished([] { runHostShell("rm -f current.log"); });
        ASSERT_TRUE(hostShellSucceeds("ln -s all-1.log current.log"));
        const std::intptr_t lock = holdLogLock("all-1.log");
        ASSERT_NE(lock, -1);
        const auto held = std::make_shared<HeldRun>();
        whenFinished([held] { releaseHeldRun(held.get()); });
        const bool waited =
            startHeldRun({"pselect6", ""}, {"all-1.log", "day.log", "current.log"}, root_ / "held", held.get());
        letFileGo(waited ? -1 : lock);
        ASSERT_TRUE(waited) << "the run never waited for the lock";
        EXPECT_EQ(readFile("all-1.log"), log);
        ASSERT_TRUE(hostShellSucceeds("ln -sfn all-2.log current.log"));
        letFileGo(lock);
        EXPECT_EQ(releaseHeldRun(held.get()), 0) << readFile(root_ / "held" / "stdout");
        EXPECT_EQ(readFile("all-1.log"), log);
        EXPECT_EQ(hex(readFile("all-2.log")), hex(expectedMerge(log, day)));
        EXPECT_TRUE(hostShellSucceeds("test -L current.log")) << "the link was replaced";
        return;
    }
    fs::create_symlink("all-1.log", "current.log");
    ASSERT_TRUE(makeFifo(root_ / "release"));
    const fs::path holderCapture = root_ / "holder";
    fs::create_directory(holderCapture);
    const int holder = startProgram(
        "/bin/sh", {"-c", "exec flock -s all-1.log sh -c 'touch \"$0\"/held && cat \"$0\"/release' \"$0\"", root_.string()},
        holderCapture);
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "held"); }));
    pid_ = startProgram(toolPath, {"all-1.log", "day.log", "current.log"}, root_);
    // The run waits for the lock in its pauses between tries.
    ASSERT_TRUE(eventually([&] {
        return readFile("/proc/" + std::to_string(pid_) + "/wchan").find("nanosleep") != std::string::npos;
    })) << "the run never waited for the lock";
    EXPECT_EQ(readFile("all-1.log"), log);
    fs::remove("current.log");
    fs::create_symlink("all-2.log", "current.log");
    std::ofstream(root_ / "release") << "go\n";
    EXPECT_EQ(waitForExit(holder), 0);
    EXPECT_EQ(waitForExit(pid_), 0) << readFile(root_ / "stdout");
    EXPECT_EQ(readFile("all-1.log"), log);
    EXPECT_EQ(hex(readFile("all-2.log")), hex(expectedMerge(log, day)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("current.log")));
}

// A merge that waits for another's lock on the log says so once a second
// has passed, where standard error is a terminal that a person watches
// (script gives it one), and never where it is no terminal (a script,
// cron), which must stay empty after a merge. strace counts the tries, so
// the case knows the second has passed before the lock is let go.
struct LockWaitRow {
    std::string what;
    std::string start;  // how the shell starts the traced tool, {traced}
    std::vector<std::string> notice;  // the lines the terminal shows, or standard error holds
};
const LockWaitRow lockWaitRows[] = {
    {"on a terminal", "SHELL=/bin/sh exec script -qec 'exec {traced}' /dev/null < /dev/null",
     {"logsplice: all.log: locked by another process; waiting a minute at most"}},
    {"without a terminal", "exec {traced}", {}},
};

class LockWait : public LogspliceTest, public ::testing::WithParamInterface<LockWaitRow> {};

// On Windows the suite holds the lock, as another run would; under wine
// strace counts the pauses between the tries, the host's pselect6 in the
// tool's process, and the host's script gives the terminal, which wine
// makes the tool's console.
TEST_P(LockWait, IsToldOnlyOnATerminal)
{
    const LockWaitRow& row = GetParam();
    REQUIRE(needTracedTool());
    REQUIRE(onPosix ? needCommand("flock", "(util-linux)") : "");
    REQUIRE(onPosix ? needCommand("script", "(util-linux), for a terminal") : "");
    const Bytes log = logFile(100, "the archive|");
    const Bytes day = logFile(1, "the day|");
    writeFile("all.log", log);
    writeFile("day.log", day);
    int holder = -1;
    std::intptr_t lock = -1;
    if (onPosix) {
        ASSERT_TRUE(makeFifo(root_ / "release"));
        const fs::path holderCapture = root_ / "holder";
        fs::create_directory(holderCapture);
        holder = startProgram(
            "/bin/sh", {"-c", "exec flock -s all.log sh -c 'touch \"$0\"/held && cat \"$0\"/release' \"$0\"", root_.string()},
            holderCapture);
        ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "held"); }));
    } else {
        lock = holdLogLock("all.log");
        ASSERT_NE(lock, -1);
    }
    // The tool's standard output goes to a file of its own: standard error
    // alone is left on the terminal, whose screen script copies out.
    const std::string tried = onPosix ? "flock" : "pselect6";
    std::string start = row.start;
    start.replace(start.find("{traced}"), 8,
                  strace + " -f -o trace.txt -e trace=" + tried + (onPosix ? "" : " wine") +
                      " \"$TOOL\" all.log day.log all.log > tool.out");
    if (onPosix) {
        pid_ = startProgram("/bin/sh", {"-c", "export TOOL=\"$0\"; " + start, toolPath}, root_);
        ASSERT_GT(pid_, 0);
    } else {
        ASSERT_TRUE(startHostShell("(cd -P . && export TOOL=\"" + toolPath + "\"; " + start +
                                   ") >../stdout 2>../stderr; echo $? >../status"));
    }
    const auto status = [&] { return readFile(root_ / "status"); };
    const auto ended = [&] { return onPosix ? hasEnded(pid_) : !status().empty() && status().back() == '\n'; };
    // A try every 10 ms: 150 tries are well past the second.
    const auto tries = [&] {
        const Bytes trace = readFile("trace.txt");
        std::size_t count = 0;
        for (std::size_t at = trace.find(tried + "("); at != std::string::npos; at = trace.find(tried + "(", at + 1)) {
            ++count;
        }
        return count;
    };
    const bool waited = eventually([&] { return tries() >= 150 || ended(); });
    if (onPosix) {
        std::ofstream(root_ / "release") << "go\n";
        EXPECT_EQ(waitForExit(holder), 0);
    } else {
        letFileGo(lock);
    }
    ASSERT_TRUE(waited) << "the run never waited for the lock";
    EXPECT_EQ(onPosix ? waitForExit(pid_) : eventually(ended) ? std::stoi(status()) : -1, 0)
        << readFile(root_ / "stdout") << readFile(root_ / "stderr");
    EXPECT_GE(tries(), 150U) << "the run ended before the lock was let go";
    EXPECT_EQ(readFile("tool.out"), "");
    // wine's console paints the terminal with control sequences and
    // carriage returns besides the text, which a person does not see as
    // text.
    const std::string screen = readFile(root_ / "stdout") + readFile(root_ / "stderr");
    const std::string shown = onPosix ? screen : std::regex_replace(screen, std::regex("\x1B\\[[0-9;?]*[A-Za-z]|\r"), "");
    EXPECT_EQ(linesOf(shown), row.notice);
    EXPECT_EQ(hex(readFile("all.log")), hex(expectedMerge(log, day)));
}

INSTANTIATE_TEST_SUITE_P(SelfMerge, LockWait, ::testing::ValuesIn(lockWaitRows),
                         [](const ::testing::TestParamInfo<LockWaitRow>& info) { return rowName(info.param.what); });

// A lock that another program holds for a minute: the run gives up,
// says so, and leaves the log as it was, with nothing beside it: a log
// merged into itself, and a hard-linked to-file that is no input, whose
// staged merge takes the same lock before it is copied in. strace makes
// every try find the lock taken and lets the pauses between them pass at
// once. On Windows the suite holds the lock, as another run would; under
// wine the tool's pauses between its tries are the host's pselect6 in its
// process, which strace cuts short.
struct LockHeldRow {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> files;  // in the work folder after the run
};
const LockHeldRow lockHeldRows[] = {
    {"merged into itself", {"all.log", "day.log", "all.log"}, {"all.log", "day.log"}},
    {"copied in over a hard link", {"day.log", "day.log", "to.log"}, {"day.log", "other-name.log", "to.log"}},
};

class LockHeldForAMinute : public SelfMerge, public ::testing::WithParamInterface<LockHeldRow> {};

TEST_P(LockHeldForAMinute, GivesUp)
{
    const LockHeldRow& row = GetParam();
    REQUIRE(needTracedTool());
    const std::string& to = row.args[2];
    const Bytes log = logFile(100, "the archive|");
    writeFile(to, log);
    writeFile("day.log", logFile(1, "the day|"));
    if (to == "to.log") {
        fs::create_hard_link("to.log", "other-name.log");
    }
    RunResult result = {};
    if (onPosix) {
        const std::string taken = "-e inject=flock:error=EAGAIN";
        const std::string noPause = "-e inject=/nanosleep:retval=0";
        result = asRunResult(runShell("exec " + strace + " -o ../trace.txt -e trace=flock,/nanosleep " + taken + " " +
                                          noPause + " \"$0\" \"$1\" \"$2\" \"$3\"",
                                      root_, {toolPath, row.args[0], row.args[1], to}));
        // Pauses that strace did not cut short would still give up, a minute later.
        const Bytes trace = readFile(root_ / "trace.txt");
        EXPECT_EQ(faultMissedIn(trace, taken), "") << trace;
        EXPECT_EQ(faultMissedIn(trace, noPause), "") << trace;
    } else {
        const std::intptr_t lock = holdLogLock(to);
        ASSERT_NE(lock, -1);
        result = runToolTraced("-e trace=pselect6 -e inject=pselect6:retval=0", row.args);
        letFileGo(lock);
    }
    expectFailure(result, "Error opening 'to-file': " + to, "locked by another process; gave up after waiting a minute");
    EXPECT_EQ(readFile(to), log);
    EXPECT_EQ(filesInWorkFolder(), row.files);
}

INSTANTIATE_TEST_SUITE_P(SelfMerge, LockHeldForAMinute, ::testing::ValuesIn(lockHeldRows),
                         [](const ::testing::TestParamInfo<LockHeldRow>& info) { return rowName(info.param.what); });

// A program that appends to the log while the run merges it would lose
// what it wrote to the rename, or see it overwritten by the tail: the run
// fails and keeps the log with it. strace holds the run in its first sync
// for the append: the merge's before the rename, or the record's before
// the tail; under wine, as it closes the log it has read.
TEST_F(SelfMerge, LogThatGrowsWhileMergedIsKept)
{
    REQUIRE(needTracedTool());
    const Bytes log = logFile(100, "the archive|");
    writeFile("all.log", log);
    writeFile("day.log", logFile(1, "the day|"));
    HeldRun held;
    const fs::path capture = root_ / "held";
    const std::vector<std::string> args = {"all.log", "day.log", "all.log"};
    if (onPosix) {
        ASSERT_TRUE(startHeldRun({"fsync,fdatasync", "", true}, args, capture, &held));
    } else {
        // Held as it closes the log once it has read it, the last close of
        // it before the copy-in writes to it; a first run tells which.
        const int ordinal = ordinalUnderWine("close", "pwrite64", fs::absolute("all.log"), args);
        ASSERT_NE(ordinal, 0);
        writeFile("all.log", log);
        ASSERT_TRUE(startHeldRun({"close", "all.log", false, hostPathOf(fs::absolute("all.log")), ordinal}, args,
                                 capture, &held));
    }
    std::ofstream("all.log", std::ios::binary | std::ios::app) << "appended meanwhile";
    EXPECT_EQ(releaseHeldRun(&held), 1);
    EXPECT_EQ(linesOf(readFile(capture / "stdout")), std::vector<std::string>{"Error writing 'to-file': all.log"});
    EXPECT_EQ(linesOf(readFile(capture / "stderr")),
              std::vector<std::string>{"logsplice: all.log: the log grew while it was merged; nothing was changed"});
    EXPECT_EQ(readFile("all.log"), log + "appended meanwhile");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day.log"}));
}

// An append to a large log that is interrupted, or killed, leaves the log
// byte for byte as it was.
class InterruptedAppend : public LogspliceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(InterruptedAppend, KeepsTheLog)
{
    const std::string& signalName = GetParam();
    REQUIRE(needSignal(signalName));
    const Bytes head = logFile(7, "the archive");
    const std::uintmax_t size = std::uintmax_t(64) << 20;
    writeFile("all.log", head);
    fs::resize_file("all.log", size);
    if (onPosix) {
        // From file 2 is endless: the merge is well under way past the log.
        ASSERT_NO_FATAL_FAILURE(startMerge({"all.log", "/dev/zero", "all.log"}, [&] {
            return largestOutputOf(pid_, ".") >= static_cast<long long>(size) + (1 << 20);
        }));
        expectEndedBy(signalName);
    } else {
        // From file 2 is large and sparse; strace sends the signal as the
        // run reads it, well past its first MiB.
        writeFile("day.log", logFile(1, "the day"));
        fs::resize_file("day.log", std::uintmax_t(1) << 30);
        const RunResult result = runToolSignalledAtRead(signalName, "day.log", 20, {"all.log", "day.log", "all.log"});
        EXPECT_EQ(result.status, statusEndedBy(signalName));
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(result.err, "");
        fs::remove("day.log");
    }
    EXPECT_EQ(fs::file_size("all.log"), size);
    std::ifstream in("all.log", std::ios::binary);
    Bytes start(head.size(), '\0');
    in.read(&start[0], static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, head);
    EXPECT_EQ(filesInWorkFolder(), std::vector<std::string>{"all.log"});
}

INSTANTIATE_TEST_SUITE_P(SelfMerge, InterruptedAppend, ::testing::Values("SIGINT", "SIGKILL"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
