// What the merge needs from the operating system. Each operation has one
// implementation per platform: platform_posix.cpp and platform_windows.cpp.
// Paths are the command line's own bytes; on Windows they are UTF-8.
#ifndef LOGSPLICE_PLATFORM_H
#define LOGSPLICE_PLATFORM_H

#include "file_system.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The cause of the last failed call: errno, or GetLastError().
int lastSystemError();
void setLastSystemError(int error);
// The system's own text for a cause, as UTF-8.
const char* systemErrorText(int error);

enum Channel { standardOutput, standardError };

// Prints one message on standard output or standard error, formatted as by
// printf. The message reads as typed on a console too, whatever its
// characters.
void printMessage(Channel channel, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// True when the channel is a terminal (a console), where a person reads it.
bool isTerminal(Channel channel);

// True when the path names what standard output writes to: its descriptor
// (/dev/stdout, /dev/fd/1), or the same file or pipe by another name.
bool namesStandardOutput(const char* path);
// The same for standard error (/dev/stderr, /dev/fd/2).
bool namesStandardError(const char* path);

// Opens an input for reading, by its handle alone: every read of an input
// is the run's own, a block or the header's bytes, which a stream's buffer
// would only copy once more. noHandle where it cannot be opened, the cause
// in lastSystemError().
NativeHandle openInput(const char* path);

// Reads up to `length` bytes from where the input stands, as many as it
// gives before its end: *got is short only at the end or with the error.
SystemError readInput(NativeHandle input, unsigned char* bytes, std::size_t length, std::size_t* got);

// Puts an input that can be positioned at `offset`.
SystemError positionInput(NativeHandle input, std::uint64_t offset);

// Writes all of the bytes to a file written through its handle alone:
// where it stands, or at `offset`, where it then stands is the system's.
SystemError writeOutput(NativeHandle output, const unsigned char* bytes, std::size_t length);
SystemError writeOutputAt(NativeHandle output, std::uint64_t offset, const unsigned char* bytes, std::size_t length);

// True when the handle cannot be positioned: a pipe, a FIFO, a terminal, a
// socket. Such a stream is read, or written, once and in order.
bool isStream(NativeHandle handle);

// True when the handle is a pipe or a FIFO.
bool isPipe(NativeHandle handle);

// True when the handle is a character device, such as /dev/null or a
// terminal (NUL or the console on Windows), rather than a file or a pipe.
bool isCharacterDevice(NativeHandle handle);

enum CopyStatus { copyDone, copyReadFailed, copyWriteFailed, copyUnfinished };

// What the copy writes to, as the caller knows it: a pipe, which the
// system splices into; a file the run writes from its first byte, which
// then stands at the bytes written so far; or anything else (a device, a
// socket, the caller's own descriptor), which the copy asks itself.
enum CopyInto { copyIntoPipe, copyIntoFile, copyIntoOther };

// Copies the input from startOffset, wherever it stands (-1 for a stream,
// read from where it stands), to its end onto the end of the to-file, by
// the system's own fast means where it has any, and adds the number of
// bytes copied to *written. The to-file is `toStream` where it is written
// as a buffered stream, else the handle `to`, which stands at its end.
// `writeBehind`: the to-file will be synced, so its writeback may start
// behind the copy. Returns copyUnfinished, with the input positioned at
// the first byte not yet copied, where a plain block loop must carry on:
// the system has no such means, declined this pair of files, or failed.
CopyStatus copyFast(NativeHandle from, long startOffset, std::FILE* toStream, NativeHandle to, CopyInto into,
                    bool writeBehind, std::uint64_t* written);

#endif
