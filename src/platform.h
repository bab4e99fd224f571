// What the merge needs from the operating system. Each operation has one
// implementation per platform: platform_posix.cpp and platform_windows.cpp.
// Paths are the command line's own bytes; on Windows they are UTF-8.
#ifndef LOGSPLICE_PLATFORM_H
#define LOGSPLICE_PLATFORM_H

#include <cstdint>
#include <cstdio>

// Prints one message on standard output, formatted as by printf. The
// message reads as typed on a console too, whatever its characters.
void printMessage(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Opens an input for binary reading ("rb").
std::FILE* openInput(const char* path);

// True when both paths name one existing file, however spelled.
bool sameFile(const char* path, const char* otherPath);

// True when the path names a FIFO, which the to-file must never be: its
// count cannot be patched in place, and opening it could wait for ever.
bool namesFifo(const char* path);

// Creates or truncates the to-file for binary writing ("wb"). From then on
// an interrupt (Ctrl-C, SIGTERM, SIGHUP, closing the console) removes it as
// removeIfRegularFile does and ends the run as the interrupt would have;
// an interrupt the tool was started to ignore stays ignored. A file-size
// limit makes a write fail instead of ending the run.
std::FILE* openToFile(const char* path);

// Ends that cleanup, once the to-file is closed with all its bytes.
void endInterruptCleanup();

// Removes a half-written to-file, but only where the path names a regular
// file: never a link, a device or a pipe.
void removeIfRegularFile(const char* path);

enum CopyStatus { copyDone, copyReadFailed, copyWriteFailed, copyUnfinished };

// Copies fpFrom, already positioned at startOffset, to its end onto the end
// of fpTo by the system's own fast means where it has any, and adds the
// number of bytes copied to *written. Returns copyUnfinished, with fpFrom
// positioned at the first byte not yet copied, where a plain block loop must
// carry on: the system has no such means, declined this pair of files, or
// failed.
CopyStatus copyFast(std::FILE* fpFrom, long startOffset, std::FILE* fpTo,
                    std::uint64_t* written);

#endif
