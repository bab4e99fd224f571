// The suite's entry: reads its options, and records why each case that
// skipped did, one file per case in the folder --skip-reasons=FOLDER names,
// for the list that ends a ctest run (skip-reasons.cmake).
#include "suite.h"

#include <cstdio>
#include <fstream>
#include <random>

namespace {

// Stays empty when the option is absent, and main then adds no recorder. It is made absolute at
// startup, so a case that changes the working directory does not move it.
fs::path skipReasonsFolder;  // --skip-reasons=FOLDER

// Writes "SUITE.CASE: REASON" for a case that skipped.
class SkipRecorder : public ::testing::EmptyTestEventListener {
    // Called after each case, whatever its outcome, so those that did not skip leave at once.
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        const ::testing::TestResult* result = info.result();
        if (!result->Skipped()) {
            return;
        }
        std::string reason;
        // A case can skip more than once, and failures are parts too: skips "no strace" and "no
        // FUSE" give "no strace; no FUSE".
        for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.skipped()) {
                reason += (reason.empty() ? "" : "; ") + std::string(part.message());
            }
        }
        // With an error code this does not throw; if the folder cannot be made, the stream below
        // fails to open and the record is dropped without changing the case's result.
        std::error_code ec;
        fs::create_directories(skipReasonsFolder, ec);
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        // The random suffix keeps processes that record the same case from overwriting each
        // other's file.
        std::random_device seed;
        std::ofstream(skipReasonsFolder / (rowName(name) + "-" + std::to_string(seed()) + ".skip"), std::ios::binary)
            << name << ": " << (reason.empty() ? "(no reason given)" : reason) << "\n";
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own flags out of argv. Each substr count below is its
    // prefix's length: "--tool=" has 7 characters, so "--tool=bin/x" yields "bin/x".
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--tool=", 0) == 0) {
            toolPath = fs::absolute(arg.substr(7)).make_preferred().string();
        } else if (arg.rfind("--small-disk=", 0) == 0) {
            smallDiskPath = fs::absolute(arg.substr(13)).make_preferred();
        } else if (arg.rfind("--file-systems=", 0) == 0) {
            fileSystemsPath = fs::absolute(arg.substr(15)).make_preferred();
        } else if (arg.rfind("--wine-for-nobody=", 0) == 0) {
            wineForNobodyPath = fs::absolute(arg.substr(18)).make_preferred();
        } else if (arg.rfind("--large-folder=", 0) == 0) {
            largeFolderPath = fs::absolute(arg.substr(15)).make_preferred();
        } else if (arg.rfind("--emulated=", 0) == 0) {
            emulatedBinaryPath = fs::absolute(arg.substr(11));
            toolIsEmulated = true;
        } else if (arg == "--block-copy") {
            toolCopiesBlocksOnly = true;
        } else if (arg == "--other-c-library") {
            toolHasOtherCLibrary = true;
        } else if (arg.rfind("--manual=", 0) == 0) {
            manualPath = fs::absolute(arg.substr(9)).make_preferred().string();
        } else if (arg.rfind("--examples=", 0) == 0) {
            examplesPath = fs::absolute(arg.substr(11)).make_preferred();
        } else if (arg.rfind("--skip-reasons=", 0) == 0) {
            skipReasonsFolder = fs::absolute(arg.substr(15)).make_preferred();
        }
    }
    // Listing the cases runs none, so it needs no tool.
    if (toolPath.empty() && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "usage: logsplice_tests --tool=PATH-OF-LOGSPLICE [gtest options]\n");
        return 2;
    }
    // The listener list owns the recorder and deletes it.
    if (!skipReasonsFolder.empty()) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder);
    }
    return RUN_ALL_TESTS();
}
