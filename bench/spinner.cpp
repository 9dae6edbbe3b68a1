// A busy process for the benchmark: the peer's worker (started pinned and
// at real-time priority by taskset and chrt), the plain pinned worker, and
// the hog that competes with a worker for its CPU.
//
//   spinner SECONDS [NUMBER]     (SECONDS up to a million)
//
// With a number it first writes the line that the program's worker of that
// number writes. Then it keeps its CPU busy until its parent ends or SECONDS
// have passed, so that not even a benchmark that was killed before it could
// clean up leaves it spinning.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include "clock.h"
#include "spin.h"
#include "worker.h"
#include "write_all.h"

namespace {

int64_t Deadline = 0;

bool PastDeadline() {
    return MonotonicNanoseconds() >= Deadline;
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const double lifetime = argc >= 2 ? std::strtod(argv[1], &end) : 0.0;
    if (argc < 2 || argc > 3 || end == argv[1] || *end != '\0' || !(lifetime > 0.0) ||
        lifetime > 1e6) {
        std::fprintf(stderr, "usage: spinner SECONDS [NUMBER]\n");
        return 2;
    }
    Deadline = MonotonicNanoseconds() + static_cast<int64_t>(lifetime * 1e9);
    // The parent is the shell that started it, which dies with the
    // benchmark. If it is already gone, this process has been handed on.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        return 1;
    }
    if (argc == 3) {
        char line[64];
        ComposeWorkerLine(line, sizeof line, static_cast<int32_t>(std::atoi(argv[2])));
        WriteAll(STDOUT_FILENO, line);
    }
    Spin(PastDeadline);
    return 0;
}
