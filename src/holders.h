// Which other programs hold a file open, for the cause of a failure that
// their hold made, so that a person knows which program to close. One
// implementation per platform: holders_posix.cpp and holders_windows.cpp.
#ifndef LOGSPLICE_HOLDERS_H
#define LOGSPLICE_HOLDERS_H

#include <cstdint>

// A program that holds a file open: the name a person knows it by (its
// program file's name, else the one the system gives it), as UTF-8, and
// its process id.
struct FileHolder {
    char name[256];
    std::uint32_t process;
};

// True where a failure with the system's `error` is another program's
// hold on the file: a sharing or lock violation on Windows. A POSIX open
// shuts no other program out, so none is there.
bool heldByAnotherProgram(int error);

// The programs other than this one that hold the file at `path` open, as
// far as the system can tell: the first `capacity` of them in `holders`.
// Returns how many there are in all; 0 where the system cannot tell (on
// Windows the Restart Manager tells, where there is one; wine's tells
// none).
int holdersOf(const char* path, FileHolder* holders, int capacity);

#endif
