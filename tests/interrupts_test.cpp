// Interrupts: a signal in the middle of a merge ends the run silently by
// that signal, keeps an earlier to-file as it was and leaves nothing
// behind, in either copy; devices, ignored signals and a file the user put
// in the to-file's place meanwhile are left alone.
#include "suite.h"

#include <fstream>
#include <iterator>

namespace {

class Interrupts : public LogspliceTest {};

class SignalMidMerge : public LogspliceTest, public ::testing::WithParamInterface<std::string> {};

// A run that the signal ended, silently.
void expectEndedSilentlyBy(const RunResult& result, const std::string& signalName)
{
    EXPECT_EQ(result.status, statusEndedBy(signalName));
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(result.err, "");
}

TEST_P(SignalMidMerge, KeepsTheOldToFileInEitherCopy)
{
    const std::string& signalName = GetParam();
    REQUIRE(needSignal(signalName));
    if (!onPosix) {
        // The one copy there is the block loop, over an earlier merge and
        // into a new to-file, while the run reads a large, sparse from
        // file 2, which the merge is then well into: strace sends SIGINT
        // and SIGKILL at a read of it; the others go as their console
        // event once a MiB of the merge is written.
        const Bytes from1 = logFile(1, "first");
        writeFile("a.log", from1);
        writeFile("b.log", logFile(2, "second"));
        fs::resize_file("b.log", std::uintmax_t(1) << 30);
        writeFile("c.log", "old content");
        const auto interruptMergeInto = [&](const std::string& to) {
            if (signalName == "SIGINT" || signalName == "SIGKILL") {
                expectEndedSilentlyBy(runToolSignalledAtRead(signalName, "b.log", 20, {"a.log", "b.log", to}), signalName);
            } else {
                startMerge({"a.log", "b.log", to}, [&] { return largestOutputOf(pid_, ".") >= 1 << 20; });
                expectEndedBy(signalName);
            }
        };
        interruptMergeInto("c.log");
        EXPECT_EQ(readFile("c.log"), "old content");
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
        interruptMergeInto("new.log");
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
        EXPECT_EQ(readFile("a.log"), from1);
        EXPECT_EQ(fs::file_size("b.log"), std::uintmax_t(1) << 30);
        return;
    }
    REQUIRE(needMemoryFolder());
    const fs::path memory = memoryFolder();
    const Bytes from1 = logFile(1, "first");
    writeFile("a.log", from1);
    // A large, sparse from file 1 in memory, which the kernel copies.
    const fs::path large = memory / "large.log";
    writeFile(large, logFile(7, "large"));
    fs::resize_file(large, std::uintmax_t(1) << 30);
    writeFile(memory / "b.log", logFile(2, "second"));

    // The block loop over an earlier merge: from file 2 is endless.
    writeFile("c.log", "old content");
    ASSERT_NO_FATAL_FAILURE(
        startMerge({"a.log", "/dev/zero", "c.log"}, [&] { return largestOutputOf(pid_, ".") >= 1 << 20; }));
    expectEndedBy(signalName);
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "c.log"}));
    EXPECT_EQ(readFile("a.log"), from1);

    // The kernel copy into a new to-file on tmpfs: nothing is left, even
    // after SIGKILL.
    const fs::path to = memory / "c.log";
    ASSERT_NO_FATAL_FAILURE(startMerge({large.string(), (memory / "b.log").string(), to.string()},
                                       [&] { return largestOutputOf(pid_, memory) >= 1; }));
    expectEndedBy(signalName);
    EXPECT_EQ(std::distance(fs::directory_iterator(memory), fs::directory_iterator()), 2)
        << "the folder holds more than the inputs";
    EXPECT_EQ(fs::file_size(large), std::uintmax_t(1) << 30);
    std::ifstream in(large, std::ios::binary);
    Bytes head(17, '\0');
    in.read(&head[0], 17);
    EXPECT_EQ(head, logFile(7, "large"));
}

INSTANTIATE_TEST_SUITE_P(Interrupts, SignalMidMerge, ::testing::Values("SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Under wine, a run started without a console, as strace starts it, takes
// a Ctrl-C that no cleanup handles as one to ignore.
TEST_F(Interrupts, DeviceToFileIsNeverRemoved)
{
    REQUIRE(onPosix ? "" : "needs Ctrl-C to end a run that has nothing to clean up, which under wine needs a console");
    writeFile("a.log", logFile(1, "first"));
    startMerge({"a.log", "/dev/zero", "/dev/null"}, [&] { return bytesWrittenBy(pid_) >= 1 << 20; });
    expectEndedBy("SIGINT");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Started with a signal ignored, the merge goes on after one, and a later
// SIGTERM still cleans up: SIGHUP under nohup; SIGINT as a shell starts a
// background job. On Windows a parent can have its child ignore Ctrl-C:
// the merge goes on after one, to its end, whole (from file 2 large and
// sparse, in place of the endless /dev/zero); wine then ignores the
// shutdown too, so no later one ends it there. A console's close cannot
// be ignored at all.
struct IgnoredRow {
    std::string signal;
    bool hangup;  // else the interrupt
};

class IgnoredSignal : public Interrupts, public ::testing::WithParamInterface<IgnoredRow> {};

TEST_P(IgnoredSignal, LeavesTheMergeGoing)
{
    const IgnoredRow& row = GetParam();
    REQUIRE(onPosix || !row.hangup ? "" : "starts the run with SIGHUP ignored (nohup), which Windows has no counterpart "
                                          "of: a caller can have only Ctrl-C ignored, and a console's close ends every "
                                          "process on it");
    REQUIRE(needSignal(row.signal));
    const Bytes from1 = logFile(1, "first");
    writeFile("a.log", from1);
    const std::uintmax_t from2Size = std::uintmax_t(4) << 30;
    if (!onPosix) {
        writeFile("b.log", logFile(2, "second"));
        fs::resize_file("b.log", from2Size);
    }
    ChildSetup ignoring;
    ignoring.ignoreHangup = row.hangup;
    ignoring.ignoreInterrupt = !row.hangup;
    startMerge({"a.log", onPosix ? "/dev/zero" : "b.log", "c.log"}, [&] { return largestOutputOf(pid_, ".") >= 1 << 20; },
               ignoring);
    if (!onPosix) {
        const int sender = startConsoleEvent(consoleEventFor(row.signal), std::to_string(pid_), root_ / "ignored");
        ASSERT_GT(sender, 0);
        ASSERT_EQ(waitForExit(sender), 0) << readFile(root_ / "ignored" / "stderr");
        ASSERT_FALSE(hasEnded(pid_)) << "the merge ended at Ctrl-C, or before it came";
        EXPECT_EQ(waitForExit(pid_), 0) << "the merge stopped at Ctrl-C";
        EXPECT_EQ(readFile(root_ / "stdout"), "");
        EXPECT_EQ(readFile(root_ / "stderr"), "");
        EXPECT_EQ(fs::file_size("c.log"), from1.size() + from2Size - 12) << "the merge is not whole";
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
        return;
    }
    ASSERT_TRUE(sendSignal(pid_, row.signal));
    const long long sizeAtSignal = largestOutputOf(pid_, ".");
    EXPECT_TRUE(eventually([&] { return largestOutputOf(pid_, ".") >= sizeAtSignal + (8 << 20); }))
        << "the merge stopped at " << row.signal;
    expectEndedBy("SIGTERM");
    EXPECT_EQ(filesInWorkFolder(), std::vector<std::string>{"a.log"});
}

INSTANTIATE_TEST_SUITE_P(Interrupts, IgnoredSignal, ::testing::Values(IgnoredRow{"SIGHUP", true}, IgnoredRow{"SIGINT", false}),
                         [](const ::testing::TestParamInfo<IgnoredRow>& info) { return info.param.signal; });

TEST_F(Interrupts, InterruptRemovesOnlyTheFileThisRunWroteInPlace)
{
    REQUIRE(needSignal("SIGTERM"));
    writeFile("a.log", logFile(1, "first"));
    // A to-file with a second link is written in place. From file 2 is
    // endless; on Windows large and sparse, and the signal a shutdown.
    writeFile("c.log", "old content");
    fs::create_hard_link("c.log", "other-link.log");
    if (!onPosix) {
        writeFile("b.log", logFile(2, "second"));
        fs::resize_file("b.log", std::uintmax_t(1) << 30);
    }
    startMerge({"a.log", onPosix ? "/dev/zero" : "b.log", "c.log"},
               [&] { return largestOutputOf(pid_, ".") >= 1 << 20; });
    // The user moves the half-written file away and puts one of their own
    // at its name: the interrupt must leave that one alone.
    fs::rename("c.log", "moved.log");
    writeFile("c.log", "the user's own");
    expectEndedBy("SIGTERM");
    EXPECT_EQ(readFile("c.log"), "the user's own");
    EXPECT_TRUE(fs::exists("moved.log"));
}

}  // namespace
