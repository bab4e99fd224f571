// The layout of the merge: from file 1 whole, then from file 2 past its
// header, for inputs of every length around the header's, every byte
// value, random pairs against the plain model, and a merge beyond 4 GiB.
#include "suite.h"

#include <fstream>
#include <random>

namespace {

class Layout : public LogspliceTest {};

TEST_F(Layout, ShortFromFile2AddsItsCountButNoBytes)
{
    const Bytes from1 = logFile(0x0102, "body of one");
    for (std::size_t length = 0; length <= 12; ++length) {
        SCOPED_TRACE(::testing::Message() << "from file 2 of " << length << " bytes");
        const Bytes from2 = logFile(0x0304, "ignored").substr(0, length);
        std::uint16_t count2 = length >= 8 ? 0x0304 : length == 7 ? 0x0004 : 0;
        expectMerge(from1, from2, logFile(static_cast<std::uint16_t>(0x0102 + count2), "body of one"));
    }
}

TEST_F(Layout, ShortFromFile1IsFollowedByTheBodyInItsHeaderPlaces)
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

TEST_F(Layout, MergeShorterThanACountIsPaddedToEightBytes)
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

TEST_F(Layout, EveryByteValuePassesThroughUntranslated)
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

// 150 pairs in one random sequence; a pair that differs is named and the
// rest still run.
TEST_F(Layout, RandomPairsMatchThePlainModel)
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
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out.empty());
        EXPECT_TRUE(readFile("c.log") == expectedMerge(from1, from2));
    }
}

// Runs alone (tests/CMakeLists.txt): it writes all of its output, in memory
// where there is room.
TEST_F(Layout, MergeBeyondFourGiBIsWhole)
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
    REQUIRE(folder.empty() ? "needs 5 GiB free in /dev/shm or the build folder" : "");
    ASSERT_TRUE(fs::create_directory(folder)) << folder;
    whenFinished([folder] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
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
}

}  // namespace
