// Who may reach a file, on POSIX systems and on Windows.
#include "access.h"

#include "mid_run.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

// The file's security descriptor, to be freed with LocalFree; null where
// it cannot be read.
static PSECURITY_DESCRIPTOR descriptorOf(const std::filesystem::path& file, SECURITY_INFORMATION parts)
{
    // READ_CONTROL is enough to read the owner, the access list and the label, none of the file's
    // data. Sharing all three ways keeps this open from failing because another handle already has
    // the file open for reading, writing or deletion.
    HANDLE tempFile = CreateFileW(file.wstring().c_str(), READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    if (tempFile == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    PSECURITY_DESCRIPTOR tempDescriptor = nullptr;
    const DWORD tempRead =
        GetSecurityInfo(tempFile, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &tempDescriptor);
    // The descriptor is memory of its own, so it outlives the handle it was read through.
    CloseHandle(tempFile);
    return tempRead == ERROR_SUCCESS ? tempDescriptor : nullptr;
}

// Whether an access entry's user is this process's user, or the system
// itself (which holds every file on Windows, and which wine shows in every
// access list).
static bool isThisUserOrTheSystem(PSID sid)
{
    // GetTokenInformation writes the SID into the same buffer, behind the TOKEN_USER that points
    // to it, so there must be room for both: in a 64-bit build 16 + 68 = 84 bytes.
    alignas(TOKEN_USER) unsigned char tempUser[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];  // read as its struct
    HANDLE tempToken = nullptr;
    DWORD tempLength = 0;
    const bool tempKnown = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tempToken) &&
                           GetTokenInformation(tempToken, TokenUser, tempUser, sizeof tempUser, &tempLength);
    if (tempToken != nullptr) {
        CloseHandle(tempToken);
    }
    // The buffer is read only where the token query filled it; after a failed query the system's
    // SID alone still passes.
    return (tempKnown && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(tempUser)->User.Sid)) ||
           IsWellKnownSid(sid, WinLocalSystemSid);
}

// The checks go from the list as a whole to its single entries, and the first that fails gives the
// text.
std::string reachOf(const std::filesystem::path& file)
{
    PSECURITY_DESCRIPTOR tempDescriptor = descriptorOf(file, DACL_SECURITY_INFORMATION);
    if (tempDescriptor == nullptr) {
        return "its access list cannot be read";
    }
    BOOL tempPresent = FALSE;
    BOOL tempDefaulted = FALSE;
    PACL tempAcl = nullptr;
    GetSecurityDescriptorDacl(tempDescriptor, &tempPresent, &tempAcl, &tempDefaulted);
    SECURITY_DESCRIPTOR_CONTROL tempControl = 0;
    DWORD tempRevision = 0;
    GetSecurityDescriptorControl(tempDescriptor, &tempControl, &tempRevision);
    std::string tempWrong;
    // A null list grants everyone access, while a list with no entries grants no one and passes.
    // The loop below tests tempWrong first, so it never touches a null tempAcl.
    if (!tempPresent || tempAcl == nullptr) {
        tempWrong = "it has no access list: everyone may reach it";
    } else if ((tempControl & SE_DACL_PROTECTED) == 0 && !underWine()) {
        // wine keeps no access list as given: it shows the file's host
        // mode as one, which inherits nothing.
        tempWrong = "its access list takes what its folder gives";
    }
    for (DWORD tempIndex = 0; tempWrong.empty() && tempIndex < tempAcl->AceCount; ++tempIndex) {
        void* tempAce = nullptr;
        // The entry's type is checked before the cast, since SidStart is read as a plain allow
        // entry lays it out. An entry of another type, even one that denies, therefore counts as
        // wrong.
        if (!GetAce(tempAcl, tempIndex, &tempAce) ||
            static_cast<ACE_HEADER*>(tempAce)->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            !isThisUserOrTheSystem(&static_cast<ACCESS_ALLOWED_ACE*>(tempAce)->SidStart)) {
            tempWrong = "its access list allows others than this user";
        }
    }
    // tempAcl and its entries point into the descriptor, so it is freed only after the loop.
    LocalFree(tempDescriptor);
    return tempWrong;
}

std::string ownerAndLabelOf(const std::filesystem::path& file)
{
    const SECURITY_INFORMATION tempParts = OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR tempDescriptor = descriptorOf(file, tempParts);
    LPSTR tempText = nullptr;
    const bool tempWritten =
        tempDescriptor != nullptr && ConvertSecurityDescriptorToStringSecurityDescriptorA(
                                         tempDescriptor, SDDL_REVISION_1, tempParts, &tempText, nullptr);
    const std::string tempResult = tempWritten ? std::string(tempText) : std::string();
    // The text was copied into tempResult first. Both pointers may still be null here, which
    // LocalFree accepts.
    LocalFree(tempText);
    LocalFree(tempDescriptor);
    return tempResult;
}

bool giveSecurity(const std::filesystem::path& file, const std::string& descriptorText)
{
    PSECURITY_DESCRIPTOR tempDescriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptorText.c_str(), SDDL_REVISION_1,
                                                              &tempDescriptor, nullptr)) {
        return false;
    }
    BOOL tempPresent = FALSE;
    BOOL tempDefaulted = FALSE;
    PSID tempOwner = nullptr;
    PACL tempAcl = nullptr;
    PACL tempLabel = nullptr;
    GetSecurityDescriptorOwner(tempDescriptor, &tempOwner, &tempDefaulted);
    // Only parts found in the text get a bit, and SetSecurityInfo leaves the rest alone.
    // "O:BAS:(ML;;NW;;;LW)" sets the owner and label bits, so the file keeps its access list.
    SECURITY_INFORMATION tempParts = tempOwner != nullptr ? OWNER_SECURITY_INFORMATION : 0;
    if (GetSecurityDescriptorDacl(tempDescriptor, &tempPresent, &tempAcl, &tempDefaulted) && tempPresent) {
        tempParts |= DACL_SECURITY_INFORMATION;
    }
    // The label is an entry of the system list, the "S:" part of the text. Naming it by its own
    // bit avoids the privilege that setting audit entries needs.
    if (GetSecurityDescriptorSacl(tempDescriptor, &tempPresent, &tempLabel, &tempDefaulted) && tempPresent) {
        tempParts |= LABEL_SECURITY_INFORMATION;
    }
    // WRITE_DAC is for the access list, WRITE_OWNER for the owner and the label. Both are asked
    // whatever the text names, so lacking either right gives false.
    HANDLE tempFile = CreateFileW(file.wstring().c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    const bool tempGiven =
        tempFile != INVALID_HANDLE_VALUE &&
        SetSecurityInfo(tempFile, SE_FILE_OBJECT, tempParts, tempOwner, nullptr, tempAcl, tempLabel) == ERROR_SUCCESS;
    if (tempFile != INVALID_HANDLE_VALUE) {
        CloseHandle(tempFile);
    }
    // The owner, list and label pointers lead into this descriptor, so it has to last until
    // SetSecurityInfo has returned.
    LocalFree(tempDescriptor);
    return tempGiven;
}
#else
#include <sys/stat.h>

std::string reachOf(const std::filesystem::path& file)
{
    struct stat tempStatus;
    // stat follows a symbolic link, so the mode judged is that of the file it leads to.
    if (stat(file.c_str(), &tempStatus) != 0) {
        return "cannot be asked";
    }
    // 077 covers the read, write and execute bits of group and others: 0640 leaves 040 and is
    // reported, 0600 leaves 0 and gives "".
    return (tempStatus.st_mode & 077) != 0 ? "the group or others have rights to it" : "";
}

std::string ownerAndLabelOf(const std::filesystem::path&)
{
    return std::string();
}

bool giveSecurity(const std::filesystem::path&, const std::string&)
{
    return false;
}
#endif
