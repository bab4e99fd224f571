// The copy: inputs the kernel will not copy from (procfs, another file
// system) and bodies that land on or off the page grid of ext4, XFS and
// btrfs, where the copy takes another way; the merge is the same on each.
#include "mid_run.h"
#include "suite.h"

namespace {

class Copy : public LogspliceTest {};

// The kernel will not copy from procfs, whose files tell a size of 0: the
// result must be the same as from an ordinary file. Under wine the host's
// procfs is reached through wine's drive of the host, a file system whose
// files tell no size to the Windows build either.
TEST_F(Copy, InputsFromProcfsAreCopiedWhole)
{
    REQUIRE(onPosix || underWine() ? "" : needPosix("procfs"));
    const std::string procVersion = onPosix ? "/proc/version" : "Z:\\proc\\version";
    const Bytes version = readFile(procVersion);
    ASSERT_GT(version.size(), 12U);
    const Bytes local = logFile(0x0101, "local body");
    writeFile("b.log", local);
    struct Case {
        std::string from1Path, from2Path;
        Bytes merged;
    };
    const Case cases[] = {
        {procVersion, "b.log", expectedMerge(version, local)},
        {"b.log", procVersion, expectedMerge(local, version)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from1Path + " + " + c.from2Path);
        expectMergeOf(c.from1Path, c.from2Path, c.merged);
    }
}

// Nor between different file systems: a large from file 1 in memory.
TEST_F(Copy, InputOnAnotherFileSystemIsCopiedWhole)
{
    REQUIRE(needMemoryFolder());
    const fs::path elsewhere = memoryFolder();
    const Bytes local = logFile(0x0101, "local body");
    writeFile("b.log", local);
    const Bytes large = logFile(0x0202, Bytes(100000, 'L'));
    writeFile(elsewhere / "a.log", large);
    expectMergeOf((elsewhere / "a.log").string(), "b.log", expectedMerge(large, local));
}

// On ext4, XFS and btrfs, from file 2's body is copied another way where it
// lands off the page grid; on or off it, in one step or many, new or
// replacing, the merge is the same. From file 1's length sets where the
// body lands: 12 and 4108 keep it on the grid, the others put it off.
struct GridRow {
    std::string system;
    std::size_t length1;
};

std::vector<GridRow> gridRows()
{
    std::vector<GridRow> rows;
    for (const std::string system : {"ext4", "xfs", "btrfs"}) {
        for (const std::size_t length1 : {std::size_t(12), std::size_t(100), std::size_t(4108),
                                          std::size_t((3 << 20) + 5)}) {
            rows.push_back({system, length1});
        }
    }
    return rows;
}

class BodyOnOrOffThePageGrid : public LogspliceTest, public ::testing::WithParamInterface<GridRow> {};

TEST_P(BodyOnOrOffThePageGrid, IsCopiedWhole)
{
    const GridRow& row = GetParam();
    REQUIRE(needFileSystem(row.system));
    // The 9 MiB body takes several buffers and, replacing, several steps.
    const std::size_t bodyLengths[] = {0, 1, 4084, (9 << 20) + 3};
    const std::string to = (folderOn(row.system) / "c.log").string();
    const Bytes from1 = patterned(row.length1, static_cast<unsigned>(row.length1));
    writeFile("a.log", from1);
    for (std::size_t bodyLength : bodyLengths) {
        SCOPED_TRACE(::testing::Message() << row.length1 << " + 12 + " << bodyLength << " bytes");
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

INSTANTIATE_TEST_SUITE_P(Copy, BodyOnOrOffThePageGrid, ::testing::ValuesIn(gridRows()),
                         [](const ::testing::TestParamInfo<GridRow>& info) {
                             return info.param.system + "_after_" + std::to_string(info.param.length1) + "_bytes";
                         });

}  // namespace
