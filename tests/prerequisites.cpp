// The needs of the suite's cases, each checked once per test program (see
// prerequisites.h).
#include "prerequisites.h"

#include "mid_run.h"
#include "suite.h"
#include "system_helpers.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace fs = std::filesystem;

namespace {

// Runs a shell command line in a capture folder of its own, which it
// removes, and tells whether it succeeded.
bool succeeds(const std::string& commandLine)
{
    // The random number in the name keeps test programs that probe at the same moment out of each
    // other's capture folders.
    std::random_device seed;
    const fs::path folder = fs::temp_directory_path() / ("logsplice-probe-" + std::to_string(seed()));
    fs::create_directories(folder);
    const bool succeeded = runShell(commandLine, folder).status == 0;
    // With an error code, a removal that fails throws nothing and the probe's answer stands.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return succeeded;
}

// The need's answer, found the first time it is asked for.
std::string once(const std::string& key, std::string (*find)())
{
    static std::map<std::string, std::string> found;
    const auto known = found.find(key);
    // What counts is whether the key is there, not its text, so a met need, stored as "", is not
    // probed again either. find() runs before the entry is made, so one that throws stores
    // nothing. Two probes must not share a key, or the second gets the first one's answer.
    return known != found.end() ? known->second : found[key] = find();
}

}  // namespace

std::string needPosix(const std::string& what)
{
    return onPosix ? "" : "needs " + what + ", which only POSIX has";
}

std::string needWindowsConsole()
{
    // The other way round from needPosix: here it is POSIX that fails the need.
    if (onPosix) {
        return "needs a Windows console";
    }
    return hasConsole() ? "" : "needs a console (run the suite in a terminal)";
}

std::string needStrace()
{
    if (!onPosix) {
        return needPosix("strace");
    }
    return once("strace", [] {
        // Asked before the probe, which traces true and not the tool, and so could succeed where
        // the tool runs in an emulator.
        if (toolIsEmulated) {
            return std::string("strace would trace the emulator (qemu-user), not the tool");
        }
        // Tracing a real program also finds a strace that is installed but may not trace, which a
        // search on PATH would miss.
        if (!succeeds("strace -o /dev/null true")) {
            return std::string("strace is missing or cannot trace here (apt-get install strace)");
        }
        return std::string();
    });
}

std::string needTracedTool()
{
    if (onPosix) {
        return needStrace();
    }
    if (!underWine()) {
        return "needs wine, whose host's strace holds the run (Windows itself has none)";
    }
    return once("strace under wine", [] {
        std::random_device seed;
        const fs::path marker = fs::temp_directory_path() / ("logsplice-probe-strace-" + std::to_string(seed()));
        std::error_code ec;
        // The marker is written only if strace succeeded, and remove is true only if it found the
        // file. So a yes also shows that the host's path and the suite's path lead to the same
        // file, and the marker is gone afterwards.
        const bool traces = runHostShell("strace -o /dev/null true && : >\"" + hostPathOf(marker) + "\"") &&
                            fs::remove(marker, ec);
        return traces ? std::string() : std::string("needs strace on wine's host (apt-get install strace)");
    });
}

std::string needSignal(const std::string& signalName)
{
    if (onPosix) {
        return "";
    }
    // On Windows without wine these two are refused, with needTracedTool's reason.
    if (signalName == "SIGINT" || signalName == "SIGKILL") {
        return needTracedTool();  // strace sends them as the host's signals to wine
    }
    // The others are sent as their Windows counterparts, a console event.
    return consoleEventFor(signalName).empty() ? "sends " + signalName + ", which Windows has no counterpart of" : "";
}

std::string needRoot(const std::string& forWhat)
{
    return runningAsRoot() ? "" : "needs root " + forWhat;
}

// Under wine the host's user nobody runs the tool, through wine with a
// prefix of its own, in the suite's temporary folder.
static std::string anotherUserUnderWine()
{
    std::error_code ec;
    // An empty path is ruled out first, since joined with "made" it would name a file in the
    // current folder.
    if (wineForNobodyPath.empty() || !fs::exists(wineForNobodyPath / "made", ec)) {
        return "needs the user nobody's own wine prefix, which the suite makes (tests/wine-for-nobody) where it runs "
               "as root with setpriv";
    }
    const std::string temporary = hostPathOf(fs::temp_directory_path());
    // On a folder, -x asks whether the user may enter it. The test runs as nobody, because root's
    // own answer would say nothing about that user.
    if (!hostShellSucceeds(asNobody + " test -x \"" + temporary + "\"")) {
        return "needs the suite's temporary folder " + temporary +
               " open to the user nobody, who runs the tool there (its wine prefix's folder is private)";
    }
    return std::string();
}

std::string needAnotherUser()
{
    return once("another user", [] {
        // Wine comes first: the Windows build is not POSIX, so the next check would refuse it.
        if (underWine()) {
            return anotherUserUnderWine();
        }
        if (!onPosix || !runningAsRoot() || !succeeds("command -v setpriv")) {
            return std::string("needs root and setpriv to run the tool as another user");
        }
        return std::string();
    });
}

std::string needMemoryFolder()
{
    if (!onPosix && !underWine()) {
        return needPosix("/dev/shm, a folder in memory");
    }
    std::error_code ec;
    return fs::is_directory(memoryFolderOfTheHost(), ec) ? "" : "needs /dev/shm, a folder in memory";
}

std::string needFileSystem(const std::string& kind)
{
    const bool smallTmpfs = kind == "small-tmpfs";
    // "xfs" is looked for at fileSystemsPath/xfs, "small-tmpfs" at smallDiskPath itself. An unset
    // fileSystemsPath stays empty, as joining it would give a path relative to the current folder.
    const fs::path mounted = smallTmpfs ? smallDiskPath : fileSystemsPath.empty() ? fs::path() : fileSystemsPath / kind;
    std::error_code ec;
    // A mounted folder settles the need. Everything below only picks the reason for the skip.
    if (!mounted.empty() && fs::is_directory(mounted, ec)) {
        return "";
    }
    // "ext4" and "btrfs" fall through to their own names, as in "needs btrfs, which the suite
    // mounts (tests/file-systems) where it runs as root".
    const std::string what = smallTmpfs ? "a small tmpfs" : kind == "small-ext4" ? "a small ext4" : kind == "xfs" ? "XFS" : kind;
    const std::string script = smallTmpfs ? "tests/small-disk" : "tests/file-systems";
    if (!onPosix) {
        return needPosix(what + " mounted from an image");
    }
    if (!runningAsRoot()) {
        return "needs " + what + ", which the suite mounts (" + script + ") where it runs as root";
    }
    return "needs " + what + ", which " + script +
           " could not mount here (apt-get install e2fsprogs xfsprogs btrfs-progs)";
}

std::string needCommand(const std::string& name, const std::string& forWhat)
{
    if (!onPosix) {
        return needPosix(name);
    }
    // Not kept by once, whose function takes no arguments and so could not be told the name. The
    // name joins the command line unquoted and must be a plain command name.
    return succeeds("command -v " + name) ? "" : "needs " + name + " " + forWhat;
}

std::string needHostCommand(const std::string& name, const std::string& forWhat)
{
    if (!underWine()) {
        return needCommand(name, forWhat);
    }
    // The folders searched are those that the recipes' cases put on PATH after the tool's own.
    return hostShellSucceeds("PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v " + name + " >/dev/null")
               ? ""
               : "needs " + name + " on wine's host " + forWhat;
}

std::string needFuse()
{
    if (underWine()) {
        return once("FUSE on the host", [] {
            // Root is asked of the host's shell, since the host does the mounting. One reason
            // covers all three conditions.
            return hostShellSucceeds("[ \"$(id -u)\" = 0 ] && [ -e /dev/fuse ] && command -v bindfs >/dev/null")
                       ? std::string()
                       : std::string("needs root, /dev/fuse and bindfs on wine's host (apt-get install bindfs)");
        });
    }
    if (!onPosix) {
        return needPosix("FUSE and bindfs");
    }
    return once("FUSE", [] {
        if (!runningAsRoot()) {
            return std::string("needs root to mount bindfs over a folder for other users");
        }
        std::error_code ec;
        if (!fs::exists("/dev/fuse", ec) || !succeeds("command -v bindfs")) {
            return std::string("needs /dev/fuse and bindfs (apt-get install bindfs)");
        }
        return std::string();
    });
}

// Whether the command line succeeds on a fresh file in the suite's
// temporary folder, which it gets as $0.
static bool succeedsOnAFile(const std::string& commandLine)
{
    std::random_device seed;
    const fs::path probe = fs::temp_directory_path() / ("logsplice-probe-file-" + std::to_string(seed()));
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the command runs.
    std::ofstream(probe) << "probe";
    // The quoted path becomes the last argument, as in setfacl -m u:4321:rw
    // '/tmp/logsplice-probe-file-7'.
    const bool succeeded = succeeds(commandLine + " '" + probe.string() + "'");
    std::error_code ec;
    fs::remove(probe, ec);
    return succeeded;
}

std::string needAttributes()
{
    if (!onPosix) {
        return needPosix("user attributes");
    }
    return once("attributes", [] {
        // Setting a real attribute tests the program and the temporary folder's file system
        // together.
        return succeedsOnAFile("setfattr -n user.probe -v 1")
                   ? std::string()
                   : std::string("needs setfattr and a file system that takes user attributes (apt-get install attr)");
    });
}

std::string needAcls()
{
    if (!onPosix) {
        return needPosix("POSIX ACLs");
    }
    return once("ACLs", [] {
        // A numeric user id needs no account of that number on the machine.
        return succeedsOnAFile("setfacl -m u:4321:rw")
                   ? std::string()
                   : std::string("needs setfacl and a file system with ACLs (apt-get install acl)");
    });
}
