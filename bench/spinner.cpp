// A busy process for the benchmark: the peer's worker (started pinned and
// at real-time priority by taskset and chrt), the plain pinned worker, and
// the hog that competes with a worker for its CPU.
//
//   spinner SECONDS [NUMBER]
//
// With a number it first writes "NUMBER Thread is Running!", the line the
// program's workers write. Then it keeps its CPU busy until its parent
// ends or SECONDS have passed, so that not even a benchmark that was
// killed before it could clean up leaves it spinning.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include "texts.h"

namespace {

double Seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const double lifetime = argc >= 2 ? std::strtod(argv[1], &end) : 0.0;
    if (argc < 2 || argc > 3 || end == argv[1] || *end != '\0' || !(lifetime > 0.0)) {
        std::fprintf(stderr, "usage: spinner SECONDS [NUMBER]\n");
        return 2;
    }
    const double deadline = Seconds() + lifetime;
    // The parent is the shell that started it, which dies with the
    // benchmark. If it is already gone, this process has been handed on.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        return 1;
    }
    if (argc == 3) {
        char line[64];
        int length = std::snprintf(line, sizeof line, WORKER_LINE_FORMAT, std::atoi(argv[2]));
        if (length > 0 && static_cast<size_t>(length) < sizeof line) {
            // One write, so that lines of spinners sharing a pipe never mix.
            while (write(STDOUT_FILENO, line, static_cast<size_t>(length)) < 0 && errno == EINTR) {
            }
        }
    }
    // The clock is read once in a million passes: often enough to end on
    // time, rarely enough that the CPU stays busy with the loop itself.
    volatile uint32_t passes = 0;
    for (;;) {
        for (uint32_t i = 0; i < 1000000; ++i) {
            passes = passes + 1;
        }
        if (Seconds() >= deadline) {
            return 0;
        }
    }
}
