// The to-file's policy: which way it is written, and how each way is put in
// place or abandoned (the diagram is in to_file.h). Written once for every
// platform, over the mechanisms of file_system.h. Each fact about the
// to-file is asked once, where the policy first needs it.
#include "to_file.h"

#include "append.h"
#include "append_record.h"
#include "file_system.h"
#include "log_header.h"
#include "platform.h"
#include "shown_path.h"
#include "to_file_input.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// The messages about a file the run leaves behind, each in a function of
// its own, never inlined, with the room for its two paths as a message
// shows them: the stack then takes that room (eight pages) only when a
// message is told, rather than on every run, where the kernel's fresh
// pages would cost a small merge a few hundredths of its time.
[[gnu::noinline]] static void tellTemporaryNotRemoved(const char* path, const char* name, SystemError error)
{
    ShownPath tempShownPath;
    ShownPath tempShownName;
    printMessage(standardError, "logsplice: %s: its temporary file %s could not be removed: %s\n",
                 shownPath(path, &tempShownPath), shownPath(name, &tempShownName), systemErrorText(error));
}

[[gnu::noinline]] static void tellOldContentLeftAside(const char* path, const char* name)
{
    ShownPath tempShownPath;
    ShownPath tempShownName;
    printMessage(standardError, "logsplice: %s: its old content is left under %s, where a swap of the names put it\n",
                 shownPath(path, &tempShownPath), shownPath(name, &tempShownName));
}

// Closes what the temporary file holds open; one that is still the run's
// to remove (transient or hidden) is removed, at the latest once it is
// closed. Its name may outlive the close (a removal that the file system
// refused while the file was open; on Windows a delete disposition that it
// did not carry out): where it still shows the run's file, it is removed
// again, for a second where the file system is still letting go of it.
// The error where the name is left even so.
static SystemError discardTemporary(Temporary* temporary)
{
    const bool tempRunsOwn = temporary->state == temporaryTransient || temporary->state == temporaryHidden;
    SystemError tempLeft = temporary->state == temporaryHidden ? removeTemporaryName(temporary) : noError;
    dropCleanup(temporary);
    if (temporary->handle != noHandle) {
        closeHandle(temporary->handle);
        temporary->handle = noHandle;
    }
    if (tempRunsOwn && (temporary->state == temporaryTransient || tempLeft != noError)) {
        tempLeft = removeTemporaryName(temporary);
    }
    for (int tempTry = 0; tempTry < 100 && removalAwaitsRelease(tempLeft); ++tempTry) {
        pauseMilliseconds(10);
        tempLeft = removeTemporaryName(temporary);
    }
    if (temporary->ownsFolder && temporary->folder != noHandle) {
        closeHandle(temporary->folder);
    }
    *temporary = {noHandle, noHandle, false, temporaryNone, {0, 0}, ""};
    return tempLeft;
}

// Writes out what the stream holds and closes it, or closes the copy of
// the handle that a file was written through; the handle itself stays
// open. A close that fails (a network file system's late write error)
// fails the commit before anything is put in place.
static SystemError closeToFileStream(ToFile* toFile)
{
    SystemError tempError = noError;
    if (toFile->stream != nullptr) {
        tempError = closeStream(toFile->stream);
        toFile->stream = nullptr;
    }
    if (toFile->written != noHandle) {
        tempError = closeWritten(toFile->written);
        toFile->written = noHandle;
    }
    return tempError;
}

// Closes every handle the to-file holds; a temporary file that is still
// the run's to remove goes with it.
static void closeEverything(ToFile* toFile)
{
    closeToFileStream(toFile);  // what it held is discarded with the temporary file
    char tempName[temporaryNameSize];
    std::memcpy(tempName, toFile->temporary.name, sizeof tempName);
    const SystemError tempLeft = discardTemporary(&toFile->temporary);
    if (tempLeft != noError) {
        tellTemporaryNotRemoved(toFile->path, tempName, tempLeft);  // for the user to remove
    }
    if (toFile->target.handle != noHandle) {
        closeHandle(toFile->target.handle);
        toFile->target.handle = noHandle;
    }
    if (toFile->folder.handle != noHandle) {
        closeHandle(toFile->folder.handle);
        toFile->folder.handle = noHandle;
    }
}

// Ends the lifecycle: everything closed, and the interrupts held meanwhile
// let through unless the merge is in place.
static void endToFile(ToFile* toFile, bool keepInterruptsHeld)
{
    closeEverything(toFile);
    if (!keepInterruptsHeld) {
        releaseInterrupts();
    }
}

// --- Choosing the way --------------------------------------------------------------

// Opens the to-file's folder and checks that its name there leads to what
// the system's open reached: the file, or nothing for a new to-file; and
// that the folder's rules let this user write what is there.
static ToFileFailure enterFolder(ToFile* toFile, const char* path)
{
    const FolderOpening tempOpened = openFolderOf(path, toFile->target, &toFile->folder);
    if (tempOpened.result != folderOpened) {
        return tempOpened.result == folderLinkBarred ? failureOf(reasonStickyLink) : systemFailure(tempOpened.error);
    }
    if (toFile->target.kind == targetMissing) {
        return tempOpened.seen.shows == nameShowsNothing ? noFailure() : failureOf(reasonReplacedMeanwhile);
    }
    if (tempOpened.seen.shows != nameShowsFile || !sameIdentity(tempOpened.seen.identity, toFile->target.identity)) {
        return failureOf(reasonNameMoved);
    }
    const SystemError tempError = lookAtFolder(&toFile->folder);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    if (barredInStickyFolder(toFile->folder, toFile->target)) {
        return failureOf(toFile->target.kind == targetFifo ? reasonStickyFifo : reasonStickyFolder);
    }
    return noFailure();
}

// The way the name alone decides: a file that must keep its inode is
// staged, one that may be renamed over is replaced.
static ToFileWay wayForTarget(const ToFile& toFile, bool renamesNothing)
{
    if (toFile.target.kind == targetMissing) {
        return toFileCreated;
    }
    if (toFile.target.links != 1 || targetIsMountPoint(toFile.folder, toFile.target) || renamesNothing ||
        (toFile.guard != nullptr && systemRenamesOverNoOpenFile())) {
        return toFileStaged;
    }
    return toFileReplaced;
}

// Makes the temporary file that will replace the old to-file, with its
// attributes. Staged instead where the folder takes no new file from this
// user, or the attributes cannot be carried; any other failure (a full
// disk, a quota) refuses, since writing in place would risk the old file.
static ToFileWay openReplacement(ToFile* toFile, ToFileFailure* failure)
{
    const SystemError tempError = createTemporary(toFile->folder.handle, toFile->folder.name, true, &toFile->temporary);
    if (tempError != noError) {
        *failure = systemFailure(tempError);
        return folderTakesNoNewFile(tempError) ? toFileStaged : toFileRefused;
    }
    const Carrying tempCarried = carryAttributes(toFile->target, toFile->temporary.handle);
    if (tempCarried.step == carryDone) {
        return toFileReplaced;
    }
    *failure = systemFailure(tempCarried.error);
    discardTemporary(&toFile->temporary);
    return carryFailureOk(tempCarried) ? toFileStaged : toFileRefused;
}

// Makes the staged file in a temporary folder outside the to-file's: the
// user's own (TMPDIR), else the system's (/tmp), each only where no other
// user could read the merge or change it before it is copied in. Returns
// the last try's error, or `error` where no such folder opens.
static SystemError stageInTemporaryFolder(ToFile* toFile, SystemError error)
{
    for (int tempChoice = 0; tempChoice < 2; ++tempChoice) {
        const NativeHandle tempFolder = openSystemTemporaryFolder(tempChoice);
        if (tempFolder == noHandle) {
            continue;
        }
        error = checkFolderForStaging(tempFolder);
        if (error == noError) {
            error = createTemporary(tempFolder, toFile->folder.name, true, &toFile->temporary);
        }
        if (error == noError) {
            toFile->temporary.ownsFolder = true;
            return noError;
        }
        closeHandle(tempFolder);
    }
    return error;
}

// Locks a to-file that is copied in over and is no input, as a merge into
// a log that is one of its inputs locks it, until the to-file is closed,
// after its copy-in's record is retired. A run that finds that record
// then waits for the copy-in and reads or merges into the log it left,
// rather than take the record for one cut short. An input's lock is its
// guard's already.
static ToFileFailure lockCopiedIn(const ToFile& toFile)
{
    if (toFile.guard != nullptr) {
        return noFailure();
    }
    bool tempTimedOut = false;
    const SystemError tempError = waitForLogLock(toFile.target.handle, toFile.path, &tempTimedOut);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    return tempTimedOut ? failureOf(reasonLocked) : noFailure();
}

// Makes the file a merge written in place is staged in: beside the to-file
// where its folder takes one (not an append-only folder, where its name
// could not be removed), else in a temporary folder. Where no folder the
// user may write takes it, the to-file is written through, as cat writes
// it; but not an input, which would be overwritten before it is read.
static ToFileWay openStaged(ToFile* toFile, bool renamesNothing, ToFileFailure* failure)
{
    SystemError tempError =
        renamesNothing ? noError : createTemporary(toFile->folder.handle, toFile->folder.name, true, &toFile->temporary);
    if (!renamesNothing && tempError == noError) {
        return toFileStaged;
    }
    if (renamesNothing || folderTakesNoNewFile(tempError)) {
        tempError = stageInTemporaryFolder(toFile, tempError);
        if (tempError == noError) {
            return toFileStaged;
        }
    }
    *failure = systemFailure(tempError);
    if (!folderTakesNoNewFile(tempError)) {
        return toFileRefused;
    }
    if (toFile->guard != nullptr) {
        *failure = failureOf(reasonSameAsInput);
        return toFileRefused;
    }
    return toFileWrittenThrough;
}

// Settles the way and opens what the merge is written to.
static ToFileWay chooseWay(ToFile* toFile, const char* path, ToFileFailure* failure)
{
    const TargetKind tempKind = toFile->target.kind;
    if (tempKind == targetStream || tempKind == targetFifo) {
        if (toFile->guard != nullptr) {
            *failure = failureOf(reasonSameAsInput);  // its bytes pass once: they cannot be read and written
            return toFileRefused;
        }
        // A FIFO lives in a folder, under that folder's rules: entered
        // already where it had to wait for its reader.
        *failure = tempKind == targetFifo && toFile->folder.handle == noHandle ? enterFolder(toFile, path)
                                                                                : noFailure();
        if (failure->reason == reasonNone) {
            const SystemError tempError = writeThrough(toFile->target.handle, false);
            *failure = tempError == noError ? noFailure() : systemFailure(tempError);
        }
        return failure->reason == reasonNone ? toFileWrittenThrough : toFileRefused;
    }
    *failure = enterFolder(toFile, path);
    if (failure->reason != reasonNone) {
        return toFileRefused;
    }
    const bool tempRenamesNothing = tempKind != targetMissing && folderRenamesNothing(toFile->folder);
    // The log that is from file 1 gets only what the merge adds, staged as
    // a merge written in place is.
    const AppendGuard* tempGuard = toFile->guard;
    const bool tempWritable = toFile->target.writeRefused == noError;
    if (tempWritable && tempGuard != nullptr && tempGuard->fromFile1 && tempKind == targetRegular &&
        tempGuard->stamp.size >= countEnd &&
        appendSuits(toFile->target.handle, tempGuard->input, tempGuard->stamp.size)) {
        const ToFileWay tempStaged = openStaged(toFile, tempRenamesNothing, failure);
        return tempStaged == toFileStaged ? toFileAppended : tempStaged;
    }
    ToFileWay tempWay = wayForTarget(*toFile, tempRenamesNothing);
    if (tempWay == toFileCreated) {
        // Never created through the name itself.
        const SystemError tempError =
            createTemporary(toFile->folder.handle, toFile->folder.name, false, &toFile->temporary);
        if (tempError != noError) {
            *failure = systemFailure(tempError);
            return toFileRefused;
        }
    }
    if (tempWay == toFileReplaced) {
        tempWay = openReplacement(toFile, failure);
    }
    // Every way but a replacement writes the old file, which another
    // program's hold may let nothing write.
    if (tempWay == toFileStaged && !tempWritable) {
        *failure = systemFailure(toFile->target.writeRefused);
        return toFileRefused;
    }
    if (tempWay == toFileStaged) {
        tempWay = openStaged(toFile, tempRenamesNothing, failure);
    }
    if (tempWay == toFileWrittenThrough) {
        const SystemError tempError = writeThrough(toFile->target.handle, true);
        if (tempError != noError) {
            *failure = systemFailure(tempError);
            return toFileRefused;
        }
    }
    return tempWay;
}

// A FIFO without a reader: its folder's rules are applied first, so that
// a FIFO the user may not write never holds the run, nor tells its owner
// that the run started; then the open waits for its reader, as cat's
// does, and must reach the same FIFO. An interrupt meanwhile ends the run
// with nothing made.
static ToFileFailure awaitFifoReader(ToFile* toFile, const char* path)
{
    const ToFileFailure tempFailure = enterFolder(toFile, path);
    if (tempFailure.reason != reasonNone) {
        return tempFailure;
    }
    const FileIdentity tempLookedAt = toFile->target.identity;
    closeHandle(toFile->target.handle);
    toFile->target.handle = noHandle;
    const SystemError tempError = openTargetWaiting(path, &toFile->target);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    return sameIdentity(toFile->target.identity, tempLookedAt) ? noFailure() : failureOf(reasonNameMoved);
}

static void startToFile(ToFile* toFile, const char* path, const AppendGuard* guard)
{
    toFile->path = path;
    toFile->way = toFileRefused;
    toFile->stream = nullptr;
    toFile->written = noHandle;
    toFile->asStream = false;
    toFile->writeBehind = false;
    toFile->fromStart = false;
    toFile->target = {targetMissing, noHandle, {0, 0}, 0, 0, 0, 0, -1, false};
    toFile->folder = {noHandle, false, {0, 0}, 0, 0, -1, ""};
    toFile->temporary = {noHandle, noHandle, false, temporaryNone, {0, 0}, ""};
    toFile->guard = guard;
}

ToFileFailure checkCallersDescriptor(const char* path)
{
    const SystemError tempError = checkDescriptorName(path);
    return tempError == noError ? noFailure() : systemFailure(tempError);
}

ToFileFailure openToFile(ToFile* toFile, const char* path, const AppendGuard* guard)
{
    startToFile(toFile, path, guard);
    // The caller's own descriptor is written through from where it stands,
    // as a stream whatever it is; the descriptor itself stays open.
    const NativeHandle tempCallers = callersDescriptorNamed(path);
    if (tempCallers != noHandle) {
        if (guard != nullptr) {
            return failureOf(reasonSameAsInput);
        }
        const SystemError tempError = streamOver(tempCallers, &toFile->stream);
        if (tempError != noError) {
            return systemFailure(tempError);
        }
        toFile->way = toFileCallers;
        toFile->asStream = true;
        return noFailure();
    }
    const SystemError tempOpened = openTarget(path, &toFile->target);
    if (tempOpened != noError) {
        return systemFailure(tempOpened);
    }
    if (toFile->target.awaitingReader) {
        const ToFileFailure tempFailure = awaitFifoReader(toFile, path);
        if (tempFailure.reason != reasonNone) {
            closeEverything(toFile);
            return tempFailure;
        }
    }
    // The interrupts wait while the temporary file is made: one that came
    // just before ends the run with nothing made, one that comes after
    // finds the temporary file its cleanup record.
    holdInterrupts();
    armInterruptCleanup();
    ToFileFailure tempFailure = noFailure();
    toFile->way = chooseWay(toFile, path, &tempFailure);
    if (toFile->way != toFileRefused) {
        // Every way but a device or a FIFO written through writes a file
        // from its first byte, through a copy of its handle alone, as the
        // inputs are read: the system's copy writes at its handle, and the
        // run's own writes are whole blocks, or the count.
        const NativeHandle tempWritten =
            toFile->way == toFileWrittenThrough ? toFile->target.handle : toFile->temporary.handle;
        toFile->fromStart = toFile->way != toFileWrittenThrough || toFile->target.kind == targetRegular;
        const SystemError tempError = toFile->fromStart ? copyOfHandle(tempWritten, &toFile->written)
                                                        : streamOver(tempWritten, &toFile->stream);
        if (tempError != noError) {
            tempFailure = systemFailure(tempError);
            toFile->way = toFileRefused;
        }
    }
    if (toFile->way == toFileRefused) {
        endToFile(toFile, false);
        return tempFailure;
    }
    // A device or a FIFO written through is a stream where it cannot be
    // positioned. A replacement is synced before its rename: its writeback
    // may start while the copy runs.
    toFile->asStream = !toFile->fromStart && isStream(handleOfStream(toFile->stream));
    toFile->writeBehind = toFile->way == toFileReplaced;
    // The old file a replacement goes over is held open until the commit:
    // its identity cannot be given to a file that another program puts at
    // the name meanwhile (an inode freed, a FAT entry's place), and where
    // the system can, no other program removes or renames it meanwhile.
    // Where that hold cannot be taken, the checks before the rename stand
    // alone. A to-file that is an input stays open to a rotation's rename.
    if (toFile->way == toFileReplaced && toFile->guard == nullptr) {
        holdAgainstRemoval(&toFile->target);
    }
    releaseInterrupts();
    // The wait for the lock is open to an interrupt, which removes what
    // the run made.
    if (toFile->way == toFileStaged) {
        const ToFileFailure tempLocked = lockCopiedIn(*toFile);
        if (tempLocked.reason != reasonNone) {
            toFile->way = toFileRefused;
            holdInterrupts();
            endToFile(toFile, false);
            return tempLocked;
        }
    }
    return noFailure();
}

// --- Commit and abandon ------------------------------------------------------------

// Whether the input that is the to-file is as the run read it: the same
// size and change time. A log that grew is told as such, before any
// other change.
static ToFileFailure guardedInputChange(const ToFile& toFile)
{
    if (toFile.guard == nullptr) {
        return noFailure();
    }
    FileStamp tempNow = {0, 0, 0};
    const SystemError tempError = stampOf(toFile.guard->input, &tempNow);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    if (tempNow.size > toFile.guard->stamp.size) {
        return failureOf(reasonGrew);
    }
    return sameStamp(tempNow, toFile.guard->stamp) ? noFailure() : failureOf(reasonChangedMeanwhile);
}

// Whether the to-file's name still shows what the run found there: the old
// file with its one link, or nothing. Anything else, another merge's or the
// user's own, is kept.
static bool nameShowsWhatWasThere(const ToFile& toFile)
{
    NameSeen tempSeen = {nameShowsOther, {0, 0}, 0};
    if (lookAtName(toFile.folder, &tempSeen) != noError) {
        return false;
    }
    if (toFile.way == toFileCreated) {
        return tempSeen.shows == nameShowsNothing;
    }
    // The held old file, asked through its handle in one look, must still
    // be the one found, with its one name, so that a name it lost meanwhile
    // never passes for it; and as its open found it, so that what another
    // program or run wrote into it meanwhile (a copy-in, where this run's
    // hold barred its rename) is kept.
    FileNow tempHeld = {{0, 0}, {0, 0, 0}, 0};
    if (lookAtFile(toFile.target.handle, &tempHeld) != noError) {
        return false;
    }
    return tempSeen.shows == nameShowsFile && sameIdentity(tempSeen.identity, tempHeld.identity) &&
           sameIdentity(tempHeld.identity, toFile.target.identity) && tempSeen.links == 1 && tempHeld.links == 1 &&
           sameStamp(tempHeld.stamp, toFile.target.stamp);
}

// The commit's first steps: what the stream holds written out and the
// stream closed, or the copy of the file's handle closed, where still
// open; every interrupt held from then on; and the input that is the
// to-file as the run read it.
static ToFileFailure enterCommit(ToFile* toFile)
{
    if (toFile->stream != nullptr || toFile->written != noHandle) {
        const SystemError tempError = closeToFileStream(toFile);
        if (tempError != noError) {
            return systemFailure(tempError);
        }
    }
    holdEveryInterrupt();
    return guardedInputChange(*toFile);
}

static ToFileFailure copyStagedMergeIn(ToFile* toFile);

// Another program holds the old file open where the system renames over
// no open file (a log viewer, the indexer on Windows): the merge made
// beside it is copied in over it instead, as a staged merge is, through
// the file opened again at its name, which must still be the one the run
// found there. It is locked first, as a staged to-file is. The wait for
// the lock is open to an interrupt, as at the open, since nothing is in
// place yet: the interrupt removes the merge made beside the old file.
static ToFileFailure writeInPlaceInstead(ToFile* toFile)
{
    const FileIdentity tempFound = toFile->target.identity;
    const SystemError tempError = reopenTarget(toFile->folder, &toFile->target);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    if (!sameIdentity(tempFound, toFile->target.identity)) {
        return failureOf(reasonReplacedMeanwhile);
    }
    releaseInterrupts();
    const ToFileFailure tempLocked = lockCopiedIn(*toFile);
    holdEveryInterrupt();
    if (tempLocked.reason != reasonNone) {
        return tempLocked;
    }
    toFile->way = toFileStaged;
    return copyStagedMergeIn(toFile);
}

// Puts the temporary file at the to-file's name: over the old file, which
// must be what comes out from under the name, or at a name that must be
// free. Its data is synced before, so that a crash leaves the old file or
// the whole merge, and the file under its new name and its folder after,
// so that exit 0 means the merge is on the disk, on every file system.
static ToFileFailure putInPlace(ToFile* toFile)
{
    SystemError tempError = syncData(toFile->temporary.handle);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    const ToFileFailure tempChange = enterCommit(toFile);
    if (tempChange.reason != reasonNone) {
        return tempChange;
    }
    if (!nameShowsWhatWasThere(*toFile)) {
        return failureOf(reasonReplacedMeanwhile);
    }
    // The hold on the old file is let go just before the rename, where the
    // system renames over no open file: from the check to here, no other
    // program could remove it or put another file at its name.
    if (toFile->way == toFileReplaced && systemRenamesOverNoOpenFile()) {
        closeHandle(toFile->target.handle);
        toFile->target.handle = noHandle;
    }
    const FileIdentity* tempReplacing = toFile->way == toFileReplaced ? &toFile->target.identity : nullptr;
    const PutOutcome tempPut = putTemporaryAt(&toFile->temporary, toFile->folder, tempReplacing);
    if (tempPut.result == putFailed && toFile->way == toFileReplaced && renameBarredByOpenFile(tempPut.error)) {
        return writeInPlaceInstead(toFile);
    }
    if (tempPut.result == putLeftAside) {
        // Never removed: the name no longer shows the run's own file.
        tellOldContentLeftAside(toFile->path, toFile->temporary.name);
    }
    if (tempPut.result != putDone) {
        return tempPut.result == putFailed ? systemFailure(tempPut.error) : failureOf(reasonReplacedMeanwhile);
    }
    tempError = syncRename(toFile->folder, toFile->temporary);
    return tempError == noError ? noFailure() : systemFailure(tempError);
}

// Copies what the staged merge adds over the to-file. Where the to-file
// is an input the merge only adds to, that is the tail, as one range at
// the end the run read up to, and then the count. Else the whole merge is
// copied over it from its start, and the to-file cut there: once its size
// shows that nothing came meanwhile, for what came is kept (*changed).
static SystemError copyStagedIn(const ToFile& toFile, std::uint64_t size, bool* changed)
{
    const NativeHandle tempFrom = toFile.temporary.handle;
    const NativeHandle tempTo = toFile.target.handle;
    const AppendGuard* tempGuard = toFile.guard;
    SystemError tempError = noError;
    if (tempGuard != nullptr && tempGuard->appendsTail) {
        tempError = copyRange(tempFrom, tempGuard->tailFrom, size, tempTo);
        return tempError != noError ? tempError : copyRange(tempFrom, tempGuard->countFrom, tempGuard->countEnd, tempTo);
    }
    std::uint64_t tempNow = 0;
    tempError = copyRange(tempFrom, 0, size, tempTo);
    if (tempError == noError) {
        tempError = sizeOf(tempTo, &tempNow);
    }
    if (tempError != noError) {
        return tempError;
    }
    const std::uint64_t tempRead = tempGuard != nullptr ? tempGuard->stamp.size : 0;
    *changed = tempGuard != nullptr && tempNow != (size > tempRead ? size : tempRead);
    return *changed ? noError : cutTo(tempTo, size);
}

// The last look before the first byte of a copy-in goes in, by the size
// alone: the room taken for it has moved the change time. Lines appended
// meanwhile are kept as they came.
static ToFileFailure guardedInputGrown(const ToFile& toFile)
{
    std::uint64_t tempSize = 0;
    if (toFile.guard == nullptr) {
        return noFailure();
    }
    const SystemError tempError = sizeOf(toFile.guard->input, &tempSize);
    return tempError != noError ? systemFailure(tempError) : changeBySize(tempSize, toFile.guard->stamp.size);
}

// Removes the staged copy, the removal synced, and retires the log's
// record of it. Beside the log the copy goes first, since the next run
// takes a record whose copy is gone for a log left whole; in a temporary
// folder the record goes first, since there it would hold the log for
// its user until then. The copy is closed as it is removed: on Windows it
// goes only as its handle closes.
static SystemError dropStaged(ToFile* toFile, bool recorded)
{
    const bool tempApart = toFile->temporary.ownsFolder;
    SystemError tempError = tempApart ? retireStagedCopyIn(toFile->target.handle, recorded) : noError;
    if (tempError != noError) {
        return tempError;  // the copy stays, as the record says
    }
    removeTemporary(&toFile->temporary);
    tempError = syncFolder(toFile->temporary.folder);
    discardTemporary(&toFile->temporary);
    return tempError != noError || tempApart ? tempError : retireStagedCopyIn(toFile->target.handle, recorded);
}

// The copy-in of a staged merge of `size` bytes, in the room taken for it
// (see copyStagedMergeIn).
static ToFileFailure copyStagedMergeInto(ToFile* toFile, std::uint64_t size)
{
    bool tempRecorded = false;
    SystemError tempError =
        keepStaged(toFile->target.handle, toFile->folder, &toFile->temporary, size, &tempRecorded);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    ToFileFailure tempChange = guardedInputGrown(*toFile);
    if (tempChange.reason != reasonNone) {
        // Nothing of the log changed: the staged copy goes, and its record.
        dropStaged(toFile, tempRecorded);
        return tempChange;
    }
    bool tempChanged = false;
    tempError = copyStagedIn(*toFile, size, &tempChanged);
    if (tempError == noError && !tempChanged) {
        tempError = syncData(toFile->target.handle);
    }
    if (tempError != noError) {
        // The record, where it was made, stays: the next run finishes the
        // copy-in, or from a temporary folder leaves the log to its user.
        return systemFailure(tempError);
    }
    std::uint64_t tempAfter = 0;
    if (tempChanged ||
        (toFile->guard != nullptr && (sizeOf(toFile->target.handle, &tempAfter) != noError || tempAfter != size))) {
        retireStagedCopyIn(toFile->target.handle, tempRecorded);  // what came meanwhile is never overwritten
        return failureOf(reasonGrewDuringCopyIn);
    }
    tempError = dropStaged(toFile, tempRecorded);  // the merge is in place: the staged copy goes
    return tempError == noError ? noFailure() : systemFailure(tempError);
}

// Whether a to-file that is no input is as its open found it. A merge is
// copied over it whole, so what another program wrote into it since would
// be lost: it is kept instead, as a replacement keeps it. An input that is
// the to-file is judged by what the run read of it (guardedInputChange).
static ToFileFailure targetChangedMeanwhile(const ToFile& toFile)
{
    if (toFile.guard != nullptr) {
        return noFailure();
    }
    FileNow tempNow = {{0, 0}, {0, 0, 0}, 0};
    const SystemError tempError = lookAtFile(toFile.target.handle, &tempNow);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    return sameStamp(tempNow.stamp, toFile.target.stamp) ? noFailure() : failureOf(reasonReplacedMeanwhile);
}

// Copies a staged merge over the to-file, with every interrupt held: only
// SIGKILL or a crash can stop the copy-in. Room for the merge is taken
// before a byte of the old content goes; the staged file then gets a
// lasting name, so that whatever stops the copy-in leaves the whole merge
// where the user can find it, and, beside the log, the log's record names
// it for the next run to finish the copy-in with (append.h). Once the
// copy-in is synced, the staged file is removed and then the record, each
// synced; it is kept where the copy-in fails or the log changed meanwhile,
// and the room that the log has not grown into is given back.
static ToFileFailure copyStagedMergeIn(ToFile* toFile)
{
    ToFileFailure tempChange = enterCommit(toFile);
    if (tempChange.reason == reasonNone) {
        tempChange = targetChangedMeanwhile(*toFile);
    }
    if (tempChange.reason != reasonNone) {
        return tempChange;
    }
    std::uint64_t tempSize = 0;
    SystemError tempError = sizeOf(toFile->temporary.handle, &tempSize);
    if (tempError != noError) {
        return systemFailure(tempError);
    }
    tempError = reserveRoom(toFile->target.handle, tempSize);
    const ToFileFailure tempFailure =
        tempError != noError ? systemFailure(tempError) : copyStagedMergeInto(toFile, tempSize);
    if (tempFailure.reason != reasonNone) {
        giveBackRoom(toFile->target.handle, tempSize);  // a failed run keeps no room past the log's end
    }
    return tempFailure;
}

// The log that is from file 1, with the day's tail staged: the tail and
// the count go in with every interrupt held, the log as it was read.
static ToFileFailure commitAppended(ToFile* toFile)
{
    const ToFileFailure tempChange = enterCommit(toFile);
    if (tempChange.reason != reasonNone) {
        return tempChange;
    }
    const AppendGuard* tempGuard = toFile->guard;
    return commitAppend(
        {toFile->target.handle, tempGuard->input, toFile->temporary.handle, tempGuard->stamp, tempGuard->count, tempGuard->mergedCount});
}

// A stream, a device or the caller's descriptor: what is a file among them
// is synced, so that exit 0 means the merge is on the disk whatever the way.
static ToFileFailure commitWrittenThrough(ToFile* toFile)
{
    holdInterrupts();
    SystemError tempError = toFile->stream != nullptr ? flushStream(toFile->stream) : noError;
    if (tempError == noError) {
        tempError = syncIfFile(toFile->stream != nullptr ? handleOfStream(toFile->stream) : toFile->written);
    }
    if (tempError == noError) {
        tempError = closeToFileStream(toFile);
    }
    return tempError == noError ? noFailure() : systemFailure(tempError);
}

ToFileFailure commitToFile(ToFile* toFile)
{
    ToFileFailure tempFailure = noFailure();
    switch (toFile->way) {
    case toFileCallers:
    case toFileWrittenThrough:
        tempFailure = commitWrittenThrough(toFile);
        break;
    case toFileReplaced:
    case toFileCreated:
        tempFailure = putInPlace(toFile);
        break;
    case toFileStaged:
        tempFailure = copyStagedMergeIn(toFile);
        break;
    case toFileAppended:
        tempFailure = commitAppended(toFile);
        break;
    case toFileRefused:
        break;
    }
    // Once the merge is in place, an interrupt waits for the run's end: it
    // ends with status 0, so that a caller never runs the merge again.
    holdEveryInterrupt();
    endToFile(toFile, tempFailure.reason == reasonNone);
    return tempFailure;
}

void abandonToFile(ToFile* toFile)
{
    holdInterrupts();
    endToFile(toFile, false);
}
