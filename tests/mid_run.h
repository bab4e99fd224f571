// What the cases need to act on the to-file while a merge runs, the same
// on every platform: an input stream written at the case's own pace, so
// that it holds a merge between the opening of the to-file and its commit
// (a FIFO on POSIX systems, a named pipe on Windows), and a folder link
// that can be pointed elsewhere.
#ifndef LOGSPLICE_TESTS_MID_RUN_H
#define LOGSPLICE_TESTS_MID_RUN_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

struct HeldInput {
    std::string path;      // what the tool is given
    std::intptr_t handle;  // the writing end, or -1
    bool readerCame;       // the tool has opened the input
};

// Makes the input; on POSIX a FIFO named `name` in `folder`.
bool makeHeldInput(const std::filesystem::path& folder, const std::string& name, HeldInput* input);

// Writes bytes to the input; the first write waits for the tool to open it.
bool feedHeldInput(HeldInput* input, const std::string& bytes);

// Ends the input, and removes it: the tool then reads its end.
void closeHeldInput(HeldInput* input);

// Windows only: a named pipe that the tool writes to as its to-file, read
// to its end by a thread of the suite's into `received`; or, where `most`
// is given, read for that many bytes, then left, as `head -c` leaves it.
struct PipeReader;
PipeReader* startPipeReader(const std::string& name, std::string* path, std::size_t most = SIZE_MAX);
// Waits for the writer's end and gives what it wrote; a writer that never
// came gives nothing.
std::string finishPipeReader(PipeReader* reader);

// Windows only: feeds `bytes` to the held input from a thread of the
// suite's, then ends it; finishFeeding waits for that, and lets a feed
// that no reader ever took go.
struct PipeFeeder;
PipeFeeder* startFeeding(HeldInput* input, const std::string& bytes);
void finishFeeding(PipeFeeder* feeder);

// Points the folder link `link` at `target` (a name beside it), making it
// where it is missing; in one step where it stands already. False where
// this system cannot make one: Windows without the right, wine (whose own
// links are stubs) but through the host's ln.
bool pointFolderLink(const std::filesystem::path& link, const std::string& target);

// Removes a folder link that pointFolderLink made.
void removeFolderLink(const std::filesystem::path& link);

// True when the suite runs under wine.
bool underWine();

// Under wine: runs a command line in the host's sh, in the current folder,
// and waits for it; paths in it go in double quotes. False where it cannot
// be started, or not under wine.
bool runHostShell(const std::string& commandLine);

// Under wine: whether such a command line succeeds ("test -L link").
bool hostShellSucceeds(const std::string& commandLine);

// Under wine: starts such a command line and leaves it running.
bool startHostShell(const std::string& commandLine);

// Under wine: the host's name for a path; empty elsewhere.
std::string hostPathOf(const std::filesystem::path& path);

#endif
