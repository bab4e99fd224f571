// The fixture of the cases that turn on the kernel's rules for links,
// files and FIFOs in sticky folders (fs.protected_symlinks,
// fs.protected_regular, fs.protected_fifos) and restore them: one case at
// a time on the machine (tests/CMakeLists.txt and a lock, whichever suite
// it is in), and a cut-short case's values restored by the next.
#ifndef LOGSPLICE_TESTS_KERNEL_RULES_H
#define LOGSPLICE_TESTS_KERNEL_RULES_H

#include "suite.h"

#include <fstream>
#include <string>

const char* const kernelRules[] = {"protected_symlinks", "protected_regular", "protected_fifos"};
// A line "NAME VALUE" for each rule that a case changed.
const fs::path savedKernelRules = "/run/logsplice-tests-saved-sysctls";

// Puts back the values of the kernel's rules that a case saved, and forgets
// them.
inline void restoreKernelRules()
{
    std::ifstream saved(savedKernelRules);
    for (std::string name, value; saved >> name >> value;) {
        std::ofstream("/proc/sys/fs/" + name) << value;
    }
    saved.close();
    std::error_code ec;
    fs::remove(savedKernelRules, ec);
}

class KernelRulesOn : public LogspliceTest {
protected:
    void SetUp() override
    {
        LogspliceTest::SetUp();
        REQUIRE(needPosix("sticky folders and the kernel's rules for them (fs.protected_*)"));
        REQUIRE(needAnotherUser());
        machineLock_ = lockMachineWide("/run/logsplice-tests-kernel-rules.lock");
        if (fs::exists(savedKernelRules)) {
            restoreKernelRules();
        }
        std::ofstream saved(savedKernelRules);
        for (const std::string name : kernelRules) {
            saved << name << ' ' << readFile("/proc/sys/fs/" + name);
        }
        saved.close();
        for (const std::string name : kernelRules) {
            std::ofstream("/proc/sys/fs/" + name) << "1\n";
            if (readFile("/proc/sys/fs/" + name) != "1\n") {
                GTEST_SKIP() << "cannot set fs." << name << " here (a container?)";
            }
        }
        fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    }

    void TearDown() override
    {
        // Only a case that holds the lock may have changed the rules.
        if (machineLock_ >= 0 && fs::exists(savedKernelRules)) {
            restoreKernelRules();
        }
        unlockMachineWide(machineLock_);
        LogspliceTest::TearDown();
    }

    // Runs a shell command line as nobody.
    ProgramResult asNobodyRun(const std::string& commandLine)
    {
        return runShell(asNobody + " sh -c '" + commandLine + "'", root_);
    }

    int machineLock_ = -1;
};

#endif
