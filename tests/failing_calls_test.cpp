// Failing system calls: faults the system makes real (a folder read as an
// input, /dev/full, a file-size limit, a disk that fills) and calls that
// strace makes fail in the middle of a run. Each is reported with its one
// message and keeps the old to-file, or is overcome and the merge is whole.
#include "mid_run.h"
#include "suite.h"

#include <cerrno>
#include <iterator>

namespace {

class FailingCalls : public LogspliceTest {};

// The row's message with {to} standing for the to-file's path.
std::string naming(std::string message, const std::string& to)
{
    const std::size_t at = message.find("{to}");
    return at == std::string::npos ? message : message.replace(at, 4, to);
}

// A folder opens as an input on every system, and fails at its first read:
// the same message everywhere, the system's own cause after it.
TEST_F(FailingCalls, InputThatIsAFolderIsAReadError)
{
    fs::create_directory("folder");
    writeFile("a.log", logFile(1, "first"));
    writeFile("c.log", "old content");
    expectFailure(runTool({"folder", "a.log", "c.log"}), "Error reading 'from file 1': folder", systemText(EISDIR));
    expectFailure(runTool({"a.log", "folder", "c.log"}), "Error reading 'from file 2': folder", systemText(EISDIR));
    expectFailure(runTool({"a.log", "folder", "new.log"}), "Error reading 'from file 2': folder", systemText(EISDIR));
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_FALSE(fs::exists("new.log"));
}

// Under wine the host's /dev/full is a character device to Windows as well,
// whose writes fail as a full disk's do, and the host's ln makes the link.
TEST_F(FailingCalls, FullDeviceIsAWriteErrorAndStays)
{
    REQUIRE(onPosix || underWine() ? "" : needPosix("/dev/full"));
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    expectFailure(runTool({"a.log", "b.log", "/dev/full"}), "Error writing 'to-file': /dev/full", systemText(ENOSPC));
    EXPECT_TRUE(onPosix ? fs::is_character_file("/dev/full") : hostShellSucceeds("test -c /dev/full"));
    // Through a link the write fails the same, and the link is never removed.
    if (onPosix) {
        fs::create_symlink("/dev/full", "full.log");
    } else {
        // The suite's own removal of the work folder cannot take such a
        // link under wine: the host's rm does.
        whenFinished([] { runHostShell("rm -f full.log"); });
        ASSERT_TRUE(hostShellSucceeds("ln -s /dev/full full.log"));
    }
    expectFailure(runTool({"a.log", "b.log", "full.log"}), "Error writing 'to-file': full.log", systemText(ENOSPC));
    EXPECT_TRUE(onPosix ? fs::is_symlink(fs::symlink_status("full.log")) : hostShellSucceeds("test -L full.log"));
}

TEST_F(FailingCalls, FileSizeLimitIsAWriteErrorAndKeepsTheOldToFile)
{
    // Under wine, the host's limit on wine's process: the host's write
    // fails, and wine gives the tool a Windows error for it.
    REQUIRE(onPosix || underWine() ? "" : needPosix("a file-size limit"));
    const Bytes from1 = logFile(1, Bytes(150000, 'a'));
    const Bytes from2 = logFile(2, Bytes(150000, 'b'));
    const Bytes small = logFile(3, "small");
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    writeFile("small.log", small);
    writeFile("c.log", "old content");
    // SIGXFSZ stays at its default action, which would end the run unless
    // the tool turns the limit into a write error. Windows has no such
    // signal: there the host's shell ignores it, and sets the limit in
    // blocks of 512 bytes.
    ChildSetup limited;
    limited.fileSizeLimit = 100000;
    auto runLimited = [&](const std::vector<std::string>& args) {
        return onPosix ? asRunResult(runProgram(toolPath, args, root_, limited))
                       : runToolFromHost("ulimit -f 195 && trap '' XFSZ && exec", args);
    };
    expectFailure(runLimited({"a.log", "b.log", "c.log"}), "Error writing 'to-file': c.log",
                  systemText(EFBIG));  // in from file 1
    expectFailure(runLimited({"small.log", "b.log", "d.log"}), "Error writing 'to-file': d.log",
                  systemText(EFBIG));  // in from file 2
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log", "small.log"}));
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_EQ(readFile("a.log"), from1);
    EXPECT_EQ(readFile("b.log"), from2);
    EXPECT_EQ(readFile("small.log"), small);
}

// A disk that fills during the copy: on the 1 MiB tmpfs while the kernel
// copies from file 1, on the small ext4 while from file 2's body, off the
// page grid, goes through the buffer.
struct DiskRow {
    std::string kind;  // as needFileSystem names it
    std::size_t length1;
    std::size_t bodyLength2;  // patterned where large
};
const DiskRow diskRows[] = {
    {"small-tmpfs", 3 << 20, 0},
    {"small-ext4", 1 << 20, 30 << 20},
};

class FullDisk : public LogspliceTest, public ::testing::WithParamInterface<DiskRow> {};

TEST_P(FullDisk, IsAWriteErrorAndKeepsTheOldToFile)
{
    const DiskRow& row = GetParam();
    REQUIRE(needFileSystem(row.kind));
    const fs::path folder = folderOn(row.kind);
    const Bytes from1 = logFile(1, Bytes(row.length1, 'a'));
    const Bytes from2 = logFile(2, row.bodyLength2 == 0 ? Bytes("second") : patterned(row.bodyLength2, 2));
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    for (const std::string name : nonAsciiNames) {
        SCOPED_TRACE(name);
        const std::string to = (folder / fs::u8path(name)).u8string();
        expectFailure(runTool({"a.log", "b.log", to}), "Error writing 'to-file': " + to, systemText(ENOSPC));
        EXPECT_TRUE(fs::is_empty(folder));
        // An earlier merge under that name stays as it was.
        writeFile(fs::u8path(to), "old content");
        expectFailure(runTool({"a.log", "b.log", to}), "Error writing 'to-file': " + to, systemText(ENOSPC));
        EXPECT_EQ(readFile(fs::u8path(to)), "old content");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        fs::remove(fs::u8path(to));
    }
    EXPECT_TRUE(readFile("a.log") == from1);
}

INSTANTIATE_TEST_SUITE_P(FailingCalls, FullDisk, ::testing::ValuesIn(diskRows),
                         [](const ::testing::TestParamInfo<DiskRow>& info) { return rowName(info.param.kind); });

// A log merged into itself on a disk that holds what is staged (the day
// where it is appended in place, else the whole merge) but not the log
// grown by it: the copy-in is not begun, so the log keeps every byte and
// both its names one file. The log is hard-linked, so that it is written
// in place on every system (on Windows every such log is).
TEST_F(FailingCalls, CopyInTheDiskCannotHoldIsNotBegun)
{
    REQUIRE(needFileSystem("small-tmpfs"));
    const fs::path folder = folderOn("small-tmpfs");
    // On the 1 MiB disk: the log, 400 KiB, and the staged merge, 550 KiB,
    // fit; the 150 KiB more that the log grows by in the copy-in do not.
    // Appended in place (where the disk keeps the record): the log, 500
    // KiB, and the staged day, 300 KiB, fit; the 300 KiB more do not.
    const bool tempAppended = keepsAppendRecords(folder);
    const Bytes log = logFile(1, Bytes((tempAppended ? 500 : 400) << 10, 'a'));
    const Bytes day = logFile(2, Bytes((tempAppended ? 300 : 150) << 10, 'b'));
    const fs::path to = folder / "all.log";
    writeFile(to, log);
    fs::create_hard_link(to, folder / "other-name.log");
    writeFile("day.log", day);
    const RunResult result = runTool({to.string(), "day.log", to.string()});
    expectFailure(result, "Error writing 'to-file': " + to.string(), systemText(ENOSPC));
    EXPECT_TRUE(readFile(to) == log) << "the log holds " << fs::file_size(to) << " bytes";
    EXPECT_TRUE(readFile(folder / "other-name.log") == log) << "the other name changed";
    if (onPosix) {  // the C++ library of mingw tells no link count
        EXPECT_EQ(fs::hard_link_count(to), 2U) << "the names parted";
    }
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"all.log", "other-name.log"}));
}

// A call that strace makes fail in the middle of a run. Where a row aims at
// one call of many (`aim`), a first run's trace finds which: the open of the
// unnamed temporary file, or the close before the rename (a build with
// --coverage closes its own files after that).
struct MidRunRow {
    std::string name;
    FailingCall call;  // {to} in the message is the to-file's path
    int error;         // where the run fails: the error injected, whose text is the cause
    std::string aim = "";  // "unnamed open" or "close before rename": its number ends the injection
    // Under wine, the same fault at the host's call that the Windows call
    // becomes in the tool's process; empty where wine makes no such call
    // there (a rename is wineserver's) or Windows none at all (fchown).
    std::string wine = "";
    std::string notOnBlockCopy = "";  // why the block-copy binary cannot meet the fault, where it cannot
};

// The kernel's copy, which the block-copy binary never makes.
const std::string noKernelCopy = "fails the kernel's copy, which the block-copy binary never makes";

// On the kernel-copy binary the fast copy first fails (EXDEV, whether the
// kernel copies or pread feeds a buffer), so the failing reads hit its
// fallback; the block-copy binary never tries it, so there they hit the
// block loop itself.
const MidRunRow midRunRows[] = {
    {"read of from file 1",
     {"-P \"$PWD\"/a.log -e inject=copy_file_range,pread64:error=EXDEV -e inject=read,readv:error=EIO:when=5",
      "Error reading 'from file 1': a.log"},
     EIO, "", "-P \"$PWD\"/a.log -e inject=read:error=EIO:when=3"},
    {"read of from file 2",
     {"-P \"$PWD\"/b.log -e inject=copy_file_range,pread64:error=EXDEV -e inject=read,readv:error=EIO:when=5",
      "Error reading 'from file 2': b.log"},
     EIO, "", "-P \"$PWD\"/b.log -e inject=read:error=EIO:when=3"},
    {"close before the rename", {"-e inject=close:error=EIO:when=", "Error writing 'to-file': {to}"}, EIO,
     "close before rename"},
    {"write of the block loop",
     {"-e inject=copy_file_range:error=EXDEV -e inject=write:error=ENOSPC:when=2",
      "Error writing 'to-file': {to}"},
     ENOSPC},
    {"fdatasync", {"-e inject=fdatasync:error=EIO", "Error writing 'to-file': {to}"}, EIO, "", "-e inject=fsync:error=EIO"},
    {"linkat", {"-e inject=linkat:error=ENOSPC", "Error writing 'to-file': {to}"}, ENOSPC},
    {"rename", {"-e inject=rename,renameat,renameat2:error=EIO", "Error writing 'to-file': {to}"}, EIO},
    {"fchown", {"-e inject=fchown:error=EIO", "Error opening 'to-file': {to}"}, EIO},
    {"fchmod", {"-e inject=fchmod:error=EIO", "Error opening 'to-file': {to}"}, EIO, "", "-e inject=fchmod:error=EIO"},
    {"flistxattr", {"-e inject=flistxattr:error=EIO", "Error opening 'to-file': {to}"}, EIO},
    {"fsetxattr", {"-e inject=fsetxattr:error=EIO", "Error opening 'to-file': {to}"}, EIO},
    // Attributes the user may not set, or that the file system lacks: written in place.
    {"fchown not permitted", {"-e inject=fchown:error=EPERM", ""}, 0},
    {"fchown of an owner the user namespace cannot map", {"-e inject=fchown:error=EINVAL", ""}, 0},
    {"fsetxattr not supported", {"-e inject=fsetxattr:error=EOPNOTSUPP", ""}, 0},
    // No O_TMPFILE, as on every other POSIX system: a hidden named
    // temporary file instead, made where no file stood.
    {"no unnamed temporary file", {"-e inject=openat:error=EOPNOTSUPP:when=", "", ".c.log.tmp-"}, 0,
     "unnamed open"},
    {"kernel copy of from file 1 copies nothing", {"-P \"$PWD\"/a.log -e inject=copy_file_range:retval=0:when=1", ""}, 0,
     "", "", noKernelCopy},
    {"no kernel copy from file 1", {"-P \"$PWD\"/a.log -e inject=copy_file_range:error=EXDEV", ""}, 0, "", "",
     noKernelCopy},
    // Off the page grid on ext4, XFS and btrfs, from file 2's body goes
    // through a buffer (pread) in place of the kernel's copy.
    {"no kernel copy from file 2", {"-P \"$PWD\"/b.log -e inject=copy_file_range,pread64:error=EXDEV", ""}, 0, "",
     "", noKernelCopy},
};

class SystemCallFailsMidRun : public LogspliceTest, public ::testing::WithParamInterface<MidRunRow> {};

TEST_P(SystemCallFailsMidRun, IsReportedOrOvercome)
{
    const MidRunRow& row = GetParam();
    REQUIRE(needTracedTool());
    REQUIRE(onPosix || !row.wine.empty() ? "" : "makes a call fail that the Windows build's process never makes under wine");
    REQUIRE(toolCopiesBlocksOnly ? row.notOnBlockCopy : "");
    // fsetxattr is called only for an attribute the old to-file has.
    const bool attributes = needAttributes().empty();
    if (row.call.injection.find("fsetxattr") != std::string::npos) {
        REQUIRE(needAttributes());
    }
    // fchown is called only where the old to-file has another owner or
    // group than the file the run makes.
    const bool otherOwner = row.call.injection.find("fchown") != std::string::npos;
    if (otherOwner) {
        REQUIRE(needRoot("an old to-file of another owner"));
    }
    const Bytes from1 = logFile(1, Bytes(300000, 'a') + "end of one");
    const Bytes from2 = logFile(2, Bytes(300000, 'b') + "end of two");
    const std::string to = (fs::canonical(".") / "c.log").string();
    FailingCall call = row.call;
    if (!onPosix) {
        call.injection = row.wine;
    }
    call.message = naming(call.message, to);
    if (!row.aim.empty()) {
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        writeFile("c.log", "old content");
        ASSERT_EQ(runToolTraced("-e trace=openat,close,rename,renameat,renameat2", to, "trace.txt").status, 0);
        const Bytes trace = readFile("trace.txt");
        const int ordinal = row.aim == "unnamed open" ? ordinalOfCall(trace, "openat", "O_TMPFILE", "")
                                                      : ordinalOfCall(trace, "close", "", "rename");
        ASSERT_NE(ordinal, 0) << row.aim << " not found in: " << trace;
        call.injection += std::to_string(ordinal);
    }
    SCOPED_TRACE(call.injection);
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    writeFile("c.log", "old content");
    if (attributes) {
        runShell("setfattr -n user.origin -v shipper c.log", root_);
    }
    if (otherOwner) {
        ASSERT_EQ(runShell("chown 1234:5678 c.log", root_).status, 0);
    }
    const RunResult result = runToolTraced(call.injection, to, "trace.txt");
    if (!call.opened.empty()) {
        const Bytes trace = readFile("trace.txt");
        EXPECT_NE(ordinalOfCall(trace, "openat", call.opened, ""), 0) << trace;
    }
    fs::remove("trace.txt");
    expectWholeOrRefused(result, call.message, "c.log", expectedMerge(from1, from2),
                         row.error == 0 ? "" : systemText(row.error));
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
    EXPECT_TRUE(readFile("a.log") == from1);
    EXPECT_TRUE(readFile("b.log") == from2);
}

INSTANTIATE_TEST_SUITE_P(FailingCalls, SystemCallFailsMidRun, ::testing::ValuesIn(midRunRows),
                         [](const ::testing::TestParamInfo<MidRunRow>& info) { return rowName(info.param.name); });

// The unnamed temporary file gets its name by its descriptor, or where the
// kernel refuses that link (Linux before 6.10 to a user without
// CAP_DAC_READ_SEARCH; here strace refuses it) through /proc/self/fd.
// Where /proc does not show the run, that second way is closed: the run
// takes a named temporary file from the start, which the refusal never
// meets. The run's /proc is its mount namespace's own.
struct UnnamedLinkRow {
    std::string name;
    std::string proc;   // what makes the run's /proc; "" for the system's own
    std::string named;  // what the trace shows of the call that named the merge
};
const UnnamedLinkRow unnamedLinkRows[] = {
    {"through proc", "", "linkat(AT_FDCWD, \"/proc/self/fd/"},
    {"no proc", "mount -t tmpfs logsplice-no-proc /proc", "O_CREAT|O_EXCL"},
    {"proc self a plain folder", "mount -t tmpfs logsplice-no-proc /proc && mkdir -p /proc/self/fd", "O_CREAT|O_EXCL"},
};

class UnnamedLinkRefused : public LogspliceTest, public ::testing::WithParamInterface<UnnamedLinkRow> {};

// Whether the tool's build runs at all with the /proc that `namespaced`
// gives it: a sanitizer's runtime reads its options and the process's
// threads there.
std::string needToolRunsWithout(const std::string& namespaced, const fs::path& folder)
{
    const ProgramResult result = runShell(namespaced + "\"$0\" --version", folder, {toolPath});
    return result.status == 0 && result.err.empty()
               ? ""
               : "the tool's build cannot run without /proc (a sanitizer's runtime reads it there)";
}

TEST_P(UnnamedLinkRefused, NamesTheMergeAnotherWay)
{
    const UnnamedLinkRow& row = GetParam();
    REQUIRE(needPosix("O_TMPFILE and /proc"));
    REQUIRE(needStrace());
    const std::string namespaced =
        row.proc.empty() ? "" : "unshare -m sh -c '" + row.proc + " && exec \"$@\"' unshared ";
    if (!row.proc.empty()) {
        REQUIRE(needRoot("a mount namespace with a /proc of its own"));
        REQUIRE(needCommand("unshare", "(util-linux) for a mount namespace"));
        REQUIRE(needToolRunsWithout(namespaced, root_));
    }
    const Bytes from1 = logFile(1, "one");
    const Bytes from2 = logFile(2, "two");
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    writeFile("c.log", "old content");
    const std::string refusal = "-e inject=linkat:error=ENOENT:when=1";
    const RunResult result = asRunResult(
        runShell("cd -P . && " + namespaced + strace + " -f -o trace.txt -e trace=linkat,openat " + refusal +
                     " \"$0\" a.log b.log c.log",
                 root_, {toolPath}));
    const Bytes trace = readFile("trace.txt");
    fs::remove("trace.txt");
    expectWholeOrRefused(result, "", "c.log", expectedMerge(from1, from2));
    EXPECT_NE(trace.find(row.named), std::string::npos) << trace;
    // Through /proc the link by descriptor met the refusal; without it the
    // run never tried that link.
    EXPECT_EQ(faultMissedIn(trace, refusal).empty(), row.proc.empty()) << trace;
    if (!row.proc.empty()) {
        EXPECT_EQ(trace.find("O_TMPFILE"), std::string::npos) << trace;
    }
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

INSTANTIATE_TEST_SUITE_P(FailingCalls, UnnamedLinkRefused, ::testing::ValuesIn(unnamedLinkRows),
                         [](const ::testing::TestParamInfo<UnnamedLinkRow>& info) { return rowName(info.param.name); });

// Off the page grid on ext4, a call of that copy that fails hands the rest
// to the block loop, which carries on from the first byte not yet copied
// and reports a real read error itself. Each buffer is 1 MiB: the copy's
// third write fails after two buffers, its fourth as it starts afresh, and
// the block loop's first write would fail too.
struct OffGridRow {
    std::string name;
    FailingCall call;  // {to} in the message is the to-file's path
    std::string notOnBlockCopy;  // why the block-copy binary cannot meet the fault, where it cannot
    int error = 0;               // where the run fails: the error injected, whose text is the cause
};
// The block-copy binary has no such buffer: its block loop reads from file
// 2 with read(2), and no failing write of that loop is overcome.
const std::string noBufferRead = "fails the buffer's pread, which the block-copy binary's block loop never makes";
const std::string noBufferWrite = "fails a write of the kernel-copy binary's copy, which the block loop never gets past";
const OffGridRow offGridRows[] = {
    {"pread fails at once", {"-P \"$PWD\"/b.log -e inject=pread64:error=EIO", ""}, noBufferRead},
    {"pread fails after a buffer", {"-P \"$PWD\"/b.log -e inject=pread64:error=EIO:when=2+", ""}, noBufferRead},
    {"every read fails after a buffer",
     {"-P \"$PWD\"/b.log -e inject=pread64,read,readv:error=EIO:when=2+", "Error reading 'from file 2': b.log"},
     "", EIO},
    // The copy's own calls and the block loop's are write(2) whatever the
    // C library, which writes the messages (writev under musl) apart.
    {"third write fails", {"-e inject=write:error=EIO:when=3", ""}, noBufferWrite},
    {"third and fourth writes fail", {"-e inject=write:error=EIO:when=3..4", ""}, noBufferWrite},
    {"the block loop's first write fails too",
     {"-e inject=write:error=ENOSPC:when=3..5", "Error writing 'to-file': {to}"},
     noBufferWrite, ENOSPC},
};

class FailingCallOffThePageGridOnExt4 : public LogspliceTest, public ::testing::WithParamInterface<OffGridRow> {};

TEST_P(FailingCallOffThePageGridOnExt4, IsOvercomeOrReported)
{
    const OffGridRow& row = GetParam();
    REQUIRE(onPosix ? needStrace() : "makes a call of the Linux copy fail, which the Windows build has not");
    REQUIRE(needFileSystem("ext4"));
    REQUIRE(toolCopiesBlocksOnly ? row.notOnBlockCopy : "");
    const fs::path folder = folderOn("ext4");
    const std::string to = (folder / "c.log").string();
    const Bytes from1 = logFile(1, patterned(100, 1));
    const Bytes from2 = logFile(2, patterned((5 << 20) + 3, 2));
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    writeFile(to, "old content");
    expectWholeOrRefused(runToolTraced(row.call.injection, to), naming(row.call.message, to), to,
                         expectedMerge(from1, from2), row.error == 0 ? "" : systemText(row.error));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(FailingCalls, FailingCallOffThePageGridOnExt4, ::testing::ValuesIn(offGridRows),
                         [](const ::testing::TestParamInfo<OffGridRow>& info) { return rowName(info.param.name); });

}  // namespace
