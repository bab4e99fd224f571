// Surroundings: what another run, another program or the user's own
// environment does around a merge, at the worst moment for it. The run is
// held at the system call that puts the merge in place (strace, until the
// case releases it), or by an input the case writes at its own pace, and
// the case acts meanwhile: another merge commits first, a file is put at
// the to-file's name, a signal comes, a line is appended to the log, or
// TMPDIR is a folder that cannot take the staged merge or that others
// reach.
#include "held_call.h"
#include "mid_run.h"
#include "mounts.h"
#include "suite.h"

#include <algorithm>
#include <fstream>

namespace {

class Surroundings : public LogspliceTest {
protected:
    // Holds a merge at `hold` in held_, releasing it when the case ends
    // however it ends; false where it was never held.
    bool holdMerge(const HoldAt& hold, const std::vector<std::string>& args)
    {
        whenFinished([this] { releaseHeldRun(&held_); });
        return startHeldRun(hold, args, root_ / "held", &held_);
    }

    HeldRun held_;
    CaseMounts mounts_;
};

// The calls that put a temporary file at the to-file's name: over an old
// file, or at a free name.
const HoldAt atReplacingRename = {"rename,renameat,renameat2", "\"c.log\""};
const HoldAt atNewName = {"link,linkat,rename,renameat,renameat2", "\"c.log\""};
// Under wine the rename is wineserver's, which no hold can reach: the run
// is held at the sync of its merge, the last call of its own before it
// looks at the name one more time and renames.
const HoldAt atSyncBeforeTheRename = {"fsync", ".c.log.tmp-"};

// Another merge, or another program, puts a file at the to-file's name
// after the run looked at it and before its rename: what came meanwhile
// stays, and the run fails, whether it was to replace an old file or make
// a new one.
struct CommitRaceRow {
    std::string what;
    bool existing;        // c.log stands before the runs
    bool byAnotherMerge;  // else another program renames its own file there
};
const CommitRaceRow commitRaceRows[] = {
    {"replacing, another merge commits first", true, true},
    {"replacing, another program's file comes", true, false},
    {"new, another merge commits first", false, true},
    {"new, another program's file comes", false, false},
};

class CommitRace : public Surroundings, public ::testing::WithParamInterface<CommitRaceRow> {};

TEST_P(CommitRace, KeepsWhatCameAtTheNameMeanwhile)
{
    REQUIRE(needTracedTool());
    const CommitRaceRow& row = GetParam();
    REQUIRE(!onPosix && row.existing && !row.byAnotherMerge
                ? "on Windows the run holds the old to-file against removal until its rename, so no other program's "
                  "file comes at its name (ToFileHeldAgainstRemovalUntilItsRenameOnWindows)"
                : "");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "from b"));
    writeFile("d.log", logFile(4, "from d"));
    if (row.existing) {
        writeFile("c.log", "old content");
    }
    const HoldAt hold = !onPosix ? atSyncBeforeTheRename : row.existing ? atReplacingRename : atNewName;
    ASSERT_TRUE(holdMerge(hold, {"a.log", "b.log", "c.log"}));
    Bytes cameMeanwhile;
    if (row.byAnotherMerge) {
        const RunResult other = runTool({"a.log", "d.log", "c.log"});
        EXPECT_EQ(other.status, 0) << ::testing::PrintToString(other.out) << other.err;
        cameMeanwhile = expectedMerge(logFile(1, "one"), logFile(4, "from d"));
    } else {
        cameMeanwhile = "another program's";
        writeFile(root_ / "planted.log", cameMeanwhile);
        fs::rename(root_ / "planted.log", "c.log");
    }
    EXPECT_EQ(releaseHeldRun(&held_), 1);
    const RunResult result = {1, linesOf(readFile(root_ / "held" / "stdout")), readFile(root_ / "held" / "stderr")};
    expectFailure(result, "Error writing 'to-file': c.log");
    EXPECT_EQ(linesOf(result.err),
              std::vector<std::string>{
                  "logsplice: c.log: another run or program replaced the to-file or wrote into it meanwhile; this merge was not applied"});
    EXPECT_TRUE(readFile("c.log") == cameMeanwhile) << "what came at the name meanwhile was replaced";
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log", "d.log"}));
}

INSTANTIATE_TEST_SUITE_P(Surroundings, CommitRace, ::testing::ValuesIn(commitRaceRows),
                         [](const ::testing::TestParamInfo<CommitRaceRow>& info) { return rowName(info.param.what); });

// On Windows the run holds the old to-file that its merge replaces open,
// without sharing deletion, until just before its rename: another program
// can neither remove it nor rename it meanwhile, so no file made again at
// its name can take its identity (on FAT, a directory entry's place). The
// hold is let go before the rename, which then goes over the old file: the
// to-file is a new file, never the old one written in place. Another merge
// into it meanwhile, barred from its own rename, writes in place: CommitRace.
TEST_F(Surroundings, ToFileHeldAgainstRemovalUntilItsRenameOnWindows)
{
    REQUIRE(onPosix ? "needs Windows, where an open file can be held against its removal" : "");
    REQUIRE(needTracedTool());
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    const std::string file = fileIndexOf("c.log");
    ASSERT_TRUE(holdMerge(atSyncBeforeTheRename, {"a.log", "b.log", "c.log"}));
    std::error_code removed;
    fs::remove("c.log", removed);
    std::error_code renamed;
    fs::rename("c.log", "moved.log", renamed);
    EXPECT_TRUE(removed) << "another program removed the held to-file";
    EXPECT_TRUE(renamed) << "another program renamed the held to-file";
    EXPECT_EQ(releaseHeldRun(&held_), 0);
    EXPECT_EQ(readFile(root_ / "held" / "stdout"), "");
    EXPECT_EQ(readFile(root_ / "held" / "stderr"), "");
    EXPECT_TRUE(readFile("c.log") == expectedMerge(logFile(1, "one"), logFile(2, "two"))) << "the merge differs";
    EXPECT_NE(fileIndexOf("c.log"), file) << "written in place: the run's own hold barred its rename";
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

// Another program, or another merge that a holder barred from its rename
// (on Windows, this run's own hold), writes into the old to-file in place
// while the run is held: at the sync of its merge, just before it looks at
// the name one more time, or as early as the old file's attributes are
// carried to the merge, the moment just after its open found the file.
// Where the old to-file has a second name, the merge is copied in over it
// instead, and the run is held just before its commit, as it closes from
// file 2, the last input it reads. What was written is kept,
// and the run fails, since its merge would have replaced it.
struct WrittenMeanwhileRow {
    std::string moment;
    HoldAt hold;             // on POSIX; under wine, the sync before the rename but for fchmod
    std::string secondName;  // where the old to-file has one: "" for none
};
const WrittenMeanwhileRow writtenMeanwhileRows[] = {
    {"at the sync before the rename", {"fdatasync", ""}, ""},
    {"as its attributes are carried", {"fchmod", ""}, ""},
    {"as the copy-in over a second name nears", {"close", ""}, "c-too.log"},
};

class WrittenMeanwhile : public Surroundings, public ::testing::WithParamInterface<WrittenMeanwhileRow> {};

TEST_P(WrittenMeanwhile, WhatWasWrittenIntoTheOldToFileIsKept)
{
    const WrittenMeanwhileRow& row = GetParam();
    REQUIRE(onPosix ? needStrace() : needTracedTool());
    const std::vector<std::string> args = {"a.log", "b.log", "c.log"};
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    std::vector<std::string> names = {"a.log", "b.log", "c.log"};
    if (!row.secondName.empty()) {
        fs::create_hard_link("c.log", row.secondName);
        names.insert(names.begin() + 2, row.secondName);
    }
    HoldAt hold = onPosix ? row.hold : atSyncBeforeTheRename;
    if (!onPosix && row.hold.calls == "fchmod") {
        // Under wine the attributes given to the merge beside the old file
        // set the host's mode of it too, in the tool's process.
        hold = {"fchmod", ".c.log.tmp-"};
    }
    if (!row.secondName.empty()) {
        // Held as from file 2 is closed once it has been read, the last
        // close of it before the commit; under wine a first run tells which.
        const fs::path from2 = fs::absolute("b.log");
        const int ordinal = onPosix ? 1 : ordinalUnderWine("close", "pwrite64", from2, args);
        ASSERT_NE(ordinal, 0);
        hold = {"close", "", false, onPosix ? from2.string() : hostPathOf(from2), ordinal};
        writeFile("c.log", "old content");  // in place, under both names, after the first run's merge
    }
    ASSERT_TRUE(holdMerge(hold, args));
    std::ofstream("c.log", std::ios::binary | std::ios::app) << ", and more";
    EXPECT_EQ(releaseHeldRun(&held_), 1);
    const RunResult result = {1, linesOf(readFile(root_ / "held" / "stdout")), readFile(root_ / "held" / "stderr")};
    expectFailure(result, "Error writing 'to-file': c.log",
                  "another run or program replaced the to-file or wrote into it meanwhile; this merge was not applied");
    EXPECT_EQ(readFile("c.log"), "old content, and more") << "what was written meanwhile was lost";
    if (!row.secondName.empty()) {
        EXPECT_EQ(readFile(row.secondName), "old content, and more") << "the names parted";
    }
    EXPECT_EQ(filesInWorkFolder(), names);
}

INSTANTIATE_TEST_SUITE_P(Surroundings, WrittenMeanwhile, ::testing::ValuesIn(writtenMeanwhileRows),
                         [](const ::testing::TestParamInfo<WrittenMeanwhileRow>& info) {
                             return rowName(info.param.moment);
                         });

// Another program deletes the to-file and writes a new one at its name
// while the run is held at its rename, on ext4, which gives a new file
// the number of an inode just freed: the old file is held open by the run
// until the commit, so that its number is never the newcomer's, and the
// newcomer stays, as it stays after cat.
TEST_F(Surroundings, NewcomerAtTheNameOfADeletedToFileIsKept)
{
    REQUIRE(onPosix ? needStrace()
                    : "on Windows the run holds the old to-file against removal until its rename, so no newcomer comes at its "
                      "name (ToFileHeldAgainstRemovalUntilItsRenameOnWindows)");
    REQUIRE(needFileSystem("ext4"));
    const fs::path to = folderOn("ext4") / "c.log";
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile(to, "old content");
    ASSERT_TRUE(holdMerge(atReplacingRename, {"a.log", "b.log", to.string()}));
    fs::remove(to);
    writeFile(to, "another program's");
    EXPECT_EQ(releaseHeldRun(&held_), 1);
    const RunResult result = {1, linesOf(readFile(root_ / "held" / "stdout")), readFile(root_ / "held" / "stderr")};
    expectFailure(result, "Error writing 'to-file': " + to.string(),
                  "another run or program replaced the to-file or wrote into it meanwhile; this merge was not applied");
    EXPECT_EQ(readFile(to), "another program's") << "the newcomer was taken for the old file";
    EXPECT_EQ(namesIn(to.parent_path()), std::vector<std::string>{"c.log"});
}

// Another program swaps the to-file's name and the hidden name of the
// merge back just after the run swapped them (the run is held as its swap
// returns): the old content is at its name again, nothing is left under a
// hidden name, and the run says that its merge was not applied.
TEST_F(Surroundings, NamesSwappedBackDuringTheRenameLeaveTheOldContentAtItsName)
{
    REQUIRE(onPosix ? needStrace() : "needs Linux's exchange of two names in one step (RENAME_EXCHANGE)");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    ASSERT_TRUE(holdMerge({"renameat2", "RENAME_EXCHANGE", true}, {"a.log", "b.log", "c.log"}));
    std::string hidden;
    for (const std::string& name : namesIn(".")) {
        hidden = name.rfind(".c.log.tmp-", 0) == 0 ? name : hidden;
    }
    ASSERT_FALSE(hidden.empty()) << ::testing::PrintToString(namesIn("."));
    fs::rename("c.log", "swapping");
    fs::rename(hidden, "c.log");
    fs::rename("swapping", hidden);
    EXPECT_EQ(releaseHeldRun(&held_), 1);
    const RunResult result = {1, linesOf(readFile(root_ / "held" / "stdout")), readFile(root_ / "held" / "stderr")};
    expectFailure(result, "Error writing 'to-file': c.log",
                  "another run or program replaced the to-file or wrote into it meanwhile; this merge was not applied");
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

// A signal that comes while the merge is being put in place, each way it
// can be: once the merge is in place the run ends with status 0, so that
// `logsplice all.log day.log all.log || retry` never appends the day twice.
struct SignalInCommitRow {
    std::string way;
    std::string signal;
};

std::vector<SignalInCommitRow> signalInCommitRows()
{
    std::vector<SignalInCommitRow> rows;
    for (const char* way : {"replacing", "new", "appending in place"}) {
        for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP"}) {
            rows.push_back({way, signal});
        }
    }
    return rows;
}

class SignalInCommit : public Surroundings, public ::testing::WithParamInterface<SignalInCommitRow> {};

TEST_P(SignalInCommit, EndsWithStatusZeroOnceTheMergeIsInPlace)
{
    const SignalInCommitRow& row = GetParam();
    REQUIRE(needTracedTool());
    // Under wine SIGINT is the tool's Ctrl-C, SIGTERM a shutdown and SIGHUP
    // the console's close, each of which the commit waits out.
    REQUIRE(needSignal(row.signal));
    const Bytes from1 = logFile(1, "one");
    writeFile("a.log", from1);
    writeFile("b.log", logFile(2, "two"));
    std::vector<std::string> expectedNames = {"a.log", "b.log", "c.log"};
    HoldAt hold = atNewName;
    Bytes merged = expectedMerge(from1, logFile(2, "two"));
    std::vector<std::string> args = {"a.log", "b.log", "c.log"};
    if (row.way == "replacing") {
        writeFile("c.log", "old content");
        hold = atReplacingRename;
    } else if (row.way == "appending in place") {
        // A hard-linked log merged into itself: the copy-in is synced last.
        writeFile("c.log", from1);
        fs::create_hard_link("c.log", "other-name.log");
        expectedNames.push_back("other-name.log");
        hold = {"fdatasync", ""};
        args = {"c.log", "b.log", "c.log"};
    }
    if (!onPosix) {
        // Under wine: held as the file at the to-file's name is synced, the
        // renamed merge (after its sync under its hidden name) or the log
        // its copy-in went to.
        hold = {"fsync", "c.log", false, "", row.way == "appending in place" ? 1 : 2};
    }
    ASSERT_TRUE(holdMerge(hold, args));
    ASSERT_TRUE(signalHeldRun(&held_, row.signal));
    EXPECT_EQ(releaseHeldRun(&held_), 0);
    EXPECT_EQ(readFile(root_ / "held" / "stdout"), "");
    EXPECT_EQ(readFile(root_ / "held" / "stderr"), "");
    EXPECT_TRUE(readFile("c.log") == merged) << "the merge is not in place";
    if (row.way == "appending in place" && onPosix) {  // the C++ library of mingw tells no link count
        EXPECT_EQ(fs::hard_link_count("c.log"), 2U);
    }
    if (row.way == "appending in place") {
        EXPECT_TRUE(readFile("other-name.log") == merged) << "the names parted";
    }
    EXPECT_EQ(filesInWorkFolder(), expectedNames);
}

INSTANTIATE_TEST_SUITE_P(Surroundings, SignalInCommit, ::testing::ValuesIn(signalInCommitRows()),
                         [](const ::testing::TestParamInfo<SignalInCommitRow>& info) {
                             return rowName(info.param.way + " " + info.param.signal);
                         });

// Another program appends to a hard-linked log while the log is merged
// into itself, at the moment the copy-in begins: as the record of the
// append in place is synced, or, on a file system that shares blocks
// (btrfs), as the staged merge gets its name. The run fails before a
// byte of the log changes, and what was appended stays.
struct AppendAtCopyInRow {
    std::string way;
    std::string fileSystem;  // "" for the work folder
    HoldAt hold;
};
const AppendAtCopyInRow appendAtCopyInRows[] = {
    {"appended in place", "", {"fsync", ""}},
    {"staged", "btrfs", {"linkat", "\".all.log.tmp-"}},
};

class AppendAtCopyIn : public Surroundings, public ::testing::WithParamInterface<AppendAtCopyInRow> {};

TEST_P(AppendAtCopyIn, LinesAppendedAreKept)
{
    const AppendAtCopyInRow& row = GetParam();
    if (!onPosix) {
        REQUIRE(row.fileSystem.empty() ? needTracedTool()
                                       : "stages by the blocks that " + row.fileSystem + " shares, which the Windows build does not");
    }
    REQUIRE(onPosix ? needStrace() : "");
    if (!row.fileSystem.empty()) {
        REQUIRE(needFileSystem(row.fileSystem));
    }
    const fs::path folder = row.fileSystem.empty() ? fs::path(".") : folderOn(row.fileSystem);
    const std::string to = (folder / "all.log").string();
    const Bytes log = logFile(100, "the archive|");
    const Bytes day = logFile(1, "the day|");
    const Bytes appended = "appended meanwhile|";
    writeFile(to, log);
    fs::create_hard_link(to, folder / "other-name.log");
    writeFile(root_ / "day.log", day);
    const std::vector<std::string> args = {to, (root_ / "day.log").string(), to};
    HoldAt hold = row.hold;
    if (!onPosix) {
        // Under wine the record is not kept: held as the log is closed once
        // it has been read, its last close before the copy-in writes to it;
        // a first run tells which.
        const fs::path log = fs::absolute(to).lexically_normal();
        const int ordinal = ordinalUnderWine("close", "pwrite64", log, args);
        ASSERT_NE(ordinal, 0);
        hold = {"close", "all.log", false, hostPathOf(log), ordinal};
    }
    writeFile(to, log);
    ASSERT_TRUE(holdMerge(hold, args));
    std::ofstream(to, std::ios::binary | std::ios::app) << appended;
    EXPECT_EQ(releaseHeldRun(&held_), 1);
    EXPECT_EQ(linesOf(readFile(root_ / "held" / "stdout")), std::vector<std::string>{"Error writing 'to-file': " + to});
    EXPECT_EQ(linesOf(readFile(root_ / "held" / "stderr")),
              std::vector<std::string>{"logsplice: " + to + ": the log grew while it was merged; nothing was changed"});
    EXPECT_EQ(hex(readFile(to)), hex(log + appended));
    if (onPosix) {  // the C++ library of mingw tells no link count
        EXPECT_EQ(fs::hard_link_count(to), 2U) << "the names parted";
    }
    EXPECT_EQ(hex(readFile(folder / "other-name.log")), hex(log + appended)) << "the names parted";
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"all.log", "other-name.log"}));
}

INSTANTIATE_TEST_SUITE_P(Surroundings, AppendAtCopyIn, ::testing::ValuesIn(appendAtCopyInRows),
                         [](const ::testing::TestParamInfo<AppendAtCopyInRow>& info) {
                             return rowName(info.param.way);
                         });

// The to-file is from file 2 and hard-linked, so that the whole merge is
// staged, to be copied over it from its start: another program appends to
// it as the copy-in begins (held as the log's record of the copy-in is
// put). The run fails before a byte of the log changes: what came stays,
// and neither the staged merge nor the record is left.
TEST_F(Surroundings, LinesAppendedAsACopyInFromTheStartBeginsAreKept)
{
    REQUIRE(onPosix ? needStrace() : needTracedTool());
    REQUIRE(onPosix ? needAttributes() : "");
    const Bytes head = logFile(5, "");
    const Bytes log = logFile(100, "the archive|");
    const Bytes appended = "appended meanwhile|";
    writeFile("all.log", log);
    fs::create_hard_link("all.log", "other-name.log");
    writeFile(root_ / "head.log", head);
    const std::vector<std::string> args = {(root_ / "head.log").string(), "all.log", "all.log"};
    HoldAt hold = {"fsetxattr", "user.logsplice.append", true};
    if (!onPosix) {
        // Under wine no record is put: held as the log is closed once it
        // has been read, its last close before the copy-in writes to it; a
        // first run tells which.
        const int ordinal = ordinalUnderWine("close", "pwrite64", fs::absolute("all.log"), args);
        ASSERT_NE(ordinal, 0);
        hold = {"close", "all.log", false, hostPathOf(fs::absolute("all.log")), ordinal};
        writeFile("all.log", log);
    }
    ASSERT_TRUE(holdMerge(hold, args));
    std::ofstream("all.log", std::ios::binary | std::ios::app) << appended;
    EXPECT_EQ(releaseHeldRun(&held_), 1);
    EXPECT_EQ(linesOf(readFile(root_ / "held" / "stdout")), std::vector<std::string>{"Error writing 'to-file': all.log"});
    EXPECT_EQ(linesOf(readFile(root_ / "held" / "stderr")),
              std::vector<std::string>{"logsplice: all.log: the log grew while it was merged; nothing was changed"});
    EXPECT_EQ(hex(readFile("all.log")), hex(log + appended)) << "what was appended meanwhile was lost";
    EXPECT_EQ(hex(readFile("other-name.log")), hex(log + appended)) << "the names parted";
    if (onPosix) {  // the C++ library of mingw tells no link count; Windows keeps no record
        EXPECT_EQ(fs::hard_link_count("all.log"), 2U) << "the names parted";
        EXPECT_EQ(runShell("getfattr --only-values -n user.logsplice.append all.log 2>/dev/null", root_).out, "");
    }
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "other-name.log"}));
}

// The user nobody merges into a file of a folder they may not write, so
// the merge is staged in a temporary folder, with a TMPDIR that cannot
// take it safely: one they may not write (it stays set after su), or one
// that another user could read or change, or one on a file system that a
// program serves (FUSE), which reads every byte staged there and could
// change it before it is copied in. The merge is staged in /tmp
// instead: while the run is held, the to-file still holds its old content
// (a signal then would keep it) and nothing of the merge is in TMPDIR.
struct StagingFolderRow {
    std::string what;
    int mode;
    std::string owner;  // chown's argument for TMPDIR
    bool onFuse;        // TMPDIR is bindfs laid over the folder
};
const StagingFolderRow stagingFolderRows[] = {
    {"TMPDIR the user may not write", 0755, "0:0", false},
    {"TMPDIR that others may write", 0777, "0:0", false},
    {"TMPDIR of another user", 0770, "1234:65534", false},
    {"TMPDIR of the user's own on FUSE", 0700, "65534:65534", true},
};

class StagingFolder : public Surroundings, public ::testing::WithParamInterface<StagingFolderRow> {};

TEST_P(StagingFolder, IsOneNoOtherUserReaches)
{
    // The Windows build refuses no temporary folder: the one that
    // GetTempPathW names (TMP, else the profile's) is the user's own.
    REQUIRE(needPosix("a TMPDIR that the tool refuses to stage in"));
    REQUIRE(needAnotherUser());
    const StagingFolderRow& row = GetParam();
    if (row.onFuse) {
        REQUIRE(needFuse());
        whenFinished([this] { endMounts(&mounts_); });
        ASSERT_TRUE(beginMounts(&mounts_));
    }
    const fs::path made = row.onFuse ? mounts_.folder / "own" : root_ / "tmpdir";
    fs::create_directory(made);
    ASSERT_EQ(runShell("chown " + row.owner + " \"$0\"", root_, {made.string()}).status, 0);
    fs::permissions(made, fs::perms(row.mode));
    const fs::path temporary = row.onFuse ? mountBindfs(&mounts_, "tmpdir", made) : made;
    ASSERT_FALSE(temporary.empty());
    fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(".", fs::perms(0755));
    writeFile("a.log", logFile(1, "first"));
    writeFile("c.log", "old content");
    fs::permissions("c.log", fs::perms(0666));
    HeldInput from2 = {};
    ASSERT_TRUE(makeHeldInput(root_, "held.log", &from2));
    fs::permissions(from2.path, fs::perms(0666));
    pid_ = startToolAsNobody("a.log " + from2.path + " c.log", root_, temporary.string());
    ASSERT_GT(pid_, 0);
    const Bytes body(1 << 20, 'b');
    EXPECT_TRUE(feedHeldInput(&from2, logFile(2, body)));
    // Held with 1 MiB of the merge written, wherever the run writes it.
    EXPECT_TRUE(eventually([&] {
        return hasEnded(pid_) || std::max({largestOutputOf(pid_, "."), largestOutputOf(pid_, temporary),
                                           largestOutputOf(pid_, "/tmp")}) >= 1 << 20;
    }));
    EXPECT_TRUE(readFile("c.log") == "old content") << "the to-file was written while a temporary folder could stage";
    EXPECT_EQ(largestOutputOf(pid_, temporary), -1) << "the merge is staged where another user reaches it";
    closeHeldInput(&from2);
    EXPECT_EQ(waitForExit(pid_), 0) << readFile(root_ / "stdout") << readFile(root_ / "stderr");
    EXPECT_TRUE(readFile("c.log") == expectedMerge(logFile(1, "first"), logFile(2, body))) << "the merge differs";
    EXPECT_EQ(namesIn(temporary), std::vector<std::string>{});
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "c.log"}));
}

INSTANTIATE_TEST_SUITE_P(Surroundings, StagingFolder, ::testing::ValuesIn(stagingFolderRows),
                         [](const ::testing::TestParamInfo<StagingFolderRow>& info) { return rowName(info.param.what); });

}  // namespace

namespace {

// A to-file that is a symbolic link is followed: the file it leads to is
// merged in its own folder, whole or not at all, and the link stays a
// link. While the run is held by an input the case writes, the file still
// holds its old content, so that a failure or an interrupt then keeps it.
// The same on every platform; under wine the link is the host's.
TEST_F(Surroundings, SymbolicLinkedToFileKeepsItsOldContentUntilTheCommit)
{
    fs::create_directory("real");
    writeFile("real/c.log", "old content");
    std::error_code ec;
    if (underWine()) {
        ASSERT_TRUE(runHostShell("ln -s real/c.log c.log"));
    } else if (onPosix) {
        fs::create_symlink("real/c.log", "c.log");
    } else {
        fs::create_symlink("real\\c.log", "c.log", ec);
        if (ec) {
            GTEST_SKIP() << "needs a symbolic link, which this user may not make here";
        }
    }
    writeFile("a.log", logFile(1, "first"));
    HeldInput from2 = {};
    ASSERT_TRUE(makeHeldInput(root_, "held.log", &from2));
    pid_ = startProgram(toolPath, {"a.log", from2.path, "c.log"}, root_);
    ASSERT_GT(pid_, 0);
    const Bytes body(1 << 20, 'b');
    EXPECT_TRUE(feedHeldInput(&from2, logFile(2, body)));
    // Held with 1 MiB of the merge written, beside the file, beside the
    // link or into the file.
    EXPECT_TRUE(eventually([&] {
        std::error_code sizeError;
        return hasEnded(pid_) || std::max(largestOutputOf(pid_, "real"), largestOutputOf(pid_, ".")) >= 1 << 20 ||
               fs::file_size("real/c.log", sizeError) >= 1 << 20;
    }));
    EXPECT_TRUE(readFile("real/c.log") == "old content") << "the file the link leads to was written before the commit";
    closeHeldInput(&from2);
    EXPECT_EQ(waitForExit(pid_), 0) << readFile(root_ / "stdout") << readFile(root_ / "stderr");
    EXPECT_TRUE(readFile("real/c.log") == expectedMerge(logFile(1, "first"), logFile(2, body))) << "the merge differs";
    if (underWine()) {
        EXPECT_TRUE(runHostShell("test -L c.log && echo link >../link-kept"));
        EXPECT_EQ(readFile(root_ / "link-kept"), "link\n") << "the link was replaced";
    } else {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status("c.log"))) << "the link was replaced";
    }
    EXPECT_EQ(namesIn("real"), std::vector<std::string>{"c.log"});
}

}  // namespace
