// Replacement: a new to-file is created, an existing one replaced whole by
// a rename, keeping its mode, owner, attributes and ACL, so that a reader
// sees the old file or the whole merge, never a part; a replacement is
// synced before its rename, and it never lands outside the folder it
// started in.
#include "access.h"
#include "held_call.h"
#include "mid_run.h"
#include "suite.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

namespace {

class Replacement : public LogspliceTest {};

TEST_F(Replacement, MissingToFileIsCreated)
{
    expectMerge(logFile(3, "one"), logFile(4, "two"), logFile(7, "onetwo"));
}

TEST_F(Replacement, ExistingToFileIsReplacedWhole)
{
    writeFile("c.log", Bytes(5000, 'x'));
    expectMerge(logFile(3, "one"), logFile(4, "two"), logFile(7, "onetwo"));
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

// Another program holds the old to-file open, as a log viewer or the
// indexer does on Windows, where no file that is open is renamed over but
// by a rename with POSIX semantics, where the holder shares deletion
// (Windows 10 on NTFS; wine has none). Where nothing renames over it:
// sharing writing, the merge is written in place instead, so the file
// keeps its identity; sharing reading and deletion, the replacement is
// made all the same, since it never writes the old file, and fails only
// at its rename; sharing reading only, nothing can go over it, and the run
// fails at once. A failure keeps the old file as it was, and its cause
// names the holder where the system can tell it (wine's Restart Manager
// tells none). Nothing is left beside it.
TEST_F(Replacement, ToFileThatAnotherProgramHoldsOpenIsMergedWhereItsHoldAllowsOnWindows)
{
    REQUIRE(onPosix ? "needs Windows, which renames over no file another program holds open" : "");
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    const Bytes merged = expectedMerge(logFile(1, "first"), logFile(2, "second"));
    struct Holder {
        std::string what;
        bool shareWriting;
        bool shareDeletion;
    };
    for (const Holder& holder : {Holder{"sharing reading and writing", true, false},
                                 Holder{"sharing reading, writing and deletion", true, true},
                                 Holder{"sharing reading and deletion", false, true},
                                 Holder{"sharing reading only", false, false}}) {
        SCOPED_TRACE(holder.what);
        const bool renamedOver = holder.shareDeletion && !underWine();
        writeFile("c.log", "old content");
        const std::string file = fileIndexOf("c.log");
        const std::intptr_t held = holdFileOpen("c.log", holder.shareWriting, holder.shareDeletion);
        ASSERT_NE(held, -1);
        const RunResult result = runTool({"a.log", "b.log", "c.log"});
        letFileGo(held);
        if (holder.shareWriting || renamedOver) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(result.out.empty());
            EXPECT_TRUE(readFile("c.log") == merged) << "the merge differs";
            EXPECT_EQ(fileIndexOf("c.log") == file, !renamedOver)
                << (renamedOver ? "the merge was not renamed over the old file" : "the old file was not written in place");
        } else {
            expectFailure(result, holder.shareDeletion ? "Error writing 'to-file': c.log" : "Error opening 'to-file': c.log");
            // Where the Restart Manager tells holders, this suite is one of
            // them, among any other (a scan, the indexer) that holds it then.
            const std::string cause = result.err.substr(0, result.err.find('\n'));
            const std::size_t named = cause.find("; held open by ");
            if (underWine()) {
                EXPECT_EQ(named, std::string::npos) << cause;
            } else {
                ASSERT_NE(named, std::string::npos) << cause;
                EXPECT_NE(cause.find(suiteAsHolder(), named), std::string::npos) << cause;
            }
            EXPECT_EQ(readFile("c.log"), "old content");
        }
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
    }
}

// Where another program's hold bars the rename, so that the merge is to be
// copied in over the old file instead, and another run holds the old
// file's lock, the run waits for it: Ctrl-C ends that wait, as it ends the
// wait at the open, the old file as it was and nothing left beside it.
// Under wine the run is held in its first pause between tries, the host's
// pselect6 in its process, and the Ctrl-C comes then.
TEST_F(Replacement, CtrlCEndsTheWaitForTheLockOfAToFileHeldOpenOnWindows)
{
    REQUIRE(onPosix ? "needs Windows, which renames over no file another program holds open" : needTracedTool());
    REQUIRE(needSignal("SIGINT"));
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    writeFile("c.log", "old content");
    const std::intptr_t holder = holdFileOpen("c.log", true, false);
    const std::intptr_t lock = holdLogLock("c.log");
    whenFinished([holder, lock] {
        letFileGo(lock);
        letFileGo(holder);
    });
    ASSERT_NE(holder, -1);
    ASSERT_NE(lock, -1);
    const auto held = std::make_shared<HeldRun>();
    whenFinished([held] { releaseHeldRun(held.get()); });
    ASSERT_TRUE(startHeldRun({"pselect6", ""}, {"a.log", "b.log", "c.log"}, root_ / "held", held.get()))
        << "the run never waited for the lock";
    ASSERT_TRUE(signalHeldRun(held.get(), "SIGINT"));
    EXPECT_EQ(releaseHeldRun(held.get()), statusEndedBy("SIGINT")) << "the wait went on after Ctrl-C";
    EXPECT_EQ(readFile(root_ / "held" / "stdout"), "");
    EXPECT_EQ(readFile(root_ / "held" / "stderr"), "");
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

TEST_F(Replacement, ToFileWithTheLongestNameIsReplacedToo)
{
    // 255 bytes, the most a name may have: the temporary file's name beside
    // it must still fit.
    const std::string name = std::string(251, 'n') + ".log";
    writeFile(name, "old content");
    expectMerge(logFile(3, "one"), logFile(4, "two"), logFile(7, "onetwo"));
    EXPECT_EQ(runTool({"a.log", "b.log", name}).status, 0);
    EXPECT_EQ(readFile(name), logFile(7, "onetwo"));
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log", name}));
}

// The longest path a user can type is merged like any other: the
// temporary file is named within the to-file's folder.
TEST_F(Replacement, ToFileWithTheLongestPathIsReplacedToo)
{
    // On Windows a path of 885 characters, far beyond MAX_PATH, which the
    // tool declares it takes (its manifest); wine sets no such limit on the
    // suite's own calls, and the host's path of it stays short of the
    // host's own limit.
    REQUIRE(onPosix || underWine() ? "" : "needs long paths enabled for the suite's own calls, which Windows may not have");
    // 20 folders of 199 letters, each with its slash, and a name of 85; on
    // Windows 4 folders.
    const int folderCount = onPosix ? 20 : 4;
    std::string folders;
    for (int i = 0; i < folderCount; ++i) {
        folders += std::string(199, static_cast<char>('a' + i)) + "/";
    }
    const std::string to = folders + std::string(81, 'c') + ".log";
    ASSERT_EQ(to.size(), onPosix ? 4085U : 885U);
    fs::create_directories(folders);
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    for (const char* way : {"new", "over old"}) {
        SCOPED_TRACE(way);
        const RunResult result = runTool({"a.log", "b.log", to});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(readFile(to), logFile(3, "onetwo"));
        // MinGW's library lists no folder beyond MAX_PATH: the host's ls does.
        if (onPosix) {
            EXPECT_EQ(namesIn(folders), std::vector<std::string>{std::string(81, 'c') + ".log"});
        } else {
            EXPECT_TRUE(hostShellSucceeds("[ \"$(ls -A '" + folders + "')\" = '" + std::string(81, 'c') + ".log' ]"))
                << "the folder holds more than the to-file";
        }
    }
}

TEST_F(Replacement, ReaderSeesTheOldToFileOrTheWholeMerge)
{
    writeFile("a.log", logFile(1, "first"));
    fs::resize_file("a.log", std::uintmax_t(64) << 20);
    writeFile("b.log", logFile(2, "second"));
    writeFile("c.log", "old content");
    const std::uintmax_t mergedSize = (std::uintmax_t(64) << 20) + 6;
    std::vector<std::uintmax_t> seen;
    startMerge({"a.log", "b.log", "c.log"}, [&] { return largestOutputOf(pid_, ".") >= 1 << 20; });
    // Polls for as long as the run writes.
    while (largestOutputOf(pid_, ".") >= 0) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size("c.log", ec);
        if (!ec && (seen.empty() || seen.back() != size)) {
            seen.push_back(size);
        }
    }
    EXPECT_EQ(waitForExit(pid_), 0);
    for (std::uintmax_t size : seen) {
        EXPECT_TRUE(size == 11 || size == mergedSize) << "a reader saw " << size << " bytes";
    }
    EXPECT_EQ(fs::file_size("c.log"), mergedSize);
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

TEST_F(Replacement, TwoMergesAtOnceGiveOneWholeMerge)
{
    const Bytes from1 = logFile(1, Bytes(16 << 20, 'a'));
    writeFile("a.log", from1);
    writeFile("b.log", logFile(2, "from b"));
    writeFile("d.log", logFile(4, "from d"));
    writeFile("c.log", "old content");
    const fs::path capture[] = {root_, root_ / "second"};
    fs::create_directory(capture[1]);
    const int pids[] = {startProgram(toolPath, {"a.log", "b.log", "c.log"}, capture[0]),
                        startProgram(toolPath, {"a.log", "d.log", "c.log"}, capture[1])};
    const Bytes merges[] = {expectedMerge(from1, logFile(2, "from b")), expectedMerge(from1, logFile(4, "from d"))};
    bool succeeded[] = {false, false};
    for (int i = 0; i < 2; ++i) {
        const int status = waitForExit(pids[i]);
        const Bytes out = readFile(capture[i] / "stdout");
        succeeded[i] = status == 0;
        // A merge whose to-file was replaced meanwhile, here by the other
        // merge, refuses to drop that one and fails as a failed rename does;
        // Windows also refuses a rename over a file that another process
        // holds open, as the other merge does for a moment while it starts.
        if (status == 0) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(linesOf(out), std::vector<std::string>{"Error writing 'to-file': c.log"});
        }
    }
    const Bytes merged = readFile("c.log");
    EXPECT_TRUE((succeeded[0] && merged == merges[0]) || (succeeded[1] && merged == merges[1]))
        << "c.log holds no merge that succeeded: " << merged.size() << " bytes";
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log", "d.log"}));
}

// Symbolic links that the tool sees as links. wine shows the Windows build
// none: a host link to a file is that file, and one to nothing is nothing,
// which the merge then replaces.
std::string needLinksTheToolSees(const std::string& what)
{
    if (onPosix) {
        return "";
    }
    return underWine() ? "needs " + what + " that the Windows build sees, which wine shows as the file it leads "
                                           "to, or as nothing where that is not made yet"
                       : needPosix("symbolic links, which need rights a Windows user may lack");
}

TEST_F(Replacement, SymbolicLinkStaysALink)
{
    REQUIRE(needLinksTheToolSees("a symbolic link"));
    const Bytes merged = logFile(3, "onetwo");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    fs::create_directory("real");
    writeFile("real/c.log", "old content");
    fs::create_symlink("real/c.log", "c.log");
    EXPECT_EQ(runTool({"a.log", "b.log", "c.log"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("c.log")));
    EXPECT_EQ(readFile("real/c.log"), merged);
    EXPECT_EQ(std::distance(fs::directory_iterator("real"), fs::directory_iterator()), 1);
    // A link to nothing yet: the file it names is created.
    fs::create_symlink("real/new.log", "new.log");
    EXPECT_EQ(runTool({"a.log", "b.log", "new.log"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("new.log")));
    EXPECT_EQ(readFile("real/new.log"), merged);
}

// A chain of symbolic links as the to-file, l1 to l2 and so on, the last
// to real/c.log: 40 links are followed, to the file or to where it is
// made, and the 41st is refused, as Linux's own open follows them.
TEST_F(Replacement, ChainOfSymbolicLinksIsFollowedAsTheKernelFollowsIt)
{
    REQUIRE(needLinksTheToolSees("a chain of symbolic links"));
    const Bytes merged = logFile(3, "onetwo");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    for (const int links : {40, 41}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::to_string(links) + (existing ? " links to a file" : " links to a file not made yet"));
            const fs::path chain = "chain-" + std::to_string(links) + (existing ? "-old" : "-new");
            fs::create_directories(chain / "real");
            if (existing) {
                writeFile(chain / "real" / "c.log", "old content");
            }
            for (int link = 1; link <= links; ++link) {
                fs::create_symlink(link == links ? fs::path("real/c.log") : fs::path("l" + std::to_string(link + 1)),
                                   chain / ("l" + std::to_string(link)));
            }
            const std::string to = (chain / "l1").string();
            const RunResult result = runTool({"a.log", "b.log", to});
            if (links == 40) {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(readFile(chain / "real" / "c.log"), merged);
            } else {
                expectFailure(result, "Error opening 'to-file': " + to, systemText(ELOOP));
                EXPECT_EQ(fs::exists(chain / "real" / "c.log"), existing);
            }
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chain / "l1")));
            const long made = existing || links == 40 ? 1 : 0;
            EXPECT_EQ(std::distance(fs::directory_iterator(chain / "real"), fs::directory_iterator()), made);
        }
    }
}

TEST_F(Replacement, NewToFileGetsTheModeLessTheUmask)
{
    REQUIRE(needPosix("POSIX modes"));
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    EXPECT_EQ(runShell("umask 027 && exec \"$0\" a.log b.log new.log", root_, {toolPath}).status, 0);
    EXPECT_EQ(fs::status("new.log").permissions(), fs::perms(0640));
}

// The old to-file's mode, and where the case can give it them, another
// owner, a user attribute and an access ACL: the replacement has the same.
struct KeptRow {
    std::string what;
    bool owner;       // chown 1234:5678, as root
    bool attributes;  // a user attribute and an access ACL
};
const KeptRow keptRows[] = {
    {"mode", false, false},
    {"mode and owner", true, false},
    {"mode, attribute and ACL", false, true},
    {"mode, owner, attribute and ACL", true, true},
};

class OldToFileKeeps : public LogspliceTest, public ::testing::WithParamInterface<KeptRow> {};

TEST_P(OldToFileKeeps, ItsModeOwnerAndAttributes)
{
    const KeptRow& row = GetParam();
    REQUIRE(needPosix("POSIX modes, owners and extended attributes"));
    if (row.owner) {
        REQUIRE(needRoot("to give the old to-file another owner"));
    }
    if (row.attributes) {
        REQUIRE(needAttributes());
        REQUIRE(needAcls());
    }
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    fs::permissions("c.log", fs::perms(0604));
    if (row.owner) {
        ASSERT_EQ(runShell("chown 1234:5678 c.log", root_).status, 0);
    }
    if (row.attributes) {
        ASSERT_EQ(runShell("setfattr -n user.origin -v shipper c.log && setfacl -m u:4321:rw c.log", root_).status, 0);
    }
    const ProgramResult before = runShell("stat -c '%a %u %g' c.log && getfattr -d -m - c.log", root_);
    EXPECT_EQ(runTool({"a.log", "b.log", "c.log"}).status, 0);
    EXPECT_EQ(readFile("c.log"), logFile(3, "onetwo"));
    EXPECT_EQ(runShell("stat -c '%a %u %g' c.log && getfattr -d -m - c.log", root_).out, before.out);
}

INSTANTIATE_TEST_SUITE_P(Replacement, OldToFileKeeps, ::testing::ValuesIn(keptRows),
                         [](const ::testing::TestParamInfo<KeptRow>& info) { return rowName(info.param.what); });

// On Windows the old to-file's owner and mandatory integrity label are the
// replacement's too, besides its access list: a file labelled Low stays
// Low, and one labelled High stays out of reach of a Medium process. wine
// keeps neither (it shows the host's owner, and no label), so there the
// case reads in wine's trace that the tool gives the replacement the old
// file's owner; the label it cannot show.
TEST_F(Replacement, OldToFileKeepsItsOwnerAndIntegrityLabel)
{
    REQUIRE(onPosix ? "needs Windows owners and integrity labels" : "");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    if (underWine()) {
        ASSERT_TRUE(runHostShell("WINEDEBUG=trace+ntdll wine \"" + toolPath +
                                 "\" a.log b.log c.log 2>../trace; echo $? >../status"));
        EXPECT_EQ(readFile(root_ / "status"), "0\n");
        // "NtSetSecurityObject HANDLE INFORMATION DESCRIPTOR"
        std::vector<std::string> ownerGiven;
        for (const std::string& line : linesOf(readFile(root_ / "trace"))) {
            const std::size_t call = line.find("NtSetSecurityObject ");
            const std::size_t parts = line.find(' ', line.find(' ', call) + 1);
            if (call != std::string::npos && parts != std::string::npos &&
                (std::stoul(line.substr(parts + 1), nullptr, 16) & 0x1ul) != 0) {
                ownerGiven.push_back(line);
            }
        }
        EXPECT_FALSE(ownerGiven.empty()) << "the replacement is not given the old file's owner";
    } else {
        // Another owner needs the Administrators' group; any user may lower
        // a label.
        ASSERT_TRUE(giveSecurity("c.log", "O:BAS:(ML;;NW;;;LW)") || giveSecurity("c.log", "S:(ML;;NW;;;LW)"));
        const std::string before = ownerAndLabelOf("c.log");
        ASSERT_NE(before.find("S:(ML;;NW;;;LW)"), std::string::npos) << before;
        EXPECT_EQ(runTool({"a.log", "b.log", "c.log"}).status, 0);
        EXPECT_EQ(ownerAndLabelOf("c.log"), before);
    }
    EXPECT_EQ(readFile("c.log"), logFile(3, "onetwo"));
}

// Exit 0 means the merge is on the disk, whatever the way: its data is
// synced before it gets its name, so that a crash leaves the old file or
// the whole merge; then the file under its name and its folder, which is
// what carries the data to the name on btrfs. Checked by the order of the
// calls, in the work folder and on btrfs.
class SyncOrder : public LogspliceTest, public ::testing::WithParamInterface<std::string> {};

// Under wine the rename is wineserver's, out of the tool's trace; there the
// trace names the file each sync is of as it stands then (-y): the data is
// synced under the temporary name, then the file under the to-file's. An
// append in place changes no name: its last sync is of the log.
void expectSyncsOnWindows(const RunResult& result, const Bytes& trace, const std::string& way, const fs::path& to)
{
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> synced;  // the names of the files synced, in order
    for (const std::string& line : linesOf(trace)) {
        const std::size_t start = line.find('<');
        const std::size_t end = line.find(">)", start);
        if (line.find("sync(") != std::string::npos && start != std::string::npos && end != std::string::npos) {
            synced.push_back(fs::path(line.substr(start + 1, end - start - 1)).filename().string());
        }
    }
    const std::string all = ::testing::PrintToString(synced);
    const std::string name = to.filename().string();
    ASSERT_FALSE(synced.empty()) << "nothing synced";
    EXPECT_EQ(synced.back(), name) << "the to-file was not synced last: " << all;
    if (way == "appending") {
        return;
    }
    const auto underItsName = std::find(synced.begin(), synced.end(), name);
    EXPECT_NE(std::find_if(synced.begin(), underItsName,
                           [&](const std::string& file) { return file.rfind("." + name + ".tmp-", 0) == 0; }),
              underItsName)
        << "no data synced before the name: " << all;
}

TEST_P(SyncOrder, DataBeforeTheNameAndTheNameAfter)
{
    REQUIRE(needTracedTool());
    if (!GetParam().empty()) {
        REQUIRE(needFileSystem(GetParam()));
    }
    const fs::path folder = GetParam().empty() ? fs::path(".") : folderOn(GetParam());
    writeFile(folder / "a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    if (!onPosix) {
        for (const std::string way : {"new", "replacing", "appending"}) {
            SCOPED_TRACE(way);
            const fs::path to = folder / (way == "appending" ? "a.log" : "c.log");
            const RunResult result = runToolTraced("-y -qq -e trace=fsync,fdatasync",
                                                   {(folder / "a.log").string(), "b.log", to.string()}, "trace.txt");
            expectSyncsOnWindows(result, readFile("trace.txt"), way, to);
            fs::remove("trace.txt");
        }
        EXPECT_EQ(readFile(folder / "c.log"), logFile(3, "onetwo"));
        return;
    }
    // The calls that matter, by name, in the order the run makes them.
    auto callsOf = [&](const fs::path& from1, const fs::path& to) {
        EXPECT_EQ(runShell("cd -P . && " + strace + " -f -qq -o trace.txt -e trace=fsync,fdatasync,linkat,rename,"
                           "renameat,renameat2 \"$0\" \"$1\" b.log \"$2\"",
                           root_, {toolPath, from1.string(), to.string()})
                      .status,
                  0);
        std::vector<std::string> calls;
        for (const std::string& line : linesOf(readFile("trace.txt"))) {
            const std::size_t start = line.find_first_not_of("0123456789 ");
            calls.push_back(line.substr(start, line.find('(') - start));
        }
        fs::remove("trace.txt");
        return calls;
    };
    for (const std::string way : {"new", "replacing", "appending"}) {
        SCOPED_TRACE(way);
        const fs::path to = folder / (way == "appending" ? "a.log" : "c.log");
        const std::vector<std::string> calls = callsOf(folder / "a.log", to);
        const std::string all = ::testing::PrintToString(calls);
        // Appended in place, no name changes: the record, the tail, the
        // count and the record's end, each synced.
        if (way == std::string("appending") && calls == std::vector<std::string>{"fsync", "fdatasync", "fdatasync", "fsync"}) {
            continue;
        }
        auto isNaming = [](const std::string& call) { return call == "linkat" || call.rfind("rename", 0) == 0; };
        const auto firstNaming = std::find_if(calls.begin(), calls.end(), isNaming);
        const auto lastNaming = std::find_if(calls.rbegin(), calls.rend(), isNaming);
        ASSERT_NE(firstNaming, calls.end()) << all;
        EXPECT_NE(std::find(calls.begin(), firstNaming, "fdatasync"), firstNaming) << "no data synced before the name: " << all;
        EXPECT_EQ(std::count(calls.rbegin(), lastNaming, "fsync"), 2) << "the file and its folder, after the name: " << all;
    }
    EXPECT_EQ(readFile(folder / "c.log"), logFile(3, "onetwo"));
}

INSTANTIATE_TEST_SUITE_P(Replacement, SyncOrder, ::testing::Values("", "btrfs"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param.empty() ? std::string("work_folder") : info.param;
                         });

TEST_F(Replacement, ToFileTheUserMayNotWriteIsRefused)
{
    // Root may write anything: on POSIX the case runs as another user.
    if (onPosix) {
        REQUIRE(needAnotherUser());
    }
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    fs::permissions("c.log", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    whenFinished([to = root_ / "work" / "c.log"] {
        std::error_code ec;
        fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, ec);
    });
    if (onPosix) {
        fs::permissions(".", fs::perms::all);
        expectFailure(runToolAsNobody("a.log b.log c.log", root_), "Error opening 'to-file': c.log");
    } else {
        // The read-only attribute, which wine running as root would not enforce.
        expectFailure(runTool({"a.log", "b.log", "c.log"}), "Error opening 'to-file': c.log");
    }
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

// A folder's default ACL gives a new file its entries, as it does for cat;
// a replacement has only what the old file had.
TEST_F(Replacement, DefaultAclOfTheFolderGrantsAReplacementNothing)
{
    REQUIRE(needAcls());
    REQUIRE(needAnotherUser());
    fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(".", fs::perms(0755));
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    fs::create_directory("shared");
    writeFile("shared/c.log", "old content");
    fs::permissions("shared/c.log", fs::perms(0660));
    ASSERT_EQ(runShell("setfacl -d -m u:nobody:rwx shared", root_).status, 0);
    EXPECT_EQ(runTool({"a.log", "b.log", "shared/c.log"}).status, 0);
    EXPECT_EQ(readFile("shared/c.log"), logFile(3, "onetwo"));
    EXPECT_EQ(runShell("getfattr -m system.posix_acl_access shared/c.log", root_).out, "")
        << "the replacement has an access ACL";
    EXPECT_EQ(fs::status("shared/c.log").permissions(), fs::perms(0660));
    EXPECT_NE(runShell(asNobody + " cat shared/c.log", root_).status, 0) << "nobody can read it";
    // A new to-file takes the folder's entries, as cat's would.
    EXPECT_EQ(runTool({"a.log", "b.log", "shared/new.log"}).status, 0);
    EXPECT_EQ(runShell(asNobody + " cat shared/new.log", root_).out, logFile(3, "onetwo"));
    EXPECT_EQ(namesIn("shared"), (std::vector<std::string>{"c.log", "new.log"}));
}

// A user who owns the to-file's folder swaps it for a link to a root-only
// folder while root's merge runs. The merge goes where it started, or is
// refused: it never reaches the other folder, and a failure or an
// interrupt never removes a file there. Each way is tried in five rounds,
// and at least one swap must land while the merge runs.
struct SwapRow {
    std::string what;
    bool existing;
    bool hardLinked;
    bool interrupted;
};
const SwapRow swapRows[] = {
    {"replacing", true, false, false},
    {"new", false, false, false},
    {"in place, hard-linked", true, true, false},
    {"replacing, interrupted", true, false, true},
    {"new, interrupted", false, false, true},
    {"in place, interrupted", true, true, true},
};

class FolderSwappedMidRun : public LogspliceTest, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(FolderSwappedMidRun, NeverRedirectsTheMerge)
{
    // Under wine an open or a creation relative to the held folder stays
    // with it (wineserver opens the name from that folder's descriptor),
    // but a rename is the host's rename() from the file's path as it was
    // opened to the folder's path as it was opened and the name, and a
    // removal at close unlinks the file's path as it was opened, where it
    // still shows the file: after the swap a rename reaches into the
    // folder swapped in, where it fails, or renames a file of the
    // temporary file's name there, and the temporary file stays in the
    // folder moved away. Windows renames within the held folder.
    REQUIRE(onPosix     ? ""
            : underWine() ? "needs renames relative to the held folder, which wine makes by the paths that the folder and "
                            "the file had when opened, so that after the swap they reach into the folder swapped in"
                          : needPosix("symbolic links and procfs"));
    const SwapRow& way = GetParam();
    const Bytes from1 = logFile(1, Bytes(64 << 20, 'a'));
    writeFile("a.log", from1);
    writeFile("b.log", logFile(2, "two"));
    const Bytes merged = expectedMerge(from1, logFile(2, "two"));
    const fs::path home = root_ / "home";
    const fs::path logs = home / "logs";
    const fs::path away = home / "logs.away";
    const fs::path privateFolder = root_ / "private";
    fs::create_directories(privateFolder);
    fs::permissions(privateFolder, fs::perms(0700));
    writeFile(privateFolder / "merged.log", "root's own");
    const bool asRoot = runningAsRoot();
    int swappedMidRun = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        fs::create_directories(logs);
        if (way.existing) {
            writeFile(logs / "merged.log", "old content");
        }
        if (way.hardLinked) {
            fs::create_hard_link(logs / "merged.log", logs / "other-name.log");
        }
        if (asRoot) {
            runShell("chown -R 65534:65534 \"$0\"", root_, {home.string()});
        }
        const std::string to = (logs / "merged.log").string();
        pid_ = startProgram(toolPath, {"a.log", way.interrupted ? "/dev/zero" : "b.log", to}, root_);
        ASSERT_GT(pid_, 0);
        // Once the run holds the old to-file open, or has written the
        // first bytes; where it is to be interrupted, once it has
        // written a little. Its standard output, open for writing too,
        // stays empty.
        const long long enough = way.interrupted ? 1 << 20 : 1;
        while (largestOutputOf(pid_, logs) < enough && !hasEnded(pid_)) {
        }
        fs::rename(logs, away);
        fs::create_directory_symlink(privateFolder, logs);
        swappedMidRun += largestOutputOf(pid_, away) >= 0 ? 1 : 0;
        if (way.interrupted) {
            sendSignal(pid_, "SIGTERM");
        }
        const int status = waitForExit(pid_);
        const std::vector<std::string> out = linesOf(readFile(root_ / "stdout"));
        EXPECT_TRUE(readFile(privateFolder / "merged.log") == "root's own") << "the merge was redirected";
        EXPECT_EQ(namesIn(privateFolder), std::vector<std::string>{"merged.log"});
        // What stands where the merge started: the merge, the old file,
        // or, for a new to-file that failed, nothing.
        std::vector<std::string> expectedNames;
        if (way.existing || status == 0) {
            expectedNames.push_back("merged.log");
        }
        if (way.hardLinked) {
            expectedNames.push_back("other-name.log");
        }
        EXPECT_EQ(namesIn(away), expectedNames);
        if (way.interrupted) {
            EXPECT_EQ(status, 128 + signalNumber("SIGTERM"));
            if (!way.hardLinked && way.existing) {
                EXPECT_TRUE(readFile(away / "merged.log") == "old content");
            }
        } else if (status == 0) {
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(readFile(away / "merged.log") == merged) << "the merge differs";
        } else {
            EXPECT_EQ(status, 1);
            ASSERT_EQ(out.size(), 1U);
            EXPECT_TRUE(out[0] == "Error opening 'to-file': " + to || out[0] == "Error writing 'to-file': " + to)
                << out[0];
            if (way.existing) {
                EXPECT_TRUE(readFile(away / "merged.log") == "old content");
            }
        }
        if (way.hardLinked && fs::exists(away / "merged.log")) {
            EXPECT_EQ(fs::hard_link_count(away / "merged.log"), 2U) << "the names parted";
        }
        fs::remove(logs);
        fs::remove_all(away);
    }
    EXPECT_GT(swappedMidRun, 0) << "no swap landed while the merge ran";
}

INSTANTIATE_TEST_SUITE_P(Replacement, FolderSwappedMidRun, ::testing::ValuesIn(swapRows),
                         [](const ::testing::TestParamInfo<SwapRow>& info) { return rowName(info.param.what); });

}  // namespace
