// Streams: inputs that cannot be positioned (a pipe, a FIFO, a process
// substitution) and to-files that are streams (a pipe, a FIFO), which the
// tool reads and writes as cat does, and ends as cat ends; and the caller's
// own descriptors as the to-file (/dev/stdout, /dev/fd/N), written from
// where they stand.
#include "mid_run.h"
#include "suite.h"

#include <cerrno>
#include <regex>

namespace {

struct Stream {
    std::string what;
    std::string setup;   // run first, with $F the input's data
    std::string before;  // put before the tool in its pipeline
    std::string path;    // the input's path as the tool gets it
};
const Stream streamInputs[] = {
    {"a pipe", "", "cat \"$F\" | ", "/dev/stdin"},
    {"a FIFO", "mkfifo in.fifo && { cat \"$F\" > in.fifo & } && ", "", "in.fifo"},
    {"a process substitution", "", "", "<(cat \"$F\")"},
};

struct Output {
    std::string what;
    std::string setup;
    std::string path;
    std::string after;
};
const Output streamOutputs[] = {
    {"a new file", "rm -f out.log && ", "out.log", ""},
    {"an existing file", "echo old > out.log && ", "out.log", ""},
    {"a pipe", "", "/dev/stdout", " | cat > out.log"},
    {"a FIFO with a reader", "mkfifo out.fifo && { cat out.fifo > out.log & } && ", "out.fifo", ""},
};

struct StreamRow {
    Stream input;
    bool streamIsFrom1;
    Output output;
};

std::vector<StreamRow> streamRows()
{
    std::vector<StreamRow> rows;
    for (const Stream& input : streamInputs) {
        for (const bool streamIsFrom1 : {true, false}) {
            for (const Output& output : streamOutputs) {
                rows.push_back({input, streamIsFrom1, output});
            }
        }
    }
    return rows;
}

class Streams : public LogspliceTest {};
class StreamsInAndOut : public LogspliceTest, public ::testing::WithParamInterface<StreamRow> {};

// An input that cannot be positioned, as from file 1 or as from file 2, of
// every length around the header's, into one kind of to-file: a new file,
// an existing one, a pipe, a FIFO with a reader. Each merge is the plain
// model's.
// On Windows a FIFO is a named pipe (\\.\pipe\NAME), written or read by
// the suite itself; a pipe and a process substitution have no path there.
static std::string windowsMeets(const StreamRow& row)
{
    if (row.input.what != "a FIFO") {
        return "needs " + row.input.what + " named by a path, which Windows has not";
    }
    return row.output.what == "a pipe" ? "needs a pipe named by a path (/dev/stdout), which Windows has not" : "";
}

TEST_P(StreamsInAndOut, MatchThePlainModel)
{
    const StreamRow& row = GetParam();
    REQUIRE(onPosix ? needCommand("bash", "for process substitution") : windowsMeets(row));
    const std::size_t lengths[] = {0, 7, 8, 11, 12, 13, (3 << 20) + 1};
    const Bytes other = logFile(0x0101, "the other input's body");
    writeFile("other.log", other);
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(::testing::Message() << row.input.what << " of " << length << " bytes as from file "
                                          << (row.streamIsFrom1 ? 1 : 2) << ", into " << row.output.what);
        const Bytes data = logFile(0xF0F1, patterned(length > 12 ? length - 12 : 0, static_cast<unsigned>(length)))
                               .substr(0, length);
        writeFile("data.log", data);
        const Bytes merged = row.streamIsFrom1 ? expectedMerge(data, other) : expectedMerge(other, data);
        if (!onPosix) {
            HeldInput input = {};
            ASSERT_TRUE(makeHeldInput(root_, "in", &input));
            std::string to = "out.log";
            PipeReader* reader = nullptr;
            if (row.output.what == "a FIFO with a reader") {
                reader = startPipeReader("out", &to);
            } else if (row.output.what == "an existing file") {
                writeFile("out.log", "old\n");
            } else {
                fs::remove("out.log");
            }
            PipeFeeder* feeder = startFeeding(&input, data);
            const std::string pipeFrom1 = row.streamIsFrom1 ? input.path : "other.log";
            const std::string pipeFrom2 = row.streamIsFrom1 ? "other.log" : input.path;
            const RunResult result = runTool({pipeFrom1, pipeFrom2, to});
            finishFeeding(feeder);
            if (reader != nullptr) {
                writeFile("out.log", finishPipeReader(reader));
            }
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(result.out.empty());
            EXPECT_EQ(linesOf(result.err), linesOf(expectedWarnings(pipeFrom1, row.streamIsFrom1 ? data : other, pipeFrom2,
                                                                    row.streamIsFrom1 ? other : data, to)));
            EXPECT_TRUE(readFile("out.log") == merged) << "the merge differs: " << hex(readFile("out.log").substr(0, 16));
            continue;
        }
        const std::string from1 = row.streamIsFrom1 ? row.input.path : "other.log";
        const std::string from2 = row.streamIsFrom1 ? "other.log" : row.input.path;
        const ProgramResult result =
            runProgram("/bin/bash",
                       {"-c",
                        "set -o pipefail; F=data.log; rm -f in.fifo out.fifo; " + row.input.setup + row.output.setup +
                            row.input.before + "\"$0\" " + from1 + " " + from2 + " " + row.output.path +
                            row.output.after + "; status=$?; wait; exit $status",
                        toolPath},
                       root_);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, "");
        // A short stream is told by its path as typed; a process
        // substitution reaches the tool as /dev/fd/N.
        const std::string err = std::regex_replace(result.err, std::regex("/dev/fd/[0-9]+"), row.input.path);
        EXPECT_EQ(err, expectedWarnings(from1, row.streamIsFrom1 ? data : other, from2,
                                        row.streamIsFrom1 ? other : data, row.output.path));
        EXPECT_TRUE(readFile("out.log") == merged) << "the merge differs: " << hex(readFile("out.log").substr(0, 16));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamsInAndOut, ::testing::ValuesIn(streamRows()),
                         [](const ::testing::TestParamInfo<StreamRow>& info) {
                             return rowName(info.param.input.what + " as from file " +
                                            (info.param.streamIsFrom1 ? "1" : "2") + " into " +
                                            info.param.output.what);
                         });

// A FIFO to-file with no reader: the run waits for one, as cat does, and
// Ctrl-C meanwhile ends it with nothing changed.
TEST_F(Streams, FifoToFileWaitsForItsReaderAndCtrlCEndsTheWait)
{
    REQUIRE(needPosix("FIFOs and signals"));
    writeFile("a.log", logFile(1, Bytes(3 << 20, 'a')));
    writeFile("b.log", logFile(2, "two"));
    ASSERT_TRUE(makeFifo("to.fifo"));
    pid_ = startProgram(toolPath, {"a.log", "b.log", "to.fifo"}, root_);
    ASSERT_GT(pid_, 0);
    // The kernel says where the run waits: for a FIFO's partner.
    ASSERT_TRUE(eventually([&] {
        return readFile("/proc/" + std::to_string(pid_) + "/wchan") == "wait_for_partner";
    })) << "the run never waited for a reader";
    expectEndedBy("SIGINT");
    EXPECT_EQ(fs::status("to.fifo").type(), fs::file_type::fifo);
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "to.fifo"}));
}

// A reader that goes away ends the run by SIGPIPE, as it ends cat, or,
// where the run was started with SIGPIPE ignored, with a message and its
// cause; nothing is ever removed from a FIFO's path.
struct ReaderGoneRow {
    std::string what;
    std::string start;  // how the shell starts the tool
    int status;
    std::string message;
};
const ReaderGoneRow readerGoneRows[] = {
    {"SIGPIPE at its default", "exec \"$0\"", 128 + 13, ""},
    {"SIGPIPE ignored", "trap '' PIPE; exec \"$0\"", 1, "Error writing 'to-file': to.fifo"},
};

class FifoReaderGoes : public LogspliceTest, public ::testing::WithParamInterface<ReaderGoneRow> {};

TEST_P(FifoReaderGoes, EndsTheRunAsItEndsCat)
{
    const ReaderGoneRow& row = GetParam();
    // Windows has no SIGPIPE: a write to a named pipe whose reader has gone
    // fails, as where SIGPIPE is ignored.
    REQUIRE(onPosix || !row.message.empty() ? "" : needPosix("SIGPIPE"));
    writeFile("a.log", logFile(1, Bytes(3 << 20, 'a')));
    writeFile("b.log", logFile(2, "two"));
    if (!onPosix) {
        std::string to;
        PipeReader* reader = startPipeReader("to", &to, 1);
        const RunResult result = runTool({"a.log", "b.log", to});
        EXPECT_EQ(finishPipeReader(reader), "H");
        expectFailure(result, "Error writing 'to-file': " + to);
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log"}));
        return;
    }
    ASSERT_TRUE(makeFifo("to.fifo"));
    // The reader takes a byte and goes: the run meets a pipe with no
    // reader while most of the merge is still to come.
    const ProgramResult result =
        runShell("{ head -c 1 to.fifo > first.byte & } && " + row.start + " a.log b.log to.fifo", root_, {toolPath});
    EXPECT_EQ(result.status, row.status);
    if (row.message.empty()) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    } else {
        expectFailure(asRunResult(result), row.message, systemText(EPIPE));
    }
    EXPECT_EQ(fs::status("to.fifo").type(), fs::file_type::fifo);
}

INSTANTIATE_TEST_SUITE_P(Streams, FifoReaderGoes, ::testing::ValuesIn(readerGoneRows),
                         [](const ::testing::TestParamInfo<ReaderGoneRow>& info) { return rowName(info.param.what); });

// --- The caller's own descriptors -------------------------------------------------

// A to-file path that names one of the caller's open descriptors is written
// through that descriptor, from where it stands and as its O_APPEND says:
// the shell's `>>` keeps what the file held, `>` has emptied it, and in a
// { ...; } group the merge comes between what the group wrote before and
// after it. The file is never replaced (its second name shows it too),
// truncated or removed, and the merged count is in place within the merge.
struct DescriptorForm {
    std::string path;
    int descriptor;
};
const DescriptorForm descriptorForms[] = {
    {"/dev/stdout", 1}, {"/dev/fd/1", 1}, {"/proc/self/fd/1", 1},
    {"/dev/stderr", 2}, {"/dev/fd/3", 3}, {"/proc/self/fd/3", 3},
};

struct Redirection {
    std::string what;
    std::string command;  // {tool} is the tool's run, N the descriptor
    std::string before;   // what the file holds before the merge once the run is over
    std::string after;    // and after it
};
const Redirection redirections[] = {
    {"appended to", "{tool} N>> out", "earlier\n", ""},
    {"emptied by the shell", "{tool} N> out", "", ""},
    {"in a group", "{ echo hello >&N; {tool}; echo world >&N; } N> out", "hello\n", "world\n"},
};

struct DescriptorRow {
    DescriptorForm form;
    Redirection redirection;
};

std::vector<DescriptorRow> descriptorRows()
{
    std::vector<DescriptorRow> rows;
    for (const DescriptorForm& form : descriptorForms) {
        for (const Redirection& redirection : redirections) {
            rows.push_back({form, redirection});
        }
    }
    return rows;
}

// The row's shell command for one merge of a.log and b.log.
std::string descriptorCommand(const DescriptorRow& row)
{
    std::string command = row.redirection.command;
    command.replace(command.find("{tool}"), 6, "\"$0\" a.log b.log " + row.form.path);
    for (std::size_t at; (at = command.find('N')) != std::string::npos;) {
        command.replace(at, 1, std::to_string(row.form.descriptor));
    }
    return "printf 'earlier\\n' > out && ln -f out second-name && " + command;
}

class CallersDescriptor : public LogspliceTest, public ::testing::WithParamInterface<DescriptorRow> {};

TEST_P(CallersDescriptor, IsWrittenFromWhereItStands)
{
    REQUIRE(needPosix("the caller's descriptors named by a path (/dev/stdout, /dev/fd/N)"));
    const DescriptorRow& row = GetParam();
    const std::string command = descriptorCommand(row);
    SCOPED_TRACE(command);
    // From file 1 short (the count comes from from file 2's body), a log,
    // and beyond a MiB (the kernel's copy, where it takes the descriptor).
    const Bytes from2 = logFile(0x0202, patterned((1 << 20) + 3, 2));
    const Bytes firsts[] = {logFile(0x0101, "").substr(0, 3), logFile(0x0101, "first"),
                            logFile(0x0101, patterned((1 << 20) + 5, 1))};
    writeFile("b.log", from2);
    for (const Bytes& from1 : firsts) {
        SCOPED_TRACE(::testing::Message() << "from file 1 of " << from1.size() << " bytes");
        writeFile("a.log", from1);
        const ProgramResult result = runShell(command, root_, {toolPath});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        // A short from file 1 is told on standard error, but never into the
        // data where the to-file is standard error itself.
        const std::string warnings = expectedWarnings("a.log", from1, "b.log", from2, row.form.path);
        EXPECT_EQ(result.err, row.form.descriptor == 2 ? "" : warnings);
        const Bytes expected = row.redirection.before + expectedMerge(from1, from2) + row.redirection.after;
        const Bytes got = readFile("out");
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the file differs: " << hex(got.substr(0, 24));
        EXPECT_TRUE(readFile("second-name") == got) << "the file was replaced";
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "out", "second-name"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, CallersDescriptor, ::testing::ValuesIn(descriptorRows()),
                         [](const ::testing::TestParamInfo<DescriptorRow>& info) {
                             return rowName(info.param.form.path + " " + info.param.redirection.what);
                         });

// The caller's descriptor that leads to one of the inputs would overwrite
// it before it is read: refused, and the log stays as it was. The message
// goes to standard error where the descriptor is standard output, which
// here is the log itself.
TEST_F(Streams, CallersDescriptorThatIsAnInputIsRefused)
{
    REQUIRE(needPosix("the caller's descriptors named by a path (/dev/stdout, /dev/fd/N)"));
    const Bytes log = logFile(100, "the archive|");
    writeFile("day.log", logFile(1, "the day|"));
    const std::string cause = "it is also an input, which writing it directly would overwrite before it is read";
    struct Case {
        std::string command;
        std::string out;  // what standard output shows
        std::string err;  // and standard error
    };
    const Case cases[] = {
        {"\"$0\" all.log day.log /dev/stdout >> all.log", "",
         "Error opening 'to-file': /dev/stdout (same file as 'from file 1')\nlogsplice: /dev/stdout: " + cause + "\n"},
        {"\"$0\" day.log all.log /dev/fd/3 3>> all.log",
         "Error opening 'to-file': /dev/fd/3 (same file as 'from file 2')\n", "logsplice: /dev/fd/3: " + cause + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        writeFile("all.log", log);
        const ProgramResult result = runShell(c.command, root_, {toolPath});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(readFile("all.log") == log) << "the log changed";
    }
}

}  // namespace
