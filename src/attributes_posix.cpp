// The old to-file's attributes on POSIX systems, carried to the temporary
// file that replaces it: owner, group and mode, the POSIX access ACL, the
// user and trusted extended attributes, the inode flags and the XFS
// project ID. Each step says where it stopped; carryFailureOk asks which
// failures writing in place overcomes.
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

static const Carrying carriedAll = {carryDone, noError};

#if defined(__linux__)
// The inode flags that chattr sets on a file and that mean something for a
// log: no atime, no dump, secure deletion, undeletable, synchronous,
// compression, data journalling, tail merging, copy on write, DAX.
constexpr int carriedInodeFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                  FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                                  FS_NOCOW_FL | FS_DAX_FL;

static Carrying inodeFlagsNotTaken()
{
    return {carryInodeFlags, errno};
}

// The old file's inode flags and project ID (XFS, ext4), on the empty
// temporary file, each read back. A file system without them on the old
// file has none to carry.
static Carrying carryInodeFlagsOf(int from, int to)
{
    int tempFrom = 0;
    int tempTo = 0;
    if (fileIoctl(from, FS_IOC_GETFLAGS, &tempFrom) == 0) {
        if (fileIoctl(to, FS_IOC_GETFLAGS, &tempTo) != 0) {
            return inodeFlagsNotTaken();
        }
        if (((tempFrom ^ tempTo) & carriedInodeFlags) != 0) {
            int tempWanted = (tempTo & ~carriedInodeFlags) | (tempFrom & carriedInodeFlags);
            if (fileIoctl(to, FS_IOC_SETFLAGS, &tempWanted) != 0 || fileIoctl(to, FS_IOC_GETFLAGS, &tempTo) != 0 ||
                ((tempFrom ^ tempTo) & carriedInodeFlags) != 0) {
                return inodeFlagsNotTaken();
            }
        }
    }
    struct fsxattr tempFromProject = {};
    struct fsxattr tempToProject = {};
    if (fileIoctl(from, FS_IOC_FSGETXATTR, &tempFromProject) == 0) {
        if (fileIoctl(to, FS_IOC_FSGETXATTR, &tempToProject) != 0) {
            return inodeFlagsNotTaken();
        }
        if (tempToProject.fsx_projid != tempFromProject.fsx_projid) {
            tempToProject.fsx_projid = tempFromProject.fsx_projid;
            if (fileIoctl(to, FS_IOC_FSSETXATTR, &tempToProject) != 0 ||
                fileIoctl(to, FS_IOC_FSGETXATTR, &tempToProject) != 0 ||
                tempToProject.fsx_projid != tempFromProject.fsx_projid) {
                return inodeFlagsNotTaken();
            }
        }
    }
    return carriedAll;
}

// Whether the file system keeps no extended attributes at all: the old
// file then has none to carry.
static bool keepsNoExtendedAttributes(int error)
{
    return error == ENOTSUP;
}

// Whether the access ACL that was to be removed was never there.
static bool hadNoAccessAcl(int error)
{
    return error == ENODATA || error == ENOTSUP;
}

// The old file's POSIX access ACL and its user and trusted extended
// attributes (only root sees trusted.*). security.* belongs to the
// system's policy, which labels the new file itself. Where the old file
// has no access ACL, one that the folder's default ACL gave the temporary
// file is removed: the replacement grants no one more than the old file.
static Carrying carryExtendedAttributes(int from, int to)
{
    // The system's own limits on a list of names and on one value.
    static char tempNames[XATTR_LIST_MAX];
    static char tempValue[XATTR_SIZE_MAX];
    static const char accessAcl[] = "system.posix_acl_access";
    // The list's length first: most files have none, and a list asked for
    // in a buffer of the limit's size costs the kernel a buffer as large.
    ssize_t tempLength = flistxattr(from, nullptr, 0);
    if (tempLength > 0) {
        tempLength = flistxattr(from, tempNames, sizeof tempNames);
    }
    if (tempLength < 0) {
        return keepsNoExtendedAttributes(errno) ? carriedAll : Carrying{carryReadingOld, errno};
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
            return {carryAttribute, errno};
        }
    }
    if (!tempHadAcl && fremovexattr(to, accessAcl) != 0 && !hadNoAccessAcl(errno)) {
        return {carryAclRemoval, errno};
    }
    return carriedAll;
}
#endif

// Gives the temporary file what callers see of the old one, as the old
// file's open found it: the inode flags first, while the file is empty and
// still the user's; owner and group, then the mode, since changing the
// owner clears the set-ID bits; the access ACL and attributes last, since
// a mode set after the ACL would make its mask the mode's group bits,
// which a layer that shows one mode for every file (bindfs --perms) does
// not hold.
Carrying carryAttributes(const Target& from, NativeHandle toHandle)
{
    const int to = static_cast<int>(toHandle);
#if defined(__linux__)
    Carrying tempCarried = carryInodeFlagsOf(static_cast<int>(from.handle), to);
    if (tempCarried.step != carryDone) {
        return tempCarried;
    }
#endif
    // A file made by the old file's owner, the common case, has its owner
    // and group already: a change of owner costs far more than the look.
    struct stat toStat;
    if (fstat(to, &toStat) != 0) {
        return {carryOwner, errno};
    }
    const bool tempOwned =
        toStat.st_uid == static_cast<uid_t>(from.owner) && toStat.st_gid == static_cast<gid_t>(from.group);
    if (!tempOwned && fchown(to, static_cast<uid_t>(from.owner), static_cast<gid_t>(from.group)) != 0) {
        return {carryOwner, errno};
    }
    const mode_t tempMode = static_cast<mode_t>(from.mode) & 07777;
    if (fchmod(to, tempMode) != 0) {
        return {carryMode, errno};
    }
#if defined(__linux__)
    tempCarried = carryExtendedAttributes(static_cast<int>(from.handle), to);
    if (tempCarried.step != carryDone) {
        return tempCarried;
    }
#endif
    // Read back, as a layer may report success for what it did not do
    // (bindfs --chown-ignore --chmod-ignore).
    if (fstat(to, &toStat) != 0) {
        return {carryReadBack, errno};
    }
    const bool tempKept = toStat.st_uid == static_cast<uid_t>(from.owner) &&
                          toStat.st_gid == static_cast<gid_t>(from.group) && (toStat.st_mode & 07777) == tempMode;
    return tempKept ? carriedAll : Carrying{carryReadBack, noError};
}

// Whether a failed chown means only that this user may not give the file
// that owner, or that this user namespace cannot map it (EINVAL).
static bool ownerFailureOk(int error)
{
    return error == EPERM || error == EINVAL;
}

// Whether a failed setting means that the user may not set it, or that the
// file system keeps no such thing.
static bool settingFailureOk(int error)
{
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
}

bool carryFailureOk(const Carrying& carrying)
{
    switch (carrying.step) {
    case carryInodeFlags:  // the file system or the user cannot set them
    case carryAclRemoval:  // the folder's ACL would grant more than the old file
        return true;
    case carryReadBack:  // what was set did not stay set; not where it cannot be read back
        return carrying.error == noError;
    case carryOwner:
        return ownerFailureOk(carrying.error);
    case carryAttribute:
    case carryMode:
        return settingFailureOk(carrying.error);
    case carryDone:
    case carryReadingOld:
        break;
    }
    return false;
}
