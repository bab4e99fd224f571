// logsplice: merge two log files into a third.
//
// The merged log is from file 1 whole, then the body of from file 2 (its
// header left behind), with the sum of both counts at offset 6. Every other
// byte passes through unchanged. Exit status: 0 after a merge, --help and
// --version, 2 after the usage line, 1 after any other message. Each
// message is one line on standard output, as callers parse it, or on
// standard error where the to-file is standard output; the cause follows
// on standard error. An existing to-file is replaced only once the whole
// merge is written: a failure or an interrupt leaves it as it was.
#include "append_record.h"
#include "holders.h"
#include "log_header.h"
#include "merge.h"
#include "platform.h"
#include "shown_path.h"

#include <cstdio>
#include <cstring>

#ifndef LOGSPLICE_VERSION
#define LOGSPLICE_VERSION "unknown"
#endif

static const char* const usageLine = "Usage: logsplice from1.log from2.log to.log\n";
static const char* const roleNames[] = {"", "from file 1", "from file 2", "to-file"};
static const char* const actionNames[] = {"opening", "reading", "writing"};

// What a person can act on, for the cause line.
static const char* causeOf(const ToFileFailure& cause)
{
    switch (cause.reason) {
    case reasonSystem:
        return cause.error != 0 ? systemErrorText(cause.error) : "the system gave no reason";
    case reasonSameAsInput:
        return "it is also an input, which writing it directly would overwrite before it is read";
    case reasonNameMoved:
        return "the name no longer leads to the file that was opened";
    case reasonStickyFolder:
        return "refused by the kernel's rule for another user's file in a sticky folder (fs.protected_regular)";
    case reasonStickyFifo:
        return "refused by the kernel's rule for another user's FIFO in a sticky folder (fs.protected_fifos)";
    case reasonStickyLink:
        return "refused by the kernel's rule for another user's link in a sticky folder (fs.protected_symlinks)";
    case reasonLocked:
        return "locked by another process; gave up after waiting a minute";
    case reasonGrew:
        return "the log grew while it was merged; nothing was changed";
    case reasonGrewDuringCopyIn:
        return "the log changed while the merge was copied in; the whole merge is kept in a hidden .tmp- file "
               "beside it or in the temporary folder";
    case reasonGrewDuringAppend:
        return "the log changed while the day was appended; its count is the old one, and the day's bytes "
               "past its old end may lie over what came meanwhile";
    case reasonReplacedMeanwhile:
        return "another run or program replaced the to-file or wrote into it meanwhile; this merge was not applied";
    case reasonChangedMeanwhile:
        return "the log changed meanwhile; nothing was changed";
    case reasonInputChanged:
        return "it changed while it was read (a merge into it, or another program); nothing was changed";
    case reasonCutAppend:
        return "a merge into this log was cut short; a merge into it first finishes or undoes that; "
               "nothing was changed";
    case reasonCutAppendChanged:
        return "a merge into this log was cut short, and the log has changed since; nothing was changed";
    case reasonCutAppendElsewhere:
        return "a merge into this log was cut short, and its staged merge is in another folder, beside the "
               "name it was merged under; a merge into the log by that name finishes it; nothing was changed";
    case reasonCutAppendForeign:
        return "a merge into this log was cut short, and the staged merge its record names is not the one this "
               "tool made; nothing was changed";
    case reasonCutAppendUnreadable: {
        static char tempText[160];
        std::snprintf(tempText, sizeof tempText,
                      "the log holds a record of an append (%s) that this tool cannot read; nothing was changed",
                      appendRecordName);
        return tempText;
    }
    case reasonCutCopyInApart: {
        static char tempText[320];
        std::snprintf(tempText, sizeof tempText,
                      "a merge copied in from the temporary folder was cut short, and the log may be torn; the whole "
                      "merge is kept there, under the name its record (%s) gives: copy it over the log, then remove "
                      "the record; nothing was changed",
                      appendRecordName);
        return tempText;
    }
    case reasonNone:
        break;
    }
    return "failed";
}

// Where another program's hold on the file made the failure, the
// programs that hold it, as far as the system can tell, for the cause
// line: "; held open by notepad.exe (pid 1234)"; empty where it cannot.
struct HoldersText {
    char text[4 * (4 * sizeof FileHolder::name + 32) + 32];
};

static const char* holdersOfFailure(const ToFileFailure& cause, const char* path, HoldersText* told)
{
    constexpr int tempTold = 4;
    FileHolder tempHolders[tempTold];
    const int tempCount =
        cause.reason == reasonSystem && heldByAnotherProgram(cause.error) ? holdersOf(path, tempHolders, tempTold) : 0;
    // Another program chooses the name it is known by: it is shown as a
    // path is, so that no control character reaches the terminal.
    ShownPath tempShown;
    std::size_t tempUsed = 0;
    told->text[0] = '\0';
    for (int i = 0; i < tempCount && i < tempTold; ++i) {
        tempUsed += static_cast<std::size_t>(std::snprintf(
            told->text + tempUsed, sizeof told->text - tempUsed, "%s%s (pid %lu)", i == 0 ? "; held open by " : ", ",
            shownPath(tempHolders[i].name, &tempShown), static_cast<unsigned long>(tempHolders[i].process)));
        if (tempUsed >= sizeof told->text) {
            return told->text;
        }
    }
    if (tempCount > tempTold) {
        std::snprintf(told->text + tempUsed, sizeof told->text - tempUsed, " and %d more", tempCount - tempTold);
    }
    return told->text;
}

// Prints the line that says what failed, with the path as typed (its
// control characters escaped), and the cause on standard error. Where the
// to-file is standard output, the line goes to standard error too, never
// into the data. Never inlined, so that main's own frame stays small: the
// room for the shown path (four pages) is taken only where a run fails.
[[gnu::noinline]] static void reportFailure(const RunFailure& failure, char* argv[])
{
    ShownPath tempShown;
    const char* tempPath = shownPath(argv[failure.role], &tempShown);
    const Channel tempChannel = namesStandardOutput(argv[3]) ? standardError : standardOutput;
    if (failure.cause.reason == reasonSameAsInput) {
        printMessage(tempChannel, "Error %s '%s': %s (same file as '%s')\n", actionNames[failure.action],
                     roleNames[failure.role], tempPath, roleNames[failure.sameAs]);
    } else {
        printMessage(tempChannel, "Error %s '%s': %s\n", actionNames[failure.action], roleNames[failure.role],
                     tempPath);
    }
    HoldersText tempHolders;
    printMessage(standardError, "logsplice: %s: %s%s\n", tempPath, causeOf(failure.cause),
                 holdersOfFailure(failure.cause, argv[failure.role], &tempHolders));
}

// Prints the warnings, each on a line of standard error as a cause is
// told. Never inlined: the room for a path as a message shows it (four
// pages) is taken from the stack here, only where there is a warning, not
// on every run.
[[gnu::noinline]] static void printWarnings(const MergeWarnings& warnings, char* argv[])
{
    ShownPath tempShown;
    for (int i = 0; i < 2; ++i) {
        if (warnings.shortInput[i]) {
            printMessage(standardError, "logsplice: %s: shorter than a log header (%ld bytes); merged all the same\n",
                         shownPath(argv[1 + i], &tempShown), bodyOffset);
        }
    }
    if (warnings.countWrapped) {
        printMessage(standardError, "logsplice: %s: the count wrapped past 65535: %u + %u gave %u\n",
                     shownPath(argv[3], &tempShown),
                     static_cast<unsigned>(warnings.counts[0]), static_cast<unsigned>(warnings.counts[1]),
                     static_cast<unsigned>(mergeCounts(warnings.counts[0], warnings.counts[1])));
    }
}

// Tells what the user must know of a merge done as asked; standard output
// stays empty. Where the to-file is standard error itself, the warnings
// are left out of the data.
static void reportWarnings(const MergeWarnings& warnings, char* argv[])
{
    if ((warnings.shortInput[0] || warnings.shortInput[1] || warnings.countWrapped) &&
        !namesStandardError(argv[3])) {
        printWarnings(warnings, argv);
    }
}

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        printMessage(standardOutput, "%s%s", usageLine,
                     "Merges two log files into a third: from1.log whole, then the body of\n"
                     "from2.log (its 12-byte header left behind), with the two counts added\n"
                     "in the merged header. An existing to.log keeps what it held until the\n"
                     "whole merge is written; it may be one of the inputs, to keep one log\n"
                     "growing. See logsplice(1).\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        printMessage(standardOutput, "logsplice %s\n", LOGSPLICE_VERSION);
        return 0;
    }
    if (argc != 4) {
        printMessage(standardOutput, "%s", usageLine);
        return 2;
    }
    MergeWarnings tempWarnings;
    const RunFailure tempFailure = runMerge(argv[1], argv[2], argv[3], &tempWarnings);
    if (tempFailure.role == roleNone) {
        reportWarnings(tempWarnings, argv);
        return 0;
    }
    reportFailure(tempFailure, argv);
    return 1;
}
