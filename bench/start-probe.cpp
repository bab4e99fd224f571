// Times short runs of several commands interleaved run by run, so that a
// drift in the machine's speed (other programs' load) favours none of
// them: finer than hyperfine's rounds, for changes of a few hundredths of
// a small merge, which lasts about a millisecond:
//
//   start-probe RUNS new|old COMMAND... [-- COMMAND...]...
//
// In the current folder, before each run: "new" removes c.log, "old" makes
// it a copy of small-a.log, as the rows of 2 x 100 B start (bench/lib.sh's
// make_log makes the inputs). Each command's standard output goes to
// out.log, as hyperfine's --output does. The commands take turns, their
// order reversed in every other round. For each it prints the median
// wall time from the start to the end of the process, its quartiles, and
// the median processor time (user and system), in microseconds, and each
// median's ratio to the first command's. Builds as copy-probe does:
// g++ -O2 bench/start-probe.cpp -o start-probe. Not part of the tool or
// the suite.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Timed {
    std::vector<char*> argv;  // the command, null-terminated
    std::vector<double> wall;
    std::vector<double> cpu;
};

double median(std::vector<double> values, double at = 0.5)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
}

std::string contentOf(const char* path)
{
    std::string content;
    const int from = open(path, O_RDONLY);
    char buffer[4096];
    ssize_t got = 0;
    while (from >= 0 && (got = read(from, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (from >= 0) {
        close(from);
    }
    return content;
}

bool prepare(bool overOld, const std::string& old)
{
    if (!overOld) {
        return unlink("c.log") == 0 || errno == ENOENT;
    }
    const int to = open("c.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool written = to >= 0 && write(to, old.data(), old.size()) == static_cast<ssize_t>(old.size());
    return to >= 0 && close(to) == 0 && written;
}

// One run of the command: false where it could not start or failed.
bool timeOnce(Timed* command)
{
    const int out = open("out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out);
    pid_t child = -1;
    int status = 0;
    struct rusage usage = {};
    const auto start = std::chrono::steady_clock::now();
    const bool started = posix_spawnp(&child, command->argv[0], &actions, nullptr, command->argv.data(), environ) == 0;
    const bool ended = started && wait4(child, &status, 0, &usage) == child;
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    command->wall.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    command->cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4 || std::atoi(argv[1]) <= 0 || (std::strcmp(argv[2], "new") != 0 && std::strcmp(argv[2], "old") != 0)) {
        std::fprintf(stderr, "usage: start-probe RUNS new|old COMMAND... [-- COMMAND...]...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const bool overOld = std::strcmp(argv[2], "old") == 0;
    const std::string old = overOld ? contentOf("small-a.log") : "";
    std::vector<Timed> commands(1);
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            commands.emplace_back();
        } else {
            commands.back().argv.push_back(argv[i]);
        }
    }
    for (Timed& command : commands) {
        if (command.argv.empty()) {
            std::fprintf(stderr, "start-probe: an empty command\n");
            return 2;
        }
        command.argv.push_back(nullptr);
    }
    const std::size_t count = commands.size();
    for (int round = 0; round < runs; ++round) {
        for (std::size_t k = 0; k < count; ++k) {
            Timed& command = commands[round % 2 == 0 ? k : count - 1 - k];
            if (!prepare(overOld, old) || !timeOnce(&command)) {
                std::fprintf(stderr, "start-probe: %s failed\n", command.argv[0]);
                return 1;
            }
        }
    }
    const double first = median(commands[0].wall);
    for (const Timed& command : commands) {
        std::printf("%-40s wall %8.1f us (quartiles %.1f, %.1f)  cpu %8.1f us  ratio %.3f\n", command.argv[0],
                    median(command.wall), median(command.wall, 0.25), median(command.wall, 0.75), median(command.cpu),
                    median(command.wall) / first);
    }
    return 0;
}
