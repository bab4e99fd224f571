// What the Windows sources share: UTF-8 text as UTF-16 and back, and an
// open relative to a folder's handle, so that no path is resolved twice.
#ifndef LOGSPLICE_WINDOWS_SUPPORT_H
#define LOGSPLICE_WINDOWS_SUPPORT_H

#include "file_system.h"

#include <windows.h>

#include <cstring>
#include <string>

// UTF-8 text, a path or a message, as UTF-16; empty when it is not valid
// UTF-8, which no file name then matches.
std::wstring fromUtf8(const char* text);
// UTF-16 text as UTF-8.
std::string toUtf8(const std::wstring& text);

// The tool's own cause, in the range Windows leaves to applications: a
// to-file's name that is a stream of a file ("to.log:x").
constexpr DWORD errorStreamName = 0x20000000 | 1;

inline HANDLE asHandle(NativeHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

inline NativeHandle asNative(HANDLE handle)
{
    return reinterpret_cast<NativeHandle>(handle);
}

// Which file a volume's 64-bit serial and 128-bit id name (the 64-bit
// index may repeat on ReFS).
inline FileIdentity identityOfId(const FILE_ID_INFO& id)
{
    std::uint64_t tempHalves[2] = {0, 0};
    static_assert(sizeof tempHalves == sizeof id.FileId.Identifier, "a file id is 128 bits");
    std::memcpy(tempHalves, id.FileId.Identifier, sizeof tempHalves);
    return {id.VolumeSerialNumber, tempHalves[0], tempHalves[1]};
}

// Which file the volume's serial and 64-bit index name, for a volume that
// gives no 128-bit id.
inline FileIdentity identityOfIndex(const BY_HANDLE_FILE_INFORMATION& information)
{
    return {information.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
}

// Which file is open as `handle`: its 128-bit id where the volume gives it,
// else what `information`, asked on the same handle, shows.
inline FileIdentity identityOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information)
{
    FILE_ID_INFO tempId = {};
    return GetFileInformationByHandleEx(handle, FileIdInfo, &tempId, sizeof tempId) ? identityOfId(tempId)
                                                                                    : identityOfIndex(information);
}

// A change time of 100-nanosecond units since 1601, and a size, as a stamp.
inline FileStamp stampOfTimes(const LARGE_INTEGER& changeTime, std::uint64_t size)
{
    return {size, changeTime.QuadPart / 10000000, changeTime.QuadPart % 10000000};
}

// A program that holds a file for a moment (the indexer, a virus scan,
// another run that is ending) is waited for: a few more tries, about a
// second in all, before its hold counts.
constexpr int momentaryHoldTries = 20;
constexpr DWORD momentaryHoldPause = 50;  // milliseconds between tries

// Opens or creates `name` in the folder open as `folder` (NtCreateFile with
// the folder as its root), with the given access, sharing, disposition
// (FILE_OPEN, FILE_CREATE) and options, a file it creates taking
// `security` (nullptr: what the folder gives it). False, with the Win32
// error set, where it fails; *collision tells a name already taken.
bool openAt(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
            ULONG options, PSECURITY_DESCRIPTOR security, HANDLE* opened, bool* collision);

// Whether the path names a named pipe (\\.\pipe\NAME). Opening one
// connects to its server, which takes that for its one reader or writer
// and then finds it gone: a pipe is never opened only to be asked which
// file it is, or what it holds.
bool namesAPipe(const std::wstring& path);

// Opens a folder by its full path, for the opens and renames relative to it.
HANDLE openFolderHandle(const std::wstring& path);

// Marks the file open as `handle` for deletion when its last handle
// closes, or clears that mark. Deleting through the handle removes the
// very file this run made, whatever now stands at its name.
bool setDeleteDisposition(HANDLE handle, bool deleteFile);

#endif
