// A to-file that is one of the inputs, so that one log keeps growing.
#ifndef LOGSPLICE_TO_FILE_INPUT_H
#define LOGSPLICE_TO_FILE_INPUT_H

#include "run_failure.h"
#include "to_file.h"

#include <cstdint>

// Finds whether the to-file is one of the inputs, under any name, and
// where it is, locks it before its content is read, so that two runs that
// append to one log take turns. Once the lock is held the to-file's path
// must still name the locked file; where an earlier run has replaced it
// meanwhile, the inputs that were the to-file are opened afresh, so that
// its merge is read and kept, and asked again. *toFileInput is then
// roleFrom1, roleFrom2 or roleNone; for an input, *guard holds the lock
// until letGoOfToFileInput. Returns the failure, with the inputs closed,
// or roleNone.
RunFailure holdToFileInput(const char* const paths[3], NativeHandle inputs[2], Role* toFileInput, AppendGuard* guard);

// Tells the guard what the merge took of each input: from file 1 whole
// (`from1Read` bytes), from file 2 past its header (`from2BodyRead`).
void noteWhatWasRead(AppendGuard* guard, Role toFileInput, std::uint64_t from1Read, std::uint64_t from2BodyRead);

// Waits for the lock on the log open as `handle`, which lasts while the
// handle is open, for a minute at the most (*timedOut), saying so after a
// second where a person watches standard error.
SystemError waitForLogLock(NativeHandle handle, const char* toPath, bool* timedOut);

// Lets go of the lock and the handle that the guard holds.
void letGoOfToFileInput(AppendGuard* guard);

#endif
