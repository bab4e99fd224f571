// The kernel's rules for links and files in sticky folders
// (fs.protected_symlinks and fs.protected_regular, which most distributions
// set): the tool refuses what the kernel refuses cat, even where another
// user plants a link while the run starts. The cases turn the rules on and
// restore them (kernel_rules.h).
#include "held_call.h"
#include "kernel_rules.h"
#include "suite.h"

#include <cerrno>
#include <fstream>

namespace {

class KernelRules : public KernelRulesOn {};

TEST_F(KernelRules, ToFilePlantedInAStickyFolderIsRefusedAsCatRefusesIt)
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
        std::string cause;
    };
    const Case cases[] = {
        // The kernel's own open refuses to follow the link: its text.
        {"another user's link", sticky / "link.log", systemText(EACCES)},
        {"another user's file", sticky / "theirs.log",
         "refused by the kernel's rule for another user's file in a sticky folder (fs.protected_regular)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string to = c.to.string();
        EXPECT_NE(runShell("cat a.log > \"$0\"", root_, {to}).status, 0) << "the kernel let cat write it";
        expectFailure(runTool({"a.log", "b.log", to}), "Error opening 'to-file': " + to, c.cause);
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
TEST_F(KernelRules, LinkPlantedWhileTheRunStartsIsNotFollowed)
{
    REQUIRE(needStrace());
    const fs::path sticky = root_ / "sticky";
    const fs::path rootOnly = root_ / "root-only";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    fs::create_directory(rootOnly);
    fs::permissions(rootOnly, fs::perms(0700));
    writeFile("a.log", logFile(1, "one"));
    writeFile("b.log", logFile(2, "two"));
    const std::string to = (sticky / "new.log").string();
    // Held as its first look at the to-file returns, until the link stands.
    HeldRun held;
    ASSERT_TRUE(startHeldRun({"open,openat", "new.log", true, to}, {"a.log", "b.log", to}, root_ / "held", &held));
    ASSERT_EQ(asNobodyRun("ln -s " + (rootOnly / "made-by-root").string() + " " + to).status, 0);
    EXPECT_EQ(releaseHeldRun(&held), 1);
    EXPECT_EQ(linesOf(readFile(root_ / "held" / "stdout")), std::vector<std::string>{"Error opening 'to-file': " + to});
    EXPECT_EQ(linesOf(readFile(root_ / "held" / "stderr")),
              std::vector<std::string>{"logsplice: " + to +
                                       ": refused by the kernel's rule for another user's link in a sticky folder "
                                       "(fs.protected_symlinks)"});
    EXPECT_TRUE(fs::is_empty(rootOnly)) << "the run followed the planted link";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to)));
}

}  // namespace
