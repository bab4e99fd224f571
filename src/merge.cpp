// One merge: from file 1 whole, then from file 2's body, with the sum of
// both counts at offset 6, written to the to-file and put in place. The
// inputs are read once; a stream to-file gets the count as its bytes pass,
// a file gets it patched in at the end. The system's fast copy goes first,
// then a plain block loop carries on from where it stopped.
#include "merge.h"

#include "append.h"
#include "log_header.h"
#include "platform.h"
#include "run_failure.h"
#include "to_file.h"
#include "to_file_input.h"

#include <cstdint>
#include <cstdio>

// An input as the run reads it. One that can be positioned is read from the
// offset the merge needs. A stream (a pipe, a terminal) is read once, in
// order: the first bytes read with its count are kept, and it goes on from
// where it stands.
struct Input {
    NativeHandle handle;
    bool isStream;
    unsigned char kept[bodyOffset];
    std::size_t keptLength;
    bool wholeHeader;  // what was read with the count held all 12 header bytes
    SystemError error;  // why a read of it failed
};

// The to-file as the run writes it: a file through its handle alone, where
// it stands, anything else through a buffered stream. A stream cannot be
// positioned back to take the count at the end: its bytes at offsets 6
// and 7 are the merged count's, put in place as they pass.
struct Output {
    std::FILE* stream;    // nullptr for a file
    NativeHandle handle;  // a file's
    bool isStream;
    CopyInto into;     // what the system's copy writes to
    bool writeBehind;  // the merge will be synced: its writeback may start early
    unsigned char count[countWidth];
    std::uint64_t written;
    SystemError error;  // why a write to it failed
};

// Reads an input's count. A stream's first `keep` bytes are read once and
// kept: the count among them, and from file 1's first bytes to be written
// out, or from file 2's header to be left behind.
static bool readInputCount(Input* in, std::size_t keep, std::uint16_t* count)
{
    if (!in->isStream) {
        in->error = readCount(in->handle, count, &in->wholeHeader);
        return in->error == noError;
    }
    in->error = readInput(in->handle, in->kept, keep, &in->keptLength);
    if (in->error != noError) {
        return false;
    }
    in->wholeHeader = in->keptLength >= static_cast<std::size_t>(bodyOffset);
    // The bytes a short stream lacks count as zero, as for a short file.
    unsigned char tempBytes[countWidth] = {};
    for (std::size_t i = 0; i < countWidth; ++i) {
        const std::size_t tempAt = static_cast<std::size_t>(countOffset) + i;
        tempBytes[i] = in->keptLength > tempAt ? in->kept[tempAt] : static_cast<unsigned char>(0);
    }
    *count = decodeCount(tempBytes);
    return true;
}

// Writes bytes at the end of the to-file; to a stream, the merged count
// takes the place of the bytes at offsets 6 and 7.
static bool putOutput(Output* out, const unsigned char* bytes, std::size_t length)
{
    if (out->stream == nullptr) {
        out->error = writeOutput(out->handle, bytes, length);
        out->written += out->error == noError ? length : 0;
        return out->error == noError;
    }
    std::size_t tempDone = 0;
    for (; out->isStream && tempDone < length && out->written < countEnd; ++tempDone, ++out->written) {
        const unsigned char tempByte =
            out->written >= static_cast<std::uint64_t>(countOffset) ? out->count[out->written - countOffset] : bytes[tempDone];
        if (std::fputc(tempByte, out->stream) == EOF) {
            out->error = lastSystemError();
            return false;
        }
    }
    if (std::fwrite(bytes + tempDone, 1, length - tempDone, out->stream) != length - tempDone) {
        out->error = lastSystemError();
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
    // A stream to-file takes the bytes up to the count's end through
    // putOutput: no system copy could put the count in.
    const bool tempHeadFirst = out->isStream && out->written < countEnd;
    if (in->isStream) {
        // What the stream gave with its count, past startOffset: from file
        // 1's first bytes; nothing of from file 2's header.
        const std::size_t tempStart = static_cast<std::size_t>(startOffset);
        if (in->keptLength > tempStart && !putOutput(out, in->kept + tempStart, in->keptLength - tempStart)) {
            return copyWriteFailed;
        }
    } else if (tempHeadFirst) {
        // Else the copy reads the file from startOffset itself.
        in->error = positionInput(in->handle, static_cast<std::uint64_t>(startOffset));
        if (in->error != noError) {
            return copyReadFailed;
        }
    }
    if (tempHeadFirst) {
        unsigned char tempHead[countEnd];
        const std::size_t tempWanted = countEnd - static_cast<std::size_t>(out->written);
        std::size_t tempGot = 0;
        in->error = readInput(in->handle, tempHead, tempWanted, &tempGot);
        if (!putOutput(out, tempHead, tempGot)) {
            return copyWriteFailed;
        }
        if (in->error != noError || tempGot < tempWanted) {
            return in->error != noError ? copyReadFailed : copyDone;
        }
        tempOffset += static_cast<long>(tempGot);
    }
    const CopyStatus tempStatus = copyFast(in->handle, in->isStream ? -1 : tempOffset, out->stream, out->handle,
                                           out->into, out->writeBehind, &out->written);
    if (tempStatus != copyUnfinished) {
        // The failed call's own error stands.
        if (tempStatus == copyReadFailed) {
            in->error = lastSystemError();
        } else if (tempStatus == copyWriteFailed) {
            out->error = lastSystemError();
        }
        return tempStatus;
    }
    static unsigned char tempBlock[64 * 1024];
    for (;;) {
        std::size_t tempGot = 0;
        in->error = readInput(in->handle, tempBlock, sizeof tempBlock, &tempGot);
        if (tempGot > 0 && !putOutput(out, tempBlock, tempGot)) {
            return copyWriteFailed;
        }
        if (in->error != noError || tempGot < sizeof tempBlock) {
            // A short read is the end of the input or a read error.
            return in->error != noError ? copyReadFailed : copyDone;
        }
    }
}

// Takes an input as a stream where it cannot be positioned. Every input is
// read through its handle, without a buffer: the system's copy carries on
// exactly where the run's own reads of a stream stopped, and of a file the
// run itself reads the header's last bytes alone, which a buffer would read
// a block for, or large blocks, which bypass a buffer.
static Input inputFrom(NativeHandle handle)
{
    return {handle, isStream(handle), {}, 0, false, noError};
}

static RunFailure failed(Role role, Action action, SystemError error)
{
    return {role, action, {reasonSystem, error}, roleNone};
}

// Why the copy of an input failed: its read, or the to-file's write.
static RunFailure copyFailed(CopyStatus status, Role role, const Input& in, const Output& out)
{
    return status == copyReadFailed ? failed(role, actionReading, in.error) : failed(roleTo, actionWriting, out.error);
}

// Puts the merged count at offset 6 of a to-file that can be positioned.
static bool putCount(Output* out)
{
    if (out->stream == nullptr) {
        out->error = writeOutputAt(out->handle, static_cast<std::uint64_t>(countOffset), out->count, countWidth);
        return out->error == noError;
    }
    if (std::fseek(out->stream, countOffset, SEEK_SET) != 0 ||
        std::fwrite(out->count, 1, countWidth, out->stream) != countWidth) {
        out->error = lastSystemError();
        return false;
    }
    return true;
}

// Closes the inputs, in the order they were opened, and passes on the
// run's result.
static RunFailure closeInputs(RunFailure result, NativeHandle inputs[2])
{
    closeHandle(inputs[0]);
    closeHandle(inputs[1]);
    return result;
}

// Appends both inputs, pads a merge shorter than the count's end and puts
// the count in. Appended in place, the log that is from file 1 stays where
// it is: the merge adds from file 2's body alone, and the commit the
// count. Returns the failure, the to-file still to be abandoned, and
// which input was shorter than a header.
static RunFailure writeMerge(Input* from1, Input* from2, Output* out, Role toFileInput, AppendGuard* guard,
                             bool appending, MergeWarnings* warnings)
{
    CopyStatus tempStatus = appending ? copyDone : copyToEnd(from1, 0, out);
    if (tempStatus != copyDone) {
        return copyFailed(tempStatus, roleFrom1, *from1, *out);
    }
    // Appended in place, from file 1 is the log as the run found it.
    const std::uint64_t tempRead1 = appending ? guard->stamp.size : out->written;
    // From file 1 was written out whole; from file 2's header was read with
    // its count. A device as from file 2 (/dev/null) is a merge with
    // nothing, as an archive is started, not a log cut short.
    warnings->shortInput[0] = tempRead1 < static_cast<std::uint64_t>(bodyOffset);
    warnings->shortInput[1] = !from2->wholeHeader && !isCharacterDevice(from2->handle);
    const std::uint64_t tempBefore2 = out->written;
    tempStatus = copyToEnd(from2, bodyOffset, out);
    if (tempStatus != copyDone) {
        return copyFailed(tempStatus, roleFrom2, *from2, *out);
    }
    // An input read as a file must still be the log it was read as: an
    // append into it in place meanwhile would have torn this merge. The
    // to-file among them is held by its lock.
    const std::uint64_t tempBody2 = out->written - tempBefore2;
    if (!from1->isStream && toFileInput != roleFrom1 &&
        !inputStillAsRead(from1->handle, warnings->counts[0], tempRead1, false)) {
        return {roleFrom1, actionReading, {reasonInputChanged, 0}, roleNone};
    }
    if (!from2->isStream && toFileInput != roleFrom2 &&
        !inputStillAsRead(from2->handle, warnings->counts[1], bodyOffset + tempBody2, tempBody2 == 0)) {
        return {roleFrom2, actionReading, {reasonInputChanged, 0}, roleNone};
    }
    if (appending) {
        return {roleNone, actionWriting, {reasonNone, 0}, roleNone};
    }
    if (toFileInput != roleNone) {
        noteWhatWasRead(guard, toFileInput, tempRead1, out->written - tempRead1);
    }
    // A merge that ends before the count's end is padded with zero bytes,
    // so the count lands at offset 6 and the file is exactly 8 bytes long.
    static const unsigned char zeros[countEnd] = {};
    const std::size_t tempPadding = out->written < countEnd ? countEnd - static_cast<std::size_t>(out->written) : 0;
    if (!putOutput(out, zeros, tempPadding) || (!out->isStream && !putCount(out))) {
        return failed(roleTo, actionWriting, out->error);
    }
    return {roleNone, actionWriting, {reasonNone, 0}, roleNone};
}

// Reads both counts, opens the to-file, writes the merge and puts it in
// place; the inputs are closed by then.
static RunFailure mergeInto(const char* toPath, NativeHandle inputs[2], Role toFileInput, AppendGuard* guard,
                            MergeWarnings* warnings)
{
    // Both counts are read before the to-file is opened, so a failure here
    // leaves the to-file neither created nor truncated.
    Input tempFrom1 = inputFrom(inputs[0]);
    Input tempFrom2 = inputFrom(inputs[1]);
    std::uint16_t tempAntal1 = 0;
    std::uint16_t tempAntal2 = 0;
    if (!readInputCount(&tempFrom1, countEnd, &tempAntal1)) {
        return closeInputs(failed(roleFrom1, actionReading, tempFrom1.error), inputs);
    }
    if (!readInputCount(&tempFrom2, bodyOffset, &tempAntal2)) {
        return closeInputs(failed(roleFrom2, actionReading, tempFrom2.error), inputs);
    }

    guard->count = tempAntal1;
    guard->mergedCount = mergeCounts(tempAntal1, tempAntal2);
    ToFile tempTo;
    const ToFileFailure tempOpened = openToFile(&tempTo, toPath, toFileInput != roleNone ? guard : nullptr);
    if (tempOpened.reason != reasonNone) {
        return closeInputs({roleTo, actionOpening, tempOpened, toFileInput}, inputs);
    }
    const CopyInto tempInto = tempTo.fromStart                                              ? copyIntoFile
                              : tempTo.asStream && isPipe(handleOfStream(tempTo.stream)) ? copyIntoPipe
                                                                                            : copyIntoOther;
    Output tempOut = {tempTo.stream, tempTo.written, tempTo.asStream, tempInto, tempTo.writeBehind, {}, 0, noError};
    encodeCount(mergeCounts(tempAntal1, tempAntal2), tempOut.count);
    warnings->counts[0] = tempAntal1;
    warnings->counts[1] = tempAntal2;
    warnings->countWrapped = tempAntal1 + tempAntal2 > 0xFFFF;
    RunFailure tempFailure =
        writeMerge(&tempFrom1, &tempFrom2, &tempOut, toFileInput, guard, tempTo.way == toFileAppended, warnings);
    closeInputs(tempFailure, inputs);
    if (tempFailure.role != roleNone) {
        abandonToFile(&tempTo);
        return tempFailure;
    }
    const ToFileFailure tempCommitted = commitToFile(&tempTo);
    if (tempCommitted.reason != reasonNone) {
        return {roleTo, actionWriting, tempCommitted, roleNone};
    }
    return tempFailure;
}

RunFailure runMerge(const char* from1Path, const char* from2Path, const char* toPath, MergeWarnings* warnings)
{
    *warnings = MergeWarnings{};
    const char* const tempPaths[3] = {from1Path, from2Path, toPath};
    const ToFileFailure tempUnopened = checkCallersDescriptor(toPath);
    if (tempUnopened.reason != reasonNone) {
        return {roleTo, actionOpening, tempUnopened, roleNone};
    }
    // A merge into the to-file in place that was cut short is finished or
    // undone before anything else.
    const ToFileFailure tempResolved = resolveCutAppend(toPath);
    if (tempResolved.reason != reasonNone) {
        return {roleTo, actionOpening, tempResolved, roleNone};
    }
    NativeHandle tempInputs[2] = {openInput(from1Path), noHandle};
    if (tempInputs[0] == noHandle) {
        return failed(roleFrom1, actionOpening, lastSystemError());
    }
    tempInputs[1] = openInput(from2Path);
    if (tempInputs[1] == noHandle) {
        const RunFailure tempFailure = failed(roleFrom2, actionOpening, lastSystemError());
        closeHandle(tempInputs[0]);
        return tempFailure;
    }
    Role tempToFileInput = roleNone;
    AppendGuard tempGuard = {};
    RunFailure tempFailure = holdToFileInput(tempPaths, tempInputs, &tempToFileInput, &tempGuard);
    if (tempFailure.role != roleNone) {
        return tempFailure;
    }
    // An input with a merge cut short is only read: it is left as it is.
    for (int i = 0; i < 2; ++i) {
        const ToFileFailure tempCut = cutAppendOnInput(tempInputs[i], tempPaths[i], tempGuard.input);
        if (tempCut.reason != reasonNone) {
            letGoOfToFileInput(&tempGuard);
            return closeInputs({i == 0 ? roleFrom1 : roleFrom2, actionReading, tempCut, roleNone}, tempInputs);
        }
    }
    tempFailure = mergeInto(toPath, tempInputs, tempToFileInput, &tempGuard, warnings);
    letGoOfToFileInput(&tempGuard);
    return tempFailure;
}

