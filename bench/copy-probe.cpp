// Times ways to append a file's body (from offset 12 to its end) to the end
// of another file, the copy that the merge makes of from file 2:
//
//   copy-probe FROM TO-PREFIX-SIZE-MIB ROUNDS [METHOD]
//
// Each round takes every method (or only METHOD, named as in the output) in
// a new random order. For each, it writes a fresh FROM.probe:
// TO-PREFIX-SIZE-MIB of zeros, so that the body lands where it would after
// a from file 1 of that size; syncs it; then times the copy of the body in
// a process of its own, as a merge into a new to-file makes it (no sync).
// It prints each method's median. Used to choose the copy in
// platform_posix.cpp; not part of the tool or the suite.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr off_t bodyOffset = 12;
constexpr std::size_t block = std::size_t(8) << 20;  // mmap's window

// The kernel's copy from `at` to the end.
bool copyFileRangeFrom(int from, off_t at, off_t size, int to)
{
    while (at < size) {
        ssize_t copied = copy_file_range(from, &at, to, nullptr, std::size_t(1) << 30, 0);
        if (copied <= 0) {
            return false;
        }
    }
    return true;
}

bool copyFileRange(int from, off_t size, int to)
{
    return copyFileRangeFrom(from, bodyOffset, size, to);
}

// pread and write through one page-aligned buffer of Size bytes.
template <std::size_t Size>
bool preadWrite(int from, off_t size, int to)
{
    static void* buffer = nullptr;
    if (buffer == nullptr && posix_memalign(&buffer, 4096, Size) != 0) {
        return false;
    }
    for (off_t at = bodyOffset; at < size;) {
        ssize_t got = pread(from, buffer, Size, at);
        if (got <= 0 || write(to, buffer, static_cast<std::size_t>(got)) != got) {
            return false;
        }
        at += got;
    }
    return true;
}

// The same body from offset 0: what the copy would cost were the body on
// the destination's page grid. A reference, not a way to copy the body.
bool copyFileRangeAligned(int from, off_t size, int to)
{
    return copyFileRangeFrom(from, 0, size - bodyOffset, to);
}

// What the tool's own block loop does: 64 KiB at a time through stdio's
// read and write.
bool blockLoop(int from, off_t size, int to)
{
    static char buffer[64 << 10];
    if (lseek(from, bodyOffset, SEEK_SET) != bodyOffset) {
        return false;
    }
    for (off_t at = bodyOffset; at < size;) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0 || write(to, buffer, static_cast<std::size_t>(got)) != got) {
            return false;
        }
        at += got;
    }
    return true;
}

// Whole pages of the source up to the destination's page grid first, so
// that every later copy_file_range starts page-aligned in the destination.
bool alignThenCopyFileRange(int from, off_t size, int to)
{
    off_t toEnd = lseek(to, 0, SEEK_END);
    off_t head = (4096 - toEnd % 4096) % 4096;
    char buffer[4096];
    if (head > 0) {
        ssize_t got = pread(from, buffer, static_cast<std::size_t>(std::min<off_t>(head, size - bodyOffset)), bodyOffset);
        if (got < 0 || write(to, buffer, static_cast<std::size_t>(got)) != got) {
            return false;
        }
        head = got;
    }
    return copyFileRangeFrom(from, bodyOffset + head, size, to);
}

bool mmapWrite(int from, off_t size, int to)
{
    for (off_t at = bodyOffset; at < size;) {
        off_t windowStart = at / 4096 * 4096;
        std::size_t length = static_cast<std::size_t>(std::min<off_t>(block, size - windowStart));
        void* window = mmap(nullptr, length, PROT_READ, MAP_SHARED, from, windowStart);
        if (window == MAP_FAILED) {
            return false;
        }
        madvise(window, length, MADV_SEQUENTIAL);
        std::size_t skip = static_cast<std::size_t>(at - windowStart);
        ssize_t written = write(to, static_cast<char*>(window) + skip, length - skip);
        munmap(window, length);
        if (written != static_cast<ssize_t>(length - skip)) {
            return false;
        }
        at = windowStart + static_cast<off_t>(length);
    }
    return true;
}

struct Method {
    const char* name;
    bool (*copy)(int, off_t, int);
};

// Times one copy in a process of its own, as a run of the tool makes it:
// in one process, a copy ran slower after some others had run (its
// buffer's first use, or the allocator's state). Returns the seconds taken,
// or -1 when the copy failed.
double timedInOwnProcess(const Method& method, int from, off_t size, int to)
{
    int result[2];
    if (pipe(result) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const auto start = std::chrono::steady_clock::now();
        double taken = method.copy(from, size, to)
                           ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                           : -1;
        _exit(write(result[1], &taken, sizeof taken) == sizeof taken ? 0 : 1);
    }
    close(result[1]);
    double taken = -1;
    int status = 0;
    if (child < 0 || read(result[0], &taken, sizeof taken) != sizeof taken || waitpid(child, &status, 0) != child) {
        taken = -1;
    }
    close(result[0]);
    return taken;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: copy-probe FROM TO-PREFIX-SIZE-MIB ROUNDS [METHOD]\n");
        return 2;
    }
    const std::string toPath = std::string(argv[1]) + ".probe";
    const off_t prefix = static_cast<off_t>(std::atoll(argv[2])) << 20;
    const int rounds = std::atoi(argv[3]);
    int from = open(argv[1], O_RDONLY);
    struct stat fromStat = {};
    if (from < 0 || fstat(from, &fromStat) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const Method methods[] = {{"copy_file_range", copyFileRange},
                              {"(copy_file_range on the grid)", copyFileRangeAligned},
                              {"align, then copy_file_range", alignThenCopyFileRange},
                              {"256 KiB pread/write", preadWrite<std::size_t(256) << 10>},
                              {"512 KiB pread/write", preadWrite<std::size_t(512) << 10>},
                              {"1 MiB pread/write", preadWrite<std::size_t(1) << 20>},
                              {"2 MiB pread/write", preadWrite<std::size_t(2) << 20>},
                              {"4 MiB pread/write", preadWrite<std::size_t(4) << 20>},
                              {"8 MiB pread/write", preadWrite<std::size_t(8) << 20>},
                              {"64 KiB read/write", blockLoop},
                              {"8 MiB mmap/write", mmapWrite}};
    std::vector<std::vector<double>> seconds(sizeof methods / sizeof methods[0]);
    std::vector<char> zeros(1 << 20, '\0');
    std::mt19937 shuffler(12);
    for (int round = 0; round < rounds; ++round) {
        // A new order every round, so that neither a drift nor a periodic
        // disturbance of the machine keeps falling on one method.
        std::vector<std::size_t> order(seconds.size());
        for (std::size_t m = 0; m < order.size(); ++m) {
            order[m] = m;
        }
        std::shuffle(order.begin(), order.end(), shuffler);
        for (std::size_t i : order) {
            if (argc == 5 && methods[i].name != std::string(argv[4])) {
                continue;
            }
            unlink(toPath.c_str());
            int to = open(toPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            for (off_t at = 0; at < prefix; at += static_cast<off_t>(zeros.size())) {
                if (write(to, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) {
                    return 1;
                }
            }
            fdatasync(to);
            sync();
            const double taken = timedInOwnProcess(methods[i], from, fromStat.st_size, to);
            if (taken < 0) {
                std::fprintf(stderr, "%s failed\n", methods[i].name);
                return 1;
            }
            seconds[i].push_back(taken);
            close(to);
        }
    }
    unlink(toPath.c_str());
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        if (seconds[i].empty()) {
            continue;
        }
        std::sort(seconds[i].begin(), seconds[i].end());
        std::printf("%-30s %9.4f s\n", methods[i].name, seconds[i][seconds[i].size() / 2]);
    }
    return 0;
}
