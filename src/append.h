// The append in place, the to-file's way where it is from file 1 and a
// copy would cost the whole log: only what the merge adds is written, the
// staged tail at the end the run read up to and then the count, so that
// time and room follow the day. Whole or undone after any cut: a record of
// the intent is on the log before the first byte of the tail, and the next
// run into that log resolves a record it finds before anything else.
#ifndef LOGSPLICE_APPEND_H
#define LOGSPLICE_APPEND_H

#include "file_stamp.h"
#include "file_system.h"
#include "to_file.h"

#include <cstdint>

struct AppendPlan {
    NativeHandle log;    // the to-file, open for writing
    NativeHandle reading;  // the same log, the input the run read it from
    NativeHandle tail;   // the staged tail, all that the merge adds after the log
    FileStamp stamp;     // the log as the run read it
    std::uint16_t oldCount;
    std::uint16_t newCount;
};

// True where the log can be appended to in place: the file system keeps a
// record on it, and shares no blocks (a copy there costs nothing, and the
// replacement, which a reader sees old or new and whole, stays).
bool appendSuits(NativeHandle log, NativeHandle reading, std::uint64_t size);

// Puts the staged tail and the count in: the record, synced; the tail as
// one range at the old end, synced; the count, synced; the record retired,
// synced. The log must be as the run read it, which the caller has checked
// with every interrupt held. Whatever fails, the log is cut back to what it
// held, or the record stays for the next run to do that.
ToFileFailure commitAppend(const AppendPlan& plan);

// Gives a staged merge, to be copied in over a log that must keep its
// inode, its lasting name. Where it is beside the log and has no name yet,
// and the log keeps a record, the name is put on the log first ("staged
// SIZE NAME"), synced, then given, and the staged file synced under it:
// so that a run cut anywhere from here on leaves the next run either the
// log as it was, or the whole merge to finish the copy-in with. Where it
// is in a temporary folder, it is kept and synced, and the record says
// only that a copy-in from there is under way ("apart SIZE NAME"), for
// the next run to refuse the log rather than take it torn. Else it is
// kept as before, without a record (so too beside a log whose folder
// cannot tell its identity, which the record names). *recorded tells
// whether there is one.
SystemError keepStaged(NativeHandle log, const Folder& folder, Temporary* staged, std::uint64_t size,
                       bool* recorded);

// Retires the record of a staged copy-in, synced, once the copy-in is
// synced or was not made.
SystemError retireStagedCopyIn(NativeHandle log, bool recorded);

// Resolves what a merge written in place that was cut short left on the
// file at the to-file's path, before the run does anything else: an append
// that had finished keeps its merge, any other is cut back to the old size
// and count; a staged copy-in is finished. Each is told on standard error.
// reasonNone where nothing stands in the way of the run.
ToFileFailure resolveCutAppend(const char* path);

// Whether an input, named `path`, holds the record of a merge cut short:
// reasonCutAppend, for it is only read, so the run fails and leaves it to
// a merge into it. A record of a merge under way, which holds the log's
// lock, is waited for as a merge into the log waits (reasonLocked after a
// minute), and the input is then read as that merge left it. `locked` is
// the log whose lock the run holds itself, or noHandle.
ToFileFailure cutAppendOnInput(NativeHandle input, const char* path, NativeHandle locked);

// True where an input that is a file, once read, still shows the log the
// run read: the count it read and the size it read up to (`sizeRead`; for
// from file 2 shorter than a header, at most `sizeRead`); or the record of
// an append into it that began after it was read, from just that log. An
// append that ran while the input was read would give the run its day
// under the old count, or the new count over part of it. True where the
// file system keeps no record: nothing is appended in place there.
bool inputStillAsRead(NativeHandle input, std::uint16_t countRead, std::uint64_t sizeRead, bool atMost);

#endif
