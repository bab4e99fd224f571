// A run held at a system call under strace (see held_call.h).
#include "held_call.h"

#include "suite.h"

#include <sstream>

namespace {

// The file's content once it is a whole line: what the shell writes with
// one echo.
std::string lineIn(const fs::path& path)
{
    const Bytes content = readFile(path);
    return !content.empty() && content.back() == '\n' ? content.substr(0, content.size() - 1) : std::string();
}

// Whether strace has shown the held call: as it enters, its name and
// arguments, before the hold; as it returns, "(DELAYED)" after its result.
bool heldCallShown(const fs::path& trace, const HoldAt& hold)
{
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of("0123456789 ");
        if (start == std::string::npos) {
            continue;
        }
        const std::string call = line.substr(start, line.find('(', start) - start);
        bool named = false;
        std::istringstream calls(hold.calls);
        for (std::string one; std::getline(calls, one, ',');) {
            named = named || call == one;
        }
        if (named && line.find(hold.needle) != std::string::npos &&
            (!hold.atExit || line.find("(DELAYED)") != std::string::npos)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool startHeldRun(const HoldAt& hold, const std::vector<std::string>& args, const fs::path& capture, HeldRun* run,
                  const std::string& prefix)
{
    fs::create_directories(capture);
    run->capture = capture;
    // -I1: strace takes SIGTERM as the release, detaching from the tool,
    // which goes on with the held call. The shell between them records the
    // tool's pid and its status, which strace, gone by then, cannot give.
    const std::string delay = std::string(hold.atExit ? "delay_exit" : "delay_enter") + "=600000000";
    const std::string line = "exec " + prefix + " " + strace + " -f -qq -I1 -o \"$0/trace\"" +
                             (hold.path.empty() ? std::string() : " -P '" + hold.path + "'") + " -e trace=" + hold.calls +
                             " -e inject=" + hold.calls + ":" + delay +
                             " sh -c 'echo $$ >\"$0/pid\"; \"$@\"; echo $? >\"$0/status\"' \"$0\" \"$@\"";
    std::vector<std::string> shellArgs = {"-c", line, capture.string(), toolPath};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    run->tracer = startProgram("/bin/sh", shellArgs, capture);
    if (run->tracer <= 0) {
        return false;
    }
    if (!eventually([&] { return heldCallShown(capture / "trace", hold) || hasEnded(run->tracer); }) ||
        !heldCallShown(capture / "trace", hold)) {
        ADD_FAILURE() << "the run was never held at " << hold.calls << " (" << hold.needle << "): "
                      << readFile(capture / "stdout") << readFile(capture / "stderr");
        releaseHeldRun(run);
        return false;
    }
    return true;
}

int toolPidOf(const HeldRun& run)
{
    const std::string shell = lineIn(run.capture / "pid");
    std::istringstream children(readFile("/proc/" + shell + "/task/" + shell + "/children"));
    int pid = -1;
    children >> pid;
    return pid;
}

int releaseHeldRun(HeldRun* run)
{
    if (run->tracer > 0) {
        sendSignal(run->tracer, "SIGTERM");
        waitForExit(run->tracer);
        run->tracer = -1;
    }
    if (run->capture.empty() ||
        !eventually([&] { return !lineIn(run->capture / "status").empty() || !fs::exists(run->capture / "pid"); })) {
        return -1;
    }
    const std::string status = lineIn(run->capture / "status");
    return status.empty() ? -1 : std::stoi(status);
}
