// Inode-flag requests (FS_IOC_*) on Linux, for the POSIX mechanisms.
#ifndef LOGSPLICE_INODE_FLAGS_LINUX_H
#define LOGSPLICE_INODE_FLAGS_LINUX_H

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>

// The requests are unsigned long, which glibc's ioctl takes and musl's
// takes as an int: the kernel reads 32 bits either way.
inline int fileIoctl(int descriptor, unsigned long request, void* argument)
{
    return ioctl(descriptor, request, argument);
}
#endif

#endif
