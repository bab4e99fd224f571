// The to-file's policy: which way it is written, and how each way is put in
// place or abandoned (the diagram is in to_file.h). Written once for every
// platform, over the mechanisms of file_system.h.
#include "to_file.h"

#include "file_system.h"

#include <cstdint>
#include <cstdio>

struct ToFile {
    ToFileWay way;
    Target target;          // the old to-file as the system opened it, or missing
    Folder folder;          // the to-file's folder and its name there
    Temporary temporary;    // the merge, where it is not written through
    bool temporaryStays;    // put in place, or a staged merge whose copy-in began: never removed
    NativeHandle guardedInput;  // the input that is the to-file, or noHandle
    std::uint64_t guardedSize;  // how much of it the run read
    bool guardedIsFromFile1;    // the to-file is from file 1: the merge adds a tail to it
    std::FILE* stream;          // what the merge is written to
};

static ToFile toFile = {toFileRefused, {targetMissing, noHandle, {0, 0}, 0}, {noHandle, ""},
                        {noHandle, noHandle, false, false, {0, 0}, ""}, false, noHandle, 0, false, nullptr};

static ToFileFailure noFailure()
{
    return {reasonNone, 0};
}

static ToFileFailure failureOf(ToFileReason reason)
{
    return {reason, 0};
}

static ToFileFailure systemFailure()
{
    return {reasonSystem, lastSystemError()};
}

// Closes every handle the to-file holds. Whatever the run made is removed
// or put in place by then.
static void closeEverything()
{
    if (toFile.stream != nullptr) {
        std::fclose(toFile.stream);
        toFile.stream = nullptr;
    }
    closeTemporary(&toFile.temporary);
    if (toFile.target.handle != noHandle) {
        closeHandle(toFile.target.handle);
        toFile.target.handle = noHandle;
    }
    if (toFile.folder.handle != noHandle) {
        closeHandle(toFile.folder.handle);
        toFile.folder.handle = noHandle;
    }
    if (toFile.guardedInput != noHandle) {
        closeHandle(toFile.guardedInput);
        toFile.guardedInput = noHandle;
    }
}

// Ends the lifecycle: the temporary file removed unless it stays, the
// interrupts back to what they were, everything closed, and the interrupts
// held meanwhile let through.
static void endToFile(bool removeTheTemporary, bool keepInterruptsHeld)
{
    if (removeTheTemporary && !toFile.temporaryStays) {
        removeTemporary(&toFile.temporary);
    }
    setCleanupRecord(nullptr);
    disarmInterruptCleanup();
    const int tempError = lastSystemError();
    closeEverything();
    setLastSystemError(tempError);
    if (!keepInterruptsHeld) {
        releaseInterrupts();
    }
}

// --- Choosing the way --------------------------------------------------------------

// Opens the to-file's folder and checks that its name there leads to what
// the system's open reached: the file, or nothing for a new to-file.
static ToFileFailure enterFolder(const char* path)
{
    const FolderOpened tempOpened = openFolderOf(path, toFile.target, &toFile.folder);
    if (tempOpened != folderOpened) {
        return tempOpened == folderLinkBarred ? failureOf(reasonStickyLink) : systemFailure();
    }
    FileIdentity tempShown = {0, 0};
    std::uint32_t tempLinks = 0;
    const NameShows tempShows = lookAtName(toFile.folder, &tempShown, &tempLinks);
    if (tempShows == nameUnreadable) {
        return systemFailure();
    }
    if (toFile.target.kind == targetMissing) {
        return tempShows == nameShowsNothing ? noFailure() : failureOf(reasonReplacedMeanwhile);
    }
    if (tempShows != nameShowsFile || !sameIdentity(tempShown, toFile.target.identity)) {
        return failureOf(reasonNameMoved);
    }
    if (barredInStickyFolder(toFile.folder, toFile.target)) {
        return failureOf(toFile.target.kind == targetFifo ? reasonStickyFifo : reasonStickyFolder);
    }
    return noFailure();
}

// The way the name alone decides: a file that must keep its inode is
// staged, one that may be renamed over is replaced.
static ToFileWay wayForTarget(bool isAnInput, bool renamesNothing)
{
    if (toFile.target.kind == targetMissing) {
        return toFileCreated;
    }
    if (toFile.target.links != 1 || targetIsMountPoint(toFile.folder, toFile.target) || renamesNothing ||
        (isAnInput && systemRenamesOverNoOpenFile())) {
        return toFileStaged;
    }
    return toFileReplaced;
}

// Makes the temporary file that will replace the old to-file, with its
// attributes. Staged instead where the folder takes no new file from this
// user, or the attributes cannot be carried; any other failure (a full
// disk, a quota) refuses, since writing in place would risk the old file.
static ToFileWay openReplacement(ToFileFailure* failure)
{
    if (!createTemporary(toFile.folder.handle, toFile.folder.name, true, &toFile.temporary)) {
        *failure = systemFailure();
        return folderTakesNoNewFile(failure->error) ? toFileStaged : toFileRefused;
    }
    setCleanupRecord(&toFile.temporary);
    const CarryResult tempCarried = carryAttributes(toFile.target.handle, toFile.temporary.handle);
    if (tempCarried == carried) {
        return toFileReplaced;
    }
    *failure = systemFailure();
    removeTemporary(&toFile.temporary);
    setCleanupRecord(nullptr);
    closeTemporary(&toFile.temporary);
    return tempCarried == carryNotPermitted ? toFileStaged : toFileRefused;
}

// Makes the staged file in a temporary folder outside the to-file's: the
// user's own (TMPDIR), else the system's (/tmp), each only where no other
// user could read the merge or change it before it is copied in.
static bool stageInTemporaryFolder()
{
    for (int tempChoice = 0; tempChoice < 2; ++tempChoice) {
        const NativeHandle tempFolder = openSystemTemporaryFolder(tempChoice);
        if (tempFolder == noHandle) {
            continue;
        }
        if (folderSafeForStaging(tempFolder) &&
            createTemporary(tempFolder, toFile.folder.name, true, &toFile.temporary)) {
            toFile.temporary.ownsFolder = true;
            return true;
        }
        const int tempError = lastSystemError();
        closeHandle(tempFolder);
        setLastSystemError(tempError);
    }
    return false;
}

// Makes the file a merge written in place is staged in: beside the to-file
// where its folder takes one (not an append-only folder, where its name
// could not be removed), else in a temporary folder. Where no folder the
// user may write takes it, the to-file is written through, as cat writes
// it; but not an input, which would be overwritten before it is read.
static ToFileWay openStaged(bool isAnInput, bool renamesNothing, ToFileFailure* failure)
{
    bool tempMade = !renamesNothing && createTemporary(toFile.folder.handle, toFile.folder.name, true, &toFile.temporary);
    if (!tempMade && (renamesNothing || folderTakesNoNewFile(lastSystemError()))) {
        tempMade = stageInTemporaryFolder();
    }
    if (tempMade) {
        setCleanupRecord(&toFile.temporary);
        return toFileStaged;
    }
    *failure = systemFailure();
    if (!folderTakesNoNewFile(failure->error)) {
        return toFileRefused;
    }
    if (isAnInput) {
        *failure = failureOf(reasonSameAsInput);
        return toFileRefused;
    }
    return toFileWrittenThrough;
}

// Settles the way and opens what the merge is written to.
static ToFileWay chooseWay(const char* path, bool isAnInput, ToFileFailure* failure)
{
    if (toFile.target.kind == targetStream || toFile.target.kind == targetFifo) {
        if (isAnInput) {
            *failure = failureOf(reasonSameAsInput);  // its bytes pass once: they cannot be read and written
            return toFileRefused;
        }
        // A FIFO lives in a folder, under that folder's rules.
        *failure = toFile.target.kind == targetFifo ? enterFolder(path) : noFailure();
        if (failure->reason == reasonNone && !writeThrough(toFile.target.handle, false)) {
            *failure = systemFailure();
        }
        return failure->reason == reasonNone ? toFileWrittenThrough : toFileRefused;
    }
    *failure = enterFolder(path);
    if (failure->reason != reasonNone) {
        return toFileRefused;
    }
    // Asked once, before anything is created: the question may leave an
    // error of its own (ENOTTY on FUSE), which must never stand for a
    // creation's.
    const bool tempRenamesNothing = toFile.target.kind != targetMissing && folderRenamesNothing(toFile.folder);
    ToFileWay tempWay = wayForTarget(isAnInput, tempRenamesNothing);
    if (tempWay == toFileCreated &&
        !createTemporary(toFile.folder.handle, toFile.folder.name, false, &toFile.temporary)) {
        *failure = systemFailure();  // never created through the name itself
        return toFileRefused;
    }
    if (tempWay == toFileCreated) {
        setCleanupRecord(&toFile.temporary);
    }
    if (tempWay == toFileReplaced) {
        tempWay = openReplacement(failure);
    }
    if (tempWay == toFileStaged) {
        tempWay = openStaged(isAnInput, tempRenamesNothing, failure);
    }
    if (tempWay == toFileWrittenThrough && !writeThrough(toFile.target.handle, true)) {
        *failure = systemFailure();
        return toFileRefused;
    }
    return tempWay;
}

// Writes the merge through one of the caller's own descriptors, from
// where it stands; the descriptor itself is the caller's and stays open.
static ToFileOpening openCallers(NativeHandle descriptor, bool isAnInput)
{
    if (isAnInput) {
        return {toFileRefused, nullptr, failureOf(reasonSameAsInput)};
    }
    toFile.stream = streamOver(descriptor);
    if (toFile.stream == nullptr) {
        return {toFileRefused, nullptr, systemFailure()};
    }
    toFile.way = toFileCallers;
    return {toFileCallers, toFile.stream, noFailure()};
}

ToFileOpening openToFile(const char* path, bool isAnInput)
{
    const NativeHandle tempCallers = callersDescriptorNamed(path);
    if (tempCallers != noHandle) {
        return openCallers(tempCallers, isAnInput);
    }
    // A FIFO's open waits for its reader, as cat's does: an interrupt
    // meanwhile ends the run with nothing made.
    if (!openTarget(path, &toFile.target)) {
        const ToFileFailure tempFailure = systemFailure();
        endToFile(false, false);
        return {toFileRefused, nullptr, tempFailure};
    }
    // The interrupts wait while the temporary file is made and the cleanup
    // armed: one that came just before ends the run with nothing made, one
    // that comes after finds the cleanup in place.
    holdInterrupts();
    armInterruptCleanup();
    ToFileFailure tempFailure = noFailure();
    toFile.way = chooseWay(path, isAnInput, &tempFailure);
    if (toFile.way != toFileRefused) {
        const NativeHandle tempWritten =
            toFile.way == toFileWrittenThrough ? toFile.target.handle : toFile.temporary.handle;
        toFile.stream = streamOver(tempWritten);
        if (toFile.stream == nullptr) {
            tempFailure = systemFailure();
            toFile.way = toFileRefused;
        }
    }
    if (toFile.way == toFileRefused) {
        endToFile(true, false);
        return {toFileRefused, nullptr, tempFailure};
    }
    if (toFile.way == toFileReplaced || toFile.way == toFileCreated) {
        closeHandle(toFile.target.handle);  // its attributes are carried: nothing more is asked of it
        toFile.target.handle = noHandle;
    }
    releaseInterrupts();
    return {toFile.way, toFile.stream, noFailure()};
}

void guardToFileInput(std::FILE* input, std::uint64_t sizeRead, bool isFromFile1)
{
    // A copy of the handle: the input is closed before the commit.
    toFile.guardedInput = copyOfHandle(handleOfStream(input));
    toFile.guardedSize = sizeRead;
    toFile.guardedIsFromFile1 = isFromFile1;
}

// --- Commit and abandon ------------------------------------------------------------

// False where the input that is the to-file has grown since it was read,
// or cannot be asked.
static bool guardedInputUnchanged()
{
    std::uint64_t tempSize = 0;
    return toFile.guardedInput == noHandle ||
           (sizeOf(toFile.guardedInput, &tempSize) && tempSize <= toFile.guardedSize);
}

// Whether the to-file's name still shows what the run found there: the old
// file with its one link, or nothing. Anything else, another merge's or the
// user's own, is kept.
static bool nameShowsWhatWasThere()
{
    FileIdentity tempShown = {0, 0};
    std::uint32_t tempLinks = 0;
    const NameShows tempShows = lookAtName(toFile.folder, &tempShown, &tempLinks);
    if (toFile.way == toFileCreated) {
        return tempShows == nameShowsNothing;
    }
    return tempShows == nameShowsFile && sameIdentity(tempShown, toFile.target.identity) && tempLinks == 1;
}

// Writes out what the stream holds and closes it; the handle it wrote
// through stays open. A close that fails (a network file system's late
// write error) fails the commit before anything is put in place.
static bool closeStream()
{
    const bool tempClosed = std::fclose(toFile.stream) == 0;
    toFile.stream = nullptr;
    return tempClosed;
}

// Puts the temporary file at the to-file's name: over the old file, which
// must be what comes out from under the name, or at a name that must be
// free. Its data is synced before, so that a crash leaves the old file or
// the whole merge, and the file under its new name and its folder after,
// so that exit 0 means the merge is on the disk, on every file system.
static ToFileFailure putInPlace()
{
    if (std::fflush(toFile.stream) != 0 || !syncData(toFile.temporary.handle) || !closeStream()) {
        return systemFailure();
    }
    holdEveryInterrupt();
    if (!guardedInputUnchanged()) {
        return failureOf(reasonGrew);
    }
    if (!nameShowsWhatWasThere()) {
        return failureOf(reasonReplacedMeanwhile);
    }
    const FileIdentity* tempReplacing = toFile.way == toFileReplaced ? &toFile.target.identity : nullptr;
    const PutResult tempPut = putTemporaryAt(&toFile.temporary, toFile.folder, tempReplacing);
    if (tempPut != putDone) {
        return tempPut == putFoundOther ? failureOf(reasonReplacedMeanwhile) : systemFailure();
    }
    toFile.temporaryStays = true;  // it is the to-file now
    setCleanupRecord(nullptr);
    if (!syncRename(toFile.folder, toFile.temporary)) {
        return systemFailure();
    }
    return noFailure();
}

// Copies what the staged merge adds over the to-file. Where the to-file
// is from file 1, that is the tail after it and the count: the tail is
// appended, so that lines another program appends meanwhile are never
// overwritten, and the count goes in once the tail is there. Else the
// whole merge is copied over it from its start, and the to-file cut there.
static bool copyStagedIn(std::uint64_t size)
{
    const std::uint64_t tempCountEnd = 8;
    if (toFile.guardedIsFromFile1 && toFile.guardedSize >= tempCountEnd) {
        return appendRange(toFile.temporary.handle, toFile.guardedSize, size, toFile.target.handle) &&
               copyRange(toFile.temporary.handle, 6, tempCountEnd, toFile.target.handle);
    }
    return copyRange(toFile.temporary.handle, 0, size, toFile.target.handle) && cutTo(toFile.target.handle, size);
}

// Copies a staged merge over the to-file, with every interrupt held: only
// SIGKILL or a crash can stop the copy-in. The staged file gets a lasting
// name first, so that whatever stops the copy-in leaves the whole merge
// where the user can find it; room for the merge is taken before a byte of
// the old content goes. The staged file is removed once the copy-in is
// synced, and kept where the copy-in fails. A log that grew during the
// copy-in is told: the merge is in place after what came meanwhile.
static ToFileFailure commitStaged()
{
    std::uint64_t tempSize = 0;
    if (!closeStream() || !sizeOf(toFile.temporary.handle, &tempSize)) {
        return systemFailure();
    }
    holdEveryInterrupt();
    if (!guardedInputUnchanged()) {
        return failureOf(reasonGrew);
    }
    if (!keepTemporary(&toFile.temporary, toFile.folder.name) || !reserveRoom(toFile.target.handle, tempSize)) {
        return systemFailure();
    }
    toFile.temporaryStays = true;
    if (!copyStagedIn(tempSize) || !syncData(toFile.target.handle)) {
        return systemFailure();
    }
    toFile.temporaryStays = false;  // the merge is in place: the staged copy goes
    std::uint64_t tempAfter = 0;
    if (toFile.guardedInput != noHandle && (!sizeOf(toFile.target.handle, &tempAfter) || tempAfter != tempSize)) {
        return failureOf(reasonGrewDuringCopyIn);
    }
    return noFailure();
}

// A stream, a device or the caller's descriptor: what is a file among them
// is synced, so that exit 0 means the merge is on the disk whatever the way.
static ToFileFailure commitWrittenThrough()
{
    holdInterrupts();
    const NativeHandle tempWritten = handleOfStream(toFile.stream);
    if (std::fflush(toFile.stream) != 0 || !syncIfFile(tempWritten) || !closeStream()) {
        return systemFailure();
    }
    return noFailure();
}

ToFileFailure commitToFile()
{
    ToFileFailure tempFailure = noFailure();
    switch (toFile.way) {
    case toFileCallers:
    case toFileWrittenThrough:
        tempFailure = commitWrittenThrough();
        break;
    case toFileReplaced:
    case toFileCreated:
        tempFailure = putInPlace();
        break;
    case toFileStaged:
        tempFailure = commitStaged();
        break;
    case toFileRefused:
        break;
    }
    // Held already where the commit got that far; holding again is harmless.
    // Once the merge is in place, an interrupt waits for the run's end: it
    // ends with status 0, so that a caller never runs the merge again.
    holdEveryInterrupt();
    endToFile(true, tempFailure.reason == reasonNone);
    return tempFailure;
}

void abandonToFile()
{
    holdInterrupts();
    endToFile(true, false);
}
