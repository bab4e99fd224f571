// The to-file's lifecycle and its policy, the same on every platform.
//
//                   openToFile(&toFile, path, guard)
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
//          commitToFile(&toFile)  or  abandonToFile(&toFile)
//
//   commit: the caller's and written through: flushed and closed;
//           replaced: synced, then renamed over the old file, the rename synced;
//             where another program's hold lets nothing write the old file,
//             only a replacement is open to it;
//             where another program holds the old file open and the system
//             renames over no open file, copied in over it as staged;
//           created: put at its name, which must still be free;
//           staged: copied in over the old file and synced, the temporary removed;
//           appended: the staged tail put at the log's end, then the count (append.h).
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
//   One that is no input is locked from its open, as an input that is the
//   to-file is, so that a run that finds its copy-in's record waits;
// - appended: a log that is from file 1, on a file system that keeps a
//   record on it and shares no blocks: only from file 2's body is staged.
// The old file a replacement goes over is held open until just before the
// rename, where the system lets a hold keep others from removing it.
// Just before the rename the name must still show what the run found
// there, as it was found; a file that came there meanwhile, or what
// another program or run wrote into the old file, is kept. A to-file that
// is one of the inputs must be as it was read: the same size and change
// time.
#ifndef LOGSPLICE_TO_FILE_H
#define LOGSPLICE_TO_FILE_H

#include "file_stamp.h"
#include "file_system.h"

#include <cstdint>
#include <cstdio>

enum ToFileWay {
    toFileRefused,
    toFileCallers,  // the caller's own descriptor, written as a stream from where it stands
    toFileWrittenThrough,
    toFileReplaced,
    toFileCreated,
    toFileStaged,
    toFileAppended,  // only what the merge adds is staged, and put at the log's end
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
    reasonGrewDuringCopyIn,   // the log changed while the merge was copied in: the staged merge is kept
    reasonGrewDuringAppend,   // the log changed while the day was appended: its count is the old one
    reasonReplacedMeanwhile,  // another run or program put a file at the name meanwhile
    reasonChangedMeanwhile,   // the log changed (not grew) while it was merged
    reasonCutAppend,          // an input holds the record of a merge cut short
    reasonInputChanged,       // an input changed while it was read (a merge into it in place)
    reasonCutAppendChanged,   // the log changed after a merge into it was cut short
    reasonCutAppendElsewhere,  // the record's staged merge is beside another of the log's names
    reasonCutAppendForeign,   // the record names a staged file this tool did not make
    reasonCutAppendUnreadable,  // the log holds a record this tool cannot read
    reasonCutCopyInApart,     // a copy-in from a temporary folder was cut short: the log may be torn
};

struct ToFileFailure {
    ToFileReason reason;
    SystemError error;  // the system's error, for reasonSystem
};

inline ToFileFailure noFailure()
{
    return {reasonNone, noError};
}

inline ToFileFailure failureOf(ToFileReason reason)
{
    return {reason, noError};
}

// The change a log's size alone shows against the size it should have:
// grown, or changed some other way (cut, rotated); none where the same.
inline ToFileFailure changeBySize(std::uint64_t size, std::uint64_t expected)
{
    return size == expected ? noFailure() : failureOf(size > expected ? reasonGrew : reasonChangedMeanwhile);
}

inline ToFileFailure systemFailure(SystemError error)
{
    return {reasonSystem, error};
}

// A to-file that is one of the inputs, which must be read whole before a
// byte of it changes, as its caller holds it: a copy of the input's handle
// (the one that holds its lock), how much of it the run read, and what a
// merge written in place adds to it. Where `appendsTail`, the merge is the
// input itself followed by a tail: the tail from `tailFrom` is appended,
// then bytes [countFrom, countEnd) are copied over it; else the whole
// merge is copied over it. `stamp` is the input as it stood when its lock
// was taken, before a byte of it was read; a log that is from file 1 may
// be appended to in place, from `count` to `mergedCount`.
struct AppendGuard {
    NativeHandle input;
    std::uint64_t sizeRead;
    bool appendsTail;
    std::uint64_t tailFrom;
    std::uint64_t countFrom;
    std::uint64_t countEnd;
    bool fromFile1;
    FileStamp stamp;
    std::uint16_t count;
    std::uint16_t mergedCount;
};

// The to-file from its open to its commit or abandon; its caller owns it.
struct ToFile {
    const char* path;          // as typed
    ToFileWay way;
    std::FILE* stream;         // what a device, a FIFO or the caller's descriptor is written to, buffered
    NativeHandle written;      // what a file is written to, from its first byte: a copy of its handle
    bool asStream;             // written once, in order: it cannot be positioned back for the count
    bool writeBehind;          // synced before it is put in place: its writeback may start behind the copy
    bool fromStart;            // a file written from its first byte: the temporary file, or a file written through
    Target target;             // the old to-file as the system opened it, or missing
    Folder folder;             // the to-file's folder and its name there
    Temporary temporary;       // the merge, where it is not written through
    const AppendGuard* guard;  // where the to-file is an input; nullptr else
};

// Asked before the run opens a file of its own: a path that names a
// descriptor the caller never opened (standard output closed) is refused,
// as writing to it refuses cat, and never leads to a file the run opens.
ToFileFailure checkCallersDescriptor(const char* path);

// Chooses the way and opens the to-file for it. `guard`: the to-file is
// the input it describes, which the caller fills in as it reads, and keeps
// until the commit or the abandon. From here until the commit or the
// abandon, an interrupt removes what the run made and ends it as the
// interrupt would have. Where refused, nothing is left to abandon.
ToFileFailure openToFile(ToFile* toFile, const char* path, const AppendGuard* guard);

// Puts the merge in place, as its way says, and closes the to-file.
// reasonNone once the merge is in place; the interrupts then stay held
// until the run ends. Otherwise the to-file shows what it showed before
// the run (but after reasonGrewDuringCopyIn, which says otherwise).
ToFileFailure commitToFile(ToFile* toFile);

// Closes the to-file and removes what this run made.
void abandonToFile(ToFile* toFile);

#endif
