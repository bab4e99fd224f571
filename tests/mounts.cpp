// The file systems a case mounts for itself (see mounts.h).
#include "mounts.h"

#include "mid_run.h"
#include "suite.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace {

const std::string mountsLock = "/run/logsplice-tests-mounts.lock";

std::string mountsPrefix()
{
    return (fs::temp_directory_path() / "logsplice-mounts-").string();
}

// The prefix as the mount table names it: under wine the host's own name.
std::string hostMountsPrefix()
{
    return underWine() ? realHostPathOf(fs::temp_directory_path()) + "/logsplice-mounts-" : mountsPrefix();
}

// The mount points in the host's mount table under `prefix` (the host's
// names), the deepest first.
std::vector<std::string> mountPointsUnder(const std::string& prefix)
{
    std::vector<std::string> points;
    std::istringstream table(runOnHost("cat /proc/self/mounts", fs::temp_directory_path()).out);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string point;
        fields >> source >> point;
        if (point.rfind(prefix, 0) == 0) {
            points.push_back(point);
        }
    }
    std::sort(points.begin(), points.end(), [](const std::string& one, const std::string& other) {
        return one.size() > other.size();
    });
    return points;
}

// A mount point by the host's name for it.
bool unmount(const std::string& point)
{
    return runOnHost("umount \"$0\" || umount -l \"$0\"", fs::temp_directory_path(), {point}).status == 0;
}

// Under wine: lets the host's flock go, where it is held.
void unlockOnHost(CaseMounts* mounts)
{
    if (!mounts->lockMarkers.empty()) {
        std::ofstream(mounts->lockMarkers / "release").flush();  // where its holder has given up, there is no folder
        mounts->lockMarkers.clear();
    }
}

// Under wine: takes the lock in the host's flock, which a host shell holds
// until the case's release marker appears, for as long as a case may run
// at most (ctest's timeout), so that a cut-short suite's hold ends too.
// The shell waits as long for the lock, and removes its folder of markers
// once it has let go or given up.
bool lockOnHost(CaseMounts* mounts)
{
    std::random_device seed;
    const fs::path markers = fs::temp_directory_path() / ("logsplice-lock-of-mounts-" + std::to_string(seed()));
    fs::create_directories(markers);
    mounts->lockMarkers = markers;
    const std::string hostMarkers = hostPathOf(markers);
    const bool started =
        !hostMarkers.empty() &&
        startHostShell("flock -w 300 " + mountsLock + " sh -c ': >\"$0/held\"; i=0; while [ ! -e \"$0/release\" ] && "
                       "[ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done' \"" + hostMarkers +
                       "\" </dev/null >/dev/null 2>&1; rm -rf \"" + hostMarkers + "\"");
    const auto settled = [&] {
        std::error_code ec;
        return fs::exists(markers / "held", ec) || !fs::exists(markers, ec);
    };
    for (int minutes = 0; started && minutes < 6 && !settled(); ++minutes) {
        eventually(settled);
    }
    std::error_code ec;
    if (started && fs::exists(markers / "held", ec)) {
        return true;
    }
    unlockOnHost(mounts);
    return false;
}

fs::path mountPointFor(CaseMounts* mounts, const std::string& name)
{
    const fs::path point = mounts->folder / name;
    fs::create_directories(point);
    return point;
}

}  // namespace

ProgramResult runOnHost(const std::string& commandLine, const fs::path& captureDir,
                        const std::vector<std::string>& positional)
{
    // The host's sh has the Windows PATH but for the common folders: root's
    // commands (mkfs) are added.
    return underWine() ? runShellOnHost("PATH=/usr/sbin:/sbin:$PATH; " + commandLine, captureDir, positional)
                       : runShell(commandLine, captureDir, positional);
}

std::string hostNameOf(const fs::path& path)
{
    return underWine() ? realHostPathOf(path) : path.string();
}

bool beginMounts(CaseMounts* mounts)
{
    const bool locked = underWine() ? lockOnHost(mounts) : (mounts->lock = lockMachineWide(mountsLock)) >= 0;
    if (!locked) {
        ADD_FAILURE() << "cannot take " << mountsLock;
        return false;
    }
    for (const std::string& point : mountPointsUnder(hostMountsPrefix())) {
        if (!unmount(point)) {
            ADD_FAILURE() << "cannot unmount what a cut-short case left at " << point;
            return false;
        }
    }
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        if (entry.path().string().rfind(mountsPrefix(), 0) == 0) {
            fs::remove_all(entry.path(), ec);
        }
    }
    std::random_device seed;
    mounts->folder = mountsPrefix() + std::to_string(seed());
    fs::create_directories(mounts->folder);
    setMode(mounts->folder, fs::perms(0755));
    return true;
}

fs::path mountTmpfs(CaseMounts* mounts, const std::string& name, const std::string& size)
{
    const fs::path point = mountPointFor(mounts, name);
    const ProgramResult result =
        runOnHost("mount -t tmpfs -o size=\"$1\",mode=0755 logsplice-case-tmpfs \"$0\"", mounts->folder,
                  {hostNameOf(point), size});
    if (result.status != 0) {
        ADD_FAILURE() << "cannot mount a tmpfs at " << point << ": " << result.err;
        return fs::path();
    }
    mounts->mounted.push_back(point);
    return point;
}

fs::path mountBindfs(CaseMounts* mounts, const std::string& name, const fs::path& source, const std::string& options)
{
    const fs::path point = mountPointFor(mounts, name);
    const std::string all = "allow_other" + (options.empty() ? std::string() : "," + options);
    const ProgramResult result =
        runOnHost("bindfs -o \"$2\" \"$1\" \"$0\"", mounts->folder, {hostNameOf(point), hostNameOf(source), all});
    if (result.status != 0) {
        ADD_FAILURE() << "bindfs failed at " << point << ": " << result.err;
        return fs::path();
    }
    mounts->mounted.push_back(point);
    return point;
}

fs::path mountFuse2fs(CaseMounts* mounts, const std::string& name, const std::string& size)
{
    const fs::path point = mountPointFor(mounts, name);
    const fs::path image = mounts->folder / (name + ".img");
    const ProgramResult result =
        runOnHost("truncate -s \"$2\" \"$1\" && mkfs.ext4 -q -F \"$1\" && "
                  "fuse2fs \"$1\" \"$0\" -o fakeroot,allow_other",
                  mounts->folder, {hostNameOf(point), hostNameOf(image), size});
    if (result.status != 0) {
        ADD_FAILURE() << "cannot mount an image through fuse2fs at " << point << ": " << result.out << result.err;
        return fs::path();
    }
    mounts->mounted.push_back(point);
    return point;
}

bool bindFileOver(CaseMounts* mounts, const fs::path& source, const fs::path& point)
{
    const ProgramResult result =
        runOnHost("mount --bind \"$1\" \"$0\"", mounts->folder, {hostNameOf(point), hostNameOf(source)});
    if (result.status != 0) {
        ADD_FAILURE() << "cannot bind " << source << " over " << point << ": " << result.err;
        return false;
    }
    mounts->mounted.push_back(point);
    return true;
}

void endMounts(CaseMounts* mounts)
{
    for (auto point = mounts->mounted.rbegin(); point != mounts->mounted.rend(); ++point) {
        EXPECT_TRUE(unmount(hostNameOf(*point))) << "cannot unmount " << *point;
    }
    mounts->mounted.clear();
    // Removed only once nothing is mounted in it.
    if (!mounts->folder.empty() && mountPointsUnder(hostNameOf(mounts->folder) + "/").empty()) {
        std::error_code ec;
        fs::remove_all(mounts->folder, ec);
    }
    mounts->folder.clear();
    unlockMachineWide(mounts->lock);
    mounts->lock = -1;
    unlockOnHost(mounts);
}
