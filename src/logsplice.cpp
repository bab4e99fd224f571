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

// An input as the run reads it. One that can be positioned is read from the
// offset the merge needs. A stream (a pipe, a terminal) is read once, in
// order: the first bytes read with its count are kept, and it goes on from
// where it stands.
struct Input {
    std::FILE* fp;
    bool isStream;
    unsigned char kept[bodyOffset];
    std::size_t keptLength;
};

// The to-file as the run writes it. A stream cannot be positioned back to
// take the count at the end: its bytes at offsets 6 and 7 are the merged
// count's, put in place as they pass.
struct Output {
    std::FILE* fp;
    bool isStream;
    unsigned char count[countWidth];
    std::uint64_t written;
};

constexpr std::size_t countEnd = countOffset + countWidth;

// Reads an input's count. A stream's first `keep` bytes are read once and
// kept: the count among them, and from file 1's first bytes to be written
// out, or from file 2's header to be left behind.
static bool readInputCount(Input* in, std::size_t keep, std::uint16_t* count)
{
    if (!in->isStream) {
        return readCount(in->fp, count);
    }
    in->keptLength = std::fread(in->kept, 1, keep, in->fp);
    if (in->keptLength < keep && std::ferror(in->fp)) {
        return false;
    }
    // The bytes a short stream lacks count as zero, as for a short file.
    const unsigned char tempBytes[countWidth] = {in->keptLength > 6 ? in->kept[6] : static_cast<unsigned char>(0),
                                                 in->keptLength > 7 ? in->kept[7] : static_cast<unsigned char>(0)};
    *count = decodeCount(tempBytes);
    return true;
}

// Writes bytes at the end of the to-file; to a stream, the merged count
// takes the place of the bytes at offsets 6 and 7.
static bool putOutput(Output* out, const unsigned char* bytes, std::size_t length)
{
    std::size_t tempDone = 0;
    for (; out->isStream && tempDone < length && out->written < countEnd; ++tempDone, ++out->written) {
        const unsigned char tempByte =
            out->written >= static_cast<std::uint64_t>(countOffset) ? out->count[out->written - countOffset] : bytes[tempDone];
        if (std::fputc(tempByte, out->fp) == EOF) {
            return false;
        }
    }
    if (std::fwrite(bytes + tempDone, 1, length - tempDone, out->fp) != length - tempDone) {
        return false;
    }
    out->written += length - tempDone;
    return true;
}

// Appends an input, from startOffset to its end, to the to-file. Memory use
// is one fixed block, whatever the size of the input.
static CopyStatus copyToEnd(Input* in, long startOffset, Output* out)
{
    long tempOffset = startOffset;
    if (in->isStream) {
        // What the stream gave with its count, past startOffset: from file
        // 1's first bytes; nothing of from file 2's header.
        const std::size_t tempStart = static_cast<std::size_t>(startOffset);
        if (in->keptLength > tempStart && !putOutput(out, in->kept + tempStart, in->keptLength - tempStart)) {
            return copyWriteFailed;
        }
    } else if (std::fseek(in->fp, startOffset, SEEK_SET) != 0) {
        return copyReadFailed;
    }
    // A stream to-file takes the bytes up to the count's end through
    // putOutput: no system copy could put the count in.
    if (out->isStream && out->written < countEnd) {
        unsigned char tempHead[countEnd];
        const std::size_t tempWanted = countEnd - static_cast<std::size_t>(out->written);
        const std::size_t tempGot = std::fread(tempHead, 1, tempWanted, in->fp);
        if (!putOutput(out, tempHead, tempGot)) {
            return copyWriteFailed;
        }
        if (tempGot < tempWanted) {
            return std::ferror(in->fp) ? copyReadFailed : copyDone;
        }
        tempOffset += static_cast<long>(tempGot);
    }
    CopyStatus tempStatus = copyFast(in->fp, in->isStream ? -1 : tempOffset, out->fp, &out->written);
    if (tempStatus != copyUnfinished) {
        return tempStatus;
    }
    static unsigned char tempBlock[64 * 1024];
    for (;;) {
        std::size_t tempGot = std::fread(tempBlock, 1, sizeof tempBlock, in->fp);
        if (tempGot > 0 && !putOutput(out, tempBlock, tempGot)) {
            return copyWriteFailed;
        }
        if (tempGot < sizeof tempBlock) {
            // A short read is the end of the input or a read error.
            return std::ferror(in->fp) ? copyReadFailed : copyDone;
        }
    }
}

// Appends one input to the to-file and reports a failure under the input's
// role or the to-file's. Returns false after a message.
static bool appendInput(Input* in, long startOffset, const char* role, const char* fromPath, Output* out,
                        const char* toPath)
{
    CopyStatus tempStatus = copyToEnd(in, startOffset, out);
    if (tempStatus == copyReadFailed) {
        printMessage("Error reading '%s': %s\n", role, fromPath);
    } else if (tempStatus == copyWriteFailed) {
        printMessage("Error writing 'to-file': %s\n", toPath);
    }
    return tempStatus == copyDone;
}

// Takes an input as a stream where it cannot be positioned, and then reads
// it without a buffer of the stream's own, so that the system's copy can
// carry on exactly where the run's own reads stopped.
static Input inputFrom(std::FILE* fp)
{
    Input tempInput = {fp, isStream(fp), {}, 0};
    if (tempInput.isStream) {
        std::setvbuf(fp, nullptr, _IONBF, 0);
    }
    return tempInput;
}

// Ends a run that failed before the to-file was opened. Returns the status.
static int closeInputs(std::FILE* fpFrom1, std::FILE* fpFrom2)
{
    std::fclose(fpFrom1);
    std::fclose(fpFrom2);
    return 1;
}

// Opens an input afresh by its path, closing the stream it replaces.
// Returns false after a message, with the other input closed.
static bool reopenInput(const char* role, const char* path, std::FILE** fpInput, std::FILE* fpOther)
{
    std::fclose(*fpInput);
    *fpInput = openInput(path);
    if (*fpInput == nullptr) {
        printMessage("Error opening '%s': %s\n", role, path);
        std::fclose(fpOther);
        return false;
    }
    return true;
}

// Locks the input that is also the to-file, before its content is read: two
// runs that append to one log take turns. Once the lock is held, the
// to-file's path must still name the locked file; where an earlier run has
// replaced it meanwhile, the inputs that were the to-file are opened afresh,
// so that its merge is read and kept, and asked again whether they still
// are. Returns false after a message, with the inputs closed.
static bool lockTheToFileInput(char* argv[], bool* from1IsToFile, bool* from2IsToFile, std::FILE** fpFrom1,
                               std::FILE** fpFrom2)
{
    while (*from1IsToFile || *from2IsToFile) {
        std::FILE* tempLocked = *from1IsToFile ? *fpFrom1 : *fpFrom2;
        if (!lockFile(tempLocked)) {
            printMessage("Error opening 'to-file': %s\n", argv[3]);
            closeInputs(*fpFrom1, *fpFrom2);
            return false;
        }
        if (namesFile(argv[3], tempLocked)) {
            return true;
        }
        if ((*from1IsToFile && !reopenInput("from file 1", argv[1], fpFrom1, *fpFrom2)) ||
            (*from2IsToFile && !reopenInput("from file 2", argv[2], fpFrom2, *fpFrom1))) {
            return false;
        }
        *from1IsToFile = sameFile(argv[3], argv[1]);
        *from2IsToFile = sameFile(argv[3], argv[2]);
    }
    return true;  // the paths have parted: an ordinary merge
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
    bool tempFrom1IsToFile = sameFile(argv[3], argv[1]);
    bool tempFrom2IsToFile = sameFile(argv[3], argv[2]);
    if (!lockTheToFileInput(argv, &tempFrom1IsToFile, &tempFrom2IsToFile, &fpFrom1, &fpFrom2)) {
        return 1;
    }

    // Both counts are read before the to-file is opened, so a failure here
    // leaves the to-file neither created nor truncated.
    Input tempFrom1 = inputFrom(fpFrom1);
    Input tempFrom2 = inputFrom(fpFrom2);
    std::uint16_t tempAntal1 = 0;
    std::uint16_t tempAntal2 = 0;
    if (!readInputCount(&tempFrom1, countEnd, &tempAntal1)) {
        printMessage("Error reading 'from file 1': %s\n", argv[1]);
        return closeInputs(fpFrom1, fpFrom2);
    }
    if (!readInputCount(&tempFrom2, bodyOffset, &tempAntal2)) {
        printMessage("Error reading 'from file 2': %s\n", argv[2]);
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
    // A to-file that cannot be positioned (a pipe, a FIFO, a terminal) gets
    // the merge as a stream, the count in place as its bytes pass; a file
    // gets it patched in at the end.
    const std::uint16_t tempMerged = mergeCounts(tempAntal1, tempAntal2);
    Output tempTo = {fpTo, isStream(fpTo), {}, 0};
    encodeCount(tempMerged, tempTo.count);
    if (!appendInput(&tempFrom1, 0, "from file 1", argv[1], &tempTo, argv[3])) {
        return abandonMerge(fpFrom1, fpFrom2, fpTo);
    }
    const std::uint64_t tempRead1 = tempTo.written;
    if (!appendInput(&tempFrom2, bodyOffset, "from file 2", argv[2], &tempTo, argv[3])) {
        return abandonMerge(fpFrom1, fpFrom2, fpTo);
    }
    // The log that is the to-file must not have grown after it was read.
    if (tempFrom1IsToFile) {
        guardToFileInput(fpFrom1, tempRead1);
    } else if (tempFrom2IsToFile) {
        guardToFileInput(fpFrom2, bodyOffset + (tempTo.written - tempRead1));
    }

    // A merge that ends before the count's end is padded with zero bytes,
    // so the count lands at offset 6 and the file is exactly 8 bytes long.
    static const unsigned char zeros[countEnd] = {};
    const std::size_t tempPadding = tempTo.written < countEnd ? countEnd - static_cast<std::size_t>(tempTo.written) : 0;
    if (!putOutput(&tempTo, zeros, tempPadding) ||
        (!tempTo.isStream && !writeCount(fpTo, tempMerged))) {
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
