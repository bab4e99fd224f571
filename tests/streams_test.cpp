// Streams: inputs that cannot be positioned (a pipe, a FIFO, a process
// substitution) and to-files that are streams (a pipe, a FIFO), which the
// tool reads and writes as cat does, and ends as cat ends.
#include "suite.h"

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
TEST_P(StreamsInAndOut, MatchThePlainModel)
{
    REQUIRE(needPosix("pipes, FIFOs and bash's process substitution"));
    REQUIRE(needCommand("bash", "for process substitution"));
    const StreamRow& row = GetParam();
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
// where the run was started with SIGPIPE ignored, with a message; nothing
// is ever removed from a FIFO's path.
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
    REQUIRE(needPosix("FIFOs and signals"));
    const ReaderGoneRow& row = GetParam();
    writeFile("a.log", logFile(1, Bytes(3 << 20, 'a')));
    writeFile("b.log", logFile(2, "two"));
    ASSERT_TRUE(makeFifo("to.fifo"));
    // The reader takes a byte and goes: the run meets a pipe with no
    // reader while most of the merge is still to come.
    const ProgramResult result =
        runShell("{ head -c 1 to.fifo > first.byte & } && " + row.start + " a.log b.log to.fifo", root_, {toolPath});
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(linesOf(result.out),
              row.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.message});
    EXPECT_EQ(fs::status("to.fifo").type(), fs::file_type::fifo);
}

INSTANTIATE_TEST_SUITE_P(Streams, FifoReaderGoes, ::testing::ValuesIn(readerGoneRows),
                         [](const ::testing::TestParamInfo<ReaderGoneRow>& info) { return rowName(info.param.what); });

}  // namespace
