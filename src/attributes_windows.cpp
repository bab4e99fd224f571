// The old to-file's attributes on Windows, carried to the temporary file
// that replaces it: its file attributes, its owner, its access control
// list and its mandatory integrity label, so that a file labelled High
// stays out of reach of a Medium process.
#include "file_system.h"
#include "windows_support.h"

#include <windows.h>

#include <aclapi.h>

CarryResult carryAttributes(NativeHandle fromHandle, NativeHandle toHandle)
{
    const HANDLE from = asHandle(fromHandle);
    const HANDLE to = asHandle(toHandle);
    FILE_BASIC_INFO tempFrom = {};
    if (!GetFileInformationByHandleEx(from, FileBasicInfo, &tempFrom, sizeof tempFrom)) {
        return carryFailed;
    }
    FILE_BASIC_INFO tempTo = {};  // times left at zero stay as they are
    tempTo.FileAttributes = tempFrom.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (tempTo.FileAttributes == 0) {
        tempTo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!SetFileInformationByHandle(to, FileBasicInfo, &tempTo, sizeof tempTo)) {
        return carryFailed;
    }
    PSID tempOwner = nullptr;
    PACL tempAcl = nullptr;
    PACL tempLabel = nullptr;
    PSECURITY_DESCRIPTOR tempDescriptor = nullptr;
    const SECURITY_INFORMATION tempParts =
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    DWORD tempResult =
        GetSecurityInfo(from, SE_FILE_OBJECT, tempParts, &tempOwner, nullptr, &tempAcl, &tempLabel, &tempDescriptor);
    if (tempResult == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL tempControl = 0;
        DWORD tempRevision = 0;
        GetSecurityDescriptorControl(tempDescriptor, &tempControl, &tempRevision);
        const SECURITY_INFORMATION tempInheritance = (tempControl & SE_DACL_PROTECTED) != 0
                                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION;
        // A file with no label has none to carry.
        const SECURITY_INFORMATION tempSet = tempParts & ~(tempLabel == nullptr ? LABEL_SECURITY_INFORMATION : 0);
        tempResult = SetSecurityInfo(to, SE_FILE_OBJECT, tempSet | tempInheritance, tempOwner, nullptr, tempAcl,
                                     tempLabel);
        LocalFree(tempDescriptor);
    }
    if (tempResult == ERROR_SUCCESS) {
        return carried;
    }
    SetLastError(tempResult);
    // Where the user may not set them, or the file system keeps none, the
    // to-file is staged instead; any other failure refuses it.
    return tempResult == ERROR_ACCESS_DENIED || tempResult == ERROR_PRIVILEGE_NOT_HELD ||
                   tempResult == ERROR_INVALID_OWNER || tempResult == ERROR_NOT_SUPPORTED ||
                   tempResult == ERROR_INVALID_FUNCTION
               ? carryNotPermitted
               : carryFailed;
}
