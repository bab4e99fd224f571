// Recipes: the nightly recipes in examples/, run as a user runs them, with
// the real programs: logrotate with the configuration, forced night after
// night, and the script under cron's /bin/sh with no environment. Each
// starts the archive from the first day where there is none, appends every
// later day once and in its order, compressed or not, and deletes a day
// only once logsplice has exited 0 with it.
#include "mid_run.h"
#include "suite.h"

#include <utility>

namespace {

// Day N's log: its own count, header bytes and lines, so that a day lost,
// doubled or out of order shows in the archive's bytes and count.
Bytes dayLog(int day)
{
    const std::string name = "day " + std::to_string(day);
    return logFile(static_cast<std::uint16_t>(1000 * day + day), name + ": up\n" + name + ": down\n",
                   static_cast<char>('A' + day));
}

// The archive of days first to last: the first whole, then each later body.
Bytes archiveOf(int first, int last)
{
    Bytes archive = dayLog(first);
    for (int day = first + 1; day <= last; ++day) {
        archive = expectedMerge(archive, dayLog(day));
    }
    return archive;
}

std::uint16_t countOfDays(int first, int last)
{
    unsigned sum = 0;
    for (int day = first; day <= last; ++day) {
        sum += countOf(dayLog(day));
    }
    return static_cast<std::uint16_t>(sum % 65536);
}

Bytes replacedAll(Bytes text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// On Windows a user runs the recipes in Git Bash (MSYS), which gives
// logsplice.exe each argument that is a POSIX path as the Windows path of
// the same file, with forward slashes, and /dev/null as nul. Under wine the
// host's sh and logrotate run them, and the tool by a script that does the
// same, through wine with the suite's prefix.
const char* const wineAsGitBash =
    "export WINEPREFIX WINEDEBUG=-all\n"
    "for arg; do\n"
    "    shift\n"
    "    case $arg in\n"
    "    /dev/null) arg=nul ;;\n"
    "    /*) arg=$(winepath -w \"$arg\" | tr -d '\\r' | tr '\\\\' /) ;;\n"
    "    esac\n"
    "    set -- \"$@\" \"$arg\"\n"
    "done\n"
    "exec wine \"$tool\" \"$@\"\n";

class Recipes : public LogspliceTest {
protected:
    // The recipes call logsplice by name, as the installed tool: PATH finds
    // the tool under test first, through a script in the case's bin folder
    // (a script, so that an emulated tool still finds its binary).
    std::string pathWithTool()
    {
        const fs::path bin = root_ / "bin";
        fs::create_directory(bin);
        if (underWine()) {
            // The prefix is the folder of wine's drive links.
            const std::string driveC = hostPathOf("C:\\");
            const std::string prefix = driveC.substr(0, driveC.rfind("/dosdevices/"));
            writeFile(bin / "logsplice", "#!/bin/sh\nWINEPREFIX='" + replacedAll(prefix, "'", "'\\''") + "'\ntool='" +
                                             replacedAll(realHostPathOf(toolPath), "'", "'\\''") + "'\n" + wineAsGitBash);
        } else {
            writeFile(bin / "logsplice", "#!/bin/sh\nexec '" + replacedAll(toolPath, "'", "'\\''") + "' \"$@\"\n");
        }
        setMode(bin / "logsplice", fs::perms(0755));
        return hostName(bin) + ":/usr/sbin:/usr/bin:/sbin:/bin";
    }

    // A path as the host's programs name it.
    static std::string hostName(const fs::path& path) { return underWine() ? realHostPathOf(path) : path.string(); }

    // Runs a shell command line in the host's sh.
    ProgramResult shell(const std::string& commandLine, const std::vector<std::string>& positional = {})
    {
        return underWine() ? runShellOnHost(commandLine, root_, positional) : runShell(commandLine, root_, positional);
    }
};

// The configuration as shipped, and as a user may change it: without
// delaycompress each day is appended the night it is rotated; otherwise the
// newest day waits as app.log.1 for a night.
struct LogrotateRow {
    std::string what;
    std::vector<std::pair<std::string, std::string>> edits;  // what the configuration's text becomes
    int waiting;  // days still in app.log.1 after a night
};
const LogrotateRow logrotateRows[] = {
    {"compress and delaycompress as shipped", {}, 1},
    {"compress alone", {{"    delaycompress\n", ""}}, 0},
    {"no compression", {{"    compress\n", "    nocompress\n"}, {"    delaycompress\n", ""}}, 1},
};

class LogrotateNights : public Recipes, public ::testing::WithParamInterface<LogrotateRow> {};

// Five nights from no archive. On the third the archive cannot be read (a
// folder stands at its name): logrotate reports the failure, and the days
// wait, in order, for the nights after.
TEST_P(LogrotateNights, AppendEveryDayOnceInOrder)
{
    const LogrotateRow& row = GetParam();
    if (!underWine()) {
        REQUIRE(needPosix("/bin/sh and logrotate"));
    }
    REQUIRE(needHostCommand("logrotate", "(apt-get install logrotate) to run the recipe"));
    ASSERT_FALSE(examplesPath.empty()) << "run with --examples=PATH-OF-THE-EXAMPLES";
    // logrotate rotates nothing in a folder that others may write.
    setMode(".", fs::perms(0755));
    // The work folder as logrotate names it, and as the tool is given it.
    const std::string work = hostName(fs::current_path());
    const std::string workAsGiven = underWine() ? fs::current_path().generic_string() : work;
    Bytes config = readFile(examplesPath / "logrotate.conf");
    ASSERT_NE(config.find("/var/log/app/app.log {"), std::string::npos);
    config = replacedAll(config, "/var/log/app/", work + "/");
    for (const auto& [from, to] : row.edits) {
        ASSERT_NE(config.find(from), std::string::npos) << from;
        config = replacedAll(config, from, to);
    }
    ASSERT_EQ(config.find("/var/log"), std::string::npos) << config;
    const fs::path configPath = root_ / "logrotate.conf";
    writeFile(configPath, config);
    setMode(configPath, fs::perms(0644));  // logrotate ignores a configuration others may write
    const std::string path = pathWithTool();
    const auto night = [&] {
        return shell("env -i PATH=\"$0\" logrotate -f -s \"$1\" \"$2\"",
                     {path, hostName(root_ / "logrotate.state"), hostName(configPath)});
    };
    int appended = 0;  // the days the archive holds
    for (int day = 1; day <= 5; ++day) {
        SCOPED_TRACE("night " + std::to_string(day));
        writeFile("app.log", dayLog(day));
        if (day == 3) {
            ASSERT_TRUE(fs::exists("all.log"));
            fs::rename("all.log", root_ / "all.log");
            fs::create_directory("all.log");
            const ProgramResult failed = night();
            EXPECT_NE(failed.status, 0) << failed.err;
            EXPECT_NE(failed.err.find("logsplice: " + workAsGiven + "/all.log: "), std::string::npos) << failed.err;
            fs::remove("all.log");
            fs::rename(root_ / "all.log", "all.log");
            EXPECT_EQ(readFile("all.log"), archiveOf(1, appended)) << "the failed night changed the archive";
            continue;
        }
        const ProgramResult done = night();
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, "");
        appended = day - row.waiting;
        if (appended == 0) {
            EXPECT_FALSE(fs::exists("all.log"));
            continue;
        }
        EXPECT_EQ(hex(readFile("all.log")), hex(archiveOf(1, appended)));
        EXPECT_EQ(countOf(readFile("all.log")), countOfDays(1, appended));
    }
    // Nothing else is left: no day twice, no unpacked day.
    std::vector<std::string> left = {"all.log"};
    if (row.waiting == 1) {
        left.push_back("app.log.1");
        EXPECT_EQ(readFile("app.log.1"), dayLog(5));
    }
    EXPECT_EQ(filesInWorkFolder(), left);
}

INSTANTIATE_TEST_SUITE_P(Recipes, LogrotateNights, ::testing::ValuesIn(logrotateRows),
                         [](const ::testing::TestParamInfo<LogrotateRow>& info) { return rowName(info.param.what); });

// The script, as cron starts it, with next to no environment: from no
// archive, days compressed and not. A day whose .gz is cut short stops the
// run, keeping it and the day after it, with the archive as it was; once
// the day is whole again, the next run appends both.
TEST_F(Recipes, ScriptUnderABareShellAppendsEveryDayOnceInOrder)
{
    if (!underWine()) {
        REQUIRE(needPosix("/bin/sh"));
    }
    REQUIRE(needHostCommand("gzip", "to compress days"));
    ASSERT_FALSE(examplesPath.empty()) << "run with --examples=PATH-OF-THE-EXAMPLES";
    for (int day = 1; day <= 5; ++day) {
        writeFile("day" + std::to_string(day) + ".log", dayLog(day));
    }
    ASSERT_EQ(shell("gzip day1.log day3.log day4.log").status, 0);
    const Bytes wholeDay4 = readFile("day4.log.gz");
    writeFile("day4.log.gz", wholeDay4.substr(0, wholeDay4.size() / 2));
    const std::string script = hostName(examplesPath / "nightly.sh");
    const std::string path = pathWithTool();
    const auto run = [&](const std::string& days) {
        return shell("env -i PATH=\"$0\" /bin/sh \"$1\" all.log " + days, {path, script});
    };

    const ProgramResult cut = run("day1.log.gz day2.log day3.log.gz day4.log.gz day5.log");
    EXPECT_NE(cut.status, 0);
    EXPECT_EQ(cut.out, "");
    EXPECT_NE(cut.err.find("nightly.sh: day4.log.gz and the days after it are kept for the next run\n"),
              std::string::npos)
        << cut.err;
    EXPECT_EQ(hex(readFile("all.log")), hex(archiveOf(1, 3)));
    EXPECT_EQ(filesInWorkFolder(), (std::vector<std::string>{"all.log", "day4.log.gz", "day5.log"}));

    writeFile("day4.log.gz", wholeDay4);
    const ProgramResult whole = run("day4.log.gz day5.log");
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "");
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(hex(readFile("all.log")), hex(archiveOf(1, 5)));
    EXPECT_EQ(countOf(readFile("all.log")), countOfDays(1, 5));
    EXPECT_EQ(filesInWorkFolder(), std::vector<std::string>{"all.log"});
}

}  // namespace
