// The mechanisms the to-file's policy (to_file.cpp) is built on: small
// operations that take handles and return results, one implementation per
// platform (folder_, temporary_, attributes_ and interrupts_ with _posix.cpp
// and _windows.cpp). None of them decides anything: each failure that sends
// the merge another way is named by one predicate here, which both
// platforms answer. None keeps state, but for the interrupt's one cleanup
// record. A failed call leaves its cause in lastSystemError().
#ifndef LOGSPLICE_FILE_SYSTEM_H
#define LOGSPLICE_FILE_SYSTEM_H

#include "platform.h"
#include "temporary_name.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A descriptor on POSIX, a HANDLE on Windows; both are -1 when none is open.
using NativeHandle = std::intptr_t;
constexpr NativeHandle noHandle = -1;

// Which file a handle or a name shows, whatever its spelling.
struct FileIdentity {
    std::uint64_t volume;
    std::uint64_t file;
};

inline bool sameIdentity(const FileIdentity& one, const FileIdentity& other)
{
    return one.volume == other.volume && one.file == other.file;
}

// --- The to-file's path, its folder and its name (folder_*.cpp) ---------------

// A FIFO is a stream that lives in a folder, under the rules of that
// folder; a device or a terminal is a stream alone.
enum TargetKind { targetMissing, targetRegular, targetFifo, targetStream };

// What the system's own open of the to-file's path found. The open creates
// nothing and truncates nothing; it follows links by the system's rules and
// refuses a file the user may not write, as cat's open would.
struct Target {
    TargetKind kind;
    NativeHandle handle;  // open for writing; noHandle where missing
    FileIdentity identity;
    std::uint32_t links;
};

// The caller's own open descriptor that the path names (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N), open for writing; noHandle
// where the path names none.
NativeHandle callersDescriptorNamed(const char* path);

// Opens the to-file's path as cat would, without creating or truncating
// it: a FIFO waits for its reader. False where it cannot be opened; a
// missing file is no failure.
bool openTarget(const char* path, Target* target);

// The longest name in a folder, as UTF-8, with its zero.
constexpr std::size_t nameCapacity = 1024;

// The folder that holds the to-file, opened once, and the to-file's name
// in it. Every later step goes through this handle, so that a folder
// renamed or swapped for a link meanwhile never redirects the merge.
struct Folder {
    NativeHandle handle;
    char name[nameCapacity];
};

enum FolderOpened { folderOpened, folderFailed, folderLinkBarred };

// Opens the folder of the file the target's open reached, following the
// path's links one by one by the system's rules: a symbolic link stays a
// link, and the file it leads to is written in its own folder.
// folderLinkBarred where the rule for links in sticky folders that others
// may write (fs.protected_symlinks) bars following one.
FolderOpened openFolderOf(const char* path, const Target& target, Folder* folder);

enum NameShows { nameShowsFile, nameShowsNothing, nameShowsOther, nameUnreadable };

// What the name shows in the folder now: a file (anything but a link or a
// folder), with its identity and links, nothing, or something else.
NameShows lookAtName(const Folder& folder, FileIdentity* identity, std::uint32_t* links);

// True where the system's rules for files and FIFOs in sticky folders that
// others may write (fs.protected_regular, fs.protected_fifos) bar this user
// from the target. A rule the system does not let the tool read is applied
// at its strictest.
bool barredInStickyFolder(const Folder& folder, const Target& target);

// True where the target is a mount point of its own (a single file bound
// in, as containers do), which no rename can replace.
bool targetIsMountPoint(const Folder& folder, const Target& target);

// True where the folder takes new names but renames none (chattr +a).
bool folderRenamesNothing(const Folder& folder);

// True where the system renames over no file that a program holds open, as
// the run holds its inputs (Windows).
bool systemRenamesOverNoOpenFile();

// --- The temporary file (temporary_*.cpp) -------------------------------------

// The file the merge is written to before it is put in place: in the
// to-file's folder, or for a staged merge in the system's temporary folder.
struct Temporary {
    NativeHandle handle;   // open for reading and writing
    NativeHandle folder;   // the folder it was made in
    bool ownsFolder;       // that folder is the system's, opened for it
    bool transient;        // nothing of it outlives the process (no name yet, or deleted on close)
    FileIdentity identity; // what its removal checks
    char name[temporaryNameSize];
};

// Creates the temporary file in `folder` for the to-file `toFileName`:
// transient where the system offers it, else under a hidden name, never
// through an existing one. Private to the user, or for a new to-file with
// the mode a new file gets.
bool createTemporary(NativeHandle folder, const char* toFileName, bool isPrivate, Temporary* temporary);

// True where a failed creation means that the folder takes no new file
// from this user (no permission, a read-only folder), rather than a fault
// such as a full disk.
bool folderTakesNoNewFile(int error);

// Opens a temporary folder outside the to-file's, in the order they are
// tried: 0 the user's own (TMPDIR; on Windows the folder GetTempPathW
// names), 1 the system's (/tmp). noHandle where there is none.
NativeHandle openSystemTemporaryFolder(int choice);

// True where a staged merge is safe in the folder from other users: a
// folder of this user's or root's, which others may not write but for a
// sticky one, on a file system that no other user serves (FUSE). Where
// not, the cause is that the user may not write there.
bool folderSafeForStaging(NativeHandle folder);

// Gives a transient temporary file a name that outlives the process, so
// that whatever stops the run from here leaves it to be found: a hidden
// name made from the to-file's.
bool keepTemporary(Temporary* temporary, const char* toFileName);

enum PutResult { putDone, putFailed, putFoundOther };

// Puts the temporary file at the folder's name, within the same folder:
// over the file `replacing` is, else only while the name is free. Where
// the system can swap the two names in one step, what comes out from under
// the name is checked, and swapped back unless it is `replacing`
// (putFoundOther); elsewhere the caller has checked the name just before.
PutResult putTemporaryAt(Temporary* temporary, const Folder& folder, const FileIdentity* replacing);

// Removes the temporary file, while its name still shows the file this run
// made; safe in an interrupt handler.
void removeTemporary(const Temporary* temporary);

// Closes what the temporary file holds open.
void closeTemporary(Temporary* temporary);

// --- Files by their handles (temporary_*.cpp) ----------------------------------

// A buffered stream over a copy of the handle: closing the stream leaves
// the handle open.
std::FILE* streamOver(NativeHandle handle);
NativeHandle copyOfHandle(NativeHandle handle);
void closeHandle(NativeHandle handle);
bool sizeOf(NativeHandle handle, std::uint64_t* size);
bool syncData(NativeHandle handle);
// Syncs a file's data where it is a file on a disk; true for a stream.
bool syncIfFile(NativeHandle handle);
// Makes a file put at its name durable: the file under that name, and the
// folder that holds the name.
bool syncRename(const Folder& folder, const Temporary& temporary);
// Takes room for the file to grow to `size` bytes without changing its
// size; where the file system cannot reserve, checks that it has the room.
bool reserveRoom(NativeHandle handle, std::uint64_t size);
// Copies bytes [offset, end) of `from` over `to` at the same offsets.
bool copyRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to);
// Appends bytes [offset, end) of `from` at the end of `to`, wherever that
// is by then: never over what another program has appended.
bool appendRange(NativeHandle from, std::uint64_t offset, std::uint64_t end, NativeHandle to);
// Cuts a file to `size` bytes.
bool cutTo(NativeHandle handle, std::uint64_t size);
// Readies the to-file to be written through: its writes wait, as they
// would for cat, and where `truncate`, it is cut to nothing as "wb" cuts it.
bool writeThrough(NativeHandle handle, bool truncate);
// The handle under a stream.
NativeHandle handleOfStream(std::FILE* stream);

// --- The old file's attributes (attributes_*.cpp) --------------------------------

enum CarryResult { carried, carryNotPermitted, carryFailed };

// Gives the empty temporary file what others see of the old to-file: its
// owner, group, mode and access control, its attributes and flags.
// carryNotPermitted where the user or the file system cannot set one.
CarryResult carryAttributes(NativeHandle from, NativeHandle to);

// --- Interrupts (interrupts_*.cpp) ----------------------------------------------

// From arming until disarming, an interrupt (Ctrl-C, SIGTERM, SIGHUP,
// closing the console) removes the temporary file named by the cleanup
// record, then ends the run as the interrupt would have. An interrupt the
// tool was started to ignore stays ignored.
void armInterruptCleanup();
void disarmInterruptCleanup();

// The cleanup record; nullptr for none. Set only while interrupts are held.
void setCleanupRecord(const Temporary* temporary);

// Interrupts wait while held: holdInterrupts holds those that clean up,
// holdEveryInterrupt every signal that can wait; holding while held only
// adds to what is held. releaseInterrupts lets them through again.
void holdInterrupts();
void holdEveryInterrupt();
void releaseInterrupts();

#endif
