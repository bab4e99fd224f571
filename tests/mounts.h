// The file systems a case mounts for itself, as root: a small tmpfs,
// bindfs laid over a folder (FUSE), as another user's server or a layer
// that caches or ignores would be, and a file bound over another. Each is mounted in a folder named
// logsplice-mounts-* in the suite's temporary folder, while the case holds
// a machine-wide lock: a mount found there by a case that holds the lock
// is what a cut-short case left, and is unmounted then. Under wine the
// host mounts them, as root, where the Windows build reaches them through
// its drive of the host, and the lock is the host's flock on the same file.
#ifndef LOGSPLICE_TESTS_MOUNTS_H
#define LOGSPLICE_TESTS_MOUNTS_H

#include "system_helpers.h"

#include <filesystem>
#include <string>
#include <vector>

struct CaseMounts {
    int lock = -1;
    std::filesystem::path lockMarkers;  // under wine: the host's holder of the lock watches it
    std::filesystem::path folder;  // logsplice-mounts-*, open to every user
    std::vector<std::filesystem::path> mounted;
};

// Runs a shell command line as runShell does, where the mounts are made:
// under wine in the host's sh, whose positional parameters are then the
// host's names (hostNameOf).
ProgramResult runOnHost(const std::string& commandLine, const std::filesystem::path& captureDir,
                        const std::vector<std::string>& positional = {});

// A path as the host's commands name it: under wine the host's own name.
std::string hostNameOf(const std::filesystem::path& path);

// Takes the lock, unmounts what a cut-short case left, and makes the
// case's folder. False, with the case failed, where it cannot.
bool beginMounts(CaseMounts* mounts);

// Mounts a tmpfs of `size` (mount's size=) at folder/NAME; the mount point,
// or empty with the case failed.
std::filesystem::path mountTmpfs(CaseMounts* mounts, const std::string& name, const std::string& size);

// Lays bindfs over `source` at folder/NAME, with allow_other and the
// options given ("chown-ignore,chmod-ignore"); the mount point, or empty
// with the case failed.
std::filesystem::path mountBindfs(CaseMounts* mounts, const std::string& name, const std::filesystem::path& source,
                                  const std::string& options = "");

// Makes an ext4 image of `size` (truncate's size) in the case's folder and
// mounts it at folder/NAME through fuse2fs, a file system a program
// serves; the mount point, or empty with the case failed.
std::filesystem::path mountFuse2fs(CaseMounts* mounts, const std::string& name, const std::string& size);

// Binds the file `source` over the file `point`, which must lie in the
// case's folder; false with the case failed where it cannot.
bool bindFileOver(CaseMounts* mounts, const std::filesystem::path& source, const std::filesystem::path& point);

// Unmounts everything, the last mount first, removes the folder and
// releases the lock. Safe to call again.
void endMounts(CaseMounts* mounts);

#endif
