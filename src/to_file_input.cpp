// A to-file that is one of the inputs: the lock that makes two appends to
// one log take turns, and the path asked again once the lock is held.
#include "to_file_input.h"

#include "file_system.h"
#include "platform.h"

#include <cstdio>

static RunFailure inputsClosedAfter(RunFailure failure, std::FILE* inputs[2])
{
    for (int i = 0; i < 2; ++i) {
        if (inputs[i] != nullptr) {
            std::fclose(inputs[i]);
            inputs[i] = nullptr;
        }
    }
    return failure;
}

// Locks the input that is the to-file. A wait beyond a second is told, where
// a person watches standard error; anyone who may read the log could hold
// a lock for ever, so the wait ends after a minute.
static LockResult lockToFileInput(std::FILE* input, const char* toPath)
{
    const LockResult tempLock = lockFile(input, 1000);
    if (tempLock != lockTimedOut) {
        return tempLock;
    }
    if (isTerminal(standardError)) {
        printMessage(standardError, "logsplice: waiting for another merge into %s\n", toPath);
    }
    return lockFile(input, 59000);
}

RunFailure holdToFileInput(const char* const paths[3], std::FILE* inputs[2], Role* toFileInput)
{
    const RunFailure tempNone = {roleNone, actionOpening, {reasonNone, 0}, roleNone};
    bool tempIsToFile[2] = {sameFile(paths[2], paths[0]), sameFile(paths[2], paths[1])};
    while (tempIsToFile[0] || tempIsToFile[1]) {
        const int tempLocked = tempIsToFile[0] ? 0 : 1;
        const LockResult tempLock = lockToFileInput(inputs[tempLocked], paths[2]);
        if (tempLock != lockHeld) {
            const ToFileFailure tempCause = {tempLock == lockTimedOut ? reasonLocked : reasonSystem,
                                             lastSystemError()};
            return inputsClosedAfter({roleTo, actionOpening, tempCause, roleNone}, inputs);
        }
        if (namesFile(paths[2], inputs[tempLocked])) {
            *toFileInput = tempLocked == 0 ? roleFrom1 : roleFrom2;
            return tempNone;
        }
        for (int i = 0; i < 2; ++i) {
            if (!tempIsToFile[i]) {
                continue;
            }
            std::fclose(inputs[i]);
            inputs[i] = openInput(paths[i]);
            if (inputs[i] == nullptr) {
                const ToFileFailure tempCause = {reasonSystem, lastSystemError()};
                return inputsClosedAfter({i == 0 ? roleFrom1 : roleFrom2, actionOpening, tempCause, roleNone},
                                         inputs);
            }
        }
        tempIsToFile[0] = sameFile(paths[2], paths[0]);
        tempIsToFile[1] = sameFile(paths[2], paths[1]);
    }
    *toFileInput = roleNone;  // the paths have parted: an ordinary merge
    return tempNone;
}
