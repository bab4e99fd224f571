// A to-file that is one of the inputs: the lock that makes two appends to
// one log take turns, the path asked again once the lock is held, and the
// guard that tells the to-file's policy what the merge read of it and
// what a merge written in place adds to it, in the log's own layout.
#include "to_file_input.h"

#include "append_record.h"
#include "file_system.h"
#include "log_header.h"
#include "platform.h"
#include "shown_path.h"

constexpr int lockPauseMilliseconds = 10;

static RunFailure inputsClosedAfter(RunFailure failure, NativeHandle inputs[2])
{
    for (int i = 0; i < 2; ++i) {
        if (inputs[i] != noHandle) {
            closeHandle(inputs[i]);
            inputs[i] = noHandle;
        }
    }
    return failure;
}

// Which inputs' paths name the to-file. Another run appending to the same
// log may replace it between the looks: they are compared only once the
// to-file's path names the same file before and after the looks at both.
static void findToFileAmongInputs(const char* const paths[3], bool isToFile[2])
{
    isToFile[0] = false;
    isToFile[1] = false;
    for (int tempTry = 0; tempTry < 100; ++tempTry) {
        FileIdentity tempTo = {0, 0};
        FileIdentity tempInputs[2] = {{0, 0}, {0, 0}};
        FileIdentity tempAgain = {0, 0};
        if (identityOfPath(paths[2], &tempTo) != noError) {
            return;
        }
        const bool tempKnown[2] = {identityOfPath(paths[0], &tempInputs[0]) == noError,
                                   identityOfPath(paths[1], &tempInputs[1]) == noError};
        if (identityOfPath(paths[2], &tempAgain) != noError) {
            return;
        }
        if (sameIdentity(tempTo, tempAgain)) {
            for (int i = 0; i < 2; ++i) {
                isToFile[i] = tempKnown[i] && sameIdentity(tempTo, tempInputs[i]);
            }
            return;
        }
    }
}

// True when the path names the file open as `handle`.
static bool pathNamesHandle(const char* path, NativeHandle handle)
{
    FileIdentity tempNamed = {0, 0};
    FileIdentity tempOpen = {0, 0};
    return identityOfPath(path, &tempNamed) == noError && identityOfHandle(handle, &tempOpen) == noError &&
           sameIdentity(tempNamed, tempOpen);
}

// Waits for the lock, trying again every few milliseconds, for
// `milliseconds` at the most; *timedOut where it stayed another's.
static SystemError waitForLock(NativeHandle handle, int milliseconds, bool* timedOut)
{
    *timedOut = false;
    for (int tempTry = 0; tempTry < milliseconds / lockPauseMilliseconds; ++tempTry) {
        const SystemError tempError = tryLock(handle);
        if (!lockIsBusy(tempError)) {
            return tempError;
        }
        pauseMilliseconds(lockPauseMilliseconds);
    }
    *timedOut = true;
    return noError;
}

// Tells a person who watches standard error of a long wait. Never inlined:
// the room for the shown path (four pages) is taken from the stack only
// when the wait is told, not on every merge into an input.
[[gnu::noinline]] static void tellOfWaiting(const char* toPath)
{
    ShownPath tempShown;
    printMessage(standardError, "logsplice: %s: locked by another process; waiting a minute at most\n",
                 shownPath(toPath, &tempShown));
}

// Locks the input that is the to-file. A wait beyond a second is told, where
// a person watches standard error; anyone who may read the log could hold
// a lock for ever, so the wait ends after a minute.
SystemError waitForLogLock(NativeHandle handle, const char* toPath, bool* timedOut)
{
    const SystemError tempError = waitForLock(handle, 1000, timedOut);
    if (!*timedOut) {
        return tempError;
    }
    if (isTerminal(standardError)) {
        tellOfWaiting(toPath);
    }
    return waitForLock(handle, 59000, timedOut);
}

RunFailure holdToFileInput(const char* const paths[3], NativeHandle inputs[2], Role* toFileInput, AppendGuard* guard)
{
    const RunFailure tempNone = {roleNone, actionOpening, {reasonNone, noError}, roleNone};
    *guard = {noHandle, 0, false, 0, static_cast<std::uint64_t>(countOffset), countEnd, false, {0, 0, 0}, 0, 0};
    *toFileInput = roleNone;
    bool tempIsToFile[2] = {false, false};
    findToFileAmongInputs(paths, tempIsToFile);
    while (tempIsToFile[0] || tempIsToFile[1]) {
        const int tempLocked = tempIsToFile[0] ? 0 : 1;
        const Role tempRole = tempLocked == 0 ? roleFrom1 : roleFrom2;
        // A stream (a device, a FIFO) passes its bytes once: as the to-file
        // they could not be read and written. Refused before its lock,
        // which a device may not take.
        if (isStream(inputs[tempLocked])) {
            letGoOfToFileInput(guard);
            return inputsClosedAfter({roleTo, actionOpening, {reasonSameAsInput, noError}, tempRole}, inputs);
        }
        // The lock is taken through a copy of the input's handle, which
        // outlasts the input's close: a lock taken before is let go.
        letGoOfToFileInput(guard);
        SystemError tempError = copyOfHandle(inputs[tempLocked], &guard->input);
        bool tempTimedOut = false;
        if (tempError == noError) {
            tempError = waitForLogLock(guard->input, paths[2], &tempTimedOut);
        }
        if (tempError != noError || tempTimedOut) {
            letGoOfToFileInput(guard);
            const ToFileFailure tempCause = {tempTimedOut ? reasonLocked : reasonSystem, tempError};
            return inputsClosedAfter({roleTo, actionOpening, tempCause, roleNone}, inputs);
        }
        if (pathNamesHandle(paths[2], guard->input)) {
            // The log as it stands before a byte of it is read: the commit
            // fails where it has changed since.
            tempError = stampOf(guard->input, &guard->stamp);
            if (tempError != noError) {
                letGoOfToFileInput(guard);
                return inputsClosedAfter({roleTo, actionOpening, {reasonSystem, tempError}, roleNone}, inputs);
            }
            *toFileInput = tempRole;
            guard->fromFile1 = tempLocked == 0;
            return tempNone;
        }
        for (int i = 0; i < 2; ++i) {
            if (!tempIsToFile[i]) {
                continue;
            }
            closeHandle(inputs[i]);
            inputs[i] = openInput(paths[i]);
            if (inputs[i] == noHandle) {
                letGoOfToFileInput(guard);
                const ToFileFailure tempCause = {reasonSystem, lastSystemError()};
                return inputsClosedAfter({i == 0 ? roleFrom1 : roleFrom2, actionOpening, tempCause, roleNone},
                                         inputs);
            }
        }
        findToFileAmongInputs(paths, tempIsToFile);
    }
    letGoOfToFileInput(guard);  // the paths have parted: an ordinary merge
    return tempNone;
}

void noteWhatWasRead(AppendGuard* guard, Role toFileInput, std::uint64_t from1Read, std::uint64_t from2BodyRead)
{
    // From file 2 was read from its start: its header, then its body.
    guard->sizeRead = toFileInput == roleFrom1 ? from1Read : static_cast<std::uint64_t>(bodyOffset) + from2BodyRead;
    // A merge into from file 1 is from file 1 itself, then a tail, once
    // from file 1 holds the whole count: the count is then all it changes.
    guard->appendsTail = toFileInput == roleFrom1 && guard->sizeRead >= countEnd;
    guard->tailFrom = guard->sizeRead;
}

void letGoOfToFileInput(AppendGuard* guard)
{
    if (guard->input != noHandle) {
        closeHandle(guard->input);
        guard->input = noHandle;
    }
}
