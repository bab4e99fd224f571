// The suite's own sender of a console control event to one process, for
// the Windows build's suite only: never part of the tool or its packages.
//
//   logsplice_console_event EVENT PROCESS
//
// EVENT is CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT,
// CTRL_LOGOFF_EVENT or CTRL_SHUTDOWN_EVENT; PROCESS a process id, or the
// full path of the program that the one process to be sent it was started
// from. Windows delivers such an event by starting a thread in the process
// at the system's CtrlRoutine, with the event as its parameter; this does
// the same, so that a close of the console, a logoff or a shutdown reaches
// one process, as no console-wide call sends them, and reaches it under
// wine too. The exit status is 0 once the thread is started: the process
// has taken the event, which its handlers may still be running.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The process started from `image`, or 0 where there is none, or more
// than one.
DWORD processStartedFrom(const std::wstring& image)
{
    HANDLE tempSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (tempSnapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD tempFound = 0;
    int tempMatches = 0;
    PROCESSENTRY32W tempEntry = {};
    tempEntry.dwSize = sizeof tempEntry;
    for (BOOL tempMore = Process32FirstW(tempSnapshot, &tempEntry); tempMore;
         tempMore = Process32NextW(tempSnapshot, &tempEntry)) {
        HANDLE tempProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, tempEntry.th32ProcessID);
        if (tempProcess == nullptr) {
            continue;
        }
        wchar_t tempName[MAX_PATH * 4];
        DWORD tempLength = MAX_PATH * 4;
        if (QueryFullProcessImageNameW(tempProcess, 0, tempName, &tempLength) &&
            _wcsicmp(tempName, image.c_str()) == 0) {
            tempFound = tempEntry.th32ProcessID;
            ++tempMatches;
        }
        CloseHandle(tempProcess);
    }
    CloseHandle(tempSnapshot);
    return tempMatches == 1 ? tempFound : 0;
}

bool eventByName(const wchar_t* name, DWORD* event)
{
    const struct {
        const wchar_t* name;
        DWORD event;
    } tempEvents[] = {{L"CTRL_C_EVENT", CTRL_C_EVENT},
                      {L"CTRL_BREAK_EVENT", CTRL_BREAK_EVENT},
                      {L"CTRL_CLOSE_EVENT", CTRL_CLOSE_EVENT},
                      {L"CTRL_LOGOFF_EVENT", CTRL_LOGOFF_EVENT},
                      {L"CTRL_SHUTDOWN_EVENT", CTRL_SHUTDOWN_EVENT}};
    for (const auto& tempOne : tempEvents) {
        if (std::wcscmp(name, tempOne.name) == 0) {
            *event = tempOne.event;
            return true;
        }
    }
    return false;
}

}  // namespace

int main()
{
    // The arguments as typed, whatever the code page.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    DWORD tempEvent = 0;
    if (argv == nullptr || argc != 3 || !eventByName(argv[1], &tempEvent)) {
        std::fprintf(stderr, "usage: logsplice_console_event CTRL_..._EVENT PID-OR-PROGRAM-PATH\n");
        return 2;
    }
    const std::wstring tempTarget = argv[2];
    const bool tempByPid = tempTarget.find_first_not_of(L"0123456789") == std::wstring::npos;
    const DWORD tempPid = tempByPid ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : processStartedFrom(tempTarget);
    if (tempPid == 0) {
        std::fprintf(stderr, "logsplice_console_event: no one process is running %ls\n", argv[2]);
        return 1;
    }
    // The system's DLLs lie at the same address in every process of a
    // session, so the routine's address here is its address there.
    HMODULE tempModule = GetModuleHandleW(L"kernelbase.dll");
    FARPROC tempRoutine = tempModule == nullptr ? nullptr : GetProcAddress(tempModule, "CtrlRoutine");
    if (tempRoutine == nullptr) {
        tempRoutine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
    }
    if (tempRoutine == nullptr) {
        std::fprintf(stderr, "logsplice_console_event: this system has no CtrlRoutine\n");
        return 1;
    }
    HANDLE tempProcess = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                         PROCESS_VM_WRITE | PROCESS_VM_READ,
                                     FALSE, tempPid);
    if (tempProcess == nullptr) {
        std::fprintf(stderr, "logsplice_console_event: process %lu: error %lu\n", tempPid, GetLastError());
        return 1;
    }
    // Under wine this returns only once the process runs again: a process
    // held under strace takes the event as it goes on.
    HANDLE tempThread = CreateRemoteThread(tempProcess, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                                                       reinterpret_cast<void*>(tempRoutine)),
                                           reinterpret_cast<void*>(static_cast<ULONG_PTR>(tempEvent)), 0, nullptr);
    if (tempThread == nullptr) {
        std::fprintf(stderr, "logsplice_console_event: process %lu: error %lu\n", tempPid, GetLastError());
        CloseHandle(tempProcess);
        return 1;
    }
    CloseHandle(tempThread);
    CloseHandle(tempProcess);
    return 0;
}
