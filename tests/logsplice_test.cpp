// Tests for logsplice. Most cases run the built tool as a user would, each in
// a fresh folder, and check its exit status, both output streams and every
// byte of the files it leaves behind.
#include "log_header.h"
#include "mid_run.h"
#include "system_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string toolPath;    // set from --tool=PATH
std::string manualPath;  // set from --manual=PATH
fs::path smallDiskPath;  // set from --small-disk=PATH: a small file system, where there is one
fs::path largeFolderPath;  // set from --large-folder=PATH: room on disk for a merge beyond 4 GiB
fs::path fileSystemsPath;  // set from --file-systems=PATH: ext4, a small ext4, XFS and btrfs in PATH
fs::path emulatedBinaryPath;  // set by --emulated=PATH: the tool is a script that runs PATH under qemu-user
bool toolIsEmulated = false;  // set with it
bool toolCopiesBlocksOnly = false;  // set by --block-copy: the tool never copies by other means

// strace shows a tool's system calls only where it runs natively.
bool straceCanTraceTheTool(const fs::path& captureDir, std::string* why)
{
    if (toolIsEmulated) {
        *why = "strace would trace the emulator (qemu-user), not the tool";
        return false;
    }
    if (runShell("strace -o /dev/null true", captureDir).status != 0) {
        *why = "strace is missing or cannot trace here (apt-get install strace)";
        return false;
    }
    return true;
}

const std::string usageLine = "Usage: logsplice from1.log from2.log to.log";

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.flush()) << "cannot write fixture " << path;
}

Bytes bytes(std::initializer_list<int> values)
{
    Bytes result;
    for (int value : values) {
        result += static_cast<char>(value);
    }
    return result;
}

// A log: six header bytes, the count (low byte first), four header bytes,
// then the body. The header bytes are all `fill`, so a test can tell whose
// header reached the output.
Bytes logFile(std::uint16_t count, const Bytes& body, char fill = 'H')
{
    return Bytes(6, fill) + static_cast<char>(count & 0xFF) + static_cast<char>(count >> 8) +
           Bytes(4, fill) + body;
}

std::uint16_t countOf(const Bytes& log)
{
    unsigned low = log.size() > 6 ? static_cast<unsigned char>(log[6]) : 0;
    unsigned high = log.size() > 7 ? static_cast<unsigned char>(log[7]) : 0;
    return static_cast<std::uint16_t>(low | high << 8);
}

// What the merged file must hold, written out plainly: from file 1, then
// from file 2 past its header, then the summed count over bytes 6 and 7,
// zero bytes filling a merge that is shorter than that.
Bytes expectedMerge(const Bytes& from1, const Bytes& from2)
{
    Bytes merged = from1 + (from2.size() > 12 ? from2.substr(12) : Bytes());
    unsigned sum = (countOf(from1) + countOf(from2)) % 65536;
    if (merged.size() < 8) {
        merged.resize(8, '\0');
    }
    merged[6] = static_cast<char>(sum & 0xFF);
    merged[7] = static_cast<char>(sum >> 8);
    return merged;
}

std::string hex(const Bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : data) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
        text += ' ';
    }
    return text;
}

std::vector<std::string> linesOf(const Bytes& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            // A Windows console ends its lines with 0D 0A.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line + "<no line break>");
    }
    return lines;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A system call made to fail, and what the run must then do.
struct FailingCall {
    std::string injection;  // strace options: which call fails, and how
    std::string message;    // empty where the merge must still come out whole
    std::string opened = "";  // where it takes another way: a name that the trace shows opened
};

// The number of the call to `name` in a strace trace that reads `needle`
// and is the last such before the first line that reads `before` (or the
// last of all where `before` is empty), counted from 1 as strace's when=
// counts the calls to `name`; 0 where there is none.
int ordinalOfCall(const Bytes& trace, const std::string& name, const std::string& needle,
                  const std::string& before)
{
    int ordinal = 0;
    int found = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (!before.empty() && line.find(before) != std::string::npos) {
            break;
        }
        const std::size_t at = line.find(name + "(");
        if (at != std::string::npos && (at == 0 || line[at - 1] == ' ')) {
            ++ordinal;
            if (line.find(needle) != std::string::npos) {
                found = ordinal;
            }
        }
    }
    return found;
}

struct RunResult {
    int status;
    std::vector<std::string> out;  // standard output, line by line
    Bytes err;
};

class LogspliceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        std::random_device seed;
        root_ = fs::temp_directory_path() / ("logsplice-" + name + "-" + std::to_string(seed()));
        fs::create_directories(root_ / "work");
        previousDir_ = fs::current_path();
        fs::current_path(root_ / "work");
    }

    void TearDown() override
    {
        fs::current_path(previousDir_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs the tool in the work folder, capturing both streams outside it
    // so that the folder holds only what the tool made.
    RunResult runTool(const std::vector<std::string>& args)
    {
        return asRunResult(runProgram(toolPath, args, root_));
    }

    static RunResult asRunResult(const ProgramResult& result)
    {
        return RunResult{result.status, linesOf(result.out), result.err};
    }

    // Merges two existing files into c.log and checks that the run
    // succeeded silently with exactly the expected bytes.
    void expectMergeOf(const std::string& from1Path, const std::string& from2Path,
                       const Bytes& merged)
    {
        RunResult result = runTool({from1Path, from2Path, "c.log"});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(hex(readFile("c.log")), hex(merged));
    }

    // Writes a.log and b.log, merges them, and checks the merge and that
    // both inputs are unchanged.
    void expectMerge(const Bytes& from1, const Bytes& from2, const Bytes& merged)
    {
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        expectMergeOf("a.log", "b.log", merged);
        EXPECT_EQ(readFile("a.log"), from1);
        EXPECT_EQ(readFile("b.log"), from2);
    }

    // Checks a failed run: status 1, just the one message, nothing on
    // standard error.
    static void expectFailure(const RunResult& result, const std::string& message)
    {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, std::vector<std::string>{message});
        EXPECT_EQ(result.err, "");
    }

    // Runs the tool under strace, merging a.log and b.log into `to`, with
    // the strace options given (in which "$PWD" is the work folder's real
    // path) and the trace written to traceFile. A sanitized build's leak
    // check cannot run under ptrace.
    RunResult runToolTraced(const std::string& options, const std::string& to,
                            const std::string& traceFile = "/dev/null")
    {
        return asRunResult(runShell("cd -P . && ASAN_OPTIONS=detect_leaks=0 strace -f -o " + traceFile +
                                        " " + options + " \"$0\" a.log b.log \"$1\"",
                                    root_, {toolPath, to}));
    }

    // Checks a run in which a system call failed: without a message the
    // merge must still come out whole; with one, the run fails with just
    // that message and the old to-file stays as it was.
    static void expectWholeOrRefused(const RunResult& result, const std::string& message,
                                     const fs::path& to, const Bytes& merged)
    {
        if (message.empty()) {
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(result.out.empty());
            EXPECT_TRUE(readFile(to) == merged) << "the merge differs";
        } else {
            expectFailure(result, message);
            EXPECT_TRUE(readFile(to) == "old content") << "the old to-file changed";
        }
    }

    static std::vector<std::string> filesInWorkFolder()
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
    fs::path previousDir_;
};

// --- The command line -------------------------------------------------------

TEST_F(LogspliceTest, WrongArgumentCountPrintsUsageAndTouchesNoFile)
{
    const std::vector<std::vector<std::string>> argLists = {
        {}, {"a.log"}, {"a.log", "b.log"}, {"a.log", "b.log", "c.log", "d.log"},
        {"a.log", "b.log", "new.log", "d.log", "e.log"}};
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

TEST_F(LogspliceTest, OpeningFailureNamesTheFileAsTypedAndLeavesTheToFileAlone)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"missing.log", "b.log", "c.log"}, "Error opening 'from file 1': missing.log"},
        {{"./no dir/../odd name%s.log", "b.log", "c.log"},
         "Error opening 'from file 1': ./no dir/../odd name%s.log"},
        {{"missing.log", "also-missing.log", "c.log"}, "Error opening 'from file 1': missing.log"},
        {{"a.log", "missing.log", "c.log"}, "Error opening 'from file 2': missing.log"},
        {{"a.log", "b.log", "no-such-dir/c.log"}, "Error opening 'to-file': no-such-dir/c.log"},
        {{"a.log", "b.log", "folder"}, "Error opening 'to-file': folder"},
        {{"a.log", "b.log", ""}, "Error opening 'to-file': "},
    };
    const Bytes from1 = logFile(1, "first");
    const Bytes from2 = logFile(2, "second");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        writeFile("c.log", "old content");
        fs::create_directory("folder");
        expectFailure(runTool(c.args), c.message);
        EXPECT_EQ(filesInWorkFolder(),
                  (std::vector<std::string>{"a.log", "b.log", "c.log", "folder"}));
        EXPECT_EQ(readFile("c.log"), "old content");
        EXPECT_EQ(readFile("a.log"), from1);
        EXPECT_EQ(readFile("b.log"), from2);
        EXPECT_TRUE(fs::is_empty("folder"));
    }
}

TEST_F(LogspliceTest, MissingToFileIsCreated)
{
    expectMerge(logFile(3, "one"), logFile(4, "two"), logFile(7, "onetwo"));
}

TEST_F(LogspliceTest, ExistingToFileIsReplacedWhole)
{
    writeFile("c.log", Bytes(5000, 'x'));
    expectMerge(logFile(3, "one"), logFile(4, "two"), logFile(7, "onetwo"));
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
}

TEST_F(LogspliceTest, MergeBeyondFourGiBIsWhole)
{
    // From file 1 just over 4 GiB and sparse, so that only the merge takes
    // room: in memory where there is enough, else on the build folder's disk.
    const std::uintmax_t from1Size = (std::uintmax_t(4) << 30) + 4099;
    fs::path folder;
    for (const fs::path& candidate : {fs::path("/dev/shm"), largeFolderPath}) {
        std::error_code ec;
        if (!candidate.empty() && fs::space(candidate, ec).available > from1Size + (std::uintmax_t(1) << 30) &&
            !ec) {
            folder = candidate / root_.filename();
            break;
        }
    }
    if (folder.empty() || !fs::create_directory(folder)) {
        GTEST_SKIP() << "needs 5 GiB free in /dev/shm or the build folder";
    }
    const fs::path from1 = folder / "large.log";
    const fs::path to = folder / "merged.log";
    writeFile(from1, logFile(0x1234, "start of one"));
    fs::resize_file(from1, from1Size - 8);
    {
        std::ofstream tail(from1, std::ios::binary | std::ios::app);
        tail << "END-ONE!";
    }
    const Bytes from2 = logFile(0xF000, "body of two");
    writeFile("b.log", from2);
    const RunResult result = runTool({from1.string(), "b.log", to.string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(fs::file_size(to), from1Size + 11);
    std::ifstream merged(to, std::ios::binary);
    Bytes head(24, '\0');
    merged.read(&head[0], 24);
    EXPECT_EQ(hex(head), hex(logFile(0x0234, "start of one")));  // 0x1234 + 0xF000, modulo 65536
    Bytes tail(19, '\0');
    merged.seekg(static_cast<std::streamoff>(from1Size - 8));
    merged.read(&tail[0], 19);
    EXPECT_EQ(tail, "END-ONE!body of two");
    merged.close();
    std::error_code ec;
    fs::remove_all(folder, ec);
}

TEST_F(LogspliceTest, ToFileWithTheLongestNameIsReplacedToo)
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

// --- Counts -----------------------------------------------------------------

TEST(MergeCounts, AddsModulo65536)
{
    struct Case {
        std::uint16_t first, second, merged;
    };
    const Case cases[] = {{0x1234, 0x0001, 0x1235}, {0x7FFF, 0x0001, 0x8000},
                          {0xFFFF, 0x0001, 0x0000}, {0xFFFF, 0xFFFF, 0xFFFE},
                          {0x0000, 0x0000, 0x0000}, {0x8000, 0x8000, 0x0000}};
    for (const Case& c : cases) {
        EXPECT_EQ(mergeCounts(c.first, c.second), c.merged) << c.first << " + " << c.second;
    }
}

TEST_F(LogspliceTest, MergedCountIsWrittenLittleEndianAndWraps)
{
    struct Case {
        Bytes count1, count2, merged;  // the two bytes at offset 6, low byte first
    };
    const Case cases[] = {
        {bytes({0x34, 0x12}), bytes({0x01, 0x00}), bytes({0x35, 0x12})},
        {bytes({0xFF, 0x7F}), bytes({0x01, 0x00}), bytes({0x00, 0x80})},
        {bytes({0xFF, 0xFF}), bytes({0x01, 0x00}), bytes({0x00, 0x00})},
        {bytes({0xFF, 0x00}), bytes({0x01, 0x00}), bytes({0x00, 0x01})},
        {bytes({0x00, 0x00}), bytes({0x00, 0x00}), bytes({0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.count1) + "+ " + hex(c.count2));
        const Bytes from1 = "ABCDEF" + c.count1 + "GHIJ" + "body-1";
        const Bytes from2 = "abcdef" + c.count2 + "ghij" + "body-2";
        expectMerge(from1, from2, "ABCDEF" + c.merged + "GHIJ" + "body-1body-2");
    }
}

TEST_F(LogspliceTest, ReadCountTakesMissingBytesAsZero)
{
    struct Case {
        Bytes content;
        std::uint16_t count;
    };
    const Case cases[] = {
        {Bytes(), 0},
        {Bytes(6, 'x'), 0},
        {Bytes(6, 'x') + bytes({0xAB}), 0x00AB},
        {Bytes(6, 'x') + bytes({0xAB, 0xCD}), 0xCDAB},
        {logFile(0xBEEF, "body"), 0xBEEF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.content));
        writeFile("in.log", c.content);
        std::FILE* fp = std::fopen("in.log", "rb");
        ASSERT_NE(fp, nullptr);
        std::uint16_t count = 0x5555;
        EXPECT_TRUE(readCount(fp, &count));
        EXPECT_EQ(count, c.count);
        std::fclose(fp);
    }
}

// --- Layout -----------------------------------------------------------------

TEST_F(LogspliceTest, ShortFromFile2AddsItsCountButNoBytes)
{
    const Bytes from1 = logFile(0x0102, "body of one");
    for (std::size_t length = 0; length <= 12; ++length) {
        SCOPED_TRACE(::testing::Message() << "from file 2 of " << length << " bytes");
        const Bytes from2 = logFile(0x0304, "ignored").substr(0, length);
        std::uint16_t count2 = length >= 8 ? 0x0304 : length == 7 ? 0x0004 : 0;
        expectMerge(from1, from2, logFile(static_cast<std::uint16_t>(0x0102 + count2), "body of one"));
    }
}

TEST_F(LogspliceTest, ShortFromFile1IsFollowedByTheBodyInItsHeaderPlaces)
{
    const Bytes from2 = logFile(0x0001, "0123456789");
    // From file 1 of 8 to 11 bytes: from file 2's first body bytes fill the
    // header positions up to offset 11.
    expectMerge(bytes({'A', 'B', 'C', 'D', 'E', 'F', 0x10, 0x00}), from2,
                bytes({'A', 'B', 'C', 'D', 'E', 'F', 0x11, 0x00}) + "0123456789");
    expectMerge(bytes({'A', 'B', 'C', 'D', 'E', 'F', 0x10, 0x00, 'G', 'H', 'I'}), from2,
                bytes({'A', 'B', 'C', 'D', 'E', 'F', 0x11, 0x00, 'G', 'H', 'I'}) + "0123456789");
    // Exactly 12 bytes: a whole header and an empty body.
    expectMerge(logFile(0x0010, ""), from2, logFile(0x0011, "0123456789"));
}

TEST_F(LogspliceTest, MergeShorterThanACountIsPaddedToEightBytes)
{
    struct Case {
        Bytes from1, from2, merged;
    };
    const Case cases[] = {
        {Bytes(), Bytes(), Bytes(8, '\0')},
        {"abc", Bytes(), bytes({'a', 'b', 'c', 0, 0, 0, 0, 0})},
        {"abc", "0123456789AB" "xy", bytes({'a', 'b', 'c', 'x', 'y', 0, '6', '7'})},
        {"abcdef", Bytes(), bytes({'a', 'b', 'c', 'd', 'e', 'f', 0, 0})},
        // A 7-byte log's count is its byte 6.
        {bytes({'a', 'b', 'c', 'd', 'e', 'f', 0x05}), logFile(0x0100, ""),
         bytes({'a', 'b', 'c', 'd', 'e', 'f', 0x05, 0x01})},
        {Bytes(), logFile(0x0203, "z"), bytes({'z', 0, 0, 0, 0, 0, 0x03, 0x02})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.from1) + "| " + hex(c.from2));
        expectMerge(c.from1, c.from2, c.merged);
    }
}

TEST_F(LogspliceTest, HeaderOfFromFile2NeverReachesTheMerge)
{
    const Bytes from1 = logFile(1, "one", 'A');
    const Bytes from2 = logFile(2, "two", 'Z');
    expectMerge(from1, from2, logFile(3, "onetwo", 'A'));
}

TEST_F(LogspliceTest, EveryByteValuePassesThroughUntranslated)
{
    Bytes everyByte;
    for (int value = 0; value < 256; ++value) {
        everyByte += static_cast<char>(value);
    }
    const Bytes lineEnds = bytes({0x0D, 0x0A, 0x1A, 0x0A, 0x0D, 0x0D, 0x1A, 0x00});
    // 1A, 0D and 0A in the header bytes and the count as well as the bodies.
    const Bytes from1 = bytes({0x1A, 0x0D, 0x0A, 0x0D, 0x0A, 0x1A, 0x0A, 0x0D, 0x1A, 0x0D, 0x0A, 0x00}) +
                        everyByte + lineEnds;
    const Bytes from2 = logFile(0x0D1A, lineEnds + everyByte, '\n');
    const Bytes merged = bytes({0x1A, 0x0D, 0x0A, 0x0D, 0x0A, 0x1A, 0x24, 0x1A, 0x1A, 0x0D, 0x0A, 0x00}) +
                         everyByte + lineEnds + lineEnds + everyByte;
    expectMerge(from1, from2, merged);
}

TEST_F(LogspliceTest, SameFileAsBothInputsIsFollowedByItsOwnBody)
{
    const Bytes log = logFile(0x4001, "self");
    writeFile("a.log", log);
    expectMergeOf("a.log", "a.log", logFile(0x8002, "selfself"));
    EXPECT_EQ(readFile("a.log"), log);
}

TEST_F(LogspliceTest, RandomPairsMatchThePlainModel)
{
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> byteValue(0, 255);
    std::uniform_int_distribution<int> smallLength(0, 300);
    const std::size_t largeLengths[] = {65535, 65536, 65537, 200000};
    auto randomLog = [&](std::size_t length) {
        Bytes log(length, '\0');
        for (char& c : log) {
            c = static_cast<char>(byteValue(random));
        }
        return log;
    };
    for (int pair = 0; pair < 150; ++pair) {
        std::size_t length1 = pair % 25 == 0 ? largeLengths[pair / 25 % 4] : smallLength(random);
        std::size_t length2 = pair % 25 == 12 ? largeLengths[pair / 25 % 4] : smallLength(random);
        SCOPED_TRACE(::testing::Message() << "pair " << pair << ": " << length1 << " + " << length2 << " bytes");
        const Bytes from1 = randomLog(length1);
        const Bytes from2 = randomLog(length2);
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        RunResult result = runTool({"a.log", "b.log", "c.log"});
        ASSERT_EQ(result.status, 0);
        ASSERT_TRUE(result.out.empty());
        ASSERT_TRUE(readFile("c.log") == expectedMerge(from1, from2));
    }
}

TEST_F(LogspliceTest, InputsOnOtherFileSystemsAreCopiedWhole)
{
    SKIP_UNLESS_POSIX("procfs and /dev/shm");
    // The kernel will not copy from procfs, nor between different file
    // systems; the result must be the same as from an ordinary file.
    const Bytes version = readFile("/proc/version");
    ASSERT_GT(version.size(), 12U);
    const Bytes local = logFile(0x0101, "local body");
    writeFile("b.log", local);
    struct Case {
        std::string from1Path, from2Path;
        Bytes merged;
    };
    const Case cases[] = {
        {"/proc/version", "b.log", expectedMerge(version, local)},
        {"b.log", "/proc/version", expectedMerge(local, version)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from1Path + " + " + c.from2Path);
        expectMergeOf(c.from1Path, c.from2Path, c.merged);
    }
    const fs::path elsewhere = fs::path("/dev/shm") / root_.filename();
    std::error_code ec;
    if (!fs::is_directory("/dev/shm") || !fs::create_directory(elsewhere, ec)) {
        GTEST_SKIP() << "no /dev/shm to hold an input";
    }
    const Bytes large = logFile(0x0202, Bytes(100000, 'L'));
    writeFile(elsewhere / "a.log", large);
    expectMergeOf((elsewhere / "a.log").string(), "b.log", expectedMerge(large, local));
    fs::remove_all(elsewhere, ec);
}

// --- The to-file may be an input: a log that keeps growing ----------------------

TEST_F(LogspliceTest, ToFileThatIsAnInputIsMergedAndReplacedWhole)
{
    struct Case {
        std::string from1, from2, to;
        bool symbolicLink;
    };
    // a.log is the log, link.log a symbolic link to it, hard.log a second
    // hard link of b.log.
    const Case cases[] = {
        {"a.log", "b.log", "a.log", false},
        {"a.log", "b.log", "./a.log", false},
        {"a.log", "b.log", "../work/a.log", false},
        {"a.log", "b.log", "link.log", true},
        {"b.log", "a.log", "a.log", false},
        {"b.log", "a.log", "link.log", true},
        {"a.log", "a.log", "a.log", false},
        {"a.log", "b.log", "hard.log", false},
    };
    const Bytes from1 = logFile(0x0101, "first");
    const Bytes from2 = logFile(0x0202, "second");
    const std::string absolute = (fs::canonical(".") / "a.log").string();
    for (Case c : cases) {
        SCOPED_TRACE(c.from1 + " " + c.from2 + " " + c.to);
        if (c.symbolicLink && !onPosix) {
            continue;  // symbolic links need rights a Windows user may lack
        }
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        fs::create_hard_link("b.log", "hard.log");
        if (onPosix) {
            fs::create_symlink("a.log", "link.log");
            fs::permissions("a.log", fs::perms(0640));
            runShell("setfattr -n user.origin -v shipper a.log", root_);
        }
        const Bytes old1 = readFile(c.from1);
        const Bytes old2 = readFile(c.from2);
        const std::string mode = onPosix ? runShell("stat -c %a a.log", root_).out : "";
        const std::string attribute = onPosix ? runShell("getfattr -n user.origin a.log", root_).out : "";
        RunResult result = runTool({c.from1, c.from2, c.to});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty()) << result.out[0];
        EXPECT_EQ(hex(readFile(c.to)), hex(expectedMerge(old1, old2)));
        if (onPosix) {
            EXPECT_EQ(runShell("stat -c %a a.log", root_).out, mode);
            EXPECT_EQ(runShell("getfattr -n user.origin a.log", root_).out, attribute);
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status("link.log")));
        }
        // A hard link is merged in place, from a staged merge: its names
        // stay one file (MinGW's library counts links as 1 on Windows).
        if (onPosix) {
            EXPECT_EQ(fs::hard_link_count("b.log"), 2U);
        }
        EXPECT_EQ(readFile("b.log"), readFile("hard.log"));
        std::vector<std::string> expected = {"a.log", "b.log", "hard.log"};
        if (onPosix) {
            expected.push_back("link.log");
        }
        EXPECT_EQ(filesInWorkFolder(), expected);
        for (const char* name : {"hard.log", "link.log"}) {
            std::error_code ec;
            fs::remove(name, ec);
        }
    }
}

// A to-file that is an input and could only be written directly (a device
// here) would be overwritten before it was read: it is refused.
TEST_F(LogspliceTest, ToFileThatIsAnInputAndADeviceIsRefused)
{
    SKIP_UNLESS_POSIX("/dev/null");
    writeFile("a.log", logFile(1, "first"));
    expectFailure(runTool({"/dev/null", "a.log", "/dev/null"}),
                  "Error opening 'to-file': /dev/null (same file as 'from file 1')");
    expectFailure(runTool({"a.log", "/dev/null", "/dev/null"}),
                  "Error opening 'to-file': /dev/null (same file as 'from file 2')");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Ten jobs append ten logs to one at the same moment: they take turns,
// each reads what the one before wrote, and no day is lost.
TEST_F(LogspliceTest, AppendsToOneLogAtOnceAllLand)
{
    const Bytes start = logFile(100, "start of the archive|");
    writeFile("all.log", start);
    std::vector<int> pids;
    std::vector<Bytes> bodies;
    for (int day = 0; day < 10; ++day) {
        const std::string name = "day" + std::to_string(day) + ".log";
        bodies.push_back("entries of day " + std::to_string(day) + "|");
        writeFile(name, logFile(1, bodies.back()));
        fs::create_directory(root_ / name);
        pids.push_back(startProgram(toolPath, {"all.log", name, "all.log"}, root_ / name));
    }
    for (int day = 0; day < 10; ++day) {
        const std::string name = "day" + std::to_string(day) + ".log";
        EXPECT_EQ(waitForExit(pids[static_cast<std::size_t>(day)]), 0) << readFile(root_ / name / "stdout");
    }
    const Bytes merged = readFile("all.log");
    EXPECT_EQ(countOf(merged), 110);
    ASSERT_EQ(merged.substr(0, start.size()).substr(8), start.substr(8));
    Bytes rest = merged.substr(start.size());
    for (const Bytes& body : bodies) {
        const std::size_t at = rest.find(body);
        EXPECT_NE(at, std::string::npos) << "a day was lost: " << body;
        if (at != std::string::npos) {
            rest.erase(at, body.size());
        }
    }
    EXPECT_EQ(rest, "") << "the archive holds more than its days";
    std::vector<std::string> expected = {"all.log"};
    for (int day = 0; day < 10; ++day) {
        expected.push_back("day" + std::to_string(day) + ".log");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesInWorkFolder(), expected);
}

// --- Paths beyond ASCII ------------------------------------------------------------

// Cyrillic; CJK with a space; an emoji outside the Basic Multilingual Plane.
// The suite holds them as UTF-8: plain bytes on Linux, decoded on Windows.
const char* const nonAsciiNames[] = {"журнал.log", "日志 文件.log", "\xF0\x9F\x93\x9C scroll.log"};

TEST_F(LogspliceTest, NonAsciiPathsWorkInEveryRole)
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

TEST_F(LogspliceTest, NonAsciiPathShowsOnAConsoleAsTyped)
{
    SKIP_UNLESS_WINDOWS_CONSOLE();
    const unsigned codePage = consoleOutputCodePage();
    for (const std::string name : nonAsciiNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(firstConsoleLineOf(toolPath, {name, "b.log", "c.log"}), "Error opening 'from file 1': " + name);
    }
    EXPECT_EQ(consoleOutputCodePage(), codePage) << "the console's code page changed";
}

// Bytes that differ at every offset, so that a block copied to the wrong
// place cannot go unseen.
Bytes patterned(std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes data(length, '\0');
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    return data;
}

// A folder of this case's own on the mounted ext4, XFS or btrfs, or an empty path
// where the suite could not mount that file system.
fs::path folderOn(const std::string& system, const fs::path& root)
{
    const fs::path mounted = fileSystemsPath / system;
    if (fileSystemsPath.empty() || !fs::is_directory(mounted)) {
        return fs::path();
    }
    fs::create_directory(mounted / root.filename());
    return mounted / root.filename();
}

// On ext4, XFS and btrfs, from file 2's body is copied another way where it
// lands off the page grid; on or off it, in one step or many, new or
// replacing, the merge is the same.
TEST_F(LogspliceTest, BodyOnOrOffThePageGridIsCopiedWholeOnExt4XfsAndBtrfs)
{
    SKIP_UNLESS_POSIX("ext4, XFS and btrfs images");
    // From file 1's length sets where the body lands: 12 and 4108 keep it on
    // the grid, the others put it off; the 9 MiB body takes several buffers
    // and, replacing, several steps.
    const std::size_t lengths1[] = {12, 100, 4108, (3 << 20) + 5};
    const std::size_t bodyLengths[] = {0, 1, 4084, (9 << 20) + 3};
    int systemsTried = 0;
    for (const std::string system : {"ext4", "xfs", "btrfs"}) {
        SCOPED_TRACE(system);
        const fs::path folder = folderOn(system, root_);
        if (folder.empty()) {
            continue;
        }
        ++systemsTried;
        const std::string to = (folder / "c.log").string();
        for (std::size_t length1 : lengths1) {
            const Bytes from1 = patterned(length1, static_cast<unsigned>(length1));
            writeFile("a.log", from1);
            for (std::size_t bodyLength : bodyLengths) {
                SCOPED_TRACE(::testing::Message() << length1 << " + 12 + " << bodyLength << " bytes");
                const Bytes from2 = logFile(3, patterned(bodyLength, static_cast<unsigned>(bodyLength) + 1));
                writeFile("b.log", from2);
                fs::remove(to);
                for (const char* way : {"new", "over old"}) {
                    SCOPED_TRACE(way);
                    RunResult result = runTool({"a.log", "b.log", to});
                    EXPECT_EQ(result.status, 0);
                    EXPECT_TRUE(result.out.empty());
                    EXPECT_TRUE(readFile(to) == expectedMerge(from1, from2)) << "the merge differs";
                }
            }
        }
        fs::remove_all(folder);
    }
    if (systemsTried == 0) {
        GTEST_SKIP() << "needs ext4, XFS or btrfs mounted from an image, which the suite does where it runs as root";
    }
}

// A disk that fills during the copy: on the 1 MiB tmpfs while the kernel
// copies from file 1, on the small ext4 while from file 2's body, off the
// page grid, goes through the buffer.
TEST_F(LogspliceTest, FullDiskIsAWriteErrorAndKeepsTheOldToFile)
{
    struct Disk {
        fs::path folder;
        std::string what;
        Bytes from1;
        Bytes from2;
    };
    const Disk disks[] = {
        {smallDiskPath, "a small tmpfs", logFile(1, Bytes(3 << 20, 'a')), logFile(2, "second")},
        {fileSystemsPath.empty() ? fs::path() : fileSystemsPath / "small-ext4", "a small ext4",
         logFile(1, Bytes(1 << 20, 'a')), logFile(2, patterned(30 << 20, 2))},
    };
    int disksTried = 0;
    for (const Disk& disk : disks) {
        SCOPED_TRACE(disk.what);
        if (disk.folder.empty() || !fs::is_directory(disk.folder)) {
            continue;
        }
        ++disksTried;
        const fs::path folder = disk.folder / root_.filename();
        fs::create_directory(folder);
        writeFile("a.log", disk.from1);
        writeFile("b.log", disk.from2);
        for (const std::string name : nonAsciiNames) {
            SCOPED_TRACE(name);
            const std::string to = (folder / fs::u8path(name)).u8string();
            expectFailure(runTool({"a.log", "b.log", to}), "Error writing 'to-file': " + to);
            EXPECT_TRUE(fs::is_empty(folder));
            // An earlier merge under that name stays as it was.
            writeFile(fs::u8path(to), "old content");
            expectFailure(runTool({"a.log", "b.log", to}), "Error writing 'to-file': " + to);
            EXPECT_EQ(readFile(fs::u8path(to)), "old content");
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
            fs::remove(fs::u8path(to));
        }
        EXPECT_TRUE(readFile("a.log") == disk.from1);
        fs::remove_all(folder);
    }
    if (disksTried == 0) {
        GTEST_SKIP() << "needs a small tmpfs or ext4, which the suite mounts where it runs as root";
    }
}

// Off the page grid on ext4, a call of that copy that fails hands the rest
// to the block loop, which carries on from the first byte not yet copied
// and reports a real read error itself.
TEST_F(LogspliceTest, FailingCallsOffThePageGridOnExt4AreOvercomeOrReported)
{
    SKIP_UNLESS_POSIX("an ext4 image and strace");
    std::string why;
    if (!straceCanTraceTheTool(root_, &why)) {
        GTEST_SKIP() << why;
    }
    const fs::path folder = folderOn("ext4", root_);
    if (folder.empty()) {
        GTEST_SKIP() << "needs ext4 mounted from an image, which the suite does where it runs as root";
    }
    const std::string to = (folder / "c.log").string();
    const Bytes from1 = logFile(1, patterned(100, 1));
    const Bytes from2 = logFile(2, patterned((5 << 20) + 3, 2));
    // Each buffer is 1 MiB: the copy's third write fails after two
    // buffers, its fourth as it starts afresh, and the block loop's first
    // write would fail too.
    std::vector<FailingCall> cases = {
        {"-P \"$PWD\"/b.log -e inject=pread64:error=EIO", ""},
        {"-P \"$PWD\"/b.log -e inject=pread64:error=EIO:when=2+", ""},
        {"-P \"$PWD\"/b.log -e inject=pread64,read,readv:error=EIO:when=2+", "Error reading 'from file 2': b.log"},
    };
    if (!toolCopiesBlocksOnly) {
        // The block loop never gets past a failing write: these are the other copy's.
        // The copy's own calls are write(2) whatever the C library: the
        // block loop's stream writes (writev under musl) must go through.
        cases.push_back({"-e inject=write:error=EIO:when=3", ""});
        cases.push_back({"-e inject=write:error=EIO:when=3..4", ""});
        // strace counts each call apart: the block loop's first write is a
        // writev where the C library writes its streams so (musl).
        cases.push_back({"-e inject=write:error=ENOSPC:when=3..5 -e inject=writev:error=ENOSPC:when=1",
                         "Error writing 'to-file': " + to});
    }
    for (const FailingCall& c : cases) {
        SCOPED_TRACE(c.injection);
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        writeFile(to, "old content");
        expectWholeOrRefused(runToolTraced(c.injection, to), c.message, to, expectedMerge(from1, from2));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
    fs::remove_all(folder);
}

// --- Faults that the system makes real ------------------------------------------

TEST_F(LogspliceTest, InputThatIsAFolderIsAReadError)
{
    SKIP_UNLESS_POSIX("a folder opened as a stream that then fails to read");
    fs::create_directory("folder");
    writeFile("a.log", logFile(1, "first"));
    writeFile("c.log", "old content");
    expectFailure(runTool({"folder", "a.log", "c.log"}), "Error reading 'from file 1': folder");
    expectFailure(runTool({"a.log", "folder", "c.log"}), "Error reading 'from file 2': folder");
    expectFailure(runTool({"a.log", "folder", "new.log"}), "Error reading 'from file 2': folder");
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_FALSE(fs::exists("new.log"));
}

TEST_F(LogspliceTest, FullDeviceIsAWriteErrorAndStays)
{
    SKIP_UNLESS_POSIX("/dev/full");
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    expectFailure(runTool({"a.log", "b.log", "/dev/full"}), "Error writing 'to-file': /dev/full");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // Through a link the write fails the same, and the link is never removed.
    fs::create_symlink("/dev/full", "full.log");
    expectFailure(runTool({"a.log", "b.log", "full.log"}), "Error writing 'to-file': full.log");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("full.log")));
}

TEST_F(LogspliceTest, FileSizeLimitIsAWriteErrorAndKeepsTheOldToFile)
{
    SKIP_UNLESS_POSIX("a file-size limit");
    const Bytes from1 = logFile(1, Bytes(150000, 'a'));
    const Bytes from2 = logFile(2, Bytes(150000, 'b'));
    const Bytes small = logFile(3, "small");
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    writeFile("small.log", small);
    writeFile("c.log", "old content");
    // SIGXFSZ stays at its default action, which would end the run unless
    // the tool turns the limit into a write error.
    ChildSetup limited;
    limited.fileSizeLimit = 100000;
    auto runLimited = [&](const std::vector<std::string>& args) {
        return asRunResult(runProgram(toolPath, args, root_, limited));
    };
    expectFailure(runLimited({"a.log", "b.log", "c.log"}), "Error writing 'to-file': c.log");  // in from file 1
    expectFailure(runLimited({"small.log", "b.log", "d.log"}), "Error writing 'to-file': d.log");  // in from file 2
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log", "small.log"}));
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_EQ(readFile("a.log"), from1);
    EXPECT_EQ(readFile("b.log"), from2);
    EXPECT_EQ(readFile("small.log"), small);
}

// --- Streams in and out -----------------------------------------------------------

// Inputs that cannot be positioned (a pipe, a FIFO, a process
// substitution), each as from file 1 and as from file 2, of every length
// around the header's, into every kind of to-file: a new file, an existing
// one, a pipe, a FIFO with a reader. Each merge is the plain model's.
TEST_F(LogspliceTest, StreamsInAndOutMatchThePlainModel)
{
    SKIP_UNLESS_POSIX("pipes, FIFOs and bash's process substitution");
    if (runShell("command -v bash", root_).status != 0) {
        GTEST_SKIP() << "needs bash for process substitution";
    }
    struct Stream {
        std::string what;
        std::string setup;   // run first, with $F the input's data
        std::string before;  // put before the tool in its pipeline
        std::string path;    // the input's path as the tool gets it
    };
    const Stream inputs[] = {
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
    const Output outputs[] = {
        {"a new file", "rm -f out.log && ", "out.log", ""},
        {"an existing file", "echo old > out.log && ", "out.log", ""},
        {"a pipe", "", "/dev/stdout", " | cat > out.log"},
        {"a FIFO with a reader", "mkfifo out.fifo && { cat out.fifo > out.log & } && ", "out.fifo", ""},
    };
    const std::size_t lengths[] = {0, 7, 8, 11, 12, 13, (3 << 20) + 1};
    const Bytes other = logFile(0x0101, "the other input's body");
    writeFile("other.log", other);
    for (const Stream& input : inputs) {
        for (const bool streamIsFrom1 : {true, false}) {
            for (const std::size_t length : lengths) {
                const Bytes data = logFile(0xF0F1, patterned(length > 12 ? length - 12 : 0, static_cast<unsigned>(length)))
                                       .substr(0, length);
                writeFile("data.log", data);
                const Bytes merged = streamIsFrom1 ? expectedMerge(data, other) : expectedMerge(other, data);
                for (const Output& output : outputs) {
                    SCOPED_TRACE(::testing::Message() << input.what << " of " << length << " bytes as from file "
                                                      << (streamIsFrom1 ? 1 : 2) << ", into " << output.what);
                    const std::string from1 = streamIsFrom1 ? input.path : "other.log";
                    const std::string from2 = streamIsFrom1 ? "other.log" : input.path;
                    const ProgramResult result =
                        runProgram("/bin/bash",
                                   {"-c",
                                    "set -o pipefail; F=data.log; rm -f in.fifo out.fifo; " + input.setup + output.setup +
                                        input.before + "\"$0\" " + from1 + " " + from2 + " " + output.path + output.after +
                                        "; status=$?; wait; exit $status",
                                    toolPath},
                                   root_);
                    EXPECT_EQ(result.status, 0) << result.out;
                    EXPECT_EQ(result.out, "");
                    EXPECT_TRUE(readFile("out.log") == merged)
                        << "the merge differs: " << hex(readFile("out.log").substr(0, 16));
                }
            }
        }
    }
}

// --- Interrupts ---------------------------------------------------------------

// Polls the condition every millisecond until it holds, for a minute at most.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class InterruptTest : public LogspliceTest {
protected:
    // Starts a merge and waits until `underWay` says it is well under way;
    // the pid is then in pid_. Fails the case if it never is.
    void startMerge(const std::vector<std::string>& args, const std::function<bool()>& underWay,
                    const ChildSetup& setup = {})
    {
        pid_ = startProgram(toolPath, args, root_, setup);
        ASSERT_GT(pid_, 0);
        if (!eventually(underWay)) {
            sendSignal(pid_, "SIGTERM");
            waitForExit(pid_);
            FAIL() << "the merge never got under way";
        }
    }

    // Sends the signal and checks that the run ended by it, silently.
    void expectEndedBy(const std::string& signalName)
    {
        ASSERT_TRUE(sendSignal(pid_, signalName));
        EXPECT_EQ(waitForExit(pid_), 128 + signalNumber(signalName));
        EXPECT_EQ(readFile(root_ / "stdout"), "");
        EXPECT_EQ(readFile(root_ / "stderr"), "");
    }

    int pid_ = -1;
};

TEST_F(InterruptTest, SignalKeepsTheOldToFileInEitherCopy)
{
    SKIP_UNLESS_POSIX("signals");
    const fs::path memory = fs::path("/dev/shm") / root_.filename();
    std::error_code ec;
    if (!fs::create_directory(memory, ec)) {
        GTEST_SKIP() << "needs /dev/shm for a large input";
    }
    const Bytes from1 = logFile(1, "first");
    writeFile("a.log", from1);
    // A large, sparse from file 1 in memory, which the kernel copies.
    const fs::path large = memory / "large.log";
    writeFile(large, logFile(7, "large"));
    fs::resize_file(large, std::uintmax_t(1) << 30);
    writeFile(memory / "b.log", logFile(2, "second"));
    for (const std::string signalName : {"SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"}) {
        SCOPED_TRACE(signalName);
        // The block loop over an earlier merge: from file 2 is endless.
        writeFile("c.log", "old content");
        ASSERT_NO_FATAL_FAILURE(startMerge({"a.log", "/dev/zero", "c.log"},
                                           [&] { return largestOutputOf(pid_, ".") >= 1 << 20; }));
        expectEndedBy(signalName);
        EXPECT_EQ(readFile("c.log"), "old content");
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "c.log"}));
        EXPECT_EQ(readFile("a.log"), from1);

        // The kernel copy into a new to-file on tmpfs: nothing is left, even
        // after SIGKILL.
        const fs::path to = memory / "c.log";
        startMerge({large.string(), (memory / "b.log").string(), to.string()},
                   [&] { return largestOutputOf(pid_, memory) >= 1; });
        expectEndedBy(signalName);
        EXPECT_EQ(std::distance(fs::directory_iterator(memory), fs::directory_iterator()), 2)
            << "the folder holds more than the inputs";
        EXPECT_EQ(fs::file_size(large), std::uintmax_t(1) << 30);
        std::ifstream in(large, std::ios::binary);
        Bytes head(17, '\0');
        in.read(&head[0], 17);
        EXPECT_EQ(head, logFile(7, "large"));
    }
    fs::remove_all(memory, ec);
}

TEST_F(InterruptTest, DevicesAndIgnoredSignalsAreLeftAlone)
{
    SKIP_UNLESS_POSIX("signals");
    writeFile("a.log", logFile(1, "first"));
    // A device to-file is never removed.
    startMerge({"a.log", "/dev/zero", "/dev/null"}, [&] { return bytesWrittenBy(pid_) >= 1 << 20; });
    expectEndedBy("SIGINT");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // Started with SIGHUP ignored (nohup), the merge goes on after one; a
    // later SIGTERM still cleans up.
    ChildSetup nohup;
    nohup.ignoreHangup = true;
    startMerge({"a.log", "/dev/zero", "c.log"}, [&] { return largestOutputOf(pid_, ".") >= 1 << 20; }, nohup);
    ASSERT_TRUE(sendSignal(pid_, "SIGHUP"));
    const long long sizeAtHangup = largestOutputOf(pid_, ".");
    EXPECT_TRUE(eventually([&] { return largestOutputOf(pid_, ".") >= sizeAtHangup + (8 << 20); }))
        << "the merge stopped at SIGHUP";
    expectEndedBy("SIGTERM");
    EXPECT_EQ(filesInWorkFolder(), std::vector<std::string>{"a.log"});
}

TEST_F(InterruptTest, InterruptRemovesOnlyTheFileThisRunWroteInPlace)
{
    SKIP_UNLESS_POSIX("signals");
    writeFile("a.log", logFile(1, "first"));
    // A to-file with a second link is written in place.
    writeFile("c.log", "old content");
    fs::create_hard_link("c.log", "other-link.log");
    startMerge({"a.log", "/dev/zero", "c.log"}, [&] { return largestOutputOf(pid_, ".") >= 1 << 20; });
    // The user moves the half-written file away and puts one of their own
    // at its name: the interrupt must leave that one alone.
    fs::rename("c.log", "moved.log");
    writeFile("c.log", "the user's own");
    expectEndedBy("SIGTERM");
    EXPECT_EQ(readFile("c.log"), "the user's own");
    EXPECT_TRUE(fs::exists("moved.log"));
}

// A FIFO to-file with no reader: the run waits for one, as cat does, and
// Ctrl-C meanwhile ends it with nothing changed. A reader that goes away
// ends it by SIGPIPE, as it ends cat, or, where the run was started with
// SIGPIPE ignored, with a message; nothing is ever removed from a FIFO's path.
TEST_F(InterruptTest, FifoToFileWaitsForItsReaderAndEndsAsCatDoes)
{
    SKIP_UNLESS_POSIX("FIFOs and signals");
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

    struct Case {
        std::string what;
        std::string start;  // how the shell starts the tool
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"SIGPIPE at its default", "exec \"$0\"", 128 + 13, ""},
        {"SIGPIPE ignored", "trap '' PIPE; exec \"$0\"", 1, "Error writing 'to-file': to.fifo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader takes a byte and goes: the run meets a pipe with no
        // reader while most of the merge is still to come.
        const ProgramResult result = runShell(
            "{ head -c 1 to.fifo > first.byte & } && " + c.start + " a.log b.log to.fifo", root_, {toolPath});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(linesOf(result.out), c.message.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.message});
        EXPECT_EQ(fs::status("to.fifo").type(), fs::file_type::fifo);
        fs::remove("first.byte");
    }
}

// Another program that holds a lock on the log (here a shared one, as any
// reader may take) holds the append up: the run waits for it. Where the
// to-file's path is pointed elsewhere meanwhile, the run, once it has the
// lock, merges into what the path names now, an ordinary merge, and ends.
TEST_F(InterruptTest, AppendWaitsForTheLockAndFollowsThePath)
{
    SKIP_UNLESS_POSIX("flock(1), FIFOs and procfs");
    if (runShell("command -v flock", root_).status != 0) {
        GTEST_SKIP() << "needs flock(1) (util-linux)";
    }
    const Bytes log = logFile(100, "the archive|");
    const Bytes day = logFile(1, "the day|");
    writeFile("all-1.log", log);
    writeFile("all-2.log", log);
    writeFile("day.log", day);
    fs::create_symlink("all-1.log", "current.log");
    ASSERT_TRUE(makeFifo(root_ / "release"));
    const fs::path holderCapture = root_ / "holder";
    fs::create_directory(holderCapture);
    const int holder = startProgram("/bin/sh", {"-c", "exec flock -s all-1.log sh -c 'touch \"$0\"/held && cat \"$0\"/release' \"$0\"",
                                                root_.string()},
                                    holderCapture);
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "held"); }));
    pid_ = startProgram(toolPath, {"all-1.log", "day.log", "current.log"}, root_);
    // The run waits for the lock in its pauses between tries.
    ASSERT_TRUE(eventually([&] {
        return readFile("/proc/" + std::to_string(pid_) + "/wchan").find("nanosleep") != std::string::npos;
    })) << "the run never waited for the lock";
    EXPECT_EQ(readFile("all-1.log"), log);
    fs::remove("current.log");
    fs::create_symlink("all-2.log", "current.log");
    std::ofstream(root_ / "release") << "go\n";
    EXPECT_EQ(waitForExit(holder), 0);
    EXPECT_EQ(waitForExit(pid_), 0) << readFile(root_ / "stdout");
    EXPECT_EQ(readFile("all-1.log"), log);
    EXPECT_EQ(hex(readFile("all-2.log")), hex(expectedMerge(log, day)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("current.log")));
}

// A program that appends to the log while the run merges it would lose
// what it wrote to the rename: the run fails and keeps the log with it.
// strace holds the run in its sync before the rename for the append.
TEST_F(LogspliceTest, LogThatGrowsWhileMergedIsKept)
{
    SKIP_UNLESS_POSIX("strace");
    if (std::string why; !straceCanTraceTheTool(root_, &why)) {
        GTEST_SKIP() << why;
    }
    const Bytes log = logFile(100, "the archive|");
    writeFile("all.log", log);
    writeFile("day.log", logFile(1, "the day|"));
    const int pid = startProgram("/bin/sh",
                                 {"-c",
                                  // A sanitized build's leak check cannot run under ptrace.
                                  "exec env ASAN_OPTIONS=detect_leaks=0 strace -o trace.txt -e trace=fdatasync "
                                  "-e inject=fdatasync:delay_exit=2000000 "
                                  "\"$0\" all.log day.log all.log",
                                  toolPath},
                                 root_);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return readFile("trace.txt").find("(DELAYED)") != std::string::npos; }))
        << "the run never synced its merge";
    std::ofstream("all.log", std::ios::binary | std::ios::app) << "appended meanwhile";
    EXPECT_EQ(waitForExit(pid), 1);
    EXPECT_EQ(linesOf(readFile(root_ / "stdout")), std::vector<std::string>{"Error writing 'to-file': all.log"});
    EXPECT_EQ(readFile("all.log"), log + "appended meanwhile");
    fs::remove("trace.txt");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day.log"}));
}

// An append to a large log that is interrupted, or killed, leaves the log
// byte for byte as it was.
TEST_F(InterruptTest, InterruptedAppendKeepsTheLog)
{
    SKIP_UNLESS_POSIX("signals");
    const Bytes head = logFile(7, "the archive");
    const std::uintmax_t size = std::uintmax_t(64) << 20;
    for (const std::string signalName : {"SIGINT", "SIGKILL"}) {
        SCOPED_TRACE(signalName);
        writeFile("all.log", head);
        fs::resize_file("all.log", size);
        // From file 2 is endless: the merge is well under way past the log.
        ASSERT_NO_FATAL_FAILURE(startMerge({"all.log", "/dev/zero", "all.log"}, [&] {
            return largestOutputOf(pid_, ".") >= static_cast<long long>(size) + (1 << 20);
        }));
        expectEndedBy(signalName);
        EXPECT_EQ(fs::file_size("all.log"), size);
        std::ifstream in("all.log", std::ios::binary);
        Bytes start(head.size(), '\0');
        in.read(&start[0], static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start, head);
        EXPECT_EQ(filesInWorkFolder(), std::vector<std::string>{"all.log"});
    }
}

TEST_F(InterruptTest, ConsoleInterruptKeepsTheOldToFile)
{
    SKIP_UNLESS_WINDOWS_CONSOLE();
    const Bytes from1 = logFile(1, "first");
    writeFile("a.log", from1);
    // A from file 2 far larger than the merge gets before the event comes.
    writeFile("b.log", logFile(2, "second"));
    fs::resize_file("b.log", std::uintmax_t(4) << 30);
    // Ctrl-Break and closing the console take the same handler; wine can
    // deliver neither to a whole console, so Ctrl-C stands for them here.
    for (const bool earlierMerge : {false, true}) {
        SCOPED_TRACE(earlierMerge ? "over an earlier merge" : "into a new to-file");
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
}

// --- Replacing the to-file -------------------------------------------------------

TEST_F(InterruptTest, ReaderSeesTheOldToFileOrTheWholeMerge)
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

TEST_F(InterruptTest, TwoMergesAtOnceGiveOneWholeMerge)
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
    const Bytes merges[] = {expectedMerge(from1, logFile(2, "from b")),
                            expectedMerge(from1, logFile(4, "from d"))};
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

TEST_F(LogspliceTest, HardLinkedToFileIsWrittenThrough)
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

TEST_F(LogspliceTest, SymbolicLinkStaysALink)
{
    SKIP_UNLESS_POSIX("symbolic links a user may make");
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

TEST_F(LogspliceTest, ModeOwnerAndAttributesOfTheOldToFileAreKept)
{
    SKIP_UNLESS_POSIX("POSIX modes, owners and extended attributes");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    // A new to-file gets 0666 less the umask.
    EXPECT_EQ(runShell("umask 027 && exec \"$0\" a.log b.log new.log", root_, {toolPath}).status, 0);
    EXPECT_EQ(fs::status("new.log").permissions(), fs::perms(0640));

    writeFile("c.log", "old content");
    fs::permissions("c.log", fs::perms(0604));
    const bool asRoot = runShell("test \"$(id -u)\" = 0", root_).status == 0;
    if (asRoot) {
        ASSERT_EQ(runShell("chown 1234:5678 c.log", root_).status, 0);
    }
    // A user attribute and an access ACL, where the file system takes them.
    const bool attributes =
        runShell("setfattr -n user.origin -v shipper c.log && setfacl -m u:4321:rw c.log", root_).status == 0;
    const ProgramResult before = runShell("stat -c '%a %u %g' c.log && getfattr -d -m - c.log", root_);
    EXPECT_EQ(runTool({"a.log", "b.log", "c.log"}).status, 0);
    EXPECT_EQ(readFile("c.log"), logFile(3, "onetwo"));
    EXPECT_EQ(runShell("stat -c '%a %u %g' c.log && getfattr -d -m - c.log", root_).out, before.out);
    if (!asRoot || !attributes) {
        GTEST_SKIP() << "owner kept only as root, attributes only where setfattr and setfacl work";
    }
}

// --- System calls failing in the middle of a run -------------------------------------

TEST_F(LogspliceTest, SystemCallFailuresMidRunAreReportedOrOvercome)
{
    SKIP_UNLESS_POSIX("strace");
    if (std::string why; !straceCanTraceTheTool(root_, &why)) {
        GTEST_SKIP() << why;
    }
    const Bytes from1 = logFile(1, Bytes(300000, 'a') + "end of one");
    const Bytes from2 = logFile(2, Bytes(300000, 'b') + "end of two");
    const std::string to = (fs::canonical(".") / "c.log").string();
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    writeFile("c.log", "old content");
    // The calls that two cases aim at, found in one run: the open of the
    // unnamed temporary file, and the close before the rename (a build
    // with --coverage closes its own files after that).
    ASSERT_EQ(runToolTraced("-e trace=openat,close,rename,renameat,renameat2", to, "trace.txt").status, 0);
    const Bytes trace = readFile("trace.txt");
    const std::string unnamedOpen = std::to_string(ordinalOfCall(trace, "openat", "O_TMPFILE", ""));
    const std::string closeBeforeRename = std::to_string(ordinalOfCall(trace, "close", "", "rename"));
    ASSERT_NE(unnamedOpen, "0") << trace;
    ASSERT_NE(closeBeforeRename, "0") << trace;
    // On the kernel-copy binary the fast copy first fails (EXDEV, whether
    // the kernel copies or pread feeds a buffer), so the failing reads hit
    // its fallback; the block-copy binary never tries it, so there they hit
    // the block loop itself.
    const FailingCall cases[] = {
        {"-P \"$PWD\"/a.log -e inject=copy_file_range,pread64:error=EXDEV -e inject=read,readv:error=EIO:when=5",
         "Error reading 'from file 1': a.log"},
        {"-P \"$PWD\"/b.log -e inject=copy_file_range,pread64:error=EXDEV -e inject=read,readv:error=EIO:when=5",
         "Error reading 'from file 2': b.log"},
        {"-e inject=close:error=EIO:when=" + closeBeforeRename, "Error writing 'to-file': " + to},
        {"-e inject=copy_file_range:error=EXDEV -e inject=write,writev:error=ENOSPC:when=2",
         "Error writing 'to-file': " + to},
        {"-e inject=fdatasync:error=EIO", "Error writing 'to-file': " + to},
        {"-e inject=linkat:error=ENOSPC", "Error writing 'to-file': " + to},
        {"-e inject=rename,renameat,renameat2:error=EIO", "Error writing 'to-file': " + to},
        {"-e inject=fchown:error=EIO", "Error opening 'to-file': " + to},
        {"-e inject=fchmod:error=EIO", "Error opening 'to-file': " + to},
        {"-e inject=flistxattr:error=EIO", "Error opening 'to-file': " + to},
        {"-e inject=fsetxattr:error=EIO", "Error opening 'to-file': " + to},
        // Attributes the user may not set, or that the file system lacks: written in place.
        {"-e inject=fchown:error=EPERM", ""},
        {"-e inject=fchown:error=EINVAL", ""},  // an owner the user namespace cannot map
        {"-e inject=fsetxattr:error=EOPNOTSUPP", ""},
        // No O_TMPFILE, as on every other POSIX system: a hidden named
        // temporary file instead, made where no file stood.
        {"-e inject=openat:error=EOPNOTSUPP:when=" + unnamedOpen, "", ".c.log.tmp-"},
        {"-P \"$PWD\"/a.log -e inject=copy_file_range:retval=0:when=1", ""},
        {"-P \"$PWD\"/a.log -e inject=copy_file_range:error=EXDEV", ""},
        {"-P \"$PWD\"/b.log -e inject=copy_file_range:error=EXDEV", ""},
    };
    // fsetxattr is called only for an attribute the old to-file has.
    const bool attributes = runShell("setfattr -n user.origin -v shipper c.log", root_).status == 0;
    for (const FailingCall& c : cases) {
        SCOPED_TRACE(c.injection);
        if (!attributes && c.injection.find("fsetxattr") != std::string::npos) {
            continue;
        }
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        writeFile("c.log", "old content");
        if (attributes) {
            runShell("setfattr -n user.origin -v shipper c.log", root_);
        }
        const RunResult result = runToolTraced(c.injection, to, "trace.txt");
        if (!c.opened.empty()) {
            const Bytes trace = readFile("trace.txt");
            EXPECT_NE(ordinalOfCall(trace, "openat", c.opened, ""), 0) << trace;
        }
        fs::remove("trace.txt");
        expectWholeOrRefused(result, c.message, "c.log", expectedMerge(from1, from2));
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
        EXPECT_TRUE(readFile("a.log") == from1);
        EXPECT_TRUE(readFile("b.log") == from2);
    }
}

TEST_F(LogspliceTest, OnlyAReplacementIsSyncedBeforeItsRename)
{
    SKIP_UNLESS_POSIX("strace");
    if (std::string why; !straceCanTraceTheTool(root_, &why)) {
        GTEST_SKIP() << why;
    }
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    // The calls that matter, by name, in the order the run makes them.
    auto callsOf = [&](const std::string& to) {
        EXPECT_EQ(runToolTraced("-qq -e trace=fsync,fdatasync,sync_file_range,linkat,rename,renameat,renameat2",
                                to, "trace.txt")
                      .status,
                  0);
        std::string calls;
        for (const std::string& line : linesOf(readFile("trace.txt"))) {
            const std::size_t start = line.find_first_not_of("0123456789 ");
            calls += (calls.empty() ? "" : " ") + line.substr(start, line.find('(') - start);
        }
        fs::remove("trace.txt");
        return calls;
    };
    const std::string newCalls = callsOf("c.log");
    EXPECT_EQ(newCalls.find("sync"), std::string::npos) << newCalls;
    const std::string replacingCalls = callsOf("c.log");
    EXPECT_NE(replacingCalls.find("fdatasync"), std::string::npos) << replacingCalls;
    EXPECT_LT(replacingCalls.find("fdatasync"), replacingCalls.find("rename")) << replacingCalls;
    // The folder is synced after the rename, so that exit 0 means the merge
    // survives a crash: the user may delete the inputs next.
    EXPECT_NE(replacingCalls.rfind("fsync"), std::string::npos) << replacingCalls;
    EXPECT_GT(replacingCalls.rfind("fsync"), replacingCalls.find("rename")) << replacingCalls;
    // The same where the to-file is from file 1, a log that grows.
    const std::string appendingCalls = callsOf("a.log");
    EXPECT_GT(appendingCalls.rfind("fsync"), appendingCalls.find("rename")) << appendingCalls;
    EXPECT_EQ(readFile("c.log"), logFile(3, "onetwo"));
}

// --- Who may write the to-file ---------------------------------------------------

// Whether the suite can run programs as the user nobody: as root, through
// setpriv (POSIX). Says why not in *why.
bool canRunAsNobody(const fs::path& captureDir, std::string* why)
{
    if (!onPosix || runShell("test \"$(id -u)\" = 0 && command -v setpriv", captureDir).status != 0) {
        *why = "needs root and setpriv to run the tool as another user";
        return false;
    }
    return true;
}

const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

// Starts the tool in the background as the user nobody, from a copy in the
// case's own folder: the build folder may lie where nobody cannot enter (a
// private home, a 0700 temporary folder). The copy must answer with the
// usage line first, so that a tool nobody cannot start never passes for one
// that refused. TMPDIR is temporaryFolder where one is given.
int startToolAsNobody(const std::string& arguments, const fs::path& caseRoot,
                      const std::string& temporaryFolder = "")
{
    const fs::path copies = caseRoot / "tool-for-nobody";
    fs::create_directories(copies);
    fs::permissions(caseRoot, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(copies, fs::perms(0755));
    std::vector<fs::path> files = {toolPath};
    if (!emulatedBinaryPath.empty()) {
        files.push_back(emulatedBinaryPath);  // the script runs the binary beside it
    }
    for (const fs::path& file : files) {
        fs::copy_file(file, copies / file.filename(), fs::copy_options::overwrite_existing);
        fs::permissions(copies / file.filename(), fs::perms(0755));
    }
    // A build with --coverage writes its counts where nobody may write.
    fs::create_directories(copies / "coverage");
    fs::permissions(copies / "coverage", fs::perms::all);
    // exec, so that the pid is the tool's.
    const std::string run = "exec env GCOV_PREFIX=\"$1\" " +
                            (temporaryFolder.empty() ? std::string() : "TMPDIR=\"$2\" ") + asNobody + " \"$0\"";
    const std::vector<std::string> positional = {(copies / fs::path(toolPath).filename()).string(),
                                                 (copies / "coverage").string(), temporaryFolder};
    const ProgramResult probe = runShell(run, caseRoot, positional);
    EXPECT_EQ(probe.status, 2) << "the tool does not start as nobody: " << probe.out << probe.err;
    EXPECT_EQ(linesOf(probe.out), std::vector<std::string>{usageLine}) << probe.err;
    std::vector<std::string> shellArgs = {"-c", run + " " + arguments};
    shellArgs.insert(shellArgs.end(), positional.begin(), positional.end());
    return startProgram("/bin/sh", shellArgs, caseRoot);
}

// The same, waiting for the run's end.
RunResult runToolAsNobody(const std::string& arguments, const fs::path& caseRoot)
{
    const int status = waitForExit(startToolAsNobody(arguments, caseRoot));
    return RunResult{status, linesOf(readFile(caseRoot / "stdout")), readFile(caseRoot / "stderr")};
}

TEST_F(LogspliceTest, ToFileTheUserMayNotWriteIsRefused)
{
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("c.log", "old content");
    fs::permissions("c.log", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (onPosix) {
        // Root may write anything: the case runs as another user.
        if (std::string why; !canRunAsNobody(root_, &why)) {
            fs::permissions("c.log", fs::perms::owner_write, fs::perm_options::add);
            GTEST_SKIP() << why;
        }
        fs::permissions(".", fs::perms::all);
        expectFailure(runToolAsNobody("a.log b.log c.log", root_), "Error opening 'to-file': c.log");
    } else {
        // The read-only attribute, which wine running as root would not enforce.
        expectFailure(runTool({"a.log", "b.log", "c.log"}), "Error opening 'to-file': c.log");
    }
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
    fs::permissions("c.log", fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(LogspliceTest, FolderTheUserCannotWriteIsWrittenInPlace)
{
    SKIP_UNLESS_POSIX("setpriv");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    fs::create_directory("locked");
    writeFile("locked/c.log", "old content");
    fs::permissions("locked/c.log", fs::perms(0666));
    fs::permissions("locked", fs::perms(0755));
    if (std::string why; !canRunAsNobody(root_, &why)) {
        GTEST_SKIP() << why;
    }
    const RunResult result = runToolAsNobody("a.log b.log locked/c.log", root_);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(readFile("locked/c.log"), logFile(3, "onetwo"));
    EXPECT_EQ(std::distance(fs::directory_iterator("locked"), fs::directory_iterator()), 1);
}

// --- Written in place, yet nothing lost ------------------------------------------

// The ways a to-file is written in place, each staged first in a file of
// its own: until the whole merge is there, every name of the to-file shows
// its old content, and nothing else is left, whatever stops the run.
TEST_F(InterruptTest, InPlaceWaysKeepEveryNameUntilTheMergeIsWhole)
{
    SKIP_UNLESS_POSIX("hard links, signals and another user");
    std::string whyNoOtherUser;
    const bool otherUser = canRunAsNobody(root_, &whyNoOtherUser);
    fs::permissions(".", fs::perms(0755));
    const Bytes from1 = logFile(1, Bytes(3 << 20, 'a'));
    writeFile("a.log", from1);
    writeFile("b.log", logFile(2, "two"));
    const Bytes merged = expectedMerge(from1, logFile(2, "two"));
    struct Way {
        std::string what;
        bool hardLinked;  // else a folder the user, nobody, cannot write
    };
    struct Outcome {
        std::string what;
        std::string signal;  // sent once the staged merge holds 1 MiB
        bool fullDisk;       // the staging folder on the small disk
    };
    const Way ways[] = {{"a second hard link", true}, {"a folder the user cannot write", false}};
    const Outcome outcomes[] = {{"success", "", false},
                                {"SIGINT", "SIGINT", false},
                                {"SIGKILL", "SIGKILL", false},
                                {"a full disk", "", true}};
    int casesRun = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        if (!way.hardLinked && !otherUser) {
            continue;
        }
        for (const Outcome& outcome : outcomes) {
            SCOPED_TRACE(outcome.what);
            const fs::path smallDisk = smallDiskPath.empty() ? fs::path() : smallDiskPath / root_.filename();
            if (outcome.fullDisk && (smallDiskPath.empty() || !fs::is_directory(smallDiskPath))) {
                continue;
            }
            ++casesRun;
            // A hard-linked to-file is staged beside itself; one in a
            // folder the user cannot write, in TMPDIR.
            const fs::path folder = way.hardLinked ? (outcome.fullDisk ? smallDisk : root_ / "linked")
                                                   : root_ / "locked";
            const fs::path staging = way.hardLinked ? folder
                                                    : (outcome.fullDisk ? smallDisk : root_ / "staging");
            fs::create_directories(folder);
            fs::create_directories(staging);
            fs::permissions(staging, fs::perms::all);
            fs::permissions(folder, way.hardLinked ? fs::perms::all : fs::perms(0755));
            const fs::path to = folder / "c.log";
            writeFile(to, "old content");
            fs::permissions(to, fs::perms(0666));
            std::vector<std::string> names = {"c.log"};
            if (way.hardLinked) {
                fs::create_hard_link(to, folder / "other.log");
                names.push_back("other.log");
            }
            const std::string from2 = outcome.signal.empty() ? "b.log" : "/dev/zero";
            pid_ = way.hardLinked ? startProgram(toolPath, {"a.log", from2, to.string()}, root_)
                                  : startToolAsNobody("a.log " + from2 + " " + to.string(), root_, staging.string());
            ASSERT_GT(pid_, 0);
            int status = 0;
            if (outcome.signal.empty()) {
                status = waitForExit(pid_);
            } else {
                ASSERT_TRUE(eventually([&] { return largestOutputOf(pid_, staging) >= 1 << 20; }))
                    << "the merge was never staged";
                ASSERT_TRUE(sendSignal(pid_, outcome.signal));
                status = waitForExit(pid_);
            }
            const std::vector<std::string> out = linesOf(readFile(root_ / "stdout"));
            if (outcome.what == "success") {
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(out.empty());
            } else if (outcome.fullDisk) {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(out, std::vector<std::string>{"Error writing 'to-file': " + to.string()});
            } else {
                EXPECT_EQ(status, 128 + signalNumber(outcome.signal));
            }
            for (const std::string& name : names) {
                EXPECT_TRUE(readFile(folder / name) == (outcome.what == "success" ? merged : "old content"))
                    << name << " holds " << fs::file_size(folder / name) << " bytes";
            }
            EXPECT_EQ(fs::hard_link_count(to), names.size()) << "the names parted";
            EXPECT_EQ(namesIn(folder), names);
            if (staging != folder) {
                EXPECT_TRUE(fs::is_empty(staging)) << "the staged merge was left behind";
            }
            fs::remove_all(folder);
            fs::remove_all(staging);
        }
    }
    if (casesRun == 0) {
        GTEST_SKIP() << "no way could run";
    }
    if (!otherUser) {
        GTEST_SKIP() << "the hard-linked way ran; the unwritable folder " << whyNoOtherUser;
    }
}

// Once the staged merge is whole it is copied in with the interrupts
// held: SIGINT, and any other signal that can wait (SIGQUIT, a timer's
// SIGALRM, SIGUSR1), then waits until every name shows the merge. SIGKILL,
// which nothing can hold, leaves the whole merge in the staged file, named
// so that the user can find it. strace sends each signal as the copy-in's
// last step, the to-file's sync, begins.
TEST_F(LogspliceTest, CopyInIsStoppedOnlyBySigkillAndLeavesTheMergeFindable)
{
    SKIP_UNLESS_POSIX("strace and signals");
    if (std::string why; !straceCanTraceTheTool(root_, &why)) {
        GTEST_SKIP() << why;
    }
    const Bytes from1 = logFile(1, Bytes(1 << 20, 'a'));
    const Bytes merged = expectedMerge(from1, logFile(2, "two"));
    writeFile("a.log", from1);
    writeFile("b.log", logFile(2, "two"));
    for (const std::string signalName : {"SIGINT", "SIGQUIT", "SIGALRM", "SIGUSR1", "SIGKILL"}) {
        SCOPED_TRACE(signalName);
        writeFile("c.log", "old content");
        fs::create_hard_link("c.log", "other.log");
        const RunResult result = runToolTraced("-e inject=fdatasync:signal=" + signalName, "c.log");
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(fs::hard_link_count("c.log"), 2U) << "the names parted";
        std::vector<std::string> names = namesIn(".");
        if (signalName != "SIGKILL") {
            EXPECT_TRUE(readFile("c.log") == merged) << "SIGINT stopped the copy-in";
            EXPECT_TRUE(readFile("other.log") == merged);
            EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log", "c.log", "other.log"}));
        } else {
            ASSERT_EQ(names.size(), 5U);
            EXPECT_EQ(names[0].rfind(".c.log.tmp-", 0), 0U) << names[0];
            EXPECT_TRUE(readFile(names[0]) == merged) << "the staged file does not hold the whole merge";
            fs::remove(names[0]);
        }
        fs::remove("c.log");
        fs::remove("other.log");
    }
}

// --- The to-file within the kernel's rules ---------------------------------------

const char* const kernelRules[] = {"protected_symlinks", "protected_regular"};
const fs::path savedKernelRules = "/run/logsplice-tests-saved-sysctls";

// Puts back the values of the kernel's rules that a case saved, and forgets
// them. A case that was cut short left them saved: the next one restores them.
void restoreKernelRules()
{
    std::ifstream saved(savedKernelRules);
    for (std::string name, value; saved >> name >> value;) {
        std::ofstream("/proc/sys/fs/" + name) << value;
    }
    saved.close();
    std::error_code ec;
    fs::remove(savedKernelRules, ec);
}

// Cases that turn on the kernel's protections for links and files in
// sticky folders (fs.protected_symlinks and fs.protected_regular, which most
// distributions set) and restore them afterwards. They run one at a time.
class KernelRulesTest : public LogspliceTest {
protected:
    void SetUp() override
    {
        LogspliceTest::SetUp();
        if (std::string why; !canRunAsNobody(root_, &why)) {
            GTEST_SKIP() << why;
        }
        // One case at a time on the machine, whichever suite it is in.
        machineLock_ = lockMachineWide("/run/logsplice-tests-kernel-rules.lock");
        if (fs::exists(savedKernelRules)) {
            restoreKernelRules();
        }
        std::ofstream saved(savedKernelRules);
        for (const std::string name : kernelRules) {
            saved << name << ' ' << readFile("/proc/sys/fs/" + name);
        }
        saved.close();
        for (const std::string name : kernelRules) {
            std::ofstream("/proc/sys/fs/" + name) << "1\n";
            if (readFile("/proc/sys/fs/" + name) != "1\n") {
                GTEST_SKIP() << "cannot set fs." << name << " here (a container?)";
            }
        }
        fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    }

    void TearDown() override
    {
        if (fs::exists(savedKernelRules)) {
            restoreKernelRules();
        }
        unlockMachineWide(machineLock_);
        LogspliceTest::TearDown();
    }

    int machineLock_ = -1;

    // Runs a shell command line as nobody.
    ProgramResult asNobodyRun(const std::string& commandLine)
    {
        return runShell(asNobody + " sh -c '" + commandLine + "'", root_);
    }
};

TEST_F(KernelRulesTest, ToFilePlantedInAStickyFolderIsRefusedAsCatRefusesIt)
{
    const fs::path sticky = root_ / "sticky";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    writeFile(root_ / "secret.log", "root's own");
    fs::permissions(root_ / "secret.log", fs::perms(0600));
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    // Another user plants a link to root's file, and a file of their own.
    ASSERT_EQ(asNobodyRun("ln -s " + (root_ / "secret.log").string() + " " + (sticky / "link.log").string() +
                          " && printf theirs > " + (sticky / "theirs.log").string())
                  .status,
              0);
    struct Case {
        std::string what;
        fs::path to;
    };
    const Case cases[] = {{"another user's link", sticky / "link.log"},
                          {"another user's file", sticky / "theirs.log"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string to = c.to.string();
        EXPECT_NE(runShell("cat a.log > \"$0\"", root_, {to}).status, 0) << "the kernel let cat write it";
        expectFailure(runTool({"a.log", "b.log", to}), "Error opening 'to-file': " + to);
    }
    EXPECT_EQ(readFile(root_ / "secret.log"), "root's own");
    EXPECT_EQ(readFile(sticky / "theirs.log"), "theirs");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(sticky / "link.log")));
    // Root's own link and a new file in the same folder are merged.
    fs::create_symlink(root_ / "own.log", sticky / "own-link.log");
    EXPECT_EQ(runTool({"a.log", "b.log", (sticky / "own-link.log").string()}).status, 0);
    EXPECT_EQ(readFile(root_ / "own.log"), logFile(3, "onetwo"));
    EXPECT_EQ(runTool({"a.log", "b.log", (sticky / "new.log").string()}).status, 0);
    EXPECT_EQ(readFile(sticky / "new.log"), logFile(3, "onetwo"));
    EXPECT_EQ(namesIn(sticky), (std::vector<std::string>{"link.log", "new.log", "own-link.log", "theirs.log"}));
}

// A link that another user plants in a sticky folder just after the
// kernel found no to-file there, before the tool looks again: the tool
// follows no link the kernel would not, so the run is refused and nothing
// is created where the link leads. strace holds the run after the kernel's
// open for the planting.
TEST_F(KernelRulesTest, LinkPlantedWhileTheRunStartsIsNotFollowed)
{
    if (std::string why; !straceCanTraceTheTool(root_, &why)) {
        GTEST_SKIP() << why;
    }
    const fs::path sticky = root_ / "sticky";
    const fs::path rootOnly = root_ / "root-only";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    fs::create_directory(rootOnly);
    fs::permissions(rootOnly, fs::perms(0700));
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    const std::string to = (sticky / "new.log").string();
    const int pid = startProgram("/bin/sh",
                                 {"-c",
                                  // A sanitized build's leak check cannot run under ptrace.
                                  "exec env ASAN_OPTIONS=detect_leaks=0 strace -o trace.txt -P \"$1\" -e trace=open,openat "
                                  "-e inject=open,openat:delay_exit=3000000 "
                                  "\"$0\" a.log b.log \"$1\"",
                                  toolPath, to},
                                 root_);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return readFile("trace.txt").find("(DELAYED)") != std::string::npos; }))
        << "the run never opened the to-file";
    ASSERT_EQ(asNobodyRun("ln -s " + (rootOnly / "made-by-root").string() + " " + to).status, 0);
    EXPECT_EQ(waitForExit(pid), 1);  // strace ends with the tool's status
    EXPECT_EQ(linesOf(readFile(root_ / "stdout")), std::vector<std::string>{"Error opening 'to-file': " + to});
    EXPECT_TRUE(fs::is_empty(rootOnly)) << "the run followed the planted link";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to)));
}

// A user who owns the to-file's folder swaps it for a link to a root-only
// folder while root's merge runs. The merge goes where it started, or is
// refused: it never reaches the other folder, and a failure or an
// interrupt never removes a file there.
TEST_F(InterruptTest, FolderSwappedMidRunNeverRedirectsTheMerge)
{
    SKIP_UNLESS_POSIX("symbolic links and procfs");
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
    const bool asRoot = runShell("test \"$(id -u)\" = 0", root_).status == 0;
    struct Way {
        std::string what;
        bool existing;
        bool hardLinked;
        bool interrupted;
    };
    const Way ways[] = {
        {"replacing", true, false, false},         {"new", false, false, false},
        {"in place, hard-linked", true, true, false}, {"replacing, interrupted", true, false, true},
        {"new, interrupted", false, false, true},  {"in place, interrupted", true, true, true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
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
}

// A folder's default ACL gives a new file its entries, as it does for cat;
// a replacement has only what the old file had.
TEST_F(LogspliceTest, DefaultAclOfTheFolderGrantsAReplacementNothing)
{
    SKIP_UNLESS_POSIX("POSIX ACLs");
    if (std::string why; !canRunAsNobody(root_, &why)) {
        GTEST_SKIP() << why;
    }
    fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(".", fs::perms(0755));
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    fs::create_directory("shared");
    writeFile("shared/c.log", "old content");
    fs::permissions("shared/c.log", fs::perms(0660));
    if (runShell("setfacl -d -m u:nobody:rwx shared", root_).status != 0) {
        GTEST_SKIP() << "needs setfacl and a file system with ACLs (apt-get install acl)";
    }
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

// Where no rename can put the merge in place, it is written in place,
// decided before it starts: a to-file that is a mount point (a file bound
// from the same file system, or from another), or one in an append-only
// folder. cat writes both.
TEST_F(LogspliceTest, ToFileNoRenameCanReplaceIsWrittenInPlace)
{
    SKIP_UNLESS_POSIX("mounts and inode flags");
    const fs::path folder = folderOn("ext4", root_);
    if (folder.empty()) {
        GTEST_SKIP() << "needs ext4 mounted from an image, which the suite does where it runs as root";
    }
    const Bytes merged = logFile(3, "onetwo");
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    const fs::path shm = fs::path("/dev/shm") / root_.filename();
    fs::create_directories(shm);
    struct Case {
        std::string what;
        fs::path source;  // bound over the to-file
    };
    const Case cases[] = {{"a file bound from the same file system", folder / "source.log"},
                          {"a file bound from another file system", shm / "source.log"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string to = (folder / "c.log").string();
        writeFile(c.source, "source content");
        writeFile(to, "old content");
        // The images' unmount takes along whatever a cut-short run left bound.
        ASSERT_EQ(runShell("mount --bind \"$0\" \"$1\"", root_, {c.source.string(), to}).status, 0);
        const RunResult result = runTool({"a.log", "b.log", to});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(readFile(c.source), merged);
        EXPECT_EQ(runShell("mountpoint -q \"$0\"", root_, {to}).status, 0) << "the mount is gone";
        EXPECT_EQ(runShell("umount \"$0\"", root_, {to}).status, 0);
        EXPECT_EQ(readFile(to), "old content");
        fs::remove(to);
        fs::remove(c.source);
        EXPECT_TRUE(fs::is_empty(folder));
    }
    std::error_code ec;
    fs::remove_all(shm, ec);

    const fs::path appendOnly = folder / "append-only";
    fs::create_directory(appendOnly);
    writeFile(appendOnly / "c.log", "old content");
    ASSERT_EQ(runShell("chattr +a \"$0\"", root_, {appendOnly.string()}).status, 0);
    for (const char* name : {"c.log", "new.log"}) {
        SCOPED_TRACE(name);
        const RunResult result = runTool({"a.log", "b.log", (appendOnly / name).string()});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(readFile(appendOnly / name), merged);
    }
    EXPECT_EQ(namesIn(appendOnly), (std::vector<std::string>{"c.log", "new.log"}));
    // A TMPDIR that cannot be opened sends the staged merge to /tmp, not
    // into the to-file: a merge that then fails (a file-size limit) keeps it.
    writeFile("big.log", logFile(3, Bytes(300000, 'b')));
    ChildSetup limited;
    limited.fileSizeLimit = 100000;
    const ProgramResult failed = runProgram(
        "/bin/sh", {"-c", "TMPDIR=/nonexistent exec \"$0\" a.log big.log \"$1\"", toolPath, (appendOnly / "c.log").string()},
        root_, limited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(readFile(appendOnly / "c.log"), merged) << "the to-file lost its content";
    runShell("chattr -a \"$0\"", root_, {appendOnly.string()});
    fs::remove_all(folder);
}

// The longest path a user can type is merged like any other: the
// temporary file is named within the to-file's folder.
TEST_F(LogspliceTest, ToFileWithTheLongestPathIsReplacedToo)
{
    SKIP_UNLESS_POSIX("a path of 4085 bytes in the suite's own calls (Windows needs long paths enabled)");
    // 20 folders of 199 letters, each with its slash, and a name of 85.
    std::string folders;
    for (int i = 0; i < 20; ++i) {
        folders += std::string(199, static_cast<char>('a' + i)) + "/";
    }
    const std::string to = folders + std::string(81, 'c') + ".log";
    ASSERT_EQ(to.size(), 4085U);
    fs::create_directories(folders);
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    for (const char* way : {"new", "over old"}) {
        SCOPED_TRACE(way);
        const RunResult result = runTool({"a.log", "b.log", to});
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(readFile(to), logFile(3, "onetwo"));
        EXPECT_EQ(namesIn(folders), std::vector<std::string>{std::string(81, 'c') + ".log"});
    }
}

// --- The manual page ----------------------------------------------------------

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

TEST_F(LogspliceTest, ManualPageListsExactlyTheMessagesTheToolPrints)
{
    SKIP_UNLESS_POSIX("faults that provoke every message (a folder as input, /dev/full)");
    ASSERT_FALSE(manualPath.empty()) << "run with --manual=PATH-OF-THE-MANUAL-PAGE";
    struct Scenario {
        std::vector<std::string> args;
        std::string path;  // the path the message names
    };
    const Scenario scenarios[] = {
        {{}, ""},
        {{"missing.log", "b.log", "c.log"}, "missing.log"},
        {{"a.log", "missing.log", "c.log"}, "missing.log"},
        {{"folder", "b.log", "c.log"}, "folder"},
        {{"a.log", "folder", "c.log"}, "folder"},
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
        RunResult result = runTool(scenario.args);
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

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--tool=", 0) == 0) {
            toolPath = fs::absolute(arg.substr(7)).make_preferred().string();
        } else if (arg.rfind("--small-disk=", 0) == 0) {
            smallDiskPath = fs::absolute(arg.substr(13)).make_preferred();
        } else if (arg.rfind("--file-systems=", 0) == 0) {
            fileSystemsPath = fs::absolute(arg.substr(15)).make_preferred();
        } else if (arg.rfind("--large-folder=", 0) == 0) {
            largeFolderPath = fs::absolute(arg.substr(15)).make_preferred();
        } else if (arg.rfind("--emulated=", 0) == 0) {
            emulatedBinaryPath = fs::absolute(arg.substr(11));
            toolIsEmulated = true;
        } else if (arg == "--block-copy") {
            toolCopiesBlocksOnly = true;
        } else if (arg.rfind("--manual=", 0) == 0) {
            manualPath = fs::absolute(arg.substr(9)).make_preferred().string();
        }
    }
    if (toolPath.empty() && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "usage: logsplice_tests --tool=PATH-OF-LOGSPLICE [gtest options]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}

// --- Another program at work on the to-file while the merge runs ----------------------

// Holds a merge between the to-file's opening and its commit: from file 2
// is an input the case writes itself, its header first, then 1 MiB of body,
// which the merge has written once the output in the to-file's folder
// holds that much. `meanwhile` then acts, and the input's end lets the
// merge commit. The same on every platform.
class MidRunTest : public InterruptTest {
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
// older file or to be new.
TEST_F(MidRunTest, FileThatCameAtTheNameMeanwhileIsKept)
{
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "replacing" : "new");
        if (existing) {
            writeFile("c.log", "old content");
        }
        const int status = mergeWithActionMidRun("c.log", ".", [] {
            writeFile("planted.log", "another program's");
            fs::rename("planted.log", "c.log");
        });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(linesOf(readFile(root_ / "stdout")), std::vector<std::string>{"Error writing 'to-file': c.log"});
        EXPECT_TRUE(readFile("c.log") == "another program's") << "the other program's file was replaced";
        EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "c.log"}));
        fs::remove("c.log");
    }
}

// The to-file's path runs through a folder link that is pointed at another
// folder during the merge: the merge lands in the folder where it started,
// or fails, and never touches the same-named file in the other folder.
TEST_F(MidRunTest, FolderLinkRepointedMeanwhileNeverTakesTheMerge)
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
TEST_F(LogspliceTest, ToFileIsOpenedForWritingByItsPathOnce)
{
    std::string why;
    if (onPosix && !straceCanTraceTheTool(root_, &why)) {
        GTEST_SKIP() << why;
    }
    if (!onPosix && !underWine()) {
        GTEST_SKIP() << "needs wine's file trace to count the opens";
    }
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
