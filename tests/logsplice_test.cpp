// Tests for logsplice. Most cases run the built tool as a user would, each in
// a fresh folder, and check its exit status, both output streams and every
// byte of the files it leaves behind.
#include "log_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string toolPath;    // set from --tool=PATH
std::string manualPath;  // set from --manual=PATH

using Bytes = std::string;  // file contents, any byte values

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

std::string shellQuoted(const std::string& arg)
{
#ifdef _WIN32
    return "\"" + arg + "\"";
#else
    std::string result = "'";
    for (char c : arg) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
#endif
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

    // Runs a shell command line in the work folder, capturing both streams
    // outside it so that the folder holds only what the tool made.
    RunResult runCommand(std::string commandLine)
    {
        fs::path outPath = root_ / "stdout";
        fs::path errPath = root_ / "stderr";
        commandLine += " >" + shellQuoted(outPath.string()) + " 2>" + shellQuoted(errPath.string());
#ifdef _WIN32
        // cmd.exe drops the outer quotes of a line that starts with one.
        commandLine = "\"" + commandLine + "\"";
#endif
        std::fflush(nullptr);
        int raw = std::system(commandLine.c_str());
        int status = raw;
#ifndef _WIN32
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
#endif
        return RunResult{status, linesOf(readFile(outPath)), readFile(errPath)};
    }

    RunResult runTool(const std::vector<std::string>& args)
    {
        std::string commandLine = shellQuoted(toolPath);
        for (const std::string& arg : args) {
            commandLine += " " + shellQuoted(arg);
        }
        return runCommand(commandLine);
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

TEST_F(LogspliceTest, ExistingToFileIsTruncated)
{
    writeFile("c.log", Bytes(5000, 'x'));
    expectMerge(logFile(3, "one"), logFile(4, "two"), logFile(7, "onetwo"));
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
#ifndef __linux__
    GTEST_SKIP() << "needs procfs and /dev/shm";
#else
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
#endif
}

// --- The to-file may not be an input ------------------------------------------

TEST_F(LogspliceTest, ToFileThatIsAnInputIsRefusedUntouched)
{
    struct Case {
        std::string toFile;
        std::string from1;
        std::string role;
        bool symbolicLink;
    };
    const Case cases[] = {
        {"a.log", "a.log", "from file 1", false},
        {"./a.log", "a.log", "from file 1", false},
        {"../work/b.log", "a.log", "from file 2", false},
        {"hard-a.log", "a.log", "from file 1", false},
        {"hard-b.log", "a.log", "from file 2", false},
        {"b.log", "b.log", "from file 1", false},  // from file 1 is named first
        {"link-a.log", "a.log", "from file 1", true},
        {"link-b.log", "a.log", "from file 2", true},
    };
    const Bytes from1 = logFile(1, "first");
    const Bytes from2 = logFile(2, "second");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toFile);
#ifdef _WIN32
        if (c.symbolicLink) {
            continue;  // symbolic links need rights a Windows user may lack
        }
#endif
        writeFile("a.log", from1);
        writeFile("b.log", from2);
        fs::create_hard_link("a.log", "hard-a.log");
        fs::create_hard_link("b.log", "hard-b.log");
        if (c.symbolicLink) {
            fs::create_symlink("a.log", "link-a.log");
            fs::create_symlink("b.log", "link-b.log");
        }
        expectFailure(runTool({c.from1, "b.log", c.toFile}),
                      "Error opening 'to-file': " + c.toFile + " (same file as '" + c.role + "')");
        EXPECT_EQ(readFile("a.log"), from1);
        EXPECT_EQ(readFile("b.log"), from2);
        for (const char* name : {"hard-a.log", "hard-b.log", "link-a.log", "link-b.log"}) {
            fs::remove(name);
        }
    }
}

// --- Faults that the system makes real ------------------------------------------

TEST_F(LogspliceTest, InputThatIsAFolderIsAReadError)
{
#ifndef __linux__
    GTEST_SKIP() << "only Linux opens a folder as a stream that then fails to read";
#else
    fs::create_directory("folder");
    writeFile("a.log", logFile(1, "first"));
    writeFile("c.log", "old content");
    expectFailure(runTool({"folder", "a.log", "c.log"}), "Error reading 'from file 1': folder");
    expectFailure(runTool({"a.log", "folder", "c.log"}), "Error reading 'from file 2': folder");
    expectFailure(runTool({"a.log", "folder", "new.log"}), "Error reading 'from file 2': folder");
    EXPECT_EQ(readFile("c.log"), "old content");
    EXPECT_FALSE(fs::exists("new.log"));
#endif
}

TEST_F(LogspliceTest, InputThatCannotBePositionedIsAReadError)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a pipe with a path (/dev/stdin)";
#else
    const Bytes log = logFile(1, "first");
    writeFile("a.log", log);
    std::string feed = "printf 'HHHHHH\\001\\000HHHHpiped' | ";
    expectFailure(runCommand(feed + shellQuoted(toolPath) + " /dev/stdin a.log new.log"),
                  "Error reading 'from file 1': /dev/stdin");
    expectFailure(runCommand(feed + shellQuoted(toolPath) + " a.log /dev/stdin new.log"),
                  "Error reading 'from file 2': /dev/stdin");
    EXPECT_FALSE(fs::exists("new.log"));
    EXPECT_EQ(readFile("a.log"), log);
#endif
}

TEST_F(LogspliceTest, FullDeviceIsAWriteErrorAndStays)
{
#ifndef __linux__
    GTEST_SKIP() << "needs /dev/full";
#else
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    expectFailure(runTool({"a.log", "b.log", "/dev/full"}), "Error writing 'to-file': /dev/full");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // Through a link the write fails the same, and the link is never removed.
    fs::create_symlink("/dev/full", "full.log");
    expectFailure(runTool({"a.log", "b.log", "full.log"}), "Error writing 'to-file': full.log");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("full.log")));
#endif
}

TEST_F(LogspliceTest, WriteFailingPartWayRemovesTheToFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX file-size limit";
#else
    const Bytes from1 = logFile(1, Bytes(150000, 'a'));
    const Bytes from2 = logFile(2, Bytes(150000, 'b'));
    const Bytes small = logFile(3, "small");
    writeFile("a.log", from1);
    writeFile("b.log", from2);
    writeFile("small.log", small);
    writeFile("c.log", "old content");
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead
    // of ending the process; both settings pass on to the tool.
    rlimit previousLimit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    rlimit limit = previousLimit;
    limit.rlim_cur = 100000;
    void (*previousHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    RunResult firstFails = runTool({"a.log", "b.log", "c.log"});  // fails in from file 1
    RunResult secondFails = runTool({"small.log", "b.log", "d.log"});  // in from file 2
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    std::signal(SIGXFSZ, previousHandler);

    expectFailure(firstFails, "Error writing 'to-file': c.log");
    expectFailure(secondFails, "Error writing 'to-file': d.log");
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"a.log", "b.log", "small.log"}));
    EXPECT_EQ(readFile("a.log"), from1);
    EXPECT_EQ(readFile("b.log"), from2);
    EXPECT_EQ(readFile("small.log"), small);
#endif
}

TEST_F(LogspliceTest, ToFileThatCannotBePositionedGetsNoByte)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a named pipe (FIFO)";
#else
    writeFile("a.log", logFile(1, "first"));
    writeFile("b.log", logFile(2, "second"));
    ASSERT_EQ(mkfifo("to.fifo", 0600), 0);
    // A reader is open, so the tool's open succeeds and only positioning fails.
    int reader = open("to.fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    expectFailure(runTool({"a.log", "b.log", "to.fifo"}), "Error writing 'to-file': to.fifo");
    char buffer[64];
    EXPECT_EQ(read(reader, buffer, sizeof buffer), 0) << "the pipe received data";
    close(reader);
    EXPECT_EQ(fs::status("to.fifo").type(), fs::file_type::fifo);
#endif
}

// --- The manual page ----------------------------------------------------------

#ifdef __linux__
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
#endif

TEST_F(LogspliceTest, ManualPageListsExactlyTheMessagesTheToolPrints)
{
#ifndef __linux__
    GTEST_SKIP() << "provoking every message needs Linux faults (a folder as input, /dev/full)";
#else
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
        {{"a.log", "b.log", "a.log"}, "a.log"},
        {{"a.log", "b.log", "b.log"}, "b.log"},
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
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--tool=", 0) == 0) {
            toolPath = fs::absolute(arg.substr(7)).make_preferred().string();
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
