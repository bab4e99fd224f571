// logsplice: merge two log files into a third.
//
// The merged log is from file 1 whole, then the body of from file 2 (its
// header left behind), with the sum of both counts at offset 6. Every other
// byte passes through unchanged. Exit status: 0 after a merge, 2 after the
// usage line, 1 after any other message. All messages go to standard output.
// An existing to-file is replaced only once the whole merge is written: a
// failure or an interrupt leaves it as it was.
#include "log_header.h"

#include "platform.h"

#include <cstdint>
#include <cstdio>

// Appends fpFrom, from startOffset to its end, to fpTo and adds the number of
// bytes copied to *written. Memory use is one fixed block, whatever the size
// of the input.
static CopyStatus copyToEnd(std::FILE* fpFrom, long startOffset, std::FILE* fpTo,
                            std::uint64_t* written)
{
    if (std::fseek(fpFrom, startOffset, SEEK_SET) != 0) {
        return copyReadFailed;
    }
    CopyStatus tempStatus = copyFast(fpFrom, startOffset, fpTo, written);
    if (tempStatus != copyUnfinished) {
        return tempStatus;
    }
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
        printMessage("Error reading '%s': %s\n", role, fromPath);
    } else if (tempStatus == copyWriteFailed) {
        printMessage("Error writing 'to-file': %s\n", toPath);
    }
    return tempStatus == copyDone;
}

// Ends a run that failed before the to-file was opened. Returns the status.
static int closeInputs(std::FILE* fpFrom1, std::FILE* fpFrom2)
{
    std::fclose(fpFrom1);
    std::fclose(fpFrom2);
    return 1;
}

// Locks the input that is also the to-file, before its content is read: two
// runs that append to one log take turns. Once the lock is held, the
// to-file's path must still name the locked file; where an earlier run has
// replaced it meanwhile, the inputs that are the to-file are opened afresh,
// so that its merge is read and kept. Returns false after a message, with
// the inputs closed.
static bool lockTheToFileInput(char* argv[], bool from1IsToFile, bool from2IsToFile,
                               std::FILE** fpFrom1, std::FILE** fpFrom2)
{
    for (;;) {
        std::FILE* tempLocked = from1IsToFile ? *fpFrom1 : *fpFrom2;
        if (!lockFile(tempLocked)) {
            printMessage("Error opening 'to-file': %s\n", argv[3]);
            closeInputs(*fpFrom1, *fpFrom2);
            return false;
        }
        if (namesFile(argv[3], tempLocked)) {
            return true;
        }
        if (from1IsToFile) {
            std::fclose(*fpFrom1);
            *fpFrom1 = openInput(argv[1]);
            if (*fpFrom1 == nullptr) {
                printMessage("Error opening 'from file 1': %s\n", argv[1]);
                std::fclose(*fpFrom2);
                return false;
            }
        }
        if (from2IsToFile) {
            std::fclose(*fpFrom2);
            *fpFrom2 = openInput(argv[2]);
            if (*fpFrom2 == nullptr) {
                printMessage("Error opening 'from file 2': %s\n", argv[2]);
                std::fclose(*fpFrom1);
                return false;
            }
        }
    }
}

// Ends a run that failed after the to-file was opened: closes the streams in
// the order they were opened and removes what this run wrote.
static int abandonMerge(std::FILE* fpFrom1, std::FILE* fpFrom2, std::FILE* fpTo)
{
    closeInputs(fpFrom1, fpFrom2);
    abandonToFile(fpTo);
    return 1;
}

int main(int argc, char* argv[])
{
    if (argc != 4) {
        printMessage("Usage: logsplice from1.log from2.log to.log\n");
        return 2;
    }

    std::FILE* fpFrom1 = openInput(argv[1]);
    if (fpFrom1 == nullptr) {
        printMessage("Error opening 'from file 1': %s\n", argv[1]);
        return 1;
    }
    std::FILE* fpFrom2 = openInput(argv[2]);
    if (fpFrom2 == nullptr) {
        printMessage("Error opening 'from file 2': %s\n", argv[2]);
        std::fclose(fpFrom1);
        return 1;
    }

    // The to-file may be one of the inputs, to keep one log growing: it is
    // then replaced whole, or the merge staged and copied in, so that both
    // inputs are read to their end before a byte of it changes.
    const bool tempFrom1IsToFile = sameFile(argv[3], argv[1]);
    const bool tempFrom2IsToFile = sameFile(argv[3], argv[2]);
    if ((tempFrom1IsToFile || tempFrom2IsToFile) &&
        !lockTheToFileInput(argv, tempFrom1IsToFile, tempFrom2IsToFile, &fpFrom1, &fpFrom2)) {
        return 1;
    }

    // Both counts are read before the to-file is opened, so a failure here
    // leaves the to-file neither created nor truncated.
    std::uint16_t tempAntal1 = 0;
    std::uint16_t tempAntal2 = 0;
    if (!readCount(fpFrom1, &tempAntal1)) {
        printMessage("Error reading 'from file 1': %s\n", argv[1]);
        return closeInputs(fpFrom1, fpFrom2);
    }
    if (!readCount(fpFrom2, &tempAntal2)) {
        printMessage("Error reading 'from file 2': %s\n", argv[2]);
        return closeInputs(fpFrom1, fpFrom2);
    }

    // A FIFO cannot take the count patched in place, and opening one that
    // has no reader would wait for ever: it is refused before it is opened.
    if (namesFifo(argv[3])) {
        printMessage("Error writing 'to-file': %s\n", argv[3]);
        return closeInputs(fpFrom1, fpFrom2);
    }
    bool tempOverwritesAnInput = false;
    std::FILE* fpTo = openToFile(argv[3], tempFrom1IsToFile || tempFrom2IsToFile, &tempOverwritesAnInput);
    if (fpTo == nullptr) {
        // Written directly, the to-file would lose an input's bytes before
        // they were read.
        if (tempOverwritesAnInput) {
            printMessage("Error opening 'to-file': %s (same file as '%s')\n", argv[3],
                         tempFrom1IsToFile ? "from file 1" : "from file 2");
        } else {
            printMessage("Error opening 'to-file': %s\n", argv[3]);
        }
        return closeInputs(fpFrom1, fpFrom2);
    }
    // The count is patched in place at the end, so a to-file that cannot be
    // positioned (a terminal, a socket) is refused before anything reaches it.
    if (std::fseek(fpTo, 0, SEEK_SET) != 0) {
        printMessage("Error writing 'to-file': %s\n", argv[3]);
        return abandonMerge(fpFrom1, fpFrom2, fpTo);
    }

    std::uint64_t tempWritten = 0;
    if (!appendInput(fpFrom1, 0, "from file 1", argv[1], fpTo, argv[3], &tempWritten) ||
        !appendInput(fpFrom2, bodyOffset, "from file 2", argv[2], fpTo, argv[3], &tempWritten)) {
        return abandonMerge(fpFrom1, fpFrom2, fpTo);
    }

    // A merge that ends before the count's offset is padded with zero bytes,
    // so the count lands at offset 6 and the file is exactly 8 bytes long.
    static const unsigned char zeros[countOffset] = {};
    std::size_t tempPadding = tempWritten < countOffset ? countOffset - tempWritten : 0;
    if (std::fwrite(zeros, 1, tempPadding, fpTo) != tempPadding ||
        !writeCount(fpTo, mergeCounts(tempAntal1, tempAntal2))) {
        printMessage("Error writing 'to-file': %s\n", argv[3]);
        return abandonMerge(fpFrom1, fpFrom2, fpTo);
    }

    std::fclose(fpFrom1);
    std::fclose(fpFrom2);
    if (!commitToFile(fpTo)) {
        printMessage("Error writing 'to-file': %s\n", argv[3]);
        return 1;
    }
    return 0;
}
