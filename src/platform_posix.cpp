// The platform layer on POSIX systems: plain system calls, so that the tool
// needs the C library alone. On Linux the copy runs inside the kernel; the
// block-copy build (LOGSPLICE_BLOCK_COPY_ONLY), which tests the plain loop,
// leaves that out.
#include "platform.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

void printMessage(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

std::FILE* openInput(const char* path)
{
    return std::fopen(path, "rb");
}

bool sameFile(const char* path, const char* otherPath)
{
    struct stat tempStat;
    struct stat tempOtherStat;
    return stat(path, &tempStat) == 0 && stat(otherPath, &tempOtherStat) == 0 &&
           tempStat.st_dev == tempOtherStat.st_dev && tempStat.st_ino == tempOtherStat.st_ino;
}

bool namesFifo(const char* path)
{
    struct stat tempStat;
    return stat(path, &tempStat) == 0 && S_ISFIFO(tempStat.st_mode);
}

void removeIfRegularFile(const char* path)
{
    // lstat and unlink are async-signal-safe: the interrupt handler calls
    // this too.
    struct stat tempStat;
    if (lstat(path, &tempStat) == 0 && S_ISREG(tempStat.st_mode)) {
        unlink(path);
    }
}

// --- Interrupts -------------------------------------------------------------

static const int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t cleanupSignalCount = sizeof cleanupSignals / sizeof cleanupSignals[0];
static struct sigaction previousActions[cleanupSignalCount];
// Set before the handler is armed and cleared after it is disarmed, so the
// handler never sees it change.
static const char* volatile interruptedToPath = nullptr;

// Removes the half-written to-file, then ends the run by the same signal at
// its default action, so that the caller sees what stopped it.
static void removeToFileAndEnd(int signalNumber)
{
    const char* tempPath = interruptedToPath;
    if (tempPath != nullptr) {
        removeIfRegularFile(tempPath);
    }
    signal(signalNumber, SIG_DFL);
    // The signal is blocked while its handler runs: it ends the process as
    // soon as the handler returns.
    raise(signalNumber);
}

// sigaction and sigprocmask fail only for an invalid signal or argument,
// which these fixed calls never pass, so their results are not tested.
static sigset_t cleanupSignalSet()
{
    sigset_t tempSet;
    sigemptyset(&tempSet);
    for (int tempSignal : cleanupSignals) {
        sigaddset(&tempSet, tempSignal);
    }
    return tempSet;
}

std::FILE* openToFile(const char* path)
{
    // The signals wait while the file is created and the handler armed: one
    // that came just before the open ends the run with nothing created, one
    // that comes after it finds the handler in place.
    sigset_t tempBlocked = cleanupSignalSet();
    sigset_t tempPreviousMask;
    sigprocmask(SIG_BLOCK, &tempBlocked, &tempPreviousMask);
    std::FILE* fpTo = std::fopen(path, "wb");
    if (fpTo != nullptr) {
        interruptedToPath = path;
        struct sigaction tempAction = {};
        tempAction.sa_handler = removeToFileAndEnd;
        tempAction.sa_mask = tempBlocked;
        for (std::size_t i = 0; i < cleanupSignalCount; ++i) {
            sigaction(cleanupSignals[i], nullptr, &previousActions[i]);
            // A signal ignored from the start (nohup, a background job)
            // stays ignored.
            if (previousActions[i].sa_handler != SIG_IGN) {
                sigaction(cleanupSignals[i], &tempAction, nullptr);
            }
        }
        // Past a file-size limit a write then fails with EFBIG, which the
        // run reports and cleans up like any write error.
        signal(SIGXFSZ, SIG_IGN);
    }
    sigprocmask(SIG_SETMASK, &tempPreviousMask, nullptr);
    return fpTo;
}

void endInterruptCleanup()
{
    for (std::size_t i = 0; i < cleanupSignalCount; ++i) {
        sigaction(cleanupSignals[i], &previousActions[i], nullptr);
    }
    interruptedToPath = nullptr;
}

// --- The copy -----------------------------------------------------------------

#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
// The kernel copies from file to file, sharing the blocks outright on a
// copy-on-write file system. When it declines this pair of files (an older
// kernel, another file system, a device) or fails, or its very first call
// copies nothing, which on procfs and sysfs does not mean an empty input,
// the block loop carries on from where it stopped and meets any real error
// itself.
CopyStatus copyFast(std::FILE* fpFrom, long startOffset, std::FILE* fpTo,
                    std::uint64_t* written)
{
    // The kernel writes at the descriptor's own position, behind the
    // stream's back: nothing may wait in the stream's buffer beforehand, and
    // the stream is positioned afresh afterwards.
    if (std::fflush(fpTo) != 0) {
        return copyWriteFailed;
    }
    off_t tempOffset = startOffset;
    CopyStatus tempStatus = copyUnfinished;
    for (bool tempFirstCall = true;; tempFirstCall = false) {
        ssize_t tempCopied =
            copy_file_range(fileno(fpFrom), &tempOffset, fileno(fpTo), nullptr, 1 << 30, 0);
        if (tempCopied < 0 || (tempCopied == 0 && tempFirstCall)) {
            break;
        }
        if (tempCopied == 0) {
            tempStatus = copyDone;
            break;
        }
        *written += static_cast<std::uint64_t>(tempCopied);
    }
    if (fseeko(fpTo, static_cast<off_t>(*written), SEEK_SET) != 0) {
        return copyWriteFailed;
    }
    if (tempStatus == copyUnfinished && fseeko(fpFrom, tempOffset, SEEK_SET) != 0) {
        return copyReadFailed;
    }
    return tempStatus;
}
#else
CopyStatus copyFast(std::FILE*, long, std::FILE*, std::uint64_t*)
{
    return copyUnfinished;
}
#endif
