// The append in place and its record (append.h): the order in which the
// tail, the count and the record reach the disk, and how the next run
// finds what a cut left. Written once for every platform, over the
// mechanisms of append_record.h.
//
// The record, kept on the log itself, reads "old SIZE COUNT new SIZE
// COUNT": the log's size and count before the append, and after it; or,
// for a staged merge copied in over the log, "staged SIZE OLD VOLUME FILE
// HIGH VOLUME FILE HIGH NAME": the merge's size, the log's size before it,
// the staged file's identity and its folder's (HIGH the upper half of a
// 128-bit file id, 0 where there is none), and its name there; or, for a
// merge copied in from the temporary folder, "apart SIZE NAME": the merge's
// size and where the whole merge is kept, which a person copies
// over the log, since any user could have put a file of that name there.
#include "append.h"

#include "append_record.h"
#include "log_header.h"
#include "platform.h"
#include "shown_path.h"
#include "temporary_name.h"
#include "to_file_input.h"

#include <cstdio>
#include <cstring>

namespace {

struct AppendRecord {
    unsigned long long oldSize;
    unsigned oldCount;
    unsigned long long newSize;
    unsigned newCount;
};

}  // namespace

// No log this tool appends to is larger: sizes are kept as signed 64-bit
// offsets.
constexpr unsigned long long maxRecordedSize = 0x7FFFFFFFFFFFFFFFull;

static bool parseRecord(const char* text, AppendRecord* record)
{
    char tempRest = '\0';
    return std::sscanf(text, "old %llu %u new %llu %u%c", &record->oldSize, &record->oldCount, &record->newSize,
                       &record->newCount, &tempRest) == 4 &&
           record->oldCount <= 0xFFFF && record->newCount <= 0xFFFF && record->oldSize <= record->newSize &&
           record->oldSize >= countEnd && record->newSize <= maxRecordedSize;
}

static SystemError putCount(NativeHandle log, std::uint16_t count)
{
    unsigned char tempBytes[countWidth];
    encodeCount(count, tempBytes);
    return writeBytesAt(log, tempBytes, countWidth, countOffset);
}

// Cuts the log back to what it held before the append, synced; the record
// is retired only once that is on the disk, and where any step fails it
// stays, for the next run to finish the undo.
static SystemError cutBack(NativeHandle log, std::uint64_t oldSize, std::uint16_t oldCount)
{
    SystemError tempError = cutTo(log, oldSize);
    if (tempError == noError) {
        tempError = putCount(log, oldCount);
    }
    return tempError != noError ? tempError : syncData(log);
}

// The record on the log as the policy reads it: an empty one is none.
// The tool never writes one; it is what a retire that could only empty the
// record leaves, or a record's creation cut short before its text.
static RecordFound recordOn(NativeHandle log, char (&text)[recordCapacity])
{
    const RecordFound tempFound = readAppendRecord(log, text);
    return tempFound == recordEmpty ? recordAbsent : tempFound;
}

// Retires a record, synced.
static SystemError retire(NativeHandle log)
{
    const SystemError tempError = removeAppendRecord(log);
    return tempError != noError ? tempError : syncEverything(log);
}

// Retires a resolved record, synced, and tells what the run found.
static ToFileFailure retireAndTell(NativeHandle log, const char* path, const char* found)
{
    const SystemError tempError = retire(log);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    ShownPath tempShown;
    printMessage(standardError, "logsplice: %s: %s\n", shownPath(path, &tempShown), found);
    return noFailure();
}

bool appendSuits(NativeHandle log, NativeHandle reading, std::uint64_t size)
{
    char tempText[recordCapacity];
    return recordOn(log, tempText) == recordAbsent && takesAppendRecord(log) &&
           !sharesBlocks(reading, log, size);
}

// The log's size and its count, read as they stand.
static SystemError readSizeAndCount(NativeHandle log, std::uint64_t* size, std::uint16_t* count)
{
    unsigned char tempCount[countWidth] = {0, 0};
    SystemError tempError = sizeOf(log, size);
    if (tempError == noError) {
        tempError = readBytesAt(log, tempCount, countWidth, countOffset);
    }
    *count = decodeCount(tempCount);
    return tempError;
}

// Whether the log still holds what the run read, as far as can be told
// once the run's own room and record have moved its change time: the size
// it is expected to have, and the count the run read.
static ToFileFailure stillAsRead(const AppendPlan& plan, std::uint64_t size)
{
    std::uint64_t tempSize = 0;
    std::uint16_t tempCount = 0;
    const SystemError tempError = readSizeAndCount(plan.reading, &tempSize, &tempCount);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    const ToFileFailure tempBySize = changeBySize(tempSize, size);
    if (tempBySize.reason != reasonNone) {
        return tempBySize;
    }
    return tempCount == plan.oldCount ? noFailure() : failureOf(reasonChangedMeanwhile);
}

// The record, the tail and the count, in the room taken for them (see
// commitAppend).
static ToFileFailure putTailAndCount(const AppendPlan& plan, std::uint64_t oldSize, std::uint64_t tail)
{
    char tempText[recordCapacity];
    std::snprintf(tempText, sizeof tempText, "old %llu %u new %llu %u", static_cast<unsigned long long>(oldSize),
                  static_cast<unsigned>(plan.oldCount), static_cast<unsigned long long>(oldSize + tail),
                  static_cast<unsigned>(plan.newCount));
    SystemError tempError = writeAppendRecord(plan.log, tempText);
    if (tempError == noError) {
        tempError = syncEverything(plan.log);
    }
    if (tempError != noError) {
        retire(plan.log);  // nothing of the log has changed but its room past the end
        return systemFailure(tempError);
    }
    // Another program that wrote to the log since the stamp was compared
    // is seen by its size and count, checked again right before the tail
    // and right before the count; nothing more of the log changes where
    // they are not the run's. A write in the instant between the last
    // check and the tail cannot be told, and may lie under the tail.
    ToFileFailure tempChange = stillAsRead(plan, oldSize);
    if (tempChange.reason != reasonNone) {
        retire(plan.log);
        return tempChange;
    }
    tempError = copyRangeTo(plan.tail, 0, tail, plan.log, oldSize);
    if (tempError == noError) {
        tempError = syncData(plan.log);
    }
    if (tempError == noError) {
        tempChange = stillAsRead(plan, oldSize + tail);
    }
    if (tempError == noError && tempChange.reason == reasonSystem) {
        return tempChange;  // the log cannot be asked: the record stays, for the next run to undo the tail
    }
    if (tempError == noError && tempChange.reason != reasonNone) {
        // Bytes past the old end are no longer the run's alone: they
        // stay, under the old count, and so does what came.
        retire(plan.log);
        return failureOf(reasonGrewDuringAppend);
    }
    if (tempError == noError) {
        tempError = putCount(plan.log, plan.newCount);
    }
    if (tempError == noError) {
        tempError = syncData(plan.log);
    }
    if (tempError == noError) {
        tempError = retire(plan.log);
    }
    if (tempError != noError) {
        // Undone, so that a failed run leaves the log as it was; but never
        // cut where the log has grown past the merge meanwhile.
        std::uint64_t tempNow = 0;
        if (sizeOf(plan.log, &tempNow) == noError && tempNow == oldSize + tail &&
            cutBack(plan.log, oldSize, plan.oldCount) == noError) {
            retire(plan.log);
        }
        return systemFailure(tempError);
    }
    return noFailure();
}

ToFileFailure commitAppend(const AppendPlan& plan)
{
    std::uint64_t tempTail = 0;
    SystemError tempError = sizeOf(plan.tail, &tempTail);
    const std::uint64_t tempOldSize = plan.stamp.size;
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    // The caller has just compared the log with the stamp it took as it
    // read it: the room is the first change the run makes, so that a full
    // disk refuses the append before the log changes at all.
    tempError = reserveRoom(plan.log, tempOldSize + tempTail);
    const ToFileFailure tempFailure =
        tempError != noError ? systemFailure(tempError) : putTailAndCount(plan, tempOldSize, tempTail);
    if (tempFailure.reason != reasonNone) {
        // A failed run keeps no room past the log's end, not even part
        // of a reservation the disk refused.
        giveBackRoom(plan.log, tempOldSize + tempTail);
    }
    return tempFailure;
}

// A staged merge in a temporary folder, which every log of the same name
// shares and where anyone may look: the record says only that a copy-in
// from there is under way and the name the merge is kept under, never
// anything for the next run to copy in, so that no run takes another
// log's merge for this one's. Both are synced before the copy-in begins.
static SystemError keepStagedApart(NativeHandle log, const Folder& folder, Temporary* staged, std::uint64_t size,
                                   bool* recorded)
{
    SystemError tempError = keepTemporary(staged, folder.name);
    if (tempError == noError) {
        tempError = syncEverything(staged->handle);
    }
    if (tempError == noError) {
        tempError = syncFolder(staged->folder);
    }
    if (tempError != noError) {
        return tempError;
    }
    char tempText[recordCapacity];
    std::snprintf(tempText, sizeof tempText, "apart %llu %s", static_cast<unsigned long long>(size), staged->name);
    tempError = writeAppendRecord(log, tempText);
    if (tempError != noError) {
        return recordRefused(tempError) ? noError : tempError;
    }
    *recorded = true;
    tempError = syncEverything(log);
    if (tempError != noError) {
        retire(log);
        *recorded = false;
    }
    return tempError;
}

SystemError keepStaged(NativeHandle log, const Folder& folder, Temporary* staged, std::uint64_t size,
                       bool* recorded)
{
    char tempText[recordCapacity];
    *recorded = false;
    if (recordOn(log, tempText) != recordAbsent) {
        return keepTemporary(staged, folder.name);
    }
    if (staged->ownsFolder) {
        return keepStagedApart(log, folder, staged, size, recorded);
    }
    if (staged->state != temporaryTransient || !folder.identityKnown) {
        return keepTemporary(staged, folder.name);
    }
    std::uint64_t tempLogSize = 0;
    SystemError tempError = sizeOf(log, &tempLogSize);
    if (tempError != noError) {
        return tempError;
    }
    // Each name tried is put on the log, synced, and only then given.
    char tempName[temporaryNameSize];
    bool tempRefused = false;
    tempError = tryTemporaryNames(folder.name, temporarySeed, nameTaken, tempName, [&](const char* name) {
        std::snprintf(tempText, sizeof tempText, "staged %llu %llu %llu %llu %llu %llu %llu %llu %s",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(tempLogSize),
                      static_cast<unsigned long long>(staged->identity.volume),
                      static_cast<unsigned long long>(staged->identity.file),
                      static_cast<unsigned long long>(staged->identity.fileHigh),
                      static_cast<unsigned long long>(folder.identity.volume),
                      static_cast<unsigned long long>(folder.identity.file),
                      static_cast<unsigned long long>(folder.identity.fileHigh), name);
        SystemError tempTried = writeAppendRecord(log, tempText);
        tempRefused = tempTried != noError && !*recorded && recordRefused(tempTried);
        *recorded = *recorded || tempTried == noError;
        if (tempTried == noError) {
            tempTried = syncEverything(log);
        }
        return tempTried != noError ? tempTried : keepTemporaryAs(staged, name);
    });
    if (tempRefused) {
        return keepTemporary(staged, folder.name);
    }
    if (tempError != noError) {
        if (*recorded) {
            retire(log);
            *recorded = false;
        }
        return tempError;
    }
    return syncRename(folder, *staged);
}

SystemError retireStagedCopyIn(NativeHandle log, bool recorded)
{
    return recorded ? retire(log) : noError;
}

// Whether `name` is a staged file's name for the log named `logName`: the
// hidden ".NAME.tmp-" and eight letters or digits that this tool gives it.
static bool isStagedNameOf(const char* logName, const char* name)
{
    char tempExpected[temporaryNameSize];
    makeTemporaryName(logName, 0, tempExpected);
    const std::size_t tempPrefix = std::strlen(tempExpected) - 8;
    if (std::strlen(name) != tempPrefix + 8 || std::strncmp(name, tempExpected, tempPrefix) != 0) {
        return false;
    }
    for (const char* tempAt = name + tempPrefix; *tempAt != '\0'; ++tempAt) {
        if (!((*tempAt >= 'a' && *tempAt <= 'z') || (*tempAt >= '0' && *tempAt <= '9'))) {
            return false;
        }
    }
    return true;
}

namespace {

// A staged copy-in's record, in either of its forms: each identity as a
// volume, a file and the upper half of a 128-bit file id (ReFS), or, as
// the tool wrote it before, without that half, which is then 0.
struct StagedRecord {
    unsigned long long size;
    unsigned long long oldSize;
    FileIdentity staged;
    FileIdentity folder;
    int nameAt;  // where the staged file's name begins in the text
};

}  // namespace

static bool parseStagedRecord(const char* text, StagedRecord* record)
{
    unsigned long long tempNumbers[6] = {0, 0, 0, 0, 0, 0};
    int tempNameAt = 0;
    // A name this tool gives a staged file begins with a dot, never a
    // digit: the shorter form stops the longer one's reading at its name.
    if (std::sscanf(text, "staged %llu %llu %llu %llu %llu %llu %llu %llu %n", &record->size, &record->oldSize,
                    &tempNumbers[0], &tempNumbers[1], &tempNumbers[2], &tempNumbers[3], &tempNumbers[4],
                    &tempNumbers[5], &tempNameAt) >= 8 &&
        tempNameAt != 0) {
        record->staged = {tempNumbers[0], tempNumbers[1], tempNumbers[2]};
        record->folder = {tempNumbers[3], tempNumbers[4], tempNumbers[5]};
        record->nameAt = tempNameAt;
        return true;
    }
    tempNameAt = 0;
    if (std::sscanf(text, "staged %llu %llu %llu %llu %llu %llu %n", &record->size, &record->oldSize, &tempNumbers[0],
                    &tempNumbers[1], &tempNumbers[2], &tempNumbers[3], &tempNameAt) >= 6 &&
        tempNameAt != 0) {
        record->staged = {tempNumbers[0], tempNumbers[1], 0};
        record->folder = {tempNumbers[2], tempNumbers[3], 0};
        record->nameAt = tempNameAt;
        return true;
    }
    return false;
}

// Finishes a staged merge's copy-in that was cut short, from the staged
// file beside the log, which was whole under its name before the copy-in
// began. Where it is gone, the copy-in never began (the name was not yet
// given, or not yet on the disk), or was synced whole before the staged
// file was removed: the log is whole either way.
static ToFileFailure finishStagedCopyIn(NativeHandle log, const char* path, const char* text)
{
    StagedRecord tempRecord = {};
    // Only a staged file this tool made for this log is ever read or
    // removed: its name, its identity as recorded, in the recorded folder,
    // and the user's own with no other link; anything else leaves
    // everything as it is.
    if (!parseStagedRecord(text, &tempRecord)) {
        return failureOf(reasonCutAppendUnreadable);
    }
    const unsigned long long tempSize = tempRecord.size;
    const unsigned long long tempOldSize = tempRecord.oldSize;
    const int tempNameAt = tempRecord.nameAt;
    const FileIdentity& tempRecorded = tempRecord.staged;
    const FileIdentity& tempRecordedFolder = tempRecord.folder;
    FileIdentity tempFolder = {0, 0};
    char tempLogName[nameCapacity];
    const SystemError tempFound = folderOfLog(path, &tempFolder, tempLogName);
    if (tempFound != noError) {
        return systemFailure(tempFound);
    }
    if (!isStagedNameOf(tempLogName, text + tempNameAt)) {
        return failureOf(reasonCutAppendUnreadable);
    }
    if (!sameIdentity(tempFolder, tempRecordedFolder)) {
        return failureOf(reasonCutAppendElsewhere);
    }
    // A copy-in cut short leaves the log no longer than the old log or the
    // merge: bytes past both came since, and are kept.
    std::uint64_t tempLogSize = 0;
    const SystemError tempSized = sizeOf(log, &tempLogSize);
    if (tempSized != noError) {
        return systemFailure(tempSized);
    }
    if (tempLogSize > (tempSize > tempOldSize ? tempSize : tempOldSize)) {
        return failureOf(reasonCutAppendChanged);
    }
    const char* const tempName = text + tempNameAt;
    NativeHandle tempStaged = noHandle;
    SystemError tempError = openBesideLog(path, tempName, &tempStaged);
    if (isMissing(tempError)) {
        return retireAndTell(log, path, "a merge copied in that was cut short left the log whole");
    }
    std::uint64_t tempStagedSize = 0;
    FileIdentity tempIdentity = {0, 0};
    if (tempError == noError) {
        tempError = sizeOf(tempStaged, &tempStagedSize);
    }
    if (tempError == noError) {
        tempError = identityOfHandle(tempStaged, &tempIdentity);
    }
    if (tempError == noError && (!sameIdentity(tempIdentity, tempRecorded) || !isOwnLoneFile(tempStaged))) {
        closeHandle(tempStaged);
        return failureOf(reasonCutAppendForeign);
    }
    if (tempError != noError || tempStagedSize != tempSize) {
        if (tempStaged != noHandle) {
            closeHandle(tempStaged);
        }
        return tempError != noError ? systemFailure(tempError) : failureOf(reasonCutAppendChanged);
    }
    tempError = copyRange(tempStaged, 0, tempSize, log);
    if (tempError == noError) {
        tempError = cutTo(log, tempSize);
    }
    if (tempError == noError) {
        tempError = syncData(log);
    }
    closeHandle(tempStaged);
    // The staged file goes first, and then the record that names it.
    if (tempError == noError) {
        tempError = removeBesideLog(path, tempName);
    }
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    return retireAndTell(log, path, "a merge copied in that was cut short is finished");
}

// Resolves the record on the log open as `log`, with the log's lock held.
static ToFileFailure resolveRecord(NativeHandle log, const char* path)
{
    char tempText[recordCapacity];
    const RecordFound tempFound = readAppendRecord(log, tempText);
    if (tempFound == recordEmpty) {
        // Nothing to resolve: it goes, so that no later run looks again.
        const SystemError tempRetired = retire(log);
        return tempRetired == noError ? noFailure() : systemFailure(tempRetired);
    }
    if (tempFound != recordFound) {
        return noFailure();  // another run resolved it while this one waited for the lock
    }
    if (std::strncmp(tempText, "staged ", 7) == 0) {
        return finishStagedCopyIn(log, path, tempText);
    }
    if (std::strncmp(tempText, "apart ", 6) == 0) {
        return failureOf(reasonCutCopyInApart);  // the log is left as the cut left it, for its user
    }
    AppendRecord tempRecord = {0, 0, 0, 0};
    if (!parseRecord(tempText, &tempRecord)) {
        return failureOf(reasonCutAppendUnreadable);
    }
    std::uint64_t tempSize = 0;
    std::uint16_t tempCount = 0;
    SystemError tempError = readSizeAndCount(log, &tempSize, &tempCount);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    if (tempSize == tempRecord.newSize && tempCount == tempRecord.newCount) {
        return retireAndTell(log, path, "an append that was cut short had finished; it is kept");
    }
    // Undone only where the log is as the run cut short left it: the old
    // count, and nothing past the old end but the whole tail or none of
    // it. Bytes between could as well be another program's, appended
    // since, and are never cut.
    if (tempCount != tempRecord.oldCount ||
        (tempSize != tempRecord.oldSize && tempSize != tempRecord.newSize)) {
        return failureOf(reasonCutAppendChanged);
    }
    tempError = cutBack(log, tempRecord.oldSize, static_cast<std::uint16_t>(tempRecord.oldCount));
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    return retireAndTell(log, path, "an append that was cut short is undone; the log holds what it held before");
}

ToFileFailure resolveCutAppend(const char* path)
{
    if (callersDescriptorNamed(path) != noHandle || !pathHoldsAppendRecord(path)) {
        return noFailure();
    }
    NativeHandle tempLog = noHandle;
    SystemError tempError = openLogToResolve(path, &tempLog);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    // Another run may be at its merge: the record is resolved under the
    // log's lock, which goes with the handle.
    bool tempTimedOut = false;
    tempError = waitForLogLock(tempLog, path, &tempTimedOut);
    const ToFileFailure tempFailure = tempError != noError ? systemFailure(tempError)
                                      : tempTimedOut       ? failureOf(reasonLocked)
                                                           : resolveRecord(tempLog, path);
    closeHandle(tempLog);
    return tempFailure;
}

bool inputStillAsRead(NativeHandle input, std::uint16_t countRead, std::uint64_t sizeRead, bool atMost)
{
    char tempText[recordCapacity];
    AppendRecord tempRecord = {};
    const RecordFound tempFound = recordOn(input, tempText);
    if (tempFound == recordNotKept) {
        return true;  // no merge is appended in place where no record is kept
    }
    if (tempFound == recordFound) {
        return parseRecord(tempText, &tempRecord) && tempRecord.oldSize == sizeRead && tempRecord.oldCount == countRead;
    }
    std::uint64_t tempSize = 0;
    std::uint16_t tempCount = 0;
    bool tempWholeHeader = false;
    return sizeOf(input, &tempSize) == noError && (atMost ? tempSize <= sizeRead : tempSize == sizeRead) &&
           readCount(input, &tempCount, &tempWholeHeader) == noError && tempCount == countRead;
}

ToFileFailure cutAppendOnInput(NativeHandle input, const char* path, NativeHandle locked)
{
    char tempText[recordCapacity];
    const NativeHandle tempInput = input;
    if (recordOn(tempInput, tempText) != recordFound) {
        return noFailure();
    }
    // The log whose lock the run holds has no merge into it under way.
    FileIdentity tempIdentity = {0, 0};
    FileIdentity tempLocked = {0, 0};
    SystemError tempError = identityOfHandle(tempInput, &tempIdentity);
    if (tempError == noError && locked != noHandle) {
        tempError = identityOfHandle(locked, &tempLocked);
    }
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    if (locked != noHandle && sameIdentity(tempIdentity, tempLocked)) {
        return failureOf(reasonCutAppend);
    }
    // A merge under way holds the log's lock until its record is retired:
    // the record is judged again once the lock is free, and the lock let
    // go at once, for the merge into the log that may come next.
    bool tempTimedOut = false;
    tempError = waitForLogLock(tempInput, path, &tempTimedOut);
    if (tempError != noError || tempTimedOut) {
        return tempTimedOut ? failureOf(reasonLocked) : systemFailure(tempError);
    }
    const RecordFound tempFound = recordOn(tempInput, tempText);
    letGoOfLock(tempInput);
    return tempFound == recordFound ? failureOf(reasonCutAppend) : noFailure();
}
