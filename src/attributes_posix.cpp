// The old to-file's attributes on POSIX systems, carried to the temporary
// file that replaces it: owner, group and mode, the POSIX access ACL, the
// user and trusted extended attributes, the inode flags and the XFS
// project ID.
#include "file_system.h"
#include "inode_flags_linux.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/limits.h>
#include <sys/xattr.h>
#endif

// Where the user may not set an attribute, or the file system keeps none,
// the to-file is written in place instead; any other failure refuses it.
static CarryResult carryFailure()
{
    return errno == EPERM || errno == EACCES || errno == ENOTSUP || errno == EOPNOTSUPP ? carryNotPermitted
                                                                                        : carryFailed;
}

#if defined(__linux__)
// The inode flags that chattr sets on a file and that mean something for a
// log: no atime, no dump, secure deletion, undeletable, synchronous,
// compression, data journalling, tail merging, copy on write, DAX.
constexpr int carriedInodeFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                  FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                                  FS_NOCOW_FL | FS_DAX_FL;

// The old file's inode flags and project ID (XFS, ext4), on the empty
// temporary file; where the file system or the user cannot set them, the
// to-file is written in place.
static CarryResult carryInodeFlags(int from, int to)
{
    int tempFrom = 0;
    int tempTo = 0;
    if (fileIoctl(from, FS_IOC_GETFLAGS, &tempFrom) == 0) {
        if (fileIoctl(to, FS_IOC_GETFLAGS, &tempTo) != 0) {
            return carryNotPermitted;
        }
        if (((tempFrom ^ tempTo) & carriedInodeFlags) != 0) {
            int tempWanted = (tempTo & ~carriedInodeFlags) | (tempFrom & carriedInodeFlags);
            if (fileIoctl(to, FS_IOC_SETFLAGS, &tempWanted) != 0 || fileIoctl(to, FS_IOC_GETFLAGS, &tempTo) != 0 ||
                ((tempFrom ^ tempTo) & carriedInodeFlags) != 0) {
                return carryNotPermitted;
            }
        }
    }
    struct fsxattr tempFromProject = {};
    struct fsxattr tempToProject = {};
    if (fileIoctl(from, FS_IOC_FSGETXATTR, &tempFromProject) == 0) {
        if (fileIoctl(to, FS_IOC_FSGETXATTR, &tempToProject) != 0) {
            return carryNotPermitted;
        }
        if (tempToProject.fsx_projid != tempFromProject.fsx_projid) {
            tempToProject.fsx_projid = tempFromProject.fsx_projid;
            if (fileIoctl(to, FS_IOC_FSSETXATTR, &tempToProject) != 0 ||
                fileIoctl(to, FS_IOC_FSGETXATTR, &tempToProject) != 0 ||
                tempToProject.fsx_projid != tempFromProject.fsx_projid) {
                return carryNotPermitted;
            }
        }
    }
    return carried;
}

// The old file's POSIX access ACL and its user and trusted extended
// attributes (only root sees trusted.*). security.* belongs to the
// system's policy, which labels the new file itself. Where the old file
// has no access ACL, one that the folder's default ACL gave the temporary
// file is removed: the replacement grants no one more than the old file.
static CarryResult carryExtendedAttributes(int from, int to)
{
    // The system's own limits on a list of names and on one value.
    static char tempNames[XATTR_LIST_MAX];
    static char tempValue[XATTR_SIZE_MAX];
    static const char accessAcl[] = "system.posix_acl_access";
    const ssize_t tempLength = flistxattr(from, tempNames, sizeof tempNames);
    if (tempLength < 0) {
        return errno == ENOTSUP ? carried : carryFailed;
    }
    bool tempHadAcl = false;
    for (ssize_t at = 0; at < tempLength; at += static_cast<ssize_t>(std::strlen(tempNames + at)) + 1) {
        const char* tempName = tempNames + at;
        const bool tempIsAcl = std::strcmp(tempName, accessAcl) == 0;
        if (!tempIsAcl && std::strncmp(tempName, "user.", 5) != 0 && std::strncmp(tempName, "trusted.", 8) != 0) {
            continue;
        }
        tempHadAcl = tempHadAcl || tempIsAcl;
        const ssize_t tempSize = fgetxattr(from, tempName, tempValue, sizeof tempValue);
        if (tempSize < 0 ||
            fsetxattr(to, tempName, tempValue, static_cast<std::size_t>(tempSize), 0) != 0) {
            return carryFailure();
        }
    }
    if (!tempHadAcl && fremovexattr(to, accessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return carryNotPermitted;
    }
    return carried;
}
#endif

// Gives the temporary file what callers see of the old one: the inode
// flags first, while the file is empty and still the user's; owner and
// group, then the access ACL and attributes, then the mode last, since
// changing the owner clears the set-ID bits.
CarryResult carryAttributes(NativeHandle fromHandle, NativeHandle toHandle)
{
    const int from = static_cast<int>(fromHandle);
    const int to = static_cast<int>(toHandle);
    struct stat fromStat;
    if (fstat(from, &fromStat) != 0) {
        return carryFailed;
    }
#if defined(__linux__)
    CarryResult tempCarried = carryInodeFlags(from, to);
    if (tempCarried != carried) {
        return tempCarried;
    }
#endif
    if (fchown(to, fromStat.st_uid, fromStat.st_gid) != 0) {
        // EINVAL: an owner that this user namespace cannot map.
        return errno == EPERM || errno == EINVAL ? carryNotPermitted : carryFailed;
    }
#if defined(__linux__)
    tempCarried = carryExtendedAttributes(from, to);
    if (tempCarried != carried) {
        return tempCarried;
    }
#endif
    if (fchmod(to, fromStat.st_mode & 07777) != 0) {
        return carryFailure();
    }
    // Read back, as a layer may report success for what it did not do
    // (bindfs --chown-ignore --chmod-ignore): what it did not keep is not
    // carried, and the to-file is written in place.
    struct stat toStat;
    if (fstat(to, &toStat) != 0) {
        return carryFailed;
    }
    return toStat.st_uid == fromStat.st_uid && toStat.st_gid == fromStat.st_gid &&
                   (toStat.st_mode & 07777) == (fromStat.st_mode & 07777)
               ? carried
               : carryNotPermitted;
}
