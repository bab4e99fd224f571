// The log's header and its count: how the count is read, added and written
// back, little-endian and modulo 65536, whatever the machine.
#include "log_header.h"
#include "suite.h"

#include <cstdio>

namespace {

class Header : public LogspliceTest {};

TEST_F(Header, MergeCountsAddModulo65536)
{
    struct Case {
        std::uint16_t first, second, merged;
    };
    // The sum keeps its low 16 bits: 0xFFFF + 0xFFFF is 0x1FFFE, so 0xFFFE is left. 0x7FFF + 1
    // crosses the sign bit, where signed 16-bit arithmetic would show.
    const Case cases[] = {{0x1234, 0x0001, 0x1235}, {0x7FFF, 0x0001, 0x8000},
                          {0xFFFF, 0x0001, 0x0000}, {0xFFFF, 0xFFFF, 0xFFFE},
                          {0x0000, 0x0000, 0x0000}, {0x8000, 0x8000, 0x0000}};
    for (const Case& c : cases) {
        EXPECT_EQ(mergeCounts(c.first, c.second), c.merged) << c.first << " + " << c.second;
    }
}

TEST_F(Header, MergedCountIsWrittenLittleEndianAndWraps)
{
    struct Case {
        Bytes count1, count2, merged;  // the two bytes at offset 6, low byte first
    };
    // FF 00 + 01 00 is 0x00FF + 1 = 0x0100, so the carry must move into the second byte; in FF FF
    // + 01 00 it is dropped and must not spill into the 'G' that follows.
    const Case cases[] = {
        {bytes({0x34, 0x12}), bytes({0x01, 0x00}), bytes({0x35, 0x12})},
        {bytes({0xFF, 0x7F}), bytes({0x01, 0x00}), bytes({0x00, 0x80})},
        {bytes({0xFF, 0xFF}), bytes({0x01, 0x00}), bytes({0x00, 0x00})},
        {bytes({0xFF, 0x00}), bytes({0x01, 0x00}), bytes({0x00, 0x01})},
        {bytes({0x00, 0x00}), bytes({0x00, 0x00}), bytes({0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.count1) + "+ " + hex(c.count2));
        // Six letters put the count at offset 6 and four more complete the 12-byte header; the
        // other file's lower-case letters would show if any of its header were copied.
        const Bytes from1 = "ABCDEF" + c.count1 + "GHIJ" + "body-1";
        const Bytes from2 = "abcdef" + c.count2 + "ghij" + "body-2";
        expectMerge(from1, from2, "ABCDEF" + c.merged + "GHIJ" + "body-1body-2");
    }
}

// The count, and whether the file held the whole header.
TEST_F(Header, ReadCountTakesMissingBytesAsZero)
{
    struct Case {
        Bytes content;
        std::uint16_t count;
        bool wholeHeader;
    };
    // Cut to 11 bytes, the file still gives its full count, yet its header is one byte short.
    const Case cases[] = {
        {Bytes(), 0, false},
        {Bytes(6, 'x'), 0, false},
        {Bytes(6, 'x') + bytes({0xAB}), 0x00AB, false},
        {Bytes(6, 'x') + bytes({0xAB, 0xCD}), 0xCDAB, false},
        {logFile(0xBEEF, "").substr(0, 11), 0xBEEF, false},
        {logFile(0xBEEF, ""), 0xBEEF, true},
        {logFile(0xBEEF, "body"), 0xBEEF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.content));
        writeFile("in.log", c.content);
        std::FILE* fp = std::fopen("in.log", "rb");
        ASSERT_NE(fp, nullptr);
        // Bytes that fread does not fill stay 0x55, so a count taken without regard to `got`
        // shows: the 7-byte file would give 0x55AB, not 0x00AB.
        unsigned char tail[headerTailWidth] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
        // Seeking past the end succeeds even in the empty file; the read after it then yields 0
        // bytes.
        ASSERT_EQ(std::fseek(fp, countOffset, SEEK_SET), 0);
        const std::size_t got = std::fread(tail, 1, sizeof tail, fp);
        std::fclose(fp);
        std::uint16_t count = 0x5555;
        // Starts as the opposite of what is expected, so a takeCount that leaves it unset fails
        // the case.
        bool wholeHeader = !c.wholeHeader;
        takeCount(tail, got, &count, &wholeHeader);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(wholeHeader, c.wholeHeader);
    }
}

TEST_F(Header, HeaderOfFromFile2NeverReachesTheMerge)
{
    // 'A' and 'Z' tell the two headers apart: the merge must carry 'A', with the count 1 + 2 = 3.
    const Bytes from1 = logFile(1, "one", 'A');
    const Bytes from2 = logFile(2, "two", 'Z');
    expectMerge(from1, from2, logFile(3, "onetwo", 'A'));
}

}  // namespace
