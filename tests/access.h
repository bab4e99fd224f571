// Who may reach a file, as the cases ask it: on POSIX systems its mode, on
// Windows its owner, its access list and its mandatory integrity label.
#ifndef LOGSPLICE_TESTS_ACCESS_H
#define LOGSPLICE_TESTS_ACCESS_H

#include <filesystem>
#include <string>

// What is wrong with who may reach a file: "" where its owner alone may
// (POSIX: no rights for the group or others; Windows: an access list of
// its own, inheriting nothing, that allows this user alone, besides the
// system itself).
std::string reachOf(const std::filesystem::path& file);

// Windows only: the file's owner and integrity label, as security
// descriptor text ("O:BAS:(ML;;NW;;;LW)"); empty where they cannot be read.
std::string ownerAndLabelOf(const std::filesystem::path& file);

// Windows only: gives the file the parts that the security descriptor text
// names (an owner, an access list, a label), leaving the others; false
// where this user may not.
bool giveSecurity(const std::filesystem::path& file, const std::string& descriptorText);

#endif
