// Interrupts on Windows: Ctrl-C, Ctrl-Break, closing the console, logging
// off and shutting down remove the temporary file named by the one cleanup
// record, then end the run with the status the default handler gives.
// Windows runs the console handler in a thread of its own while the run
// goes on: holding the interrupts is holding the lock that the handler
// waits for. Closing, logging off and shutting down give the handler a few
// seconds only (five, by default): an append in place holds it only while
// the day and the count go in; a staged copy-in still running then is
// cut, and where the log keeps its record the next run finishes it.
#include "file_system.h"
#include "windows_support.h"

#include <windows.h>

static SRWLOCK cleanupLock = SRWLOCK_INIT;
static const Temporary* volatile cleanupRecord = nullptr;
static bool handlerInstalled = false;
static bool interruptsHeld = false;  // by the run's own thread

static BOOL WINAPI cleanUpAndEnd(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    AcquireSRWLockExclusive(&cleanupLock);
    if (cleanupRecord != nullptr) {
        removeTemporary(cleanupRecord);
        // End at once, before the run could go on to commit. Ending closes
        // the handle, and with it the file marked for deletion.
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    ReleaseSRWLockExclusive(&cleanupLock);
    return FALSE;  // nothing to clean up: the default handler ends the process
}

void registerCleanup(const Temporary* temporary)
{
    cleanupRecord = temporary;
}

void dropCleanup(const Temporary* temporary)
{
    if (cleanupRecord == temporary) {
        cleanupRecord = nullptr;
    }
}

void holdInterrupts()
{
    if (!interruptsHeld) {
        AcquireSRWLockExclusive(&cleanupLock);
        interruptsHeld = true;
    }
}

// A console event is the only interrupt there is.
void holdEveryInterrupt()
{
    holdInterrupts();
}

void releaseInterrupts()
{
    if (interruptsHeld) {
        interruptsHeld = false;
        ReleaseSRWLockExclusive(&cleanupLock);
    }
}

void armInterruptCleanup()
{
    // The handler fails to install only where there is no console, and so
    // nothing to interrupt the run.
    if (!handlerInstalled) {
        SetConsoleCtrlHandler(cleanUpAndEnd, TRUE);
        handlerInstalled = true;
    }
}
