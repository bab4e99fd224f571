// What the rest of the platform layer needs to know of the to-file, beyond
// platform.h. The to-file's lifecycle itself is in to_file_posix.cpp and
// to_file_windows.cpp.
#ifndef LOGSPLICE_TO_FILE_H
#define LOGSPLICE_TO_FILE_H

// True when the merge replaces an existing to-file, and so is synced to
// disk before its rename: the copy then starts the writeback early.
bool toFileIsReplacement();

#if defined(_WIN32)
#include <string>

// UTF-8 text, a path or a message, as UTF-16; empty when it is not valid
// UTF-8, which no file name then matches.
std::wstring fromUtf8(const char* text);
#endif

#endif
