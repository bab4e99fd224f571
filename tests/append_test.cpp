// Append: a log merged into itself as from file 1, where the file system
// keeps a record on the log and shares no blocks, gets only the day's
// body at its end and then the count. Time and room follow the day; a run
// killed at any step of the commit leaves the old log or the merge whole
// once the next run into it has resolved the record; and what another
// program does to the log meanwhile is never lost.
#include "held_call.h"
#include "mid_run.h"
#include "mounts.h"
#include "suite.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace {

const std::string recordName = "user.logsplice.append";
// On Windows the record is the log's stream of this name.
const std::string recordStream = ":logsplice.append";

class Append : public LogspliceTest {
protected:
    // "" where a file in `folder` can hold the record, else why not.
    std::string needRecordIn(const fs::path& folder)
    {
        if (keepsAppendRecords(folder)) {
            return "";
        }
        return onPosix ? "needs a file system that keeps user attributes (setfattr) in " + folder.string()
                       : "needs a volume that keeps named streams (NTFS) in " + folder.string() +
                             ", which wine's do not (probe.log:probe is a file of its own there)";
    }

    CaseMounts mounts_;
    HeldRun held_;
    HeldRun reader_;  // a second held run, beside held_

    // The three logs the cases of a run meanwhile begin with: the archive
    // all.log, the day appended to it, and the other log a reader merges
    // it with.
    struct ThreeLogs {
        Bytes log;
        Bytes day;
        Bytes other;
    };
    ThreeLogs writeThreeLogs()
    {
        const ThreeLogs logs = {logFile(3, "line1|line2|line3|"), logFile(2, "day-1|day-2|"), logFile(1, "other|")};
        writeFile("all.log", logs.log);
        writeFile("day.log", logs.day);
        writeFile("other.log", logs.other);
        return logs;
    }

    // The record on the log at `path`, "" where none.
    std::string recordOn(const fs::path& path)
    {
        if (!onPosix) {
            return readFile(path.string() + recordStream);
        }
        return runShell("getfattr --only-values -n " + recordName + " \"$0\" 2>/dev/null", root_, {path.string()}).out;
    }

    // Whether the log at `path` holds a record, an empty one too.
    bool holdsRecord(const fs::path& path)
    {
        if (!onPosix) {
            return fs::exists(path.string() + recordStream);
        }
        return runShell("getfattr -n " + recordName + " \"$0\" >/dev/null 2>&1", root_, {path.string()}).status == 0;
    }

    // Puts a record on the log at `path`, as a cut run or another program
    // would leave it.
    bool putRecord(const fs::path& path, const std::string& record)
    {
        if (!onPosix) {
            std::ofstream out(path.string() + recordStream, std::ios::binary | std::ios::trunc);
            return static_cast<bool>(out << record);
        }
        return runShell("setfattr -n " + recordName + " -v \"$0\" \"$1\"", root_, {record, path.string()}).status == 0;
    }
};

// The log grows by the day in place, with one link or two: its inode stays
// (the other name shows the merge too), and on a disk with room for the
// day but not for a copy of the log (a 1 MiB tmpfs of the case's own),
// the day goes in.
TEST_F(Append, DayGoesInWhereACopyOfTheLogHasNoRoom)
{
    REQUIRE(needRoot("a tmpfs of the case's own"));
    whenFinished([this] { endMounts(&mounts_); });
    ASSERT_TRUE(beginMounts(&mounts_));
    const fs::path folder = mountTmpfs(&mounts_, "small", "1m");
    ASSERT_FALSE(folder.empty());
    REQUIRE(needRecordIn(folder));
    // On the 1 MiB disk: the log, 700 KiB, the day staged and then
    // appended, 2 x 100 KiB; a copy of the log would need 800 KiB more.
    const Bytes log = logFile(7, Bytes(700 << 10, 'a'));
    const Bytes day = logFile(2, Bytes(100 << 10, 'b'));
    writeFile("day.log", day);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked" : "one link");
        const fs::path to = folder / "all.log";
        writeFile(to, log);
        if (linked) {
            fs::create_hard_link(to, folder / "other-name.log");
        }
        const RunResult result = runTool({to.string(), "day.log", to.string()});
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.out) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(readFile(to) == expectedMerge(log, day)) << "the log holds " << fs::file_size(to) << " bytes";
        EXPECT_EQ(recordOn(to), "");
        if (linked) {
            EXPECT_EQ(fs::hard_link_count(to), 2U) << "the names parted";
            EXPECT_TRUE(readFile(folder / "other-name.log") == expectedMerge(log, day));
            fs::remove(folder / "other-name.log");
        }
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"all.log"});
        fs::remove(to);
    }
}

// A file system that shows the user's attributes but takes none (bindfs
// with xattr-ro), or on Windows a volume that keeps no named streams (FAT,
// exFAT, wine's): no record can be kept, and the log is merged as it was
// before there was an append in place, with nothing left beside it.
TEST_F(Append, LogThatTakesNoRecordIsMergedAsBefore)
{
    fs::path source = ".";
    fs::path view = ".";
    if (onPosix) {
        REQUIRE(needFuse());
        whenFinished([this] { endMounts(&mounts_); });
        ASSERT_TRUE(beginMounts(&mounts_));
        source = mounts_.folder / "source";
        fs::create_directory(source);
    } else {
        const std::string keeps = needRecordIn(".");
        REQUIRE(keeps.empty() ? "needs a volume that keeps no named streams (FAT, exFAT, wine's)" : "");
    }
    const Bytes log = logFile(3, "line1|line2|line3|");
    const Bytes day = logFile(2, "day-1|day-2|");
    writeFile(source / "all.log", log);
    writeFile("day.log", day);
    if (onPosix) {
        view = mountBindfs(&mounts_, "view", source, "xattr-ro");
        ASSERT_FALSE(view.empty());
    }
    const std::string to = (view / "all.log").string();
    const RunResult result = runTool({to, "day.log", to});
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.out) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(hex(readFile(source / "all.log")), hex(expectedMerge(log, day)));
    EXPECT_EQ(recordOn(source / "all.log"), "");
    const std::vector<std::string> left =
        onPosix ? std::vector<std::string>{"all.log"} : std::vector<std::string>{"all.log", "day.log"};
    EXPECT_EQ(namesIn(source), left);
}

// Where the file system shares blocks (btrfs), a copy of the log costs
// nothing, and the replacement, which a reader sees old or new and whole,
// stays: the log is a new file. Where it does not (the work folder, on
// ext4 or tmpfs), the log keeps its inode.
TEST_F(Append, ReplacedWhereTheFileSystemSharesBlocks)
{
    REQUIRE(needPosix("inode numbers"));
    REQUIRE(needFileSystem("btrfs"));
    REQUIRE(needRecordIn("."));
    const Bytes log = logFile(7, "the archive|");
    const Bytes day = logFile(1, "the day|");
    writeFile("day.log", day);
    for (const bool sharing : {true, false}) {
        SCOPED_TRACE(sharing ? "btrfs" : "the work folder");
        const fs::path to = (sharing ? folderOn("btrfs") : fs::path(".")) / "all.log";
        writeFile(to, log);
        const std::string before = runShell("stat -c %i \"$0\"", root_, {to.string()}).out;
        EXPECT_EQ(runTool({to.string(), "day.log", to.string()}).status, 0);
        EXPECT_EQ(hex(readFile(to)), hex(expectedMerge(log, day)));
        const std::string after = runShell("stat -c %i \"$0\"", root_, {to.string()}).out;
        EXPECT_EQ(before != after, sharing) << "inode " << before << " then " << after;
    }
}

// The run is killed (strace's signal=KILL) at each write, sync, name and
// attribute call of the commit, one row each, as the calls come in a
// plain run: appended in place, and a staged merge copied in over a
// hard-linked to-file. The next run, which appends an empty day, then
// finds the old log, or the merge whole, with no record and nothing beside
// it, and says what it resolved.
struct CutRow {
    std::string way;
    std::string to;         // the to-file; from file 1 is all.log, from file 2 day.log
    std::string mergeOnce;  // a kill after this call (its line holds it) leaves the merge
    std::vector<std::string> told;  // what the next run may say where it resolves a record
};
const CutRow cutRows[] = {
    {"appended in place", "all.log", "pwrite64(",
     {"logsplice: all.log: an append that was cut short had finished; it is kept",
      "logsplice: all.log: an append that was cut short is undone; the log holds what it held before"}},
    {"staged over a hard link", "to.log", "linkat(",
     {"logsplice: to.log: a merge copied in that was cut short is finished",
      "logsplice: to.log: a merge copied in that was cut short left the log whole"}},
};

class CutInCommit : public Append, public ::testing::WithParamInterface<CutRow> {};

TEST_P(CutInCommit, IsWholeOrUndoneByTheNextRun)
{
    const CutRow& row = GetParam();
    REQUIRE(needRecordIn("."));
    REQUIRE(needStrace());
    const Bytes log = logFile(7, "the archive|");
    const Bytes old = logFile(3, "an older merge|");
    const Bytes day = logFile(2, Bytes(100 << 10, 'd'));
    const Bytes merged = expectedMerge(log, day);
    writeFile("day.log", day);
    writeFile("empty.log", logFile(0, ""));
    const bool appending = row.to == "all.log";
    const Bytes before = appending ? log : old;
    std::vector<std::string> names = {"all.log", "day.log", "empty.log"};
    auto prepare = [&] {
        writeFile("all.log", log);
        if (!appending) {
            fs::remove("to.log");
            fs::remove("other-name.log");
            writeFile("to.log", old);
            fs::create_hard_link("to.log", "other-name.log");
        }
    };
    if (!appending) {
        names = {"all.log", "day.log", "empty.log", "other-name.log", "to.log"};
    }
    const std::string calls =
        "fallocate,fsetxattr,fremovexattr,fsync,fdatasync,write,pwrite64,copy_file_range,ftruncate,linkat,unlinkat";
    prepare();
    ASSERT_EQ(runShell(strace + " -qq -o ../trace.txt -e trace=" + calls + " \"$0\" all.log day.log \"$1\"", root_,
                       {toolPath, row.to})
                  .status,
              0);
    struct Step {
        std::string call;
        int ordinal;
        bool merged;  // the merge stays after a kill here
    };
    std::vector<Step> steps;
    std::map<std::string, int> ordinals;
    bool inCommit = false;
    bool mergeStays = false;
    for (const std::string& line : linesOf(readFile(root_ / "trace.txt"))) {
        const std::string call = line.substr(0, line.find('('));
        const int ordinal = ++ordinals[call];
        // The commit begins as the room for it is taken.
        inCommit = inCommit || call == "fallocate";
        if (inCommit) {
            steps.push_back({call, ordinal, mergeStays});
            // In place, the count is the two bytes at offset 6.
            mergeStays = mergeStays || (line.rfind(row.mergeOnce, 0) == 0 &&
                                        (!appending || line.find(", 2, 6)") != std::string::npos));
        }
    }
    ASSERT_GE(steps.size(), 8U) << readFile(root_ / "trace.txt");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.call + " #" + std::to_string(step.ordinal));
        prepare();
        const ProgramResult killed =
            runShell("exec " + strace + " -qq -o /dev/null -e trace=" + step.call + " -e inject=" + step.call +
                         ":signal=KILL:when=" + std::to_string(step.ordinal) + " \"$0\" all.log day.log \"$1\"",
                     root_, {toolPath, row.to});
        EXPECT_EQ(killed.status, 128 + 9);
        const RunResult next = runTool({row.to, "empty.log", row.to});
        EXPECT_EQ(next.status, 0) << ::testing::PrintToString(next.out) << next.err;
        const Bytes now = readFile(row.to);
        EXPECT_TRUE(now == (step.merged ? merged : before))
            << "the log is neither the old one nor the merge: " << now.size() << " bytes";
        if (!appending) {
            EXPECT_TRUE(readFile("other-name.log") == now) << "the names parted";
        }
        const std::vector<std::string> told = linesOf(next.err);
        EXPECT_LE(told.size(), 1U) << next.err;
        if (!told.empty()) {
            EXPECT_NE(std::find(row.told.begin(), row.told.end(), told[0]), row.told.end()) << told[0];
        }
        if (appending && !told.empty()) {
            EXPECT_EQ(told[0], row.told[step.merged ? 0 : 1]);
        }
        EXPECT_EQ(recordOn(row.to), "");
        EXPECT_EQ(filesInWorkFolder(), names);
    }
}

INSTANTIATE_TEST_SUITE_P(Append, CutInCommit, ::testing::ValuesIn(cutRows),
                         [](const ::testing::TestParamInfo<CutRow>& info) { return rowName(info.param.way); });

// A log that holds the record of an append cut short is only read by a run
// that merges it into another file: that run fails and changes nothing,
// and the record stays for a merge into the log. A record that no longer
// fits the log (it was cut shorter since) is left, and the merge into it
// fails too.
TEST_F(Append, RecordOfACutAppendIsResolvedOnlyByAMergeIntoTheLog)
{
    REQUIRE(needRecordIn("."));
    // The tail went in, but not the count.
    const Bytes log = logFile(6, "the archive|the day|");
    writeFile("all.log", log);
    writeFile("day.log", logFile(1, "the day|"));
    const std::string record = "old " + std::to_string(log.size() - 8) + " 6 new " + std::to_string(log.size()) + " 7";
    ASSERT_TRUE(putRecord("all.log", record));
    const std::string cause =
        "a merge into this log was cut short; a merge into it first finishes or undoes that; nothing was changed";
    expectFailure(runTool({"all.log", "day.log", "out.log"}), "Error reading 'from file 1': all.log", cause);
    expectFailure(runTool({"day.log", "all.log", "out.log"}), "Error reading 'from file 2': all.log", cause);
    EXPECT_EQ(readFile("all.log"), log);
    EXPECT_EQ(recordOn("all.log"), record);
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day.log"}));

    const Bytes shorter = logFile(7, "rotated|");
    writeFile("all.log", shorter);
    ASSERT_TRUE(putRecord("all.log", record));
    expectFailure(runTool({"all.log", "day.log", "all.log"}), "Error opening 'to-file': all.log",
                  "a merge into this log was cut short, and the log has changed since; nothing was changed");
    EXPECT_EQ(readFile("all.log"), shorter);
    EXPECT_EQ(recordOn("all.log"), record);

    // The record fits: the merge into the log undoes the cut append
    // first, and then appends.
    writeFile("all.log", log);
    ASSERT_TRUE(putRecord("all.log", record));
    const RunResult result = runTool({"all.log", "day.log", "all.log"});
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.out);
    EXPECT_EQ(linesOf(result.err),
              std::vector<std::string>{
                  "logsplice: all.log: an append that was cut short is undone; the log holds what it held before"});
    EXPECT_EQ(hex(readFile("all.log")), hex(expectedMerge(logFile(6, "the archive|"), logFile(1, "the day|"))));
    EXPECT_EQ(recordOn("all.log"), "");
}

// An empty record, as a retire that could only empty it leaves (Windows,
// where another program held the stream), or a record's creation cut
// before its text: it is none. A run that reads the log as an input
// merges it, and the next merge into the log appends and takes the empty
// record away, telling nothing.
TEST_F(Append, EmptyRecordIsNone)
{
    REQUIRE(needRecordIn("."));
    const Bytes log = logFile(6, "the archive|");
    const Bytes day = logFile(1, "the day|");
    writeFile("all.log", log);
    writeFile("day.log", day);
    ASSERT_TRUE(putRecord("all.log", ""));
    ASSERT_TRUE(holdsRecord("all.log"));
    RunResult result = runTool({"all.log", "day.log", "out.log"});
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.out) << result.err;
    EXPECT_EQ(hex(readFile("out.log")), hex(expectedMerge(log, day)));
    result = runTool({"all.log", "day.log", "all.log"});
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.out) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(hex(readFile("all.log")), hex(expectedMerge(log, day)));
    EXPECT_FALSE(holdsRecord("all.log")) << "the empty record was left";
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day.log", "out.log"}));
}

// A record of an append cut short, and a log that has changed since in a
// way the cut could not leave: a line another program appended after the
// cut (the size between the old and the new), the log rewritten whole
// (another count), or numbers no append makes. The merge into the log
// fails with the cause, and cuts nothing.
struct StaleRecordRow {
    std::string what;
    Bytes log;
    std::string record;
    std::string cause;
};
const std::string changedSince =
    "a merge into this log was cut short, and the log has changed since; nothing was changed";
const Bytes archive = logFile(6, "the archive|");
const std::string archiveRecord =
    "old " + std::to_string(archive.size()) + " 6 new " + std::to_string(archive.size() + 8) + " 7";
const StaleRecordRow staleRecordRows[] = {
    {"a line appended since", archive + "DAEMON|", archiveRecord, changedSince},
    {"rewritten whole since", logFile(9, "the restored|"), archiveRecord, changedSince},
    {"the new count without the tail", logFile(7, "the archive|"), archiveRecord, changedSince},
    {"sizes no append makes", Bytes(archive) + Bytes(1000, 'x'), "old 12 0 new 18446744073709551615 0",
     std::string("the log holds a record of an append (") +
         (onPosix ? "user.logsplice.append" : "the stream logsplice.append") +
         ") that this tool cannot read; nothing was changed"},
};

class StaleRecord : public Append, public ::testing::WithParamInterface<StaleRecordRow> {};

TEST_P(StaleRecord, CutsNothing)
{
    const StaleRecordRow& row = GetParam();
    REQUIRE(needRecordIn("."));
    writeFile("all.log", row.log);
    writeFile("empty.log", logFile(0, ""));
    ASSERT_TRUE(putRecord("all.log", row.record));
    expectFailure(runTool({"all.log", "empty.log", "all.log"}), "Error opening 'to-file': all.log", row.cause);
    EXPECT_EQ(hex(readFile("all.log")), hex(row.log)) << "bytes another program wrote were cut";
    EXPECT_EQ(recordOn("all.log"), row.record);
}

INSTANTIATE_TEST_SUITE_P(Append, StaleRecord, ::testing::ValuesIn(staleRecordRows),
                         [](const ::testing::TestParamInfo<StaleRecordRow>& info) {
                             return rowName(info.param.what);
                         });

// A record that names a staged merge this tool did not make for this log,
// as anyone who may write the log can put one on it: a file beside it of
// another name, or of the staged form but another identity, another link
// or the case's copy of it. The run that resolves it reads and removes
// nothing, fails with the cause, and leaves the record.
struct ForeignStagedRow {
    std::string what;
    std::string planted;  // the staged file's name, made beside the log with secret content
    bool linked;          // the planted file has a second link
    bool recordsIdentity;  // the record names the planted file's own identity
};
const ForeignStagedRow foreignStagedRows[] = {
    {"another name", "secret.key", false, true},
    {"another log's staged name", ".other.log.tmp-abcd1234", false, true},
    {"the staged form, another identity", ".all.log.tmp-abcd1234", false, false},
    {"the staged form with a second link", ".all.log.tmp-abcd1234", true, true},
};

class ForeignStaged : public Append, public ::testing::WithParamInterface<ForeignStagedRow> {};

TEST_P(ForeignStaged, IsNeverReadNorRemoved)
{
    const ForeignStagedRow& row = GetParam();
    REQUIRE(needRecordIn("."));
    const Bytes log = logFile(3, "line1|line2|line3|");
    const Bytes secret = logFile(1, "secret|");
    writeFile("all.log", log);
    writeFile("empty.log", logFile(0, ""));
    writeFile(row.planted, secret);
    std::vector<std::string> names = {row.planted, "all.log", "empty.log"};
    if (row.linked) {
        fs::create_hard_link(row.planted, "second.key");
        names.push_back("second.key");
    }
    std::sort(names.begin(), names.end());
    const std::string identity = row.recordsIdentity ? identityAsRecorded(row.planted) : "1 2";
    const std::string record = "staged " + std::to_string(secret.size()) + " " + std::to_string(log.size()) + " " +
                               identity + " " + identityAsRecorded(".") + " " + row.planted;
    ASSERT_TRUE(putRecord("all.log", record));
    const RunResult result = runTool({"all.log", "empty.log", "all.log"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, std::vector<std::string>{"Error opening 'to-file': all.log"});
    EXPECT_NE(result.err.find("nothing was changed"), std::string::npos) << result.err;
    EXPECT_EQ(readFile("all.log"), log) << "the planted file was copied into the log";
    EXPECT_EQ(readFile(row.planted), secret);
    EXPECT_EQ(recordOn("all.log"), record);
    EXPECT_EQ(filesInWorkFolder(), names);
}

INSTANTIATE_TEST_SUITE_P(Append, ForeignStaged, ::testing::ValuesIn(foreignStagedRows),
                         [](const ::testing::TestParamInfo<ForeignStagedRow>& info) {
                             return rowName(info.param.what);
                         });

// A staged copy-in cut short over a log with a name in each of two
// folders: the next run through the other folder's name does not find the
// staged merge, fails and changes nothing, as it does where the log has
// grown past both the old log and the merge since; the next run through
// the name it was merged under finishes it.
TEST_F(Append, StagedCopyInIsFinishedOnlyBesideItsOwnName)
{
    REQUIRE(needRecordIn("."));
    const Bytes torn = logFile(4, "the head|") + Bytes(200, 'o');
    const Bytes merged = logFile(9, "the head|the archive|");
    fs::create_directories("a");
    fs::create_directories("b");
    writeFile("a/all.log", torn);
    fs::create_hard_link("a/all.log", "b/all.log");
    writeFile("a/.all.log.tmp-abcd1234", merged);
    writeFile("empty.log", logFile(0, ""));
    const std::string record = "staged " + std::to_string(merged.size()) + " " + std::to_string(torn.size()) + " " +
                               identityAsRecorded("a/.all.log.tmp-abcd1234") + " " + identityAsRecorded("a") +
                               " .all.log.tmp-abcd1234";
    ASSERT_TRUE(putRecord("a/all.log", record));
    expectFailure(runTool({"b/all.log", "empty.log", "b/all.log"}), "Error opening 'to-file': b/all.log",
                  "a merge into this log was cut short, and its staged merge is in another folder, beside the name "
                  "it was merged under; a merge into the log by that name finishes it; nothing was changed");
    EXPECT_EQ(readFile("b/all.log"), torn);
    EXPECT_EQ(recordOn("b/all.log"), record);
    // A line another program appended since the cut, past both the old log
    // and the merge, is kept.
    const Bytes longer = torn + Bytes(merged.size(), 'L');
    writeFile("a/all.log", longer);
    expectFailure(runTool({"a/all.log", "empty.log", "a/all.log"}), "Error opening 'to-file': a/all.log",
                  "a merge into this log was cut short, and the log has changed since; nothing was changed");
    EXPECT_EQ(readFile("a/all.log"), longer);
    writeFile("a/all.log", torn);
    const RunResult result = runTool({"a/all.log", "empty.log", "a/all.log"});
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.out) << result.err;
    EXPECT_EQ(linesOf(result.err),
              std::vector<std::string>{"logsplice: a/all.log: a merge copied in that was cut short is finished"});
    EXPECT_EQ(hex(readFile("b/all.log")), hex(expectedMerge(merged, logFile(0, ""))));
    EXPECT_EQ(namesIn("a"), std::vector<std::string>{"all.log"});
}

// A hard-linked log in an append-only folder (chattr +a), which takes no
// staged merge beside it: the merge is staged in TMPDIR, which every log
// of that name shares. The run is killed during the copy-in, once the
// merge is copied over the log and before the log is cut to it, so the
// log is torn. The next run into the log, and a run that only reads it,
// fail and change nothing, rather than merge the torn log; the whole
// merge is kept in TMPDIR under the name the record gives. Put over the
// log, with the record removed, it merges again as any log.
TEST_F(Append, CopyInFromTheTemporaryFolderCutShortHoldsTheLog)
{
    REQUIRE(needStrace());
    REQUIRE(needFileSystem("ext4"));
    REQUIRE(needRecordIn(folderOn("ext4")));
    const fs::path appendOnly = folderOn("ext4") / "append-only";
    fs::create_directory(appendOnly);
    const fs::path to = appendOnly / "all.log";
    const Bytes old = logFile(7, "an older archive, longer than the merge|");
    const Bytes merged = expectedMerge(logFile(1, "one|"), logFile(2, "two|"));
    writeFile(to, old);
    fs::create_hard_link(to, appendOnly / "other-name.log");
    writeFile("a.log", logFile(1, "one|"));
    writeFile("b.log", logFile(2, "two|"));
    writeFile("empty.log", logFile(0, ""));
    fs::create_directory(root_ / "tmp");
    fs::permissions(root_ / "tmp", fs::perms::owner_all);
    ASSERT_EQ(runShell("chattr +a \"$0\"", root_, {appendOnly.string()}).status, 0);
    whenFinished([this, appendOnly] { runShell("chattr -a \"$0\"", root_, {appendOnly.string()}); });
    const ProgramResult killed =
        runShell("TMPDIR=\"$2\" exec " + strace +
                     " -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:signal=KILL:when=1 \"$0\" a.log b.log "
                     "\"$1\"",
                 root_, {toolPath, to.string(), (root_ / "tmp").string()});
    ASSERT_EQ(killed.status, 128 + 9);
    const Bytes torn = readFile(to);
    ASSERT_NE(torn, old);
    ASSERT_NE(torn, merged);
    const std::string record = recordOn(to);
    ASSERT_EQ(record.rfind("apart ", 0), 0U) << record;
    const std::string kept = record.substr(record.rfind(' ') + 1);
    EXPECT_EQ(namesIn(root_ / "tmp"), std::vector<std::string>{kept});
    EXPECT_EQ(hex(readFile(root_ / "tmp" / kept)), hex(merged));
    expectFailure(runTool({to.string(), "empty.log", to.string()}), "Error opening 'to-file': " + to.string(),
                  "a merge copied in from the temporary folder was cut short, and the log may be torn; the whole merge "
                  "is kept there, under the name its record (user.logsplice.append) gives: copy it over the log, then "
                  "remove the record; nothing was changed");
    expectFailure(runTool({to.string(), "b.log", "out.log"}), "Error reading 'from file 1': " + to.string(),
                  "a merge into this log was cut short; a merge into it first finishes or undoes that; nothing was "
                  "changed");
    EXPECT_EQ(hex(readFile(to)), hex(torn));
    EXPECT_EQ(recordOn(to), record);
    // As the cause says: the kept merge over the log, the record removed.
    ASSERT_EQ(runShell("cat \"$0\" > \"$1\" && setfattr -x user.logsplice.append \"$1\"", root_,
                       {(root_ / "tmp" / kept).string(), to.string()})
                  .status,
              0);
    const RunResult next = runTool({to.string(), "empty.log", to.string()});
    EXPECT_EQ(next.status, 0) << ::testing::PrintToString(next.out) << next.err;
    EXPECT_EQ(hex(readFile(appendOnly / "other-name.log")), hex(merged));
}

// A staged copy-in cut short, its record in either form: each identity
// with the upper half of a 128-bit file id (ReFS; 0 elsewhere), or
// without it, as the tool wrote it before, for which that half is 0. The
// next run finishes the copy-in only where the identities are the staged
// file's and its folder's, whole: a high half that is not theirs, as on
// ReFS the lower half alone may be another file's, finishes nothing.
struct StagedFormRow {
    std::string what;
    std::string stagedHigh;  // "" for the form without the high halves
    std::string folderHigh;
    std::string cause;  // "" where the copy-in is finished
};
const StagedFormRow stagedFormRows[] = {
    {"the form without the high halves", "", "", ""},
    {"the form with the high halves", "0", "0", ""},
    {"another high half of the staged file", "7", "0",
     "a merge into this log was cut short, and the staged merge its record names is not the one this tool made; "
     "nothing was changed"},
    {"another high half of the folder", "0", "9",
     "a merge into this log was cut short, and its staged merge is in another folder, beside the name it was merged "
     "under; a merge into the log by that name finishes it; nothing was changed"},
};

class StagedForm : public Append, public ::testing::WithParamInterface<StagedFormRow> {};

TEST_P(StagedForm, IsFinishedOnlyForTheWholeIdentity)
{
    const StagedFormRow& row = GetParam();
    REQUIRE(needRecordIn("."));
    const Bytes torn = logFile(4, "the head|") + Bytes(200, 'o');
    const Bytes merged = logFile(9, "the head|the archive|");
    writeFile("all.log", torn);
    writeFile(".all.log.tmp-abcd1234", merged);
    writeFile("empty.log", logFile(0, ""));
    const auto withHigh = [](const std::string& identity, const std::string& high) {
        return high.empty() ? identity : identity + " " + high;
    };
    const std::string record = "staged " + std::to_string(merged.size()) + " " + std::to_string(torn.size()) + " " +
                               withHigh(identityAsRecorded(".all.log.tmp-abcd1234"), row.stagedHigh) + " " +
                               withHigh(identityAsRecorded("."), row.folderHigh) + " .all.log.tmp-abcd1234";
    ASSERT_TRUE(putRecord("all.log", record));
    const RunResult result = runTool({"all.log", "empty.log", "all.log"});
    if (row.cause.empty()) {
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(result.out) << result.err;
        EXPECT_EQ(linesOf(result.err),
                  std::vector<std::string>{"logsplice: all.log: a merge copied in that was cut short is finished"});
        EXPECT_EQ(hex(readFile("all.log")), hex(expectedMerge(merged, logFile(0, ""))));
        EXPECT_EQ(recordOn("all.log"), "");
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "empty.log"}));
        return;
    }
    expectFailure(result, "Error opening 'to-file': all.log", row.cause);
    EXPECT_EQ(readFile("all.log"), torn);
    EXPECT_EQ(readFile(".all.log.tmp-abcd1234"), merged);
    EXPECT_EQ(recordOn("all.log"), record);
}

INSTANTIATE_TEST_SUITE_P(Append, StagedForm, ::testing::ValuesIn(stagedFormRows),
                         [](const ::testing::TestParamInfo<StagedFormRow>& info) {
                             return rowName(info.param.what);
                         });

// Another program changes the log while a run appends to it, as the day
// comes through a FIFO that the case writes: a rotation that cuts it and
// writes a new line, a rewrite at the same size (its count), a line
// appended. The run fails before a byte of the log changes and says what
// happened; what the other program did stays. With one link and with two.
// On Windows the FIFO is a named pipe, and the suite makes the change.
struct ChangeMeanwhileRow {
    std::string what;
    std::string command;  // run in the work folder while the run waits for the day
    void (*change)();     // the same change, made by the suite itself where there is no shell (Windows)
    bool grew;
};
const ChangeMeanwhileRow changeMeanwhileRows[] = {
    {"rotation that truncates", ": > all.log && printf 'NEW-LINE' >> all.log", [] { writeFile("all.log", "NEW-LINE"); },
     false},
    {"rewrite at the same size", "printf '\\011\\000' | dd of=all.log bs=1 seek=6 conv=notrunc status=none",
     [] {
         std::fstream log("all.log", std::ios::binary | std::ios::in | std::ios::out);
         log.seekp(6);
         log.write("\011\000", 2);
     },
     false},
    {"line appended", "printf 'appended meanwhile|' >> all.log",
     [] { std::ofstream("all.log", std::ios::binary | std::ios::app) << "appended meanwhile|"; }, true},
};

class ChangeMeanwhile : public Append, public ::testing::WithParamInterface<ChangeMeanwhileRow> {};

TEST_P(ChangeMeanwhile, IsKeptAndTheRunFails)
{
    const ChangeMeanwhileRow& row = GetParam();
    const Bytes log = logFile(7, "the archive|");
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked" : "one link");
        writeFile("all.log", log);
        if (linked) {
            fs::create_hard_link("all.log", "other-name.log");
        }
        HeldInput day = {};
        ASSERT_TRUE(makeHeldInput(root_, "day.log", &day));
        pid_ = startProgram(toolPath, {"all.log", day.path, "all.log"}, root_);
        ASSERT_GT(pid_, 0);
        EXPECT_TRUE(feedHeldInput(&day, logFile(1, Bytes(1 << 20, 'd'))));
        if (onPosix) {
            ASSERT_TRUE(eventually([&] { return largestOutputOf(pid_, ".") >= 1 << 20 || hasEnded(pid_); }));
            fs::create_directories(root_ / "other-program");
            ASSERT_EQ(runShell(row.command, root_ / "other-program").status, 0);
        } else {
            // The pipe holds 64 KiB: the feed is done once the run has read
            // the rest of the day, long after it looked at the log.
            row.change();
        }
        const Bytes changed = readFile("all.log");
        closeHeldInput(&day);
        EXPECT_EQ(waitForExit(pid_), 1);
        EXPECT_EQ(linesOf(readFile(root_ / "stdout")), std::vector<std::string>{"Error writing 'to-file': all.log"});
        EXPECT_EQ(linesOf(readFile(root_ / "stderr")),
                  std::vector<std::string>{row.grew ? "logsplice: all.log: the log grew while it was merged; nothing was changed"
                                                    : "logsplice: all.log: the log changed meanwhile; nothing was changed"});
        EXPECT_EQ(hex(readFile("all.log")), hex(changed)) << "what the other program did was lost";
        if (linked) {
            if (onPosix) {  // the C++ library of mingw tells no link count
                EXPECT_EQ(fs::hard_link_count("all.log"), 2U);
            }
            EXPECT_EQ(hex(readFile("other-name.log")), hex(changed)) << "the names parted";
            fs::remove("other-name.log");
        }
        EXPECT_EQ(filesInWorkFolder(), std::vector<std::string>{"all.log"});
    }
}

INSTANTIATE_TEST_SUITE_P(Append, ChangeMeanwhile, ::testing::ValuesIn(changeMeanwhileRows),
                         [](const ::testing::TestParamInfo<ChangeMeanwhileRow>& info) {
                             return rowName(info.param.what);
                         });

// Another program changes the log while the run is held in its commit,
// after the last look at the stamp the run took as it read the log: as the
// room is taken, once it is taken (both move the change time, as the
// record does), and as the record is synced. What the other program did
// stays, and the run fails before a byte of the tail or the count goes in.
struct ChangeInCommitRow {
    std::string what;
    HoldAt hold;
};
const ChangeInCommitRow changeInCommitRows[] = {
    {"as the room is taken", {"fallocate", ""}},
    {"once the room is taken", {"fallocate", "", true}},
    {"as the record is synced", {"fsync", ""}},
};

class ChangeInCommit : public Append, public ::testing::WithParamInterface<ChangeInCommitRow> {};

TEST_P(ChangeInCommit, IsKeptAndTheRunFails)
{
    const ChangeInCommitRow& row = GetParam();
    REQUIRE(needRecordIn("."));
    REQUIRE(needStrace());
    const Bytes log = logFile(3, "line1|line2|line3|");
    writeFile("day.log", logFile(2, "day-1|day-2|"));
    whenFinished([this] { releaseHeldRun(&held_); });
    for (const ChangeMeanwhileRow& change : changeMeanwhileRows) {
        SCOPED_TRACE(change.what);
        writeFile("all.log", log);
        const fs::path capture = root_ / rowName(change.what);
        ASSERT_TRUE(startHeldRun(row.hold, {"all.log", "day.log", "all.log"}, capture, &held_));
        fs::create_directories(root_ / "other-program");
        ASSERT_EQ(runShell(change.command, root_ / "other-program").status, 0);
        const Bytes changed = readFile("all.log");
        EXPECT_EQ(releaseHeldRun(&held_), 1);
        EXPECT_EQ(linesOf(readFile(capture / "stdout")), std::vector<std::string>{"Error writing 'to-file': all.log"});
        EXPECT_EQ(readFile(capture / "stderr"),
                  change.grew ? "logsplice: all.log: the log grew while it was merged; nothing was changed\n"
                              : "logsplice: all.log: the log changed meanwhile; nothing was changed\n");
        EXPECT_EQ(hex(readFile("all.log")), hex(changed)) << "what the other program did was lost";
        EXPECT_EQ(recordOn("all.log"), "");
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day.log"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Append, ChangeInCommit, ::testing::ValuesIn(changeInCommitRows),
                         [](const ::testing::TestParamInfo<ChangeInCommitRow>& info) {
                             return rowName(info.param.what);
                         });

// A staged merge's name that a file already has (strace makes the first
// link fail with EEXIST, as a file planted at that name would): another
// name is recorded and given, and the merge goes in, with nothing left
// beside the log.
TEST_F(Append, StagedNameThatIsTakenIsTriedAnew)
{
    REQUIRE(needStrace());
    REQUIRE(needRecordIn("."));
    const Bytes log = logFile(3, "line1|line2|line3|");
    const Bytes head = logFile(2, "head-1|head-2|");
    writeFile("all.log", log);
    fs::create_hard_link("all.log", "other-name.log");
    writeFile("head.log", head);
    const std::string taken = "-e inject=linkat:error=EEXIST:when=1";
    const ProgramResult result =
        runShell(strace + " -qq -o ../trace.txt -e trace=linkat " + taken + " \"$0\" head.log all.log all.log", root_,
                 {toolPath});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(faultMissedIn(readFile(root_ / "trace.txt"), taken), "");
    const std::vector<std::string> links = linesOf(readFile(root_ / "trace.txt"));
    ASSERT_GE(links.size(), 2U) << readFile(root_ / "trace.txt");
    EXPECT_NE(links[0].substr(links[0].find(", \"")), links[1].substr(links[1].find(", \"")))
        << "the same name was tried twice";
    EXPECT_EQ(hex(readFile("all.log")), hex(expectedMerge(head, log)));
    EXPECT_EQ(hex(readFile("other-name.log")), hex(expectedMerge(head, log)));
    EXPECT_EQ(recordOn("all.log"), "");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "head.log", "other-name.log"}));
}

// A commit that fails once the room for the merge is taken (fallocate,
// which keeps the size): another program appends a line as the record is
// synced, or a call of the commit fails (strace's error injection). The
// run fails, and the room it took past the log's end is given back: the
// log takes no more blocks than a plain copy of it. Appended in place, and
// staged over a hard link as the to-file from file 2.
struct RoomRow {
    std::string what;
    bool staged;        // `head.log all.log all.log`, all.log hard-linked; else `all.log day.log all.log`
    std::string fault;  // strace's inject=, or "" for the line appended while the record is synced
};
const RoomRow roomRows[] = {
    {"the log grows as the record is synced", false, ""},
    {"the record is refused", false, "fsetxattr:error=EIO:when=2"},
    {"the day's sync fails", false, "fdatasync:error=EIO:when=1"},
    {"the record's removal fails", false, "fremovexattr:error=EIO:when=1"},
    {"staged, the log grows as the record is synced", true, ""},
    {"staged, the staged merge's name is refused", true, "linkat:error=EIO:when=1"},
};

class FailedCommit : public Append, public ::testing::WithParamInterface<RoomRow> {};

TEST_P(FailedCommit, GivesBackTheRoomItTook)
{
    const RoomRow& row = GetParam();
    REQUIRE(needStrace());
    REQUIRE(needRecordIn("."));
    const Bytes log = logFile(3, "line1|line2|line3|");
    writeFile("all.log", log);
    writeFile("day.log", logFile(2, Bytes(1 << 20, 'd')));
    writeFile("head.log", logFile(2, Bytes(1 << 20, 'h')));
    if (row.staged) {
        fs::create_hard_link("all.log", "other-name.log");
    }
    const std::vector<std::string> args =
        row.staged ? std::vector<std::string>{"head.log", "all.log", "all.log"}
                   : std::vector<std::string>{"all.log", "day.log", "all.log"};
    Bytes expected = log;
    if (row.fault.empty()) {
        whenFinished([this] { releaseHeldRun(&held_); });
        ASSERT_TRUE(startHeldRun({"fsync", ""}, args, root_ / "run", &held_));
        fs::create_directories(root_ / "other-program");
        ASSERT_EQ(runShell("printf 'OTHER|' >> all.log", root_ / "other-program").status, 0);
        expected += "OTHER|";
        EXPECT_EQ(releaseHeldRun(&held_), 1) << readFile(root_ / "run" / "stderr");
    } else {
        const std::string call = row.fault.substr(0, row.fault.find(':'));
        EXPECT_EQ(runShell(strace + " -qq -o ../trace.txt -e trace=" + call + " -e inject=" + row.fault +
                               " \"$0\" \"$1\" \"$2\" \"$3\"",
                           root_, {toolPath, args[0], args[1], args[2]})
                      .status,
                  1);
        EXPECT_EQ(faultMissedIn(readFile(root_ / "trace.txt"), "inject=" + row.fault), "");
    }
    EXPECT_EQ(hex(readFile("all.log")), hex(expected));
    const std::string blocks =
        runShell("cp --sparse=never all.log ../copy.log && stat -c %b all.log ../copy.log && rm ../copy.log", root_).out;
    std::istringstream counts(blocks);
    long taken = -1;
    long copy = -1;
    counts >> taken >> copy;
    EXPECT_LE(taken, copy) << "the log takes " << taken << " blocks of 512 bytes, a copy of it " << copy;
    EXPECT_EQ(recordOn("all.log"), "");
}

INSTANTIATE_TEST_SUITE_P(Append, FailedCommit, ::testing::ValuesIn(roomRows),
                         [](const ::testing::TestParamInfo<RoomRow>& info) { return rowName(info.param.what); });

// A run that only reads the log, as either input of a merge into another
// file, is held once it has read the log's count, while the nightly append
// goes into the log in place, to its end. Copied on, the log would give
// the day under the old count: the reader fails instead, says why, and
// makes nothing; the append stands.
struct ReaderRow {
    std::string what;
    std::vector<std::string> args;
    std::string message;
};
const ReaderRow readerRows[] = {
    {"as from file 1", {"all.log", "other.log", "backup.log"}, "Error reading 'from file 1': all.log"},
    {"as from file 2", {"other.log", "all.log", "backup.log"}, "Error reading 'from file 2': all.log"},
};

class ReaderMeanwhile : public Append, public ::testing::WithParamInterface<ReaderRow> {};

TEST_P(ReaderMeanwhile, FailsAndMakesNothing)
{
    const ReaderRow& row = GetParam();
    REQUIRE(needRecordIn("."));
    REQUIRE(needStrace());
    const ThreeLogs logs = writeThreeLogs();
    const Bytes& log = logs.log;
    const Bytes& day = logs.day;
    whenFinished([this] { releaseHeldRun(&held_); });
    const fs::path capture = root_ / "reader";
    // Both counts are read before the to-file's path is first opened (open
    // with musl, openat with glibc).
    ASSERT_TRUE(startHeldRun({"open,openat", "backup.log", false, "backup.log"}, row.args, capture, &held_));
    const RunResult appended = runTool({"all.log", "day.log", "all.log"});
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(releaseHeldRun(&held_), 1);
    EXPECT_EQ(linesOf(readFile(capture / "stdout")), std::vector<std::string>{row.message});
    EXPECT_EQ(readFile(capture / "stderr"),
              "logsplice: all.log: it changed while it was read (a merge into it, or another program); nothing was "
              "changed\n");
    EXPECT_EQ(hex(readFile("all.log")), hex(expectedMerge(log, day)));
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day.log", "other.log"}));
}

// The same reader, started while the append is held in its commit with
// its record on the log (at the record's sync), and held in turn once it
// has found the log's lock taken: the record is the append's under way,
// not one cut short. Once the append has ended, the reader goes on and
// merges the log as the append left it.
TEST_P(ReaderMeanwhile, InTheCommitWaitsForItAndReadsTheMerge)
{
    const ReaderRow& row = GetParam();
    REQUIRE(needStrace());
    REQUIRE(needRecordIn("."));
    const ThreeLogs logs = writeThreeLogs();
    const Bytes& log = logs.log;
    const Bytes& day = logs.day;
    const Bytes& other = logs.other;
    whenFinished([this] {
        releaseHeldRun(&reader_);
        releaseHeldRun(&held_);
    });
    ASSERT_TRUE(startHeldRun({"fsync", ""}, {"all.log", "day.log", "all.log"}, root_ / "append", &held_));
    ASSERT_NE(recordOn("all.log"), "");
    ASSERT_TRUE(startHeldRun({"flock", "", true}, row.args, root_ / "reader", &reader_));
    EXPECT_EQ(releaseHeldRun(&held_), 0) << readFile(root_ / "append" / "stderr");
    EXPECT_EQ(releaseHeldRun(&reader_), 0) << readFile(root_ / "reader" / "stdout")
                                         << readFile(root_ / "reader" / "stderr");
    EXPECT_EQ(readFile(root_ / "reader" / "stderr"), "");
    const Bytes merged = expectedMerge(log, day);
    EXPECT_EQ(hex(readFile("all.log")), hex(merged));
    const Bytes backup = row.args[0] == "all.log" ? expectedMerge(merged, other) : expectedMerge(other, merged);
    EXPECT_EQ(hex(readFile("backup.log")), hex(backup));
    EXPECT_EQ(recordOn("all.log"), "");
}

INSTANTIATE_TEST_SUITE_P(Append, ReaderMeanwhile, ::testing::ValuesIn(readerRows),
                         [](const ::testing::TestParamInfo<ReaderRow>& info) { return rowName(info.param.what); });

// A staged merge copied in over a hard-linked to-file that is no input,
// held at the to-file's sync, with its record on the log; meanwhile
// another run starts that reads the log, or merges into it, and is held in
// turn at its second try for the log's lock. The copy-in holds the lock
// until its record is retired: the other run waits, then reads the log as
// the copy-in left it and merges it, saying nothing; it never takes the
// record for one cut short, nor finishes the copy-in itself. On a volume
// that keeps no record (wine's) the copy-in holds the lock all the same,
// and a merge into the log waits for it there too; under wine the sync is
// the host's fsync of the log, and the tries' pauses the host's pselect6.
struct DuringCopyInRow {
    std::string what;
    std::vector<std::string> args;  // the other run's; its to-file is args[2]
    bool mergeFirst;                // the copied-in merge is its from file 1
};
const DuringCopyInRow duringCopyInRows[] = {
    {"a reader of it as from file 1", {"to.log", "other.log", "backup.log"}, true},
    {"a reader of it as from file 2", {"other.log", "to.log", "backup.log"}, false},
    {"a merge into it as from file 1", {"to.log", "other.log", "to.log"}, true},
    {"a merge into it as from file 2", {"other.log", "to.log", "to.log"}, false},
};

class DuringCopyIn : public Append, public ::testing::WithParamInterface<DuringCopyInRow> {};

TEST_P(DuringCopyIn, WaitsForItAndMergesWhatItLeft)
{
    const DuringCopyInRow& row = GetParam();
    REQUIRE(onPosix ? needStrace() : needTracedTool());
    const std::string keeps = needRecordIn(".");
    if (row.args[2] != "to.log") {
        // A reader locks a log only where it finds the record of a merge
        // into it under way.
        REQUIRE(keeps);
    }
    const ThreeLogs logs = writeThreeLogs();
    const Bytes& log = logs.log;
    const Bytes& day = logs.day;
    const Bytes& other = logs.other;
    writeFile("to.log", logFile(4, "an older merge|"));
    fs::create_hard_link("to.log", "other-name.log");
    whenFinished([this] {
        releaseHeldRun(&reader_);
        releaseHeldRun(&held_);
    });
    const HoldAt copyInSync = onPosix ? HoldAt{"fdatasync", "", false, "to.log"}
                                      : HoldAt{"fsync", "", false, hostPathOf(fs::absolute("to.log"))};
    ASSERT_TRUE(startHeldRun(copyInSync, {"all.log", "day.log", "to.log"}, root_ / "copy-in", &held_));
    if (keeps.empty()) {
        ASSERT_EQ(recordOn("to.log").rfind("staged ", 0), 0U) << recordOn("to.log");
    }
    ASSERT_TRUE(startHeldRun({onPosix ? "flock" : "pselect6", "", false, "", 2}, row.args, root_ / "other-run", &reader_));
    EXPECT_EQ(releaseHeldRun(&held_), 0) << readFile(root_ / "copy-in" / "stdout")
                                         << readFile(root_ / "copy-in" / "stderr");
    EXPECT_EQ(releaseHeldRun(&reader_), 0) << readFile(root_ / "other-run" / "stdout")
                                           << readFile(root_ / "other-run" / "stderr");
    EXPECT_EQ(readFile(root_ / "other-run" / "stderr"), "");
    const Bytes merged = expectedMerge(log, day);
    const Bytes result = row.mergeFirst ? expectedMerge(merged, other) : expectedMerge(other, merged);
    EXPECT_EQ(hex(readFile(row.args[2])), hex(result));
    EXPECT_EQ(hex(readFile("to.log")), hex(row.args[2] == "to.log" ? result : merged));
    EXPECT_TRUE(readFile("other-name.log") == readFile("to.log")) << "the names parted";
    if (keeps.empty()) {
        EXPECT_EQ(recordOn("to.log"), "");
    }
    std::vector<std::string> names = {"all.log", "day.log", "other-name.log", "other.log", "to.log"};
    if (row.args[2] != "to.log") {
        names.insert(names.begin() + 1, "backup.log");
    }
    EXPECT_EQ(filesInWorkFolder(), names);
}

INSTANTIATE_TEST_SUITE_P(Append, DuringCopyIn, ::testing::ValuesIn(duringCopyInRows),
                         [](const ::testing::TestParamInfo<DuringCopyInRow>& info) { return rowName(info.param.what); });

}  // namespace
