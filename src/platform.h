// What the merge needs from the operating system. Each operation has one
// implementation per platform: platform_posix.cpp and platform_windows.cpp.
// Paths are the command line's own bytes; on Windows they are UTF-8.
#ifndef LOGSPLICE_PLATFORM_H
#define LOGSPLICE_PLATFORM_H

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

// Opens an input for binary reading ("rb").
std::FILE* openInput(const char* path);

// True when fp cannot be positioned: a pipe, a FIFO, a terminal, a socket.
// Such a stream is read, or written, once and in order.
bool isStream(std::FILE* fp);

// True when fp is a pipe or a FIFO.
bool isPipe(std::FILE* fp);

// True when fp is a character device, such as /dev/null or a terminal (NUL
// or the console on Windows), rather than a file or a pipe.
bool isCharacterDevice(std::FILE* fp);

enum CopyStatus { copyDone, copyReadFailed, copyWriteFailed, copyUnfinished };

// What the copy writes to, as the caller knows it: a pipe, which the
// system splices into; a file the run writes from its first byte, which
// then stands at the bytes written so far; or anything else (a device, a
// socket, the caller's own descriptor), which the copy asks itself.
enum CopyInto { copyIntoPipe, copyIntoFile, copyIntoOther };

// Copies fpFrom from startOffset, wherever it stands (-1 for a stream,
// read from where it stands, without a buffer of its own), to its end onto
// the end of fpTo by the system's own fast means where it has any, and adds
// the number of bytes copied to *written. `writeBehind`: the to-file will
// be synced, so its writeback may start behind the copy. Returns
// copyUnfinished, with fpFrom positioned at the first byte not yet copied,
// where a plain block loop must carry on: the system has no such means,
// declined this pair of files, or failed.
CopyStatus copyFast(std::FILE* fpFrom, long startOffset, std::FILE* fpTo, CopyInto into, bool writeBehind,
                    std::uint64_t* written);

#endif
