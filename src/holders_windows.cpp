// Another program's hold on a file on Windows, asked of the Restart
// Manager (rstrtmgr.dll), which lists the processes that have a file open.
// It is loaded only for a failure that a hold made, from the system's own
// folder, so that a run that succeeds never loads it and a system without
// it runs all the same.
#include "holders.h"
#include "windows_support.h"

#include <windows.h>

#include <restartmanager.h>

#include <string>
#include <vector>

bool heldByAnotherProgram(int error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A function of the loaded library, as the type its declaration gives it
// (named by decltype, which links nothing); the cast goes through the one
// function type that matches any other.
template <typename Function>
static Function functionOf(HMODULE library, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// The name a person knows the process by: its program file's name, where
// this user may ask it, else the name the Restart Manager gives it.
static std::string nameOfProcess(const RM_PROCESS_INFO& info)
{
    const HANDLE tempProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.Process.dwProcessId);
    std::wstring tempName(info.strAppName);
    if (tempProcess != nullptr) {
        wchar_t tempImage[MAX_PATH];
        DWORD tempLength = MAX_PATH;
        if (QueryFullProcessImageNameW(tempProcess, 0, tempImage, &tempLength)) {
            const std::wstring tempPath(tempImage, tempLength);
            tempName = tempPath.substr(tempPath.find_last_of(L'\\') + 1);
        }
        CloseHandle(tempProcess);
    }
    return toUtf8(tempName);
}

// The processes the Restart Manager finds holding the file; none where it
// cannot be asked.
static std::vector<RM_PROCESS_INFO> processesHolding(HMODULE library, const std::wstring& path)
{
    const auto tempStart = functionOf<decltype(&RmStartSession)>(library, "RmStartSession");
    const auto tempRegister = functionOf<decltype(&RmRegisterResources)>(library, "RmRegisterResources");
    const auto tempList = functionOf<decltype(&RmGetList)>(library, "RmGetList");
    const auto tempEnd = functionOf<decltype(&RmEndSession)>(library, "RmEndSession");
    std::vector<RM_PROCESS_INFO> tempFound;
    DWORD tempSession = 0;
    WCHAR tempKey[CCH_RM_SESSION_KEY + 1] = {};
    if (tempStart == nullptr || tempRegister == nullptr || tempList == nullptr || tempEnd == nullptr ||
        tempStart(&tempSession, 0, tempKey) != ERROR_SUCCESS) {
        return tempFound;
    }
    LPCWSTR tempFiles[] = {path.c_str()};
    DWORD tempResult = tempRegister(tempSession, 1, tempFiles, 0, nullptr, 0, nullptr);
    // A list longer than the room given is asked for again with the room it
    // needs; holders that keep coming between the questions, twice at most.
    UINT tempNeeded = 8;
    UINT tempCount = 0;
    for (int tempTry = 0; tempTry < 3 && tempResult == ERROR_SUCCESS; ++tempTry) {
        tempFound.resize(tempNeeded);
        tempCount = static_cast<UINT>(tempFound.size());
        DWORD tempReasons = 0;
        tempResult = tempList(tempSession, &tempNeeded, &tempCount, tempFound.data(), &tempReasons);
        if (tempResult != ERROR_MORE_DATA) {
            break;
        }
        tempResult = ERROR_SUCCESS;
        tempCount = 0;
    }
    tempEnd(tempSession);
    tempFound.resize(tempResult == ERROR_SUCCESS ? tempCount : 0);
    return tempFound;
}

int holdersOf(const char* path, FileHolder* holders, int capacity)
{
    const std::wstring tempGiven = fromUtf8(path);
    DWORD tempLength = tempGiven.empty() ? 0 : GetFullPathNameW(tempGiven.c_str(), 0, nullptr, nullptr);
    if (tempLength == 0) {
        return 0;
    }
    std::wstring tempFull(tempLength, L'\0');
    tempLength = GetFullPathNameW(tempGiven.c_str(), tempLength, &tempFull[0], nullptr);
    if (tempLength == 0 || tempLength >= tempFull.size()) {
        return 0;
    }
    tempFull.resize(tempLength);
    const HMODULE tempLibrary = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (tempLibrary == nullptr) {
        return 0;
    }
    int tempCount = 0;
    for (const RM_PROCESS_INFO& tempInfo : processesHolding(tempLibrary, tempFull)) {
        if (tempInfo.Process.dwProcessId == GetCurrentProcessId()) {
            continue;
        }
        if (tempCount < capacity) {
            const std::string tempName = nameOfProcess(tempInfo);
            const std::size_t tempSize = tempName.copy(holders[tempCount].name, sizeof holders[tempCount].name - 1);
            holders[tempCount].name[tempSize] = '\0';
            holders[tempCount].process = tempInfo.Process.dwProcessId;
        }
        ++tempCount;
    }
    FreeLibrary(tempLibrary);
    return tempCount;
}
