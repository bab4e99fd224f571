// What a case needs from the machine, each need declared once here and
// named at the top of every case that has it:
//
//     REQUIRE(needStrace());
//
// Each need is "" where the machine meets it, else the reason a case that
// has it cannot run here, which the case skips with. The suite lists every
// skipped case with its reason at the end of a ctest run (suite_main.cpp
// and skip-reasons.cmake).
#ifndef LOGSPLICE_TESTS_PREREQUISITES_H
#define LOGSPLICE_TESTS_PREREQUISITES_H

#include <gtest/gtest.h>

#include <string>

// Skips the case with its reason unless the need is met. Nothing of the
// case may run before its needs.
#define REQUIRE(need)                                        \
    if (const std::string unmet_ = (need); unmet_.empty()) { \
    } else                                                   \
        GTEST_SKIP() << unmet_

// A fault or a feature only a POSIX system has ("a FIFO", "/dev/full").
std::string needPosix(const std::string& what);
// A Windows console, as the suite has one in a terminal.
std::string needWindowsConsole();
// strace, tracing the tool itself rather than an emulator.
std::string needStrace();
// strace on the tool, to hold a run at a call (held_call.h) or make a call
// fail: on POSIX systems on the tool's own calls, under wine on the host's
// calls that wine makes for the tool in its process.
std::string needTracedTool();
// A signal ("SIGINT") sent to the running tool: on POSIX systems kill's;
// under wine the host's signal to wine's process, which strace sends at one
// of the tool's calls: SIGINT, which wine gives the tool as Ctrl-C, and
// SIGKILL, which ends it as TerminateProcess does. SIGHUP, SIGTERM and
// SIGQUIT go as their Windows counterparts, a console event
// (consoleEventFor); Windows has no counterpart of the others.
std::string needSignal(const std::string& signalName);
// Root, for what the case does with it.
std::string needRoot(const std::string& forWhat);
// Another user to run the tool as: nobody, through setpriv, as root.
std::string needAnotherUser();
// A folder in memory, another file system than the work folder's: /dev/shm.
std::string needMemoryFolder();
// A file system of a kind that the suite mounts around each binary's run,
// where it runs as root: "ext4", "xfs", "btrfs", "small-ext4" (32 MiB) from
// tests/file-systems, "small-tmpfs" (1 MiB) from tests/small-disk.
std::string needFileSystem(const std::string& kind);
// A program on PATH, and what the case uses it for.
std::string needCommand(const std::string& name, const std::string& forWhat);
// The same on the host that runs the case's host commands: under wine,
// wine's host, whose shell the case runs it in (root's folders included).
std::string needHostCommand(const std::string& name, const std::string& forWhat);
// FUSE and bindfs, as root, to lay a file system another program serves
// over a folder; under wine on wine's host, through whose drive the
// Windows build reaches it.
std::string needFuse();
// User attributes that setfattr can set on a file in the suite's
// temporary folder, and access ACLs that setfacl can.
std::string needAttributes();
std::string needAcls();

#endif
