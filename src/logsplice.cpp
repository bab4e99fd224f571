// logsplice: merge two log files into a third.
//
// The merged log is from file 1 whole, then the body of from file 2 (its
// header left behind), with the sum of both counts at offset 6. Every other
// byte passes through unchanged. Exit status: 0 after a merge, 2 after the
// usage line, 1 after any other message. All messages go to standard output.
// An existing to-file is replaced only once the whole merge is written: a
// failure or an interrupt leaves it as it was.
#include "merge.h"
#include "platform.h"

static const char* const roleNames[] = {"", "from file 1", "from file 2", "to-file"};
static const char* const actionNames[] = {"opening", "reading", "writing"};

// Prints the one line that says what failed, with the path as typed.
static void reportFailure(const RunFailure& failure, char* argv[])
{
    const char* tempPath = argv[failure.role];
    if (failure.cause.reason == reasonSameAsInput) {
        printMessage("Error %s '%s': %s (same file as '%s')\n", actionNames[failure.action],
                     roleNames[failure.role], tempPath, roleNames[failure.sameAs]);
    } else {
        printMessage("Error %s '%s': %s\n", actionNames[failure.action], roleNames[failure.role], tempPath);
    }
}

int main(int argc, char* argv[])
{
    if (argc != 4) {
        printMessage("Usage: logsplice from1.log from2.log to.log\n");
        return 2;
    }
    const RunFailure tempFailure = runMerge(argv[1], argv[2], argv[3]);
    if (tempFailure.role == roleNone) {
        return 0;
    }
    reportFailure(tempFailure, argv);
    return 1;
}
