// The mechanisms of an append in place, one implementation per platform
// (append_record_posix.cpp, append_record_windows.cpp): the record of a
// merge's intent kept on the log itself, the log's stamp, the question
// whether the file system shares blocks between files, and the writes at
// given offsets. The policy over them is append.cpp. Each returns its
// error as a value, as the mechanisms of file_system.h do.
#ifndef LOGSPLICE_APPEND_RECORD_H
#define LOGSPLICE_APPEND_RECORD_H

#include "file_stamp.h"
#include "file_system.h"

#include <cstddef>
#include <cstdint>

SystemError stampOf(NativeHandle handle, FileStamp* stamp);

// The record as a person finds it on the log: its attribute's name, or its
// stream's.
extern const char appendRecordName[];

// recordEmpty: there, and empty, which the policy takes for none.
enum RecordFound { recordFound, recordEmpty, recordAbsent, recordNotKept };

// The longest record, with its zero.
constexpr std::size_t recordCapacity = 512;

// Reads the record held on the log open as `log` (for reading or writing)
// into `text`. recordNotKept where the file system keeps none (no extended
// attributes of the user's); a record that does not fit is found, empty.
RecordFound readAppendRecord(NativeHandle log, char (&text)[recordCapacity]);

// Whether the file the path leads to holds a record, without opening it:
// a FIFO's reader must never see an open and close of its writing end.
bool pathHoldsAppendRecord(const char* path);

// Puts the record on the log, or retires it: removes it, or where that
// cannot be made durable at once, empties it; neither is durable before
// syncEverything. recordRefused tells a failed put that means the log
// takes no record (the file system, or the user's rights on it), rather
// than a fault.
SystemError writeAppendRecord(NativeHandle log, const char* text);
SystemError removeAppendRecord(NativeHandle log);
bool recordRefused(SystemError error);

// Whether the log takes a record, asked without changing it (a file
// system may show attributes and take none).
bool takesAppendRecord(NativeHandle log);

// Syncs the log's data and all of its metadata, the record among them.
SystemError syncEverything(NativeHandle log);

// True where the file system can share blocks between files (reflink, as
// XFS and btrfs do): asked of it with a clone of no bytes at the end of the
// log, `reading` and `writing` two handles of it.
bool sharesBlocks(NativeHandle reading, NativeHandle writing, std::uint64_t size);

SystemError writeBytesAt(NativeHandle to, const unsigned char* bytes, std::size_t length, std::uint64_t at);
SystemError readBytesAt(NativeHandle from, unsigned char* bytes, std::size_t length, std::uint64_t at);

// Opens the file `name` for reading, in the folder of the file that the
// path leads to (its links followed); and removes it there, the removal
// synced. isMissing tells an open that found no such file.
SystemError openBesideLog(const char* path, const char* name, NativeHandle* opened);
bool isMissing(SystemError error);
SystemError removeBesideLog(const char* path, const char* name);

// The identity of the folder of the file that the path leads to (its links
// followed), and that file's name in it.
SystemError folderOfLog(const char* path, FileIdentity* folder, char (&name)[nameCapacity]);

// Whether the file open as `staged` is one this run's user made and no one
// else reaches: a regular file with one link, the user's own.
bool isOwnLoneFile(NativeHandle staged);

// Opens the regular file the path leads to for reading and writing, as
// the to-file's own open would, never waiting; anything else is refused.
SystemError openLogToResolve(const char* path, NativeHandle* opened);

#endif
