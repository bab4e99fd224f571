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

// True when the path names the file open as fp, however spelled.
bool namesFile(const char* path, std::FILE* fp);

// Waits for an exclusive lock on the file open as fp, which the run holds
// until it ends. Runs that lock one file take turns. False where the file
// cannot be locked.
bool lockFile(std::FILE* fp);

// True when fp cannot be positioned: a pipe, a FIFO, a terminal, a socket.
// Such a stream is read, or written, once and in order.
bool isStream(std::FILE* fp);

// The to-file's lifecycle: open, write, then commit or abandon.
//
// Opens the to-file for binary writing. An existing regular file with one
// link, in a folder the user may write, is replaced whole when the merge is
// committed: until then the merge goes to a temporary file beside it, and
// the to-file's name shows its old content, or nothing where there was no
// to-file. The temporary file takes the old file's mode, owner, group and
// access control. Another regular file (more than one link, attributes that
// cannot be carried over, a folder that takes no rename) is written in
// place once the whole merge is staged in a temporary file; a device, or a
// file where no folder the user may write takes the staged merge, is
// written directly, as "wb" does. A to-file the user may not write is
// refused, even where its folder would allow a replacement. A to-file that
// is one of the inputs is refused where it would be written directly,
// with *wouldOverwriteAnInput set. Returns nullptr when the to-file cannot
// be opened.
//
// From then on an interrupt (Ctrl-C, SIGTERM, SIGHUP, closing the console)
// abandons the to-file as abandonToFile does and ends the run as the
// interrupt would have; an interrupt the tool was started to ignore stays
// ignored. A file-size limit makes a write fail instead of ending the run.
std::FILE* openToFile(const char* path, bool isAnInput, bool* wouldOverwriteAnInput);

// Tells the commit that the to-file is also the input open as fp, of which
// the run has read `size` bytes: where the file has grown since (another
// program appended to the log while it was merged), the commit fails and
// keeps it, rather than lose those bytes.
void guardToFileInput(std::FILE* fp, std::uint64_t size);

// Puts the merge in place: flushes it, syncs it to disk where it replaces
// an existing file (so that a crash leaves the old file or the whole merge),
// closes it and renames it over the to-file. Returns false when any step
// fails; the to-file then shows what it showed before the run.
bool commitToFile(std::FILE* fpTo);

// Closes the to-file and removes what this run made: the temporary file, or
// a to-file written in place while its path still names the file this run
// opened and that is a regular file (never a link, a device or a pipe).
void abandonToFile(std::FILE* fpTo);

enum CopyStatus { copyDone, copyReadFailed, copyWriteFailed, copyUnfinished };

// Copies fpFrom, already positioned at startOffset (-1 for a stream, read
// from where it stands, without a buffer of its own), to its end onto the
// end of fpTo (a file, or a stream) by the system's own fast means where it
// has any, and adds the number of bytes copied to *written. Returns
// copyUnfinished, with fpFrom positioned at the first byte not yet copied,
// where a plain block loop must carry on: the system has no such means,
// declined this pair of files, or failed.
CopyStatus copyFast(std::FILE* fpFrom, long startOffset, std::FILE* fpTo,
                    std::uint64_t* written);

#endif
