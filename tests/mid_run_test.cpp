// MidRun: another program at work on the to-file while a merge runs, the
// same on every platform: a file put at the to-file's name, a folder link
// on its path pointed elsewhere. The merge never lands on what came
// meanwhile; and the to-file is opened by its path once, so that the file
// the system's own open reached is the one the merge goes to.
#include "access.h"
#include "mid_run.h"
#include "suite.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Holds a merge between the to-file's opening and its commit: from file 2
// is an input the case writes itself, its header first, then 1 MiB of body,
// which the merge has written once the output in the to-file's folder
// holds that much. `meanwhile` then acts, and the input's end lets the
// merge commit. The same on every platform.
class MidRun : public LogspliceTest {
protected:
    int mergeWithActionMidRun(const std::string& to, const fs::path& folder, const std::function<void()>& meanwhile)
    {
        writeFile("a.log", logFile(1, "first"));
        HeldInput from2 = {};
        if (!makeHeldInput(root_, "held.log", &from2)) {
            ADD_FAILURE() << "no input to hold the merge with";
            return -1;
        }
        pid_ = startProgram(toolPath, {"a.log", from2.path, to}, root_);
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(feedHeldInput(&from2, logFile(2, body_)));
        EXPECT_TRUE(eventually([&] { return largestOutputOf(pid_, folder) >= 1 << 20 || hasEnded(pid_); }));
        meanwhile();
        closeHeldInput(&from2);
        return waitForExit(pid_);
    }

    const Bytes body_ = Bytes(1 << 20, 'b');
};

// Another program's file put at the to-file's name during the merge stays:
// the merge fails rather than replace it, whether it was to replace an
// older file or to be new. On Windows the run holds an older file open
// against its removal until the rename: the other program's rename over it
// fails instead, and the merge goes in.
TEST_F(MidRun, FileThatCameAtTheNameMeanwhileIsKept)
{
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "replacing" : "new");
        const bool heldAgainstRemoval = existing && !onPosix;
        if (existing) {
            writeFile("c.log", "old content");
        }
        std::error_code renamed;
        const int status = mergeWithActionMidRun("c.log", ".", [&] {
            writeFile("planted.log", "another program's");
            fs::rename("planted.log", "c.log", renamed);
        });
        EXPECT_EQ(static_cast<bool>(renamed), heldAgainstRemoval) << renamed.message();
        if (heldAgainstRemoval) {
            EXPECT_EQ(status, 0) << readFile(root_ / "stdout") << readFile(root_ / "stderr");
            EXPECT_TRUE(readFile("c.log") == expectedMerge(logFile(1, "first"), logFile(2, body_))) << "the merge differs";
            EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "c.log", "planted.log"}));
            fs::remove("planted.log");
            fs::remove("c.log");
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(linesOf(readFile(root_ / "stdout")), std::vector<std::string>{"Error writing 'to-file': c.log"});
        EXPECT_EQ(linesOf(readFile(root_ / "stderr")),
                  std::vector<std::string>{
                      "logsplice: c.log: another run or program replaced the to-file or wrote into it meanwhile; this merge was not applied"});
        EXPECT_TRUE(readFile("c.log") == "another program's") << "the other program's file was replaced";
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "c.log"}));
        fs::remove("c.log");
    }
}

// A rotation renames an input while the merge reads it, as logrotate or
// the logging program itself does: the merge goes on with the file it
// opened, and the rotated file keeps its bytes under its new name.
TEST_F(MidRun, InputRenamedMeanwhileIsMergedWhole)
{
    std::error_code renamed;
    const int status = mergeWithActionMidRun("c.log", ".", [&] { fs::rename("a.log", "a.log.1", renamed); });
    EXPECT_FALSE(renamed) << "the input could not be renamed: " << renamed.message();
    EXPECT_EQ(status, 0) << readFile(root_ / "stdout") << readFile(root_ / "stderr");
    EXPECT_TRUE(readFile("c.log") == expectedMerge(logFile(1, "first"), logFile(2, body_))) << "the merge differs";
    EXPECT_EQ(readFile("a.log.1"), logFile(1, "first"));
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log.1", "c.log"}));
}

// The to-file's path runs through a folder link that is pointed at another
// folder during the merge: the merge lands in the folder where it started,
// or fails, and never touches the same-named file in the other folder.
TEST_F(MidRun, FolderLinkRepointedMeanwhileNeverTakesTheMerge)
{
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "replacing" : "new");
        fs::create_directories("first");
        fs::create_directories("other");
        writeFile("other/c.log", "the other folder's");
        if (existing) {
            writeFile("first/c.log", "old content");
        }
        if (!pointFolderLink("logs", "first")) {
            GTEST_SKIP() << "needs a folder link, which this system does not let the suite make";
        }
        const int status = mergeWithActionMidRun("logs/c.log", "first", [] {
            EXPECT_TRUE(pointFolderLink("logs", "other"));
        });
        EXPECT_TRUE(readFile("other/c.log") == "the other folder's") << "the merge went to the other folder";
        EXPECT_EQ(namesIn("other"), std::vector<std::string>{"c.log"});
        if (status == 0) {
            EXPECT_EQ(readFile(root_ / "stdout"), "");
            EXPECT_TRUE(readFile("first/c.log") == expectedMerge(logFile(1, "first"), logFile(2, body_)))
                << "the merge differs";
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(linesOf(readFile(root_ / "stdout")),
                      std::vector<std::string>{"Error writing 'to-file': logs/c.log"});
            if (existing) {
                EXPECT_EQ(readFile("first/c.log"), "old content");
            }
        }
        removeFolderLink("logs");
        fs::remove_all("first");
        fs::remove_all("other");
    }
}

// Once the way is chosen, the to-file is never opened by its path again:
// the system's own open is the one that decides which file the merge goes
// to, whatever comes to the name afterwards. Counted in the system's own
// record of the opens: strace on POSIX systems, wine's file trace on
// Windows.
TEST_F(MidRun, ToFileIsOpenedForWritingByItsPathOnce)
{
    REQUIRE(onPosix ? needStrace() : underWine() ? "" : "needs wine's file trace to count the opens");
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    const Bytes merged = expectedMerge(logFile(1, "first"), logFile(2, "second"));
    struct Row {
        std::string way;
        bool hardLinked;
    };
    for (const Row& row : {Row{"replaced", false}, Row{"staged, hard-linked", true}}) {
        SCOPED_TRACE(row.way);
        writeFile("held-to.log", "old content");
        if (row.hardLinked) {
            fs::create_hard_link("held-to.log", "second-name.log");
        }
        std::vector<std::string> opens;
        if (onPosix) {
            const RunResult result = runToolTraced("-e trace=open,openat", "held-to.log", (root_ / "trace").string());
            EXPECT_EQ(result.status, 0);
            for (const std::string& line : linesOf(readFile(root_ / "trace"))) {
                if (line.find("\"held-to.log\"") != std::string::npos &&
                    (line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos)) {
                    opens.push_back(line);
                }
            }
        } else {
            // wine's trace names each file it opens by its full path, and
            // the access asked for; opens relative to a folder's handle
            // name the file alone. The trace goes to the host's standard
            // error, which only a host shell can catch.
            ASSERT_TRUE(runHostShell("WINEDEBUG=trace+file wine \"" + toolPath +
                                     "\" a.log b.log held-to.log 2>../trace; echo $? >../status"));
            EXPECT_EQ(readFile(root_ / "status"), "0\n");
            for (const std::string& line : linesOf(readFile(root_ / "trace"))) {
                const std::size_t access = line.find(" access=");
                if (line.find("NtCreateFile") != std::string::npos &&
                    line.find("\\\\held-to.log\"") != std::string::npos && access != std::string::npos &&
                    (std::stoul(line.substr(access + 8, 8), nullptr, 16) & (0x40000000ul | 0x6ul)) != 0) {
                    opens.push_back(line);
                }
            }
        }
        EXPECT_EQ(opens.size(), 1U) << ::testing::PrintToString(opens);
        EXPECT_TRUE(readFile("held-to.log") == merged) << "the merge differs";
        fs::remove("held-to.log");
        fs::remove("second-name.log");
    }
}

// A staged merge is the user's alone while it waits to be copied in, as
// POSIX's 0600 makes it: no other user reads the merge, and nothing of
// the folder's inherited access reaches it. Looked at while the run is
// held; on Linux the staged file has no name then (O_TMPFILE). wine keeps
// the access list as the file's host mode, so there the case sees whether
// others may read the file.
TEST_F(MidRun, StagedMergeIsTheUsersAlone)
{
    REQUIRE(onPosix ? "needs a staged file with a name while the merge runs, which Linux never gives it" : "");
    writeFile("c.log", "old content");
    fs::create_hard_link("c.log", "other-name.log");
    std::string reach = "no staged file was seen";
    const int status = mergeWithActionMidRun("c.log", ".", [&] {
        for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
            if (entry.path().filename().string().rfind(".c.log.tmp-", 0) == 0) {
                reach = reachOf(entry.path());
            }
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reach, "");
    EXPECT_TRUE(readFile("c.log") == expectedMerge(logFile(1, "first"), logFile(2, body_))) << "the merge differs";
}

}  // namespace
