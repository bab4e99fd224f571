// The Windows console: a message shows a path beyond ASCII on the console
// as typed, and Ctrl-C during a merge keeps the old to-file. Only a Windows
// console runs these (under wine, in a terminal).
#include "suite.h"

namespace {

class WindowsConsole : public LogspliceTest {};

TEST_F(WindowsConsole, NonAsciiPathShowsAsTyped)
{
    REQUIRE(needWindowsConsole());
    const unsigned codePage = consoleOutputCodePage();
    for (const std::string name : nonAsciiNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(firstConsoleLineOf(toolPath, {name, "b.log", "c.log"}), "Error opening 'from file 1': " + name);
    }
    EXPECT_EQ(consoleOutputCodePage(), codePage) << "the console's code page changed";
}

// Ctrl-Break and closing the console take the same handler; wine can
// deliver neither to a whole console, so Ctrl-C stands for them here.
class ConsoleInterrupt : public LogspliceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConsoleInterrupt, KeepsTheOldToFile)
{
    const bool earlierMerge = GetParam();
    REQUIRE(needWindowsConsole());
    const Bytes from1 = logFile(1, "first");
    writeFile("a.log", from1);
    // A from file 2 far larger than the merge gets before the event comes.
    writeFile("b.log", logFile(2, "second"));
    fs::resize_file("b.log", std::uintmax_t(4) << 30);
    if (earlierMerge) {
        writeFile("c.log", "old content");
    }
    startMerge({"a.log", "b.log", "c.log"}, [&] { return largestOutputOf(pid_, ".") >= 1 << 20; });
    ASSERT_TRUE(sendConsoleEvent("CTRL_C_EVENT"));
    EXPECT_EQ(waitForExit(pid_), static_cast<int>(0xC000013A));  // STATUS_CONTROL_C_EXIT
    EXPECT_EQ(readFile(root_ / "stdout"), "");
    if (earlierMerge) {
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
        EXPECT_EQ(readFile("c.log"), "old content");
    } else {
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log"}));
    }
    EXPECT_EQ(readFile("a.log"), from1);
}

INSTANTIATE_TEST_SUITE_P(WindowsConsole, ConsoleInterrupt, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "over_an_earlier_merge" : "into_a_new_to_file");
                         });

}  // namespace
