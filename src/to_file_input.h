// A to-file that is one of the inputs, so that one log keeps growing.
#ifndef LOGSPLICE_TO_FILE_INPUT_H
#define LOGSPLICE_TO_FILE_INPUT_H

#include "merge.h"

#include <cstdio>

// Finds whether the to-file is one of the inputs, under any name, and
// where it is, locks it before its content is read, so that two runs that
// append to one log take turns. Once the lock is held the to-file's path
// must still name the locked file; where an earlier run has replaced it
// meanwhile, the inputs that were the to-file are opened afresh, so that
// its merge is read and kept, and asked again. *toFileInput is then
// roleFrom1, roleFrom2 or roleNone. Returns the failure, with the inputs
// closed, or roleNone.
RunFailure holdToFileInput(const char* const paths[3], std::FILE* inputs[2], Role* toFileInput);

#endif
