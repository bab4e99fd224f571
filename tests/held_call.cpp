// A run held at a system call under strace (see held_call.h).
#include "held_call.h"

#include "mid_run.h"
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
    int shown = 0;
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
        if (named && line.find(hold.needle) != std::string::npos && ++shown >= hold.ordinal &&
            (!hold.atExit || line.find("(DELAYED)") != std::string::npos)) {
            return true;
        }
    }
    return false;
}

// Whether the held run has ended without being held: strace, or under
// wine the tool, has finished.
bool runEnded(const HeldRun& run)
{
    return underWine() ? !lineIn(run.capture / "status").empty() : hasEnded(run.tracer);
}

}  // namespace

// Under wine, the tool is started under strace from the host's shell, which
// records strace's pid for the release: `wine` runs the tool, in the
// wineserver that the suite shares. There the calls are the host's that the
// tool's Windows calls become, in the tool's own process (a write, an
// fsync); what wineserver does for it (a rename, an open) no hold can reach.
// The tool runs from a copy in the capture folder, by whose path a console
// event finds its process (not a link: wine names every process of one
// file by the path the first of them was started from).
static bool startHeldRunUnderWine(const std::string& tracing, const std::vector<std::string>& args,
                                  const fs::path& capture, HeldRun* run)
{
    const fs::path tool = capture / fs::path(toolPath).filename();
    std::error_code ec;
    if (!fs::copy_file(toolPath, tool, fs::copy_options::overwrite_existing, ec)) {
        ADD_FAILURE() << "no copy of the tool in " << capture.string() << ": " << ec.message();
        return false;
    }
    const std::string hostCapture = hostPathOf(capture);
    std::string line = "echo $$ >\"" + hostCapture + "/tracer\"; exec " + tracing + " -y -o \"" + hostCapture +
                       "/trace\" sh -c 'echo $$ >\"$0/pid\"; \"$@\" >\"$0/stdout\" 2>\"$0/stderr\"; echo $? >\"$0/status\"' \"" +
                       hostCapture + "\" wine \"" + tool.string() + "\"";
    for (const std::string& arg : args) {
        line += " \"" + arg + "\"";
    }
    run->tracer = !hostCapture.empty() && startHostShell(line) ? 1 : -1;
    return run->tracer > 0;
}

bool startHeldRun(const HoldAt& hold, const std::vector<std::string>& args, const fs::path& capture, HeldRun* run,
                  const std::string& prefix)
{
    fs::create_directories(capture);
    run->capture = capture;
    // -I1: strace takes SIGTERM as the release, detaching from the tool,
    // which goes on with the held call. The shell between them records the
    // tool's pid and its status, which strace, gone by then, cannot give.
    const std::string delay = std::string(hold.atExit ? "delay_exit" : "delay_enter") + "=600000000";
    const std::string tracing = strace + " -f -qq -I1" +
                                (hold.path.empty() ? std::string() : " -P '" + hold.path + "'") + " -e trace=" +
                                hold.calls + " -e inject=" + hold.calls + ":" + delay + ":when=" + std::to_string(hold.ordinal);
    if (underWine()) {
        if (!startHeldRunUnderWine(tracing, args, capture, run)) {
            return false;
        }
    } else {
        const std::string line = "exec " + prefix + " " + tracing +
                                 " -o \"$0/trace\" sh -c 'echo $$ >\"$0/pid\"; \"$@\"; echo $? >\"$0/status\"' \"$0\" \"$@\"";
        std::vector<std::string> shellArgs = {"-c", line, capture.string(), toolPath};
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        run->tracer = startProgram("/bin/sh", shellArgs, capture);
        if (run->tracer <= 0) {
            return false;
        }
    }
    // A held run cannot end before its release: one that did was never
    // held, though the trace may show the call (strace counts each thread's
    // calls, and each call's, apart).
    if (!eventually([&] { return heldCallShown(capture / "trace", hold) || runEnded(*run); }) ||
        !heldCallShown(capture / "trace", hold) || runEnded(*run)) {
        ADD_FAILURE() << "the run was never held at " << hold.calls << " (" << hold.needle << "): "
                      << readFile(capture / "stdout") << readFile(capture / "stderr");
        releaseHeldRun(run);
        return false;
    }
    return true;
}

int ordinalUnderWine(const std::string& call, const std::string& before, const fs::path& path,
                     const std::vector<std::string>& args)
{
    std::string line = "cd -P . && " + strace + " -f -y -o ../aim -P \"" + hostPathOf(path) + "\" -e trace=" + call +
                       "," + before + " wine \"" + toolPath + "\"";
    for (const std::string& arg : args) {
        line += " \"" + arg + "\"";
    }
    const fs::path aim = fs::current_path().parent_path() / "aim";
    if (!runHostShell(line + " >/dev/null 2>&1")) {
        return 0;
    }
    const int ordinal = ordinalOfCall(readFile(aim), call, path.filename().string(), before);
    fs::remove(aim);
    return ordinal;
}

int toolPidOf(const HeldRun& run)
{
    const std::string shell = lineIn(run.capture / "pid");
    std::istringstream children(readFile("/proc/" + shell + "/task/" + shell + "/children"));
    int pid = -1;
    children >> pid;
    return pid;
}

// Under wine: whether a thread of the held tool has SIGUSR1 pending, by
// which wineserver has it run what another process asks of it (a thread of
// its own at CtrlRoutine), once the hold lets it go on.
static bool heldToolHasCallPending(const HeldRun& run)
{
    return hostShellSucceeds("( read s <\"" + hostPathOf(run.capture / "pid") +
                             "\" && set -- $(cat /proc/$s/task/$s/children) && for k in /proc/$1/task/*; do "
                             "p=$(sed -n 's/^SigPnd:[[:space:]]*//p' $k/status); "
                             "[ $((0x$p & 512)) -eq 0 ] || exit 0; done; exit 1 )");
}

bool signalHeldRun(HeldRun* run, const std::string& signalName)
{
    if (!underWine()) {
        return sendSignal(toolPidOf(*run), signalName);
    }
    if (signalName != "SIGINT" && signalName != "SIGKILL") {
        // wine delivers it only once the run goes on: the sender waits
        // until then, and the release for it. The event is sent once
        // wineserver has queued it for the tool.
        run->eventSender = startConsoleEvent(consoleEventFor(signalName),
                                             (run->capture / fs::path(toolPath).filename()).string(),
                                             run->capture / "event");
        return run->eventSender > 0 &&
               eventually([&] { return heldToolHasCallPending(*run) || hasEnded(run->eventSender); }) &&
               heldToolHasCallPending(*run);
    }
    const std::string shell = "$(cat \"" + hostPathOf(run->capture / "pid") + "\")";
    return runHostShell("kill -s " + signalName.substr(3) + " $(cat /proc/" + shell + "/task/" + shell +
                        "/children) && : >\"" + hostPathOf(run->capture / "signalled") + "\"") &&
           fs::exists(run->capture / "signalled");
}

int releaseHeldRun(HeldRun* run)
{
    if (run->tracer > 0 && underWine()) {
        runHostShell("kill -TERM \"$(cat \"" + hostPathOf(run->capture / "tracer") + "\")\"");
        run->tracer = -1;
    } else if (run->tracer > 0) {
        sendSignal(run->tracer, "SIGTERM");
        waitForExit(run->tracer);
        run->tracer = -1;
    }
    if (run->capture.empty() ||
        !eventually([&] { return !lineIn(run->capture / "status").empty() || !fs::exists(run->capture / "pid"); })) {
        return -1;
    }
    if (run->eventSender > 0) {
        const int sent = waitForExit(run->eventSender);
        run->eventSender = -1;
        EXPECT_EQ(sent, 0) << "the console event was not sent: " << readFile(run->capture / "event" / "stderr");
    }
    const std::string status = lineIn(run->capture / "status");
    return status.empty() ? -1 : std::stoi(status);
}
