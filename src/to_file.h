// The to-file's lifecycle and its policy, the same on every platform.
//
//                           openToFile(path)
//                                  |
//     +-----------+------------+---+-------+-----------+-----------+
//     |           |            |           |           |           |
//  refused   the caller's   written     replaced    created     staged
//  (reason)  descriptor     through        |           |           |
//                 |            |       temporary   temporary   temporary
//                 |            |       beside it   beside it   beside it
//                 |            |           |           |       or in TMPDIR
//                 +------------+-----+-----+-----------+-----------+
//                                    |
//                  commitToFile  or  abandonToFile
//
//   commit: the caller's and written through: flushed and closed;
//           replaced: synced, then renamed over the old file, the rename synced;
//           created: put at its name, which must still be free;
//           staged: copied in over the old file and synced, the temporary removed.
//   abandon: the temporary removed; a file that existed before the run is
//           never removed.
//
// The way is chosen once, before a byte is written:
// - the caller's: a path that names one of the caller's own descriptors
//   (/dev/stdout, /dev/fd/N) is written through that descriptor, from
//   where it stands and as its O_APPEND says, as a stream: never replaced,
//   truncated or removed;
// - written through: a stream or a device (a pipe, a FIFO, a terminal,
//   /dev/null), or a file that no folder the user may write can stage;
// - replaced: an existing regular file with one link, in a folder that
//   takes a new file and renames it. The temporary file takes the old
//   file's attributes;
// - created: no file stands at the name yet;
// - staged: a file that must keep its inode: more than one link, a mount
//   point of its own, a folder that renames nothing or takes no new file,
//   attributes that cannot be carried, or an input held open where the
//   system renames over no open file. Nothing of it changes until the
//   whole merge is staged; the copy-in then runs with the interrupts held.
// Just before the rename the name must still show what the run found
// there; a file that came there meanwhile is kept. A to-file that is one
// of the inputs must not have grown since it was read.
#ifndef LOGSPLICE_TO_FILE_H
#define LOGSPLICE_TO_FILE_H

#include <cstdint>
#include <cstdio>

enum ToFileWay {
    toFileRefused,
    toFileCallers,  // the caller's own descriptor, written as a stream from where it stands
    toFileWrittenThrough,
    toFileReplaced,
    toFileCreated,
    toFileStaged,
};

// Why the to-file was refused, or its merge not put in place.
enum ToFileReason {
    reasonNone,
    reasonSystem,             // the system's error says why
    reasonSameAsInput,        // written directly, it would overwrite an input before it is read
    reasonNameMoved,          // the name no longer leads to the file that was opened
    reasonStickyFolder,       // the kernel's rule for another user's file in a sticky folder
    reasonStickyFifo,         // the kernel's rule for another user's FIFO in a sticky folder
    reasonStickyLink,         // the kernel's rule for another user's link in a sticky folder
    reasonLocked,             // another merge into the same log held its lock too long
    reasonGrew,               // the log grew while it was merged
    reasonGrewDuringCopyIn,   // the log grew while the merge was copied in
    reasonReplacedMeanwhile,  // another run or program put a file at the name meanwhile
};

struct ToFileFailure {
    ToFileReason reason;
    int error;  // the system's error, for reasonSystem
};

struct ToFileOpening {
    ToFileWay way;
    std::FILE* stream;  // what the merge is written to; nullptr where refused
    ToFileFailure failure;
};

// Chooses the way and opens the to-file for it. `isAnInput`: the to-file
// is one of the inputs, which must be read whole before a byte of it
// changes. From here until the commit or the abandon, an interrupt removes
// what the run made and ends it as the interrupt would have.
ToFileOpening openToFile(const char* path, bool isAnInput);

// The to-file is the input open as `input`, from file 1 or not, of which
// the run has read `sizeRead` bytes: the commit fails where it has grown
// since.
void guardToFileInput(std::FILE* input, std::uint64_t sizeRead, bool isFromFile1);

// Puts the merge in place, as its way says, and closes the to-file.
// reasonNone once the merge is in place; the interrupts then stay held
// until the run ends. Otherwise the to-file shows what it showed before
// the run (but after reasonGrewDuringCopyIn, which says otherwise).
ToFileFailure commitToFile();

// Closes the to-file and removes what this run made.
void abandonToFile();

#endif
