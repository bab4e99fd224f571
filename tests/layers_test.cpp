// Layers: a to-file on a file system that a program serves (FUSE, here
// bindfs), which holds what the kernel would ask of the disk or claims to
// do what it does not: a link count held for a second, chown and chmod
// that report success and change nothing, no reservation of room. The
// tool asks the file system itself, reads back what it set, and checks
// the free space, so that every name of the to-file keeps one inode, its
// owner and mode, and the old content where the merge cannot fit.
#include "held_call.h"
#include "mounts.h"
#include "suite.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

namespace {

class Layers : public LogspliceTest {
protected:
    // Takes the mounts' lock for the case, and lets it go when the case
    // ends, however it ends; false where the mounts cannot be made.
    bool beginCaseMounts()
    {
        whenFinished([this] { endMounts(&mounts_); });
        return beginMounts(&mounts_);
    }

    CaseMounts mounts_;
    HeldRun held_;
};

// What others see of a file: its inode, owner, group and mode.
struct Seen {
    std::uint64_t inode;
    unsigned owner;
    unsigned group;
    unsigned mode;
};

Seen seenOf(const fs::path& path)
{
    struct stat status = {};
    EXPECT_EQ(stat(path.string().c_str(), &status), 0) << path;
    return {static_cast<std::uint64_t>(status.st_ino), static_cast<unsigned>(status.st_uid),
            static_cast<unsigned>(status.st_gid), static_cast<unsigned>(status.st_mode & 07777)};
}

// A to-file on the layer that must keep its inode: one hard-linked through
// the layer just before the run, which the layer still counts as one link;
// one whose owner and mode the layer would not let a replacement take.
struct LayerRow {
    std::string what;
    std::string options;
    bool hardLinked;
    std::string owner;  // chown's argument for the old to-file, below the layer
    int mode;
};
const LayerRow layerRows[] = {
    {"bindfs that holds a link count", "", true, "0:0", 0644},
    {"bindfs that ignores chown and chmod", "chown-ignore,chmod-ignore", false, "65534:65534", 0640},
};

class ToFileOnALayer : public Layers, public ::testing::WithParamInterface<LayerRow> {};

TEST_P(ToFileOnALayer, KeepsItsInodeOwnerAndMode)
{
    REQUIRE(needPosix("inode numbers, owners and modes"));
    REQUIRE(needFuse());
    const LayerRow& row = GetParam();
    ASSERT_TRUE(beginCaseMounts());
    const fs::path source = mounts_.folder / "source";
    fs::create_directory(source);
    writeFile(source / "c.log", "old content");
    ASSERT_EQ(runShell("chown \"$0\" \"$1\"", root_, {row.owner, (source / "c.log").string()}).status, 0);
    fs::permissions(source / "c.log", fs::perms(row.mode));
    const fs::path layer = mountBindfs(&mounts_, "layer", source, row.options);
    ASSERT_FALSE(layer.empty());
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    std::vector<std::string> names = {"c.log"};
    if (row.hardLinked) {
        // The layer has the file's attributes, then sees it linked.
        EXPECT_TRUE(fs::is_regular_file(layer / "c.log"));
        fs::create_hard_link(layer / "c.log", layer / "other-name.log");
        names.push_back("other-name.log");
    }
    const Seen before = seenOf(source / "c.log");
    const RunResult result = runTool({"a.log", "b.log", (layer / "c.log").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.empty());
    for (const std::string& name : names) {
        EXPECT_EQ(readFile(source / name), logFile(3, "onetwo")) << name;
    }
    const Seen after = seenOf(source / "c.log");
    EXPECT_EQ(after.inode, before.inode) << "the to-file was replaced";
    EXPECT_EQ(after.owner, before.owner);
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(namesIn(source), names);
}

INSTANTIATE_TEST_SUITE_P(Layers, ToFileOnALayer, ::testing::ValuesIn(layerRows),
                         [](const ::testing::TestParamInfo<LayerRow>& info) { return rowName(info.param.what); });

// A to-file in a folder on a layer that the user may not write: the
// layer answers no inode-flag request, and that answer must not stand
// for the folder's refusal, so the merge is staged in a temporary folder
// and copied in, as on a disk. Under wine the folder refuses the Windows
// build's new file as the host's does.
TEST_F(Layers, FolderTheUserCannotWriteIsStagedElsewhere)
{
    REQUIRE(needFuse());
    REQUIRE(needAnotherUser());
    ASSERT_TRUE(beginCaseMounts());
    const fs::path source = mounts_.folder / "locked";
    fs::create_directory(source);
    writeFile(source / "c.log", "old content");
    setMode(source / "c.log", fs::perms(0666));
    setMode(source, fs::perms(0755));
    const fs::path layer = mountBindfs(&mounts_, "layer", source, "");
    ASSERT_FALSE(layer.empty());
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    const std::string before = identityAsRecorded(source / "c.log");
    const RunResult result = runToolAsNobody("a.log b.log \"" + pathForNobody(layer / "c.log") + "\"", root_);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(source / "c.log"), logFile(3, "onetwo"));
    EXPECT_EQ(identityAsRecorded(source / "c.log"), before) << "the to-file was replaced";
    EXPECT_EQ(namesIn(source), std::vector<std::string>{"c.log"});
}

// A hard-linked to-file on a layer that cannot reserve room, over a disk
// of 1 MiB, bound over a file of a folder on another disk (as a container
// is given a log), so that the merge is staged in that folder: the merge
// grows the to-file by more than the disk has free, so the copy-in is
// never begun, and both names keep the old content.
TEST_F(Layers, CopyInWithoutRoomIsNotBegun)
{
    REQUIRE(needFuse());
    ASSERT_TRUE(beginCaseMounts());
    const fs::path disk = mountTmpfs(&mounts_, "disk", "1m");
    ASSERT_FALSE(disk.empty());
    const fs::path logs = disk / "logs";
    fs::create_directory(logs);
    const Bytes old = patterned(100 << 10, 1);
    writeFile(logs / "c.log", old);
    fs::create_hard_link(logs / "c.log", logs / "other-name.log");
    const fs::path layer = mountBindfs(&mounts_, "layer", logs);
    ASSERT_FALSE(layer.empty());
    const fs::path bound = mounts_.folder / "bound";
    fs::create_directory(bound);
    writeFile(bound / "c.log", "");
    ASSERT_TRUE(bindFileOver(&mounts_, layer / "c.log", bound / "c.log"));
    writeFile("a.log", logFile(1, patterned(1200 << 10, 2)));
    writeFile("b.log", logFile(2, "two"));
    const std::string to = (bound / "c.log").string();
    expectFailure(runTool({"a.log", "b.log", to}), "Error writing 'to-file': " + to, systemText(ENOSPC));
    EXPECT_TRUE(readFile(logs / "c.log") == old) << "the to-file changed";
    EXPECT_TRUE(readFile(logs / "other-name.log") == old) << "the second name changed";
    EXPECT_EQ(namesIn(logs), (std::vector<std::string>{"c.log", "other-name.log"}));
    EXPECT_EQ(namesIn(bound), std::vector<std::string>{"c.log"});
}

// A layer that shows every file with one mode (bindfs --perms=0600) over
// a file with an access ACL: the replacement takes the ACL as the layer
// read it, mask included, after the mode, whose group bits would
// otherwise be the mask's. Below the layer the file's ACL is as it was.
TEST_F(Layers, AclUnderAFixedModeComesThroughAsItWasRead)
{
    REQUIRE(needAcls());
    REQUIRE(needFuse());
    ASSERT_TRUE(beginCaseMounts());
    const fs::path source = mounts_.folder / "source";
    fs::create_directory(source);
    writeFile(source / "c.log", "old content");
    fs::permissions(source / "c.log", fs::perms(0640));
    ASSERT_EQ(runShell("setfacl -m u:4321:rw- \"$0\"", root_, {(source / "c.log").string()}).status, 0);
    const std::string readAcl = "getfacl -cn \"$0\"";
    const Bytes before = runShell(readAcl, root_, {(source / "c.log").string()}).out;
    ASSERT_NE(before.find("mask::rw-"), std::string::npos) << before;
    const fs::path layer = mountBindfs(&mounts_, "layer", source, "perms=0600");
    ASSERT_FALSE(layer.empty());
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    const RunResult result = runTool({"a.log", "b.log", (layer / "c.log").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(readFile(source / "c.log"), logFile(3, "onetwo"));
    EXPECT_EQ(runShell(readAcl, root_, {(source / "c.log").string()}).out, before);
    EXPECT_EQ(namesIn(source), std::vector<std::string>{"c.log"});
}

// Two merges into one to-file on a layer that cannot swap two names in
// one step (bindfs): the first is held at its rename, after its last look
// at the name, while the second runs until it ends or waits. As on ext4,
// one of them fails and says so, and the to-file holds the other's merge.
TEST_F(Layers, OverlappingMergesWithoutAnExchangeFailOneOfThem)
{
    REQUIRE(needStrace());
    REQUIRE(needFuse());
    ASSERT_TRUE(beginCaseMounts());
    const fs::path source = mounts_.folder / "source";
    fs::create_directory(source);
    writeFile(source / "c.log", "old content");
    const fs::path layer = mountBindfs(&mounts_, "layer", source);
    ASSERT_FALSE(layer.empty());
    const std::string to = (layer / "c.log").string();
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    writeFile("d.log", logFile(4, "four"));
    whenFinished([this] { releaseHeldRun(&held_); });
    ASSERT_TRUE(startHeldRun({"rename,renameat,renameat2", "\"c.log\""}, {"a.log", "b.log", to}, root_ / "held", &held_));
    fs::create_directory(root_ / "other");
    pid_ = startProgram(toolPath, {"a.log", "d.log", to}, root_ / "other");
    ASSERT_GT(pid_, 0);
    // The second run ends, or waits for the first: a run's only pause is
    // a lock's wait, a sleep on a timer.
    EXPECT_TRUE(eventually([&] { return hasEnded(pid_) || readFile("/proc/" + std::to_string(pid_) + "/wchan") == "hrtimer_nanosleep"; }));
    const int heldStatus = releaseHeldRun(&held_);
    const int otherStatus = waitForExit(pid_);
    EXPECT_EQ(heldStatus + otherStatus, 1) << "exit statuses " << heldStatus << " and " << otherStatus;
    const fs::path failed = heldStatus == 1 ? root_ / "held" : root_ / "other";
    EXPECT_EQ(readFile(failed / "stderr"),
              "logsplice: " + to + ": another run or program replaced the to-file or wrote into it meanwhile; this merge was not applied\n");
    EXPECT_EQ(readFile(source / "c.log"), heldStatus == 0 ? logFile(3, "onetwo") : logFile(5, "onefour"));
    // The old file, renamed over while the runs held it, is kept by FUSE
    // under a hidden name until their handles' release reaches it.
    EXPECT_TRUE(eventually([&] { return namesIn(source) == std::vector<std::string>{"c.log"}; }))
        << ::testing::PrintToString(namesIn(source));
}

// A disk served by fuse2fs that the merge fills: the temporary file's
// name cannot be removed while the run holds the file open, since the
// file system keeps room for it until its release. The run removes it
// once it has let it go, so that the failed merge leaves nothing beside
// the to-file, which keeps its old content.
TEST_F(Layers, TemporaryFileOnAFullDiskIsRemoved)
{
    REQUIRE(needFuse());
    REQUIRE(needHostCommand("fuse2fs", "(apt-get install fuse2fs) to serve a disk through FUSE"));
    ASSERT_TRUE(beginCaseMounts());
    const fs::path disk = mountFuse2fs(&mounts_, "disk", "8m");
    ASSERT_FALSE(disk.empty());
    writeFile(disk / "c.log", "old content");
    // Filled to the last block, then 2 KiB given back.
    runOnHost("dd if=/dev/zero of=\"$0\" bs=1k", root_, {hostNameOf(disk / "fill")});
    fs::resize_file(disk / "fill", fs::file_size(disk / "fill") - 2048);
    writeFile("a.log", logFile(1, patterned(2 << 20, 1)));
    writeFile("b.log", logFile(2, "two"));
    const std::string to = (disk / "c.log").string();
    expectFailure(runTool({"a.log", "b.log", to}), "Error writing 'to-file': " + to, systemText(ENOSPC));
    EXPECT_EQ(readFile(disk / "c.log"), "old content");
    EXPECT_EQ(namesIn(disk), (std::vector<std::string>{"c.log", "fill", "lost+found"}));
}

}  // namespace
