// The command line and the messages: the usage line for a wrong count of
// arguments, --help and --version, the opening messages that name each
// path as typed (beyond ASCII too), the message kept out of the data where
// the to-file is standard output, and the manual page's list of every
// message the tool prints.
#include "suite.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

namespace {

class CommandLine : public LogspliceTest {};

TEST_F(CommandLine, WrongArgumentCountPrintsUsageAndTouchesNoFile)
{
    const std::vector<std::vector<std::string>> argLists = {
        {}, {"a.log"}, {"a.log", "b.log"}, {"a.log", "b.log", "c.log", "d.log"},
        {"a.log", "b.log", "new.log", "d.log", "e.log"}, {"-h"}, {"--help", "a.log"}, {"--version", "--help"}};
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    writeFile("c.log", "old content");
    for (const std::vector<std::string>& args : argLists) {
        SCOPED_TRACE(::testing::Message() << args.size() << " arguments");
        RunResult result = runTool(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, std::vector<std::string>{usageLine});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
        EXPECT_EQ(readFile("c.log"), "old content");
    }
}

// --help and --version answer on standard output with status 0, and open
// no file.
TEST_F(CommandLine, HelpAndVersionAnswerAndTouchNoFile)
{
    writeFile("c.log", "old content");
    const RunResult help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    ASSERT_GE(help.out.size(), 2U) << "no description after the usage line";
    EXPECT_EQ(help.out[0], usageLine);
    EXPECT_EQ(help.err, "");
    const RunResult version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::vector<std::string>{"logsplice " LOGSPLICE_VERSION});
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(filesInWorkFolder(), std::vector<std::string>{"c.log"});
    EXPECT_EQ(readFile("c.log"), "old content");
}

TEST_F(CommandLine, OpeningFailureNamesTheFileAsTypedAndLeavesTheToFileAlone)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int error;  // the cause, the system's text for it
    };
    const std::vector<Case> cases = {
        {{"missing.log", "b.log", "c.log"}, "Error opening 'from file 1': missing.log", ENOENT},
        {{"./no dir/../odd name%s.log", "b.log", "c.log"},
         "Error opening 'from file 1': ./no dir/../odd name%s.log", ENOENT},
        {{"missing.log", "also-missing.log", "c.log"}, "Error opening 'from file 1': missing.log", ENOENT},
        {{"a.log", "missing.log", "c.log"}, "Error opening 'from file 2': missing.log", ENOENT},
        {{"a.log", "b.log", "no-such-dir/c.log"}, "Error opening 'to-file': no-such-dir/c.log", ENOENT},
        {{"a.log", "b.log", "folder"}, "Error opening 'to-file': folder", EISDIR},
        {{"a.log", "b.log", ""}, "Error opening 'to-file': ", ENOENT},
    };
    const Bytes from1 = logFile(1, "first");
    const Bytes from2 = logFile(2, "second");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        writeFile("c.log", "old content");
        fs::create_directory("folder");
        expectFailure(runTool(c.args), c.message, systemText(c.error));
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log", "folder"}));
        EXPECT_EQ(readFile("c.log"), "old content");
        EXPECT_EQ(readFile("a.log"), from1);
        EXPECT_EQ(readFile("b.log"), from2);
        EXPECT_TRUE(fs::is_empty("folder"));
    }
}

// On Windows a last part with a colon names a stream of a file
// ("c.log:x"), which no rename can put a merge at: refused, with its
// cause, and nothing made beside the file, whether or not it exists. The
// drive's own colon ("C:c.log") is no stream.
TEST_F(CommandLine, ToFileThatNamesAStreamIsRefusedOnWindows)
{
    REQUIRE(onPosix ? "needs Windows, where a name's part after a colon is a stream" : "");
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    const std::string cause =
        "the name is a stream of a file (after its ':'), which a merge does not replace; name the file itself";
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "the file exists" : "no file");
        if (existing) {
            writeFile("c.log", "old content");
        }
        for (const std::string& to :
             std::vector<std::string>{"c.log:x", "c.log:x:$DATA", (fs::absolute(".") / "c.log:x").string()}) {
            SCOPED_TRACE(to);
            expectFailure(runTool({"a.log", "b.log", to}), "Error opening 'to-file': " + to, cause);
        }
        EXPECT_EQ(filesInWorkFolder(),
                  existing ? (std::vector<std::string>{"a.log", "b.log", "c.log"}) : (std::vector<std::string>{"a.log", "b.log"}));
    }
    EXPECT_EQ(readFile("c.log"), "old content");
    const std::string drive = fs::absolute(".").string().substr(0, 2);
    const RunResult result = runTool({"a.log", "b.log", drive + "new.log"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile("new.log") == expectedMerge(logFile(1, "first"), logFile(2, "second")));
}

TEST_F(CommandLine, NonAsciiPathsWorkInEveryRole)
{
    const Bytes from1 = logFile(1, "first");
    const Bytes from2 = logFile(2, "second");
    const Bytes merged = logFile(3, "firstsecond");
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    for (const std::string name : nonAsciiNames) {
        SCOPED_TRACE(name);
        const fs::path path = fs::u8path(name);
        writeFile(path, from1);
        expectMergeOf(name, "b.log", merged);
        writeFile(path, from2);
        expectMergeOf("a.log", name, merged);
        fs::remove(path);
        EXPECT_EQ(runTool({"a.log", "b.log", name}).status, 0);
        EXPECT_EQ(hex(readFile(path)), hex(merged));

        // Another spelling, and a hard link, of an input: merged into it.
        const std::string link = "ссылка " + name;
        fs::create_hard_link(path, fs::u8path(link));
        EXPECT_EQ(runTool({name, "b.log", "./" + name}).status, 0);
        const Bytes grown = expectedMerge(merged, from2);
        EXPECT_EQ(hex(readFile(path)), hex(grown));
        EXPECT_EQ(runTool({"a.log", name, link}).status, 0);
        EXPECT_EQ(hex(readFile(path)), hex(expectedMerge(from1, grown)));
        EXPECT_EQ(readFile(fs::u8path(link)), readFile(path));

        // Each opening message names the path with its bytes as typed.
        fs::remove(path);
        fs::remove(fs::u8path(link));
        expectFailure(runTool({name, "b.log", "c.log"}), "Error opening 'from file 1': " + name);
        expectFailure(runTool({"a.log", name, "c.log"}), "Error opening 'from file 2': " + name);
        expectFailure(runTool({"a.log", "b.log", "нет/" + name}), "Error opening 'to-file': нет/" + name);
        fs::remove("c.log");
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log"}));
    }
}

// Where the to-file is standard output, by a descriptor's name or the same
// file, FIFO or pipe by another, the message goes to standard error with its
// cause, never into the data. A to-file that is standard error leaves the
// message on standard output.
struct ChannelRow {
    std::string what;
    std::string command;  // $0 is the tool; status.out gets its status
    Bytes data;           // what the to-file received, in data.out
    std::string out;      // what the shell's standard output received
    std::string err;      // and its standard error
};
const std::string missingMessage = "Error opening 'from file 2': missing.log\n";
const std::string missingCause = "logsplice: missing.log: " + systemText(ENOENT) + "\n";
const ChannelRow channelRows[] = {
    {"/dev/stdout, a pipe", "{ \"$0\" a.log missing.log /dev/stdout; echo $? > status.out; } | cat > data.out", "", "",
     missingMessage + missingCause},
    {"/dev/fd/1, a file", "\"$0\" a.log missing.log /dev/fd/1 > data.out; echo $? > status.out", "", "",
     missingMessage + missingCause},
    {"/proc/self/fd/1, a file appended to",
     "\"$0\" a.log missing.log /proc/self/fd/1 >> data.out; echo $? > status.out", "", "",
     missingMessage + missingCause},
    {"the same file by its name", "\"$0\" a.log missing.log data.out > data.out; echo $? > status.out", "", "",
     missingMessage + missingCause},
    {"the same FIFO by its name",
     "mkfifo data.fifo && { cat data.fifo > data.out & } && \"$0\" a.log missing.log data.fifo > data.fifo; "
     "echo $? > status.out; wait",
     "", "", missingMessage + missingCause},
    // The write fails once the reader has gone: the message reaches a
    // person, not the dead pipe.
    {"/dev/stdout, a pipe whose reader goes, SIGPIPE ignored",
     "trap '' PIPE; { \"$0\" large.log b.log /dev/stdout; echo $? > status.out; } | head -c 12 > data.out",
     Bytes("HHHHHH\x03\0HHHH", 12), "",
     "Error writing 'to-file': /dev/stdout\nlogsplice: /dev/stdout: " + systemText(EPIPE) + "\n"},
    {"/dev/stderr", "\"$0\" a.log missing.log /dev/stderr 2> data.out; echo $? > status.out", missingCause,
     missingMessage, ""},
};

class MessageChannel : public LogspliceTest, public ::testing::WithParamInterface<ChannelRow> {};

TEST_P(MessageChannel, KeepsTheMessageOutOfTheData)
{
    const ChannelRow& row = GetParam();
    // Windows names no descriptor by a path, but a file by its name.
    REQUIRE(onPosix || row.what == "the same file by its name"
                ? ""
                : needPosix("the caller's descriptors named by a path, pipes and FIFOs"));
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    if (!onPosix) {
        // The to-file is the file that standard output goes to.
        const RunResult result = runTool({"a.log", "missing.log", (root_ / "stdout").string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.out.empty()) << "the message reached the data";
        const std::vector<std::string> err = linesOf(result.err);
        ASSERT_EQ(err.size(), 2U) << result.err;
        EXPECT_EQ(err[0], "Error opening 'from file 2': missing.log");
        EXPECT_EQ(err[1].rfind("logsplice: missing.log: ", 0), 0U) << err[1];
        EXPECT_GT(err[1].size(), std::string("logsplice: missing.log: ").size()) << "no cause after the path";
        return;
    }
    // Far more than a pipe holds: the run is still writing when its reader goes.
    writeFile("large.log", logFile(1, Bytes(3 << 20, 'a')));
    const ProgramResult result = runShell(row.command, root_, {toolPath});
    EXPECT_EQ(readFile("status.out"), "1\n");
    EXPECT_EQ(hex(readFile("data.out")), hex(row.data));
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, MessageChannel, ::testing::ValuesIn(channelRows),
                         [](const ::testing::TestParamInfo<ChannelRow>& info) { return rowName(info.param.what); });

// A merge done as asked that the user must know of: an input shorter than
// a header, a count that wrapped past 65535. Each is one line on standard
// error, `logsplice: PATH: WHAT`, with status 0, nothing on standard
// output and the merge's bytes as ever; a merge at the edges, or with
// nothing (/dev/null, as an archive is started), says nothing.
struct WarningRow {
    std::string what;
    Bytes from1, from2;
    std::string from2Path;  // where from file 2 is no file the case writes
    std::string err;
};
// The device that reads as nothing: NUL on Windows.
const std::string nullDevice = onPosix ? "/dev/null" : "NUL";
const std::string shortA = "logsplice: a.log: shorter than a log header (12 bytes); merged all the same\n";
const std::string shortB = "logsplice: b.log: shorter than a log header (12 bytes); merged all the same\n";
const WarningRow warningRows[] = {
    {"from file 2 of 5 bytes", logFile(3, "one"), "short", "", shortB},
    {"from file 2 of 11 bytes", logFile(3, "one"), logFile(4, "").substr(0, 11), "", shortB},
    {"an empty from file 2", logFile(3, "one"), "", "", shortB},
    {"an empty from file 1", "", logFile(4, "two"), "", shortA},
    {"both short", "abc", "defghijk", "", shortA + shortB},
    {"counts of 65000 and 1000", logFile(65000, "one"), logFile(1000, "two"), "",
     "logsplice: c.log: the count wrapped past 65535: 65000 + 1000 gave 464\n"},
    {"a short from file 2 whose count wraps", logFile(1, "one"), logFile(65535, "").substr(0, 8), "",
     shortB + "logsplice: c.log: the count wrapped past 65535: 1 + 65535 gave 0\n"},
    {"counts that add up to 65535", logFile(65000, "one"), logFile(535, "two"), "", ""},
    {"a from file 2 of a header alone", logFile(3, "one"), logFile(4, ""), "", ""},
    {"nothing, from /dev/null", logFile(3, "one"), "", nullDevice, ""},
};

class MergeWarning : public LogspliceTest, public ::testing::WithParamInterface<WarningRow> {};

TEST_P(MergeWarning, IsOneLineOnStandardErrorAndChangesNothingElse)
{
    const WarningRow& row = GetParam();
    writeFile("a.log", row.from1);
    writeFile("b.log", row.from2);
    const RunResult result = runTool({"a.log", row.from2Path.empty() ? "b.log" : row.from2Path, "c.log"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(linesOf(result.err), linesOf(row.err));
    EXPECT_EQ(hex(readFile("c.log")), hex(expectedMerge(row.from1, row.from2)));
}

// Where the merge goes to standard output, the warning stays on standard
// error and the data is the merge alone; where it goes to standard error,
// the warning is left out of the data.
TEST_F(CommandLine, WarningNeverReachesTheData)
{
    writeFile("a.log", logFile(65000, "one"));
    writeFile("b.log", "short");
    const Bytes merged = expectedMerge(readFile("a.log"), "short");
    if (!onPosix) {
        // Windows names no descriptor by a path: the to-file is the file
        // that standard output, or standard error, goes to, by its name,
        // which the suite holds open meanwhile as a reader would, and
        // which the run so writes in place.
        const RunResult toOutput = runTool({"a.log", "b.log", (root_ / "stdout").string()});
        EXPECT_EQ(toOutput.status, 0);
        EXPECT_EQ(linesOf(toOutput.err), linesOf(shortB));
        EXPECT_EQ(hex(readFile(root_ / "stdout")), hex(merged));
        const RunResult toError = runTool({"a.log", "b.log", (root_ / "stderr").string()});
        EXPECT_EQ(toError.status, 0);
        EXPECT_TRUE(toError.out.empty());
        EXPECT_EQ(hex(readFile(root_ / "stderr")), hex(merged));
        return;
    }
    const ProgramResult toOutput = runShell("\"$0\" a.log b.log /dev/stdout | cat > data.out", root_, {toolPath});
    EXPECT_EQ(toOutput.status, 0);
    EXPECT_EQ(toOutput.out, "");
    EXPECT_EQ(toOutput.err, shortB);
    EXPECT_EQ(hex(readFile("data.out")), hex(merged));
    const ProgramResult toError = runShell("\"$0\" a.log b.log /dev/stderr 2> data.out", root_, {toolPath});
    EXPECT_EQ(toError.status, 0);
    EXPECT_EQ(toError.out, "");
    EXPECT_EQ(toError.err, "");
    EXPECT_EQ(hex(readFile("data.out")), hex(merged));
}

INSTANTIATE_TEST_SUITE_P(CommandLine, MergeWarning, ::testing::ValuesIn(warningRows),
                         [](const ::testing::TestParamInfo<WarningRow>& info) { return rowName(info.param.what); });

// The arguments of a roff request line such as .BI "a b" c: split at
// spaces, a "quoted" argument kept whole.
std::vector<std::string> requestArguments(const std::string& line)
{
    std::vector<std::string> args;
    std::size_t at = line.find(' ');
    while (at != std::string::npos && (at = line.find_first_not_of(' ', at)) != std::string::npos) {
        const bool inQuotes = line[at] == '"';
        const std::size_t start = inQuotes ? at + 1 : at;
        const std::size_t end = line.find(inQuotes ? '"' : ' ', start);
        args.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? end : end + 1;
    }
    return args;
}

// The messages that the manual page lists under DIAGNOSTICS: the tag line
// after each .TP, its italic placeholder written as PATH.
std::vector<std::string> documentedMessages(const fs::path& page)
{
    std::istringstream lines(readFile(page));
    std::vector<std::string> messages;
    bool inDiagnostics = false;
    bool afterTP = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inDiagnostics = line == ".SH DIAGNOSTICS";
        }
        const bool isTag = inDiagnostics && afterTP;
        afterTP = line == ".TP";
        if (!isTag) {
            continue;
        }
        // .B "text", or .BI "text" placeholder "text": bold and italic alternate.
        const bool alternating = line.rfind(".BI ", 0) == 0;
        const std::vector<std::string> args = requestArguments(line);
        std::string message;
        for (std::size_t word = 0; word < args.size(); ++word) {
            message += alternating && word % 2 == 1 ? std::string("PATH") : args[word];
        }
        for (const auto& [escape, plain] : {std::pair<std::string, std::string>{"\\(aq", "'"}, {"\\-", "-"}}) {
            for (std::size_t at; (at = message.find(escape)) != std::string::npos;) {
                message.replace(at, escape.size(), plain);
            }
        }
        EXPECT_EQ(message.find('\\'), std::string::npos) << "unknown escape in " << line;
        messages.push_back(message);
    }
    std::sort(messages.begin(), messages.end());
    return messages;
}

TEST_F(CommandLine, ManualPageListsExactlyTheMessagesTheToolPrints)
{
    // On Windows a folder fails at its open already: an input's read
    // fails there as the host's read under wine fails.
    REQUIRE(onPosix ? "" : needTracedTool());
    ASSERT_FALSE(manualPath.empty()) << "run with --manual=PATH-OF-THE-MANUAL-PAGE";
    struct Scenario {
        std::vector<std::string> args;
        std::string path;    // the path the message names
        std::string traced = "";  // strace's options for a call that fails, where one must
    };
    const Scenario readFailures[] = {
        {{"folder", "b.log", "c.log"}, "folder"},
        {{"a.log", "folder", "c.log"}, "folder"},
        {{"a.log", "b.log", "c.log"}, "a.log", "-P \"$PWD\"/a.log -e inject=read:error=EIO"},
        {{"a.log", "b.log", "c.log"}, "b.log", "-P \"$PWD\"/b.log -e inject=read:error=EIO"},
    };
    const Scenario scenarios[] = {
        {{}, ""},
        {{"missing.log", "b.log", "c.log"}, "missing.log"},
        {{"a.log", "missing.log", "c.log"}, "missing.log"},
        readFailures[onPosix ? 0 : 2],
        readFailures[onPosix ? 1 : 3],
        {{"/dev/null", "b.log", "/dev/null"}, "/dev/null"},
        {{"a.log", "/dev/null", "/dev/null"}, "/dev/null"},
        {{"a.log", "b.log", "no-dir/c.log"}, "no-dir/c.log"},
        {{"a.log", "b.log", "/dev/full"}, "/dev/full"},
    };
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    fs::create_directory("folder");
    std::vector<std::string> printed;
    for (const Scenario& scenario : scenarios) {
        RunResult result =
            scenario.traced.empty() ? runTool(scenario.args) : runToolTraced(scenario.traced, scenario.args);
        ASSERT_EQ(result.out.size(), 1U);
        std::string message = result.out[0];
        std::size_t at = message.find(": " + scenario.path);
        if (!scenario.path.empty() && at != std::string::npos) {
            message.replace(at + 2, scenario.path.size(), "PATH");
        }
        printed.push_back(message);
    }
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(documentedMessages(manualPath), printed);
}

}  // namespace
