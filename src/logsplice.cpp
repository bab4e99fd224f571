// logsplice: merge two log files into a third.
//
// The merged log is from file 1 whole, then the body of from file 2 (its
// header left behind), with the sum of both counts at offset 6. Every other
// byte passes through unchanged. Exit status: 0 after a merge, 2 after the
// usage line, 1 after any other message. All messages go to standard output.
#include "log_header.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

// Linux copies between two files inside the kernel; everywhere else, and in
// the block-copy build that tests the plain loop, the bytes pass through a
// block of our own.
#if defined(__linux__) && !defined(LOGSPLICE_BLOCK_COPY_ONLY)
#define LOGSPLICE_KERNEL_COPY 1
#include <sys/types.h>
#include <unistd.h>
#endif

enum CopyStatus { copyDone, copyReadFailed, copyWriteFailed, copyUnfinished };

#ifdef LOGSPLICE_KERNEL_COPY
// Copies fpFrom from *offset to its end onto fpTo inside the kernel and adds
// the number of bytes copied to *written. Returns copyDone at the input's
// end, copyWriteFailed when fpTo cannot be flushed or positioned, and
// copyUnfinished, with *offset where the kernel stopped, when the block loop
// must carry on: the kernel refused this pair of files (an older kernel,
// another file system, a device) or failed, or its very first call copied
// nothing, which on procfs and sysfs does not mean an empty input. The block
// loop then meets any real error itself and reports it as a read or a write.
static CopyStatus copyInKernel(std::FILE* fpFrom, off_t* offset, std::FILE* fpTo,
                               std::uint64_t* written)
{
    // The kernel writes at the descriptor's own position, behind the
    // stream's back: nothing may wait in the stream's buffer beforehand, and
    // the stream is positioned afresh afterwards.
    if (std::fflush(fpTo) != 0) {
        return copyWriteFailed;
    }
    CopyStatus tempStatus = copyUnfinished;
    for (bool tempFirstCall = true;; tempFirstCall = false) {
        ssize_t tempCopied =
            copy_file_range(fileno(fpFrom), offset, fileno(fpTo), nullptr, 1 << 30, 0);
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
    return tempStatus;
}
#endif

// Appends fpFrom, from startOffset to its end, to fpTo and adds the number of
// bytes copied to *written. Memory use is one fixed block, whatever the size
// of the input.
static CopyStatus copyToEnd(std::FILE* fpFrom, long startOffset, std::FILE* fpTo,
                            std::uint64_t* written)
{
#ifdef LOGSPLICE_KERNEL_COPY
    off_t tempOffset = startOffset;
    CopyStatus tempStatus = copyInKernel(fpFrom, &tempOffset, fpTo, written);
    if (tempStatus != copyUnfinished) {
        return tempStatus;
    }
    if (fseeko(fpFrom, tempOffset, SEEK_SET) != 0) {
        return copyReadFailed;
    }
#else
    if (std::fseek(fpFrom, startOffset, SEEK_SET) != 0) {
        return copyReadFailed;
    }
#endif
    static unsigned char tempBlock[64 * 1024];
    for (;;) {
        std::size_t tempGot = std::fread(tempBlock, 1, sizeof tempBlock, fpFrom);
        if (tempGot > 0 && std::fwrite(tempBlock, 1, tempGot, fpTo) != tempGot) {
            return copyWriteFailed;
        }
        *written += tempGot;
        if (tempGot < sizeof tempBlock) {
            // A short read is the end of the input or a read error.
            return std::ferror(fpFrom) ? copyReadFailed : copyDone;
        }
    }
}

// Appends one input to the to-file and reports a failure under the input's
// role or the to-file's. Returns false after a message.
static bool appendInput(std::FILE* fpFrom, long startOffset, const char* role,
                        const char* fromPath, std::FILE* fpTo, const char* toPath,
                        std::uint64_t* written)
{
    CopyStatus tempStatus = copyToEnd(fpFrom, startOffset, fpTo, written);
    if (tempStatus == copyReadFailed) {
        std::printf("Error reading '%s': %s\n", role, fromPath);
    } else if (tempStatus == copyWriteFailed) {
        std::printf("Error writing 'to-file': %s\n", toPath);
    }
    return tempStatus == copyDone;
}

// True when both paths name one existing file, however spelled.
static bool sameFile(const char* path, const char* otherPath)
{
    std::error_code ec;
    return std::filesystem::equivalent(path, otherPath, ec) && !ec;
}

// Removes a half-written to-file, but only where the path names a regular
// file: never a link, a device or a pipe.
static void removeIfRegularFile(const char* path)
{
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
        std::filesystem::remove(path, ec);
    }
}

// Ends a run that failed after the to-file was opened: closes the streams in
// the order they were opened and removes what was written.
static int abandonMerge(std::FILE* fpFrom1, std::FILE* fpFrom2, std::FILE* fpTo,
                        const char* toPath)
{
    std::fclose(fpFrom1);
    std::fclose(fpFrom2);
    std::fclose(fpTo);
    removeIfRegularFile(toPath);
    return 1;
}

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::printf("Usage: logsplice from1.log from2.log to.log\n");
        return 2;
    }

    std::FILE* fpFrom1 = std::fopen(argv[1], "rb");
    if (fpFrom1 == nullptr) {
        std::printf("Error opening 'from file 1': %s\n", argv[1]);
        return 1;
    }
    std::FILE* fpFrom2 = std::fopen(argv[2], "rb");
    if (fpFrom2 == nullptr) {
        std::printf("Error opening 'from file 2': %s\n", argv[2]);
        std::fclose(fpFrom1);
        return 1;
    }

    // Both counts are read before the to-file is opened, so a failure here
    // leaves the to-file neither created nor truncated.
    std::uint16_t tempAntal1 = 0;
    std::uint16_t tempAntal2 = 0;
    if (!readCount(fpFrom1, &tempAntal1)) {
        std::printf("Error reading 'from file 1': %s\n", argv[1]);
        std::fclose(fpFrom1);
        std::fclose(fpFrom2);
        return 1;
    }
    if (!readCount(fpFrom2, &tempAntal2)) {
        std::printf("Error reading 'from file 2': %s\n", argv[2]);
        std::fclose(fpFrom1);
        std::fclose(fpFrom2);
        return 1;
    }

    // Opening the to-file truncates it: were it one of the inputs, that
    // input's data would be gone before it was read.
    const char* tempSameAs = sameFile(argv[3], argv[1])   ? "from file 1"
                             : sameFile(argv[3], argv[2]) ? "from file 2"
                                                          : nullptr;
    if (tempSameAs != nullptr) {
        std::printf("Error opening 'to-file': %s (same file as '%s')\n", argv[3], tempSameAs);
        std::fclose(fpFrom1);
        std::fclose(fpFrom2);
        return 1;
    }
    std::FILE* fpTo = std::fopen(argv[3], "wb");
    if (fpTo == nullptr) {
        std::printf("Error opening 'to-file': %s\n", argv[3]);
        std::fclose(fpFrom1);
        std::fclose(fpFrom2);
        return 1;
    }
    // The count is patched in place at the end, so a to-file that cannot be
    // positioned (a pipe, a terminal) is refused before anything reaches it.
    if (std::fseek(fpTo, 0, SEEK_SET) != 0) {
        std::printf("Error writing 'to-file': %s\n", argv[3]);
        return abandonMerge(fpFrom1, fpFrom2, fpTo, argv[3]);
    }

    std::uint64_t tempWritten = 0;
    if (!appendInput(fpFrom1, 0, "from file 1", argv[1], fpTo, argv[3], &tempWritten) ||
        !appendInput(fpFrom2, bodyOffset, "from file 2", argv[2], fpTo, argv[3], &tempWritten)) {
        return abandonMerge(fpFrom1, fpFrom2, fpTo, argv[3]);
    }

    // A merge that ends before the count's offset is padded with zero bytes,
    // so the count lands at offset 6 and the file is exactly 8 bytes long.
    static const unsigned char zeros[countOffset] = {};
    std::size_t tempPadding = tempWritten < countOffset ? countOffset - tempWritten : 0;
    if (std::fwrite(zeros, 1, tempPadding, fpTo) != tempPadding ||
        !writeCount(fpTo, mergeCounts(tempAntal1, tempAntal2)) || std::fflush(fpTo) != 0) {
        std::printf("Error writing 'to-file': %s\n", argv[3]);
        return abandonMerge(fpFrom1, fpFrom2, fpTo, argv[3]);
    }

    std::fclose(fpFrom1);
    std::fclose(fpFrom2);
    if (std::fclose(fpTo) != 0) {
        std::printf("Error writing 'to-file': %s\n", argv[3]);
        removeIfRegularFile(argv[3]);
        return 1;
    }
    return 0;
}
