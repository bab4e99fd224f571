// The mechanisms the to-file's policy (to_file.cpp) is built on: small
// operations that take handles and return results, one implementation per
// platform (folder_, temporary_, attributes_ and interrupts_ with _posix.cpp
// and _windows.cpp). None of them decides anything: each failure that sends
// the merge another way is a question here (a predicate), which both
// platforms answer. A mechanism returns its error as a value: noError, or
// the system's (errno, or a Win32 error). None keeps state, but for the
// interrupt's one cleanup record, which a temporary file keeps itself.
#ifndef LOGSPLICE_FILE_SYSTEM_H
#define LOGSPLICE_FILE_SYSTEM_H

#include "file_stamp.h"
#include "temporary_name.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A descriptor on POSIX, a HANDLE on Windows; both are -1 when none is open.
using NativeHandle = std::intptr_t;
constexpr NativeHandle noHandle = -1;

// errno on POSIX, a Win32 error on Windows; noError for none.
using SystemError = int;
constexpr SystemError noError = 0;

// Which file a handle or a name shows, whatever its spelling.
struct FileIdentity {
    std::uint64_t volume;
    std::uint64_t file;
    std::uint64_t fileHigh = 0;  // the upper half of a 128-bit file id (Windows, ReFS); 0 elsewhere
};

inline bool sameIdentity(const FileIdentity& one, const FileIdentity& other)
{
    return one.volume == other.volume && one.file == other.file && one.fileHigh == other.fileHigh;
}

// The identity of the file a path names, its links followed, or of the
// file open as a handle (platform_*.cpp).
SystemError identityOfPath(const char* path, FileIdentity* identity);
SystemError identityOfHandle(NativeHandle handle, FileIdentity* identity);

// --- The to-file's path, its folder and its name (folder_*.cpp) ---------------

// A FIFO is a stream that lives in a folder, under the rules of that
// folder; a device or a terminal is a stream alone.
enum TargetKind { targetMissing, targetRegular, targetFifo, targetStream };

// What the system's own open of the to-file's path found, asked once. The
// open creates nothing and truncates nothing; it follows links by the
// system's rules and refuses a file the user may not write, as cat's open
// would.
struct Target {
    TargetKind kind;
    NativeHandle handle;  // open for writing; noHandle where missing
    FileIdentity identity;
    std::uint32_t links;
    std::uint32_t owner;  // owner, group and mode bits where the system has them, else 0
    std::uint32_t group;
    std::uint32_t mode;
    std::int64_t mount;   // the mount the file is on, -1 where unknown
    bool awaitingReader;  // a FIFO without a reader: the handle shows it, but writes nothing
    // noError where the handle is open for writing; else why it is not:
    // another program holds the file so that nothing may write it, but a
    // rename may still go over it (Windows: a holder that shares reading
    // and deletion, not writing). The handle then only reads what a
    // replacement carries, and every other way fails with this cause.
    SystemError writeRefused = noError;
    // A file's size and change time as the open found it, asked with its
    // identity: what a replacement's commit checks the old file against.
    FileStamp stamp = {0, 0, 0};
};

// The caller's own open descriptor that the path names (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N), open for writing; noHandle
// where the path names none.
NativeHandle callersDescriptorNamed(const char* path);

// The error "bad descriptor" where the path names one of the caller's
// descriptors that the caller never opened (standard output closed with
// >&-), else noError. Asked before the run opens anything, which would
// take that number: the name would then lead to one of the run's own
// files.
SystemError checkDescriptorName(const char* path);

// Opens the to-file's path as cat would, without creating or truncating
// it, and without waiting: a FIFO that has no reader yet is opened only to
// be looked at (awaitingReader), and a file that another program's hold
// lets nothing write, where a replacement could still go over it, only to
// read its attributes (writeRefused). A missing file is no failure.
SystemError openTarget(const char* path, Target* target);

// Opens the path of a FIFO that had no reader for writing, waiting for its
// reader as cat's open waits.
SystemError openTargetWaiting(const char* path, Target* target);

// The longest name in a folder, as UTF-8, with its zero.
constexpr std::size_t nameCapacity = 1024;

// The folder that holds the to-file, opened once, and the to-file's name
// in it. Every later step goes through this handle, so that a folder
// renamed or swapped for a link meanwhile never redirects the merge. Its
// own facts are asked once, by lookAtFolder, where the policy needs them.
struct Folder {
    NativeHandle handle;
    bool readable;         // open for reading its flags and syncing it, not for finding names alone
    FileIdentity identity;
    std::uint32_t owner;
    std::uint32_t mode;
    std::int64_t mount;
    char name[nameCapacity];
    bool identityKnown = false;  // lookAtFolder could ask it
};

enum NameShows { nameShowsFile, nameShowsNothing, nameShowsOther };

// What a folder's name shows: a file (anything but a link or a folder),
// with its identity and links, nothing, or something else.
struct NameSeen {
    NameShows shows;
    FileIdentity identity;
    std::uint32_t links;
};

enum FolderOpened { folderOpened, folderFailed, folderLinkBarred };

struct FolderOpening {
    FolderOpened result;
    SystemError error;
    NameSeen seen;  // what the name shows there, once opened
};

// The most symbolic links followed from the to-file's name, one after
// another: a chain of 40 is followed and the 41st link refused, as Linux's
// own path walk does.
constexpr int linkHopsAtMost = 40;

// Opens the folder of the file the target's open reached, following the
// path's links one by one by the system's rules: a symbolic link stays a
// link, and the file it leads to is written in its own folder; for a
// to-file not made yet, in the folder that the link's target names.
// folderLinkBarred where the rule for links in sticky folders that others
// may write (fs.protected_symlinks) bars following one.
FolderOpening openFolderOf(const char* path, const Target& target, Folder* folder);

// What the name shows in the folder now.
SystemError lookAtName(const Folder& folder, NameSeen* seen);

// Asks the folder's own facts: its owner, mode and mount, and its
// identity, which only a staged merge's record needs: a folder that
// cannot tell it (a network share on Windows) leaves it unknown, and the
// error is for the others alone.
SystemError lookAtFolder(Folder* folder);

// What the file open as `handle` shows now, in one look: which file it is,
// its stamp, and its names, asked of the file system itself (0 once its
// last one is gone).
struct FileNow {
    FileIdentity identity;
    FileStamp stamp;
    std::uint32_t links;
};

SystemError lookAtFile(NativeHandle handle, FileNow* now);

// True where the system's rules for files and FIFOs in sticky folders that
// others may write (fs.protected_regular, fs.protected_fifos) bar this user
// from the target. A rule the system does not let the tool read is applied
// at its strictest. After lookAtFolder.
bool barredInStickyFolder(const Folder& folder, const Target& target);

// True where the target is a mount point of its own (a single file bound
// in, as containers do), which no rename can replace. After lookAtFolder.
bool targetIsMountPoint(const Folder& folder, const Target& target);

// True where the folder takes new names but renames none (chattr +a).
bool folderRenamesNothing(const Folder& folder);

// True where the system renames over no file that a program holds open, as
// the run holds its inputs (Windows).
bool systemRenamesOverNoOpenFile();

// True where a rename over the old file failed only because another
// program holds it open (Windows: a log viewer, the indexer).
bool renameBarredByOpenFile(SystemError error);

// Holds the old file that a replacement goes over, open as `target`, so
// that no other program can remove or rename it until the handle closes,
// nor so put another file at its name that its identity may be given again
// (a FAT entry's place): on Windows the file is opened again without
// sharing deletion, and the handle swapped for that one. POSIX systems
// have no such hold: the open descriptor already keeps the inode from
// being given to another file. The error, the handle as it was, where the
// hold cannot be taken (another program holds the file for deletion).
SystemError holdAgainstRemoval(Target* target);

// Opens the file at the folder's name again, for writing, without
// following a link there: the target's handle and identity then are that
// file's, which the caller checks is still the one it found.
SystemError reopenTarget(const Folder& folder, Target* target);

// --- The temporary file (temporary_*.cpp) -------------------------------------

// Where a temporary file stands. A transient or hidden one is the run's to
// remove: from its creation until it is kept, put in place or removed, it
// is the interrupt's cleanup record.
enum TemporaryState {
    temporaryNone,
    temporaryTransient,  // nothing of it outlives the process (no name yet, or deleted on close)
    temporaryHidden,     // under a hidden name, removed by the run
    temporaryKept,       // under a hidden name that outlives the run
    temporaryInPlace,    // at the to-file's name: the to-file now
};

// The file the merge is written to before it is put in place: in the
// to-file's folder, or for a staged merge in the system's temporary folder.
struct Temporary {
    NativeHandle handle;   // open for reading and writing
    NativeHandle folder;   // the folder it was made in
    bool ownsFolder;       // that folder is the system's, opened for it
    TemporaryState state;
    FileIdentity identity; // what its removal checks
    char name[temporaryNameSize];
};

// Creates the temporary file in `folder` for the to-file `toFileName`:
// transient where the system offers it, else under a hidden name, never
// through an existing one. Private to the user, or for a new to-file with
// the mode a new file gets. It is the cleanup record from then on.
SystemError createTemporary(NativeHandle folder, const char* toFileName, bool isPrivate, Temporary* temporary);

// True where a failed creation means that the folder takes no new file
// from this user (no permission, a read-only folder), rather than a fault
// such as a full disk.
bool folderTakesNoNewFile(SystemError error);

// Opens a temporary folder outside the to-file's, in the order they are
// tried: 0 the user's own (TMPDIR; on Windows the folder GetTempPathW
// names), 1 the system's (/tmp). noHandle where there is none.
NativeHandle openSystemTemporaryFolder(int choice);

// Whether a staged merge is safe in the folder from other users: a folder
// of this user's or root's, which others may not write but for a sticky
// one, on a file system that no other user serves (FUSE). Where not, the
// error says that the user may not write there.
SystemError checkFolderForStaging(NativeHandle folder);

// Gives a transient temporary file a name that outlives the process, so
// that whatever stops the run from here leaves it to be found: a hidden
// name made from the to-file's. It is no longer the cleanup record.
SystemError keepTemporary(Temporary* temporary, const char* toFileName);

// The same under the hidden name `name`, which must be free, for a
// transient temporary file whose name is recorded before it is given.
SystemError keepTemporaryAs(Temporary* temporary, const char* name);

// A seed for a temporary name's letters (temporary_name.h): this moment,
// this process and the attempt.
std::uint32_t temporarySeed(int attempt);
// True where a name could not be given because a file has it already.
bool nameTaken(SystemError error);

// putLeftAside: the old file is left under the temporary file's name,
// which another program's swap of the names put it at.
enum PutResult { putDone, putFailed, putFoundOther, putLeftAside };

struct PutOutcome {
    PutResult result;
    SystemError error;  // for putFailed
};

// Puts the temporary file at the folder's name, within the same folder:
// over the file `replacing` is, else only while the name is free. Where
// the system can swap the two names in one step, what comes out from under
// the name is checked, and swapped back unless it is `replacing`
// (putFoundOther); elsewhere the name is checked again just before, where
// the file system cannot do it in one step, under a lock of the folder
// that every run takes for that. Once in place, it is no longer the
// cleanup record.
PutOutcome putTemporaryAt(Temporary* temporary, const Folder& folder, const FileIdentity* replacing);

// Removes the temporary file, kept or not, while its name still shows the
// file this run made; safe in an interrupt handler. One in place stays.
void removeTemporary(const Temporary* temporary);

// Removes the temporary file's name, kept or not, where it still shows
// the file this run made, as asked through the name, never one whose
// identity is unknown; noError where it shows nothing or another file. The
// error where the name is left; one that removalAwaitsRelease takes where
// the file system keeps the name of a file that is still open somewhere
// (on Windows, after its delete disposition). Its handle may be closed.
SystemError removeTemporaryName(const Temporary* temporary);

// True where a removal failed as one does on a file system that keeps room
// for an open file (fuse2fs at a full disk) until the release that follows
// its last close reaches it, which a close does not wait for.
bool removalAwaitsRelease(SystemError error);

// --- Files by their handles (temporary_*.cpp) ----------------------------------

// A buffered stream over a copy of the handle: closing the stream leaves
// the handle open.
SystemError streamOver(NativeHandle handle, std::FILE** stream);
SystemError copyOfHandle(NativeHandle handle, NativeHandle* copy);
void closeHandle(NativeHandle handle);
// Closes a handle that a merge was written through: the error where the
// close fails (a network file system's late write error).
SystemError closeWritten(NativeHandle handle);
SystemError sizeOf(NativeHandle handle, std::uint64_t* size);
SystemError syncData(NativeHandle handle);
// Syncs a file's data where it is a file on a disk; noError for a stream.
SystemError syncIfFile(NativeHandle handle);
// Makes a file put at its name durable: the file under that name, and the
// folder that holds the name.
SystemError syncRename(const Folder& folder, const Temporary& temporary);
// Syncs a folder, open for reading or only to find names in, so that a
// name made or removed in it lasts; one the user may not read is left to
// the system.
SystemError syncFolder(NativeHandle folder);
// Takes room for the file to grow to `size` bytes without changing its
// size; where the file system cannot reserve, checks that it has the room.
SystemError reserveRoom(NativeHandle handle, std::uint64_t size);
// Gives back the room reserved for `size` bytes that the file has not
// grown into, never cutting it: it is cut at the size it has (a program
// that appends in that very instant could lose its bytes to the cut).
SystemError giveBackRoom(NativeHandle handle, std::uint64_t size);
// Copies bytes [offset, end) of `from` to `to` as one range starting at
// `at`, whatever the end of `to` is by then; copyRange at the same offsets.
SystemError copyRangeTo(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to,
                        std::uint64_t at);
SystemError copyRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to);
// Cuts a file to `size` bytes.
SystemError cutTo(NativeHandle handle, std::uint64_t size);
// Readies the to-file to be written through: its writes wait, as they
// would for cat, and where `truncate`, it is cut to nothing as "wb" cuts it.
SystemError writeThrough(NativeHandle handle, bool truncate);
// The handle under a stream.
NativeHandle handleOfStream(std::FILE* stream);
// Writes out what a stream holds; closes it, which writes it out too.
SystemError flushStream(std::FILE* stream);
SystemError closeStream(std::FILE* stream);

// Where the block copy writes: at an offset of its own, or where the file
// stands.
enum CopyPlace { copyAtOffset, copyWhereItStands };

// The block copy, the one loop every copy falls back on: bytes from `from`
// at *offset up to `end`, or to the input's end, through one buffer onto
// `to` as `place` says (at *toOffset for copyAtOffset). Advances *offset,
// and *toOffset, by what was copied, which is short only at the input's
// end. Returns the error that stopped it.
SystemError copyThroughBuffer(NativeHandle from, std::uint64_t* offset, std::uint64_t end, NativeHandle to,
                              CopyPlace place, std::uint64_t* toOffset);

// --- A lock on a log (platform_*.cpp) -----------------------------------------

// Tries once to take an exclusive lock on the file open as `handle`,
// which lasts while the handle is open. Runs that lock one file take turns.
SystemError tryLock(NativeHandle handle);
// True where the lock is another's for now, and worth waiting for.
bool lockIsBusy(SystemError error);
// Lets go of the lock taken on the file open as `handle`, which stays open.
void letGoOfLock(NativeHandle handle);
// Waits a little, for the next try.
void pauseMilliseconds(int milliseconds);

// --- The old file's attributes (attributes_*.cpp) --------------------------------

// The step of the carrying that failed, each its own question below.
enum CarryStep {
    carryDone,
    carryReadingOld,     // what the old file has could not be read
    carryInodeFlags,     // the inode flags or project ID were not taken
    carryOwner,          // the owner and group
    carryAttribute,      // an access control list or an extended attribute
    carryAclRemoval,     // the access ACL that the folder gave, where the old file has none
    carryMode,           // the mode, or the file attributes
    carryReadBack,       // what was set did not stay set
};

struct Carrying {
    CarryStep step;
    SystemError error;
};

// Gives the empty temporary file what others see of the old to-file: its
// owner, group, mode and access control, its attributes and flags.
Carrying carryAttributes(const Target& from, NativeHandle to);

// True where the carrying failed only because the user or the file system
// cannot give the temporary file what the old file has: the merge is then
// written in place, which keeps it all ("not permitted, so staged").
bool carryFailureOk(const Carrying& carrying);

// --- Interrupts (interrupts_*.cpp) ----------------------------------------------

// From arming on, an interrupt (Ctrl-C, SIGTERM, SIGHUP, closing the
// console) removes the temporary file that is the cleanup record, where
// there is one, then ends the run as the interrupt would have. An
// interrupt the tool was started to ignore stays ignored.
void armInterruptCleanup();

// The cleanup record, set and dropped by the temporary file alone, with
// the interrupts held: registerCleanup makes it the record, dropCleanup
// lets it go where it is the record.
void registerCleanup(const Temporary* temporary);
void dropCleanup(const Temporary* temporary);

// Interrupts wait while held: holdInterrupts holds those that clean up,
// holdEveryInterrupt every signal that can wait; holding while held only
// adds to what is held. releaseInterrupts lets them through again.
void holdInterrupts();
void holdEveryInterrupt();
void releaseInterrupts();

#endif
