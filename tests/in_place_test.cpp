// In place: a to-file that no rename can replace (a second hard link, a
// folder the user cannot write, a mount point, an append-only folder) is
// written in place, from a merge staged whole first, so that until the
// whole merge is there every name shows the old content.
#include "held_call.h"
#include "mid_run.h"
#include "suite.h"

#include <algorithm>
#include <iterator>

namespace {

class InPlace : public LogspliceTest {};

TEST_F(InPlace, HardLinkedToFileIsWrittenThrough)
{
    const Bytes merged = logFile(3, "onetwo");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    fs::create_hard_link("c.log", "other-link.log");
    EXPECT_EQ(runTool({"a.log", "b.log", "c.log"}).status, 0);
    EXPECT_EQ(readFile("c.log"), merged);
    EXPECT_EQ(readFile("other-link.log"), merged);
}

TEST_F(InPlace, FolderTheUserCannotWriteIsWrittenInPlace)
{
    REQUIRE(needAnotherUser());
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    fs::create_directory("locked");
    writeFile("locked/c.log", "old content");
    setMode("locked/c.log", fs::perms(0666));
    setMode("locked", fs::perms(0755));
    const RunResult result = runToolAsNobody("a.log b.log locked/c.log", root_);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(readFile("locked/c.log"), logFile(3, "onetwo"));
    EXPECT_EQ(std::distance(fs::directory_iterator("locked"), fs::directory_iterator()), 1);
}

// The ways a to-file is written in place, each staged first in a file of
// its own, and what stops the run: until the whole merge is there, every
// name of the to-file shows its old content, and nothing else is left.
struct InPlaceRow {
    std::string way;
    bool hardLinked;     // else a folder the user, nobody, cannot write
    std::string outcome;
    std::string signal;  // sent once the staged merge holds 1 MiB
    bool fullDisk;       // the staging folder on the small disk
};

std::vector<InPlaceRow> inPlaceRows()
{
    struct Way {
        std::string what;
        bool hardLinked;
    };
    struct Outcome {
        std::string what;
        std::string signal;
        bool fullDisk;
    };
    const Way ways[] = {{"a second hard link", true}, {"a folder the user cannot write", false}};
    const Outcome outcomes[] = {
        {"success", "", false}, {"SIGINT", "SIGINT", false}, {"SIGKILL", "SIGKILL", false}, {"a full disk", "", true}};
    std::vector<InPlaceRow> rows;
    for (const Way& way : ways) {
        for (const Outcome& outcome : outcomes) {
            rows.push_back({way.what, way.hardLinked, outcome.what, outcome.signal, outcome.fullDisk});
        }
    }
    return rows;
}

class InPlaceWay : public LogspliceTest, public ::testing::WithParamInterface<InPlaceRow> {};

TEST_P(InPlaceWay, KeepsEveryNameUntilTheMergeIsWhole)
{
    const InPlaceRow& row = GetParam();
    // Windows has hard links too, and under wine strace sends the signal.
    if (!row.signal.empty()) {
        REQUIRE(needSignal(row.signal));
    }
    if (!row.hardLinked) {
        REQUIRE(needAnotherUser());
    }
    if (row.fullDisk) {
        REQUIRE(needFileSystem("small-tmpfs"));
        REQUIRE(onPosix || row.hardLinked
                    ? ""
                    : "stages in the user's own temporary folder, which under wine is one of nobody's prefix for "
                      "every case, not a small disk");
    }
    setMode(".", fs::perms(0755));
    const Bytes from1 = logFile(1, Bytes(3 << 20, 'a'));
    writeFile("a.log", from1);
    writeFile("b.log", logFile(2, "two"));
    const Bytes merged = expectedMerge(from1, logFile(2, "two"));
    const fs::path smallDisk = row.fullDisk ? folderOn("small-tmpfs") : fs::path();
    // A hard-linked to-file is staged beside itself; one in a folder the
    // user cannot write, in TMPDIR; on Windows in the user's own temporary
    // folder, which under wine the rows share: each names its to-file apart.
    const bool inNobodysTemporaryFolder = !onPosix && !row.hardLinked;
    const fs::path folder = row.hardLinked ? (row.fullDisk ? smallDisk : root_ / "linked") : root_ / "locked";
    const fs::path staging = row.hardLinked ? folder
                             : inNobodysTemporaryFolder ? temporaryFolderOfNobody()
                             : (row.fullDisk ? smallDisk : root_ / "staging");
    const std::string toName = inNobodysTemporaryFolder ? "c-" + rowName(row.outcome) + ".log" : "c.log";
    fs::create_directories(folder);
    if (!inNobodysTemporaryFolder) {
        fs::create_directories(staging);
        // A temporary folder others may write is sticky, as /tmp is: where
        // it is not, the tool never stages there.
        fs::permissions(staging, fs::perms::all | fs::perms::sticky_bit);
    }
    setMode(folder, row.hardLinked ? fs::perms::all : fs::perms(0755));
    const fs::path to = folder / toName;
    writeFile(to, "old content");
    setMode(to, fs::perms(0666));
    std::vector<std::string> names = {toName};
    if (row.hardLinked) {
        fs::create_hard_link(to, folder / "other.log");
        names.push_back("other.log");
    }
    // Where the run is to be stopped, from file 2 is endless. On Windows it
    // is large and sparse, and strace sends the signal as the run reads
    // it, once from file 1 and a MiB of it are staged.
    const bool signalledByStrace = !onPosix && !row.signal.empty();
    const std::string from2 = row.signal.empty() || signalledByStrace ? "b.log" : "/dev/zero";
    int status = 0;
    if (signalledByStrace) {
        fs::resize_file("b.log", std::uintmax_t(1) << 30);
        const RunResult result =
            row.hardLinked
                ? runToolSignalledAtRead(row.signal, "b.log", 20, {"a.log", from2, to.string()})
                : runToolSignalledAtRead(row.signal, "b.log", 20, {"a.log", from2, pathForNobody(to)},
                                         wineAsNobody(root_));
        status = result.status;
        EXPECT_EQ(result.err, "");
    } else if (inNobodysTemporaryFolder) {
        status = runToolAsNobody("a.log " + from2 + " \"" + pathForNobody(to) + "\"", root_).status;
    } else {
        pid_ = row.hardLinked ? startProgram(toolPath, {"a.log", from2, to.string()}, root_)
                              : startToolAsNobody("a.log " + from2 + " " + to.string(), root_, staging.string());
        ASSERT_GT(pid_, 0);
        if (!row.signal.empty()) {
            ASSERT_TRUE(eventually([&] { return largestOutputOf(pid_, staging) >= 1 << 20; }))
                << "the merge was never staged";
            ASSERT_TRUE(sendSignal(pid_, row.signal));
        }
        status = waitForExit(pid_);
    }
    const std::vector<std::string> out = linesOf(readFile(root_ / "stdout"));
    if (row.outcome == "success") {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(out.empty());
    } else if (row.fullDisk) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, std::vector<std::string>{"Error writing 'to-file': " + to.string()});
    } else {
        EXPECT_EQ(status, statusEndedBy(row.signal));
    }
    for (const std::string& name : names) {
        EXPECT_TRUE(readFile(folder / name) == (row.outcome == "success" ? merged : "old content"))
            << name << " holds " << fs::file_size(folder / name) << " bytes";
    }
    if (onPosix) {  // the C++ library of mingw tells no link count
        EXPECT_EQ(fs::hard_link_count(to), names.size()) << "the names parted";
    }
    EXPECT_EQ(namesIn(folder), names);
    if (inNobodysTemporaryFolder) {
        // wineserver removes the staged file of a process that it finds gone.
        const std::string stagedName = "." + toName + ".tmp-";
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> left = namesIn(staging);
            return std::none_of(left.begin(), left.end(),
                                [&](const std::string& name) { return name.rfind(stagedName, 0) == 0; });
        })) << "the staged merge was left behind";
    } else if (staging != folder) {
        EXPECT_TRUE(fs::is_empty(staging)) << "the staged merge was left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(InPlace, InPlaceWay, ::testing::ValuesIn(inPlaceRows()),
                         [](const ::testing::TestParamInfo<InPlaceRow>& info) {
                             return rowName(info.param.way + " " + info.param.outcome);
                         });

// Once the staged merge is whole it is copied in with the interrupts
// held: SIGINT, and any other signal that can wait (SIGQUIT, a timer's
// SIGALRM, SIGUSR1), then waits until every name shows the merge. SIGKILL,
// which nothing can hold, leaves the whole merge in the staged file, named
// so that the user can find it. strace sends the signal as the copy-in's
// last step, the to-file's sync, begins.
class CopyIn : public LogspliceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CopyIn, IsStoppedOnlyBySigkillAndLeavesTheMergeFindable)
{
    const std::string& signalName = GetParam();
    REQUIRE(needTracedTool());
    // Under wine SIGINT is the tool's Ctrl-C and SIGKILL ends it as
    // TerminateProcess does; SIGQUIT is Ctrl-Break, the keyboard's other
    // interrupt there. Windows has no timer's signal, nor SIGUSR1.
    REQUIRE(needSignal(signalName));
    const Bytes from1 = logFile(1, Bytes(1 << 20, 'a'));
    const Bytes merged = expectedMerge(from1, logFile(2, "two"));
    writeFile("a.log", from1);
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    fs::create_hard_link("c.log", "other.log");
    RunResult result;
    if (!onPosix && signalName == "SIGQUIT") {
        // A console event, which the tool takes only as it goes on: the run
        // is held as the copy-in begins, at its look for the room, the last
        // call before the first byte goes in (a first run tells which), so
        // that all of the copy-in is still to come.
        const std::vector<std::string> args = {"a.log", "b.log", "c.log"};
        const fs::path to = fs::absolute("c.log");
        const int ordinal = ordinalUnderWine("fstatfs", "pwrite64", to, args);
        ASSERT_NE(ordinal, 0);
        writeFile("c.log", "old content");
        HeldRun held;
        ASSERT_TRUE(startHeldRun({"fstatfs", "c.log", false, hostPathOf(to), ordinal}, args, root_ / "held", &held));
        const bool sent = signalHeldRun(&held, signalName);
        result = {releaseHeldRun(&held), linesOf(readFile(root_ / "held" / "stdout")), readFile(root_ / "held" / "stderr")};
        ASSERT_TRUE(sent);
    } else {
        // wine syncs the to-file with fsync.
        result = runToolTraced(std::string("-e inject=") + (onPosix ? "fdatasync" : "fsync") + ":signal=" + signalName,
                               "c.log");
    }
    EXPECT_TRUE(result.out.empty());
    if (onPosix) {  // the C++ library of mingw tells no link count
        EXPECT_EQ(fs::hard_link_count("c.log"), 2U) << "the names parted";
    }
    std::vector<std::string> names = namesIn(".");
    if (signalName != "SIGKILL") {
        EXPECT_TRUE(readFile("c.log") == merged) << signalName << " stopped the copy-in";
        EXPECT_TRUE(readFile("other.log") == merged);
        EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log", "c.log", "other.log"}));
    } else {
        ASSERT_EQ(names.size(), 5U);
        EXPECT_EQ(names[0].rfind(".c.log.tmp-", 0), 0U) << names[0];
        EXPECT_TRUE(readFile(names[0]) == merged) << "the staged file does not hold the whole merge";
    }
}

INSTANTIATE_TEST_SUITE_P(InPlace, CopyIn, ::testing::Values("SIGINT", "SIGQUIT", "SIGALRM", "SIGUSR1", "SIGKILL"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Where no rename can put the merge in place, it is written in place,
// decided before it starts: a to-file that is a mount point (a file bound
// from the same file system, or from another). cat writes it.
struct BoundRow {
    std::string what;
    bool sameFileSystem;
};
const BoundRow boundRows[] = {{"a file bound from the same file system", true},
                              {"a file bound from another file system", false}};

class BoundToFile : public LogspliceTest, public ::testing::WithParamInterface<BoundRow> {};

TEST_P(BoundToFile, IsWrittenInPlace)
{
    const BoundRow& row = GetParam();
    REQUIRE(needPosix("a single file bound in as a mount point of its own"));
    REQUIRE(needFileSystem("ext4"));
    if (!row.sameFileSystem) {
        REQUIRE(needMemoryFolder());
    }
    const fs::path folder = folderOn("ext4");
    const fs::path source = (row.sameFileSystem ? folder : memoryFolder()) / "source.log";
    const Bytes merged = logFile(3, "onetwo");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    const std::string to = (folder / "c.log").string();
    writeFile(source, "source content");
    writeFile(to, "old content");
    // Unbound when the case ends, however it ends; the images' unmount also
    // takes along whatever a run cut shorter still left bound.
    ASSERT_EQ(runShell("mount --bind \"$0\" \"$1\"", root_, {source.string(), to}).status, 0);
    whenFinished([this, to] { runShell("! mountpoint -q \"$0\" || umount \"$0\"", root_, {to}); });
    const RunResult result = runTool({"a.log", "b.log", to});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(readFile(source), merged);
    EXPECT_EQ(runShell("mountpoint -q \"$0\"", root_, {to}).status, 0) << "the mount is gone";
    EXPECT_EQ(runShell("umount \"$0\"", root_, {to}).status, 0);
    EXPECT_EQ(readFile(to), "old content");
    fs::remove(to);
    fs::remove(source);
    EXPECT_TRUE(fs::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(InPlace, BoundToFile, ::testing::ValuesIn(boundRows),
                         [](const ::testing::TestParamInfo<BoundRow>& info) { return rowName(info.param.what); });

// In an append-only folder no file can be renamed over the to-file, nor a
// new one removed: both are written in place, as cat writes them. A TMPDIR
// that cannot be opened sends the staged merge to /tmp, not into the
// to-file: a merge that then fails (a file-size limit) keeps it.
TEST_F(InPlace, ToFileInAnAppendOnlyFolderIsWrittenInPlace)
{
    REQUIRE(needPosix("inode flags"));
    REQUIRE(needFileSystem("ext4"));
    const Bytes merged = logFile(3, "onetwo");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    const fs::path appendOnly = folderOn("ext4") / "append-only";
    fs::create_directory(appendOnly);
    writeFile(appendOnly / "c.log", "old content");
    ASSERT_EQ(runShell("chattr +a \"$0\"", root_, {appendOnly.string()}).status, 0);
    whenFinished([this, appendOnly] { runShell("chattr -a \"$0\"", root_, {appendOnly.string()}); });
    for (const char* name : {"c.log", "new.log"}) {
        SCOPED_TRACE(name);
        const RunResult result = runTool({"a.log", "b.log", (appendOnly / name).string()});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(readFile(appendOnly / name), merged);
    }
    EXPECT_EQ(namesIn(appendOnly), (std::vector<std::string>{"c.log", "new.log"}));
    writeFile("big.log", logFile(3, Bytes(300000, 'b')));
    ChildSetup limited;
    limited.fileSizeLimit = 100000;
    const ProgramResult failed =
        runProgram("/bin/sh",
                   {"-c", "TMPDIR=/nonexistent exec \"$0\" a.log big.log \"$1\"", toolPath, (appendOnly / "c.log").string()},
                   root_, limited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(readFile(appendOnly / "c.log"), merged) << "the to-file lost its content";
}

}  // namespace
