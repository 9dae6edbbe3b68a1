// Where the launch time goes: starts N spinning workers on the program's
// own platform layer in one of three ways and has every step of every
// worker stamped with the monotonic clock by the thread that takes it, then
// prints the stamps and exits, which ends the workers with the process.
//
//   launch_steps program N
//       the program's order: the main thread starts each worker with
//       _beginthread, raises it with SetThreadPriority (the layer's
//       real-time class; the main thread is lifted above it meanwhile),
//       binds it with SetThreadAffinityMask and writes its report
//   launch_steps order N KERNEL_DIR
//       the same, with what holds real-time back read from the files in
//       KERNEL_DIR (hold_files.h; one that shows the budget off gives
//       nice -20)
//   launch_steps self N
//       the worker raises and binds itself once it runs, and writes its
//       report; the main thread only starts them, lifted above them
//
// Output: one line per worker,
//   worker i cpu k first_cpu c start_begin start_end first_run priority affinity on_cpu line
//   report
// in microseconds from the moment the launch began (-1 for a step not
// taken), then "all T" with the time by which every worker had run on its
// CPU and every message was written.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <unistd.h>

#include "hold_files.h"
#include "launcher_lift.h"
#include "platform.h"
#include "texts.h"
#include "thread_priority.h"
#include "write_all.h"

// The layer's own entry points beside the Windows services: the lift, and
// time-critical under a kernel of the benchmark's choosing.
using linux_layer::DropCallerLift;
using linux_layer::KernelHoldFiles;
using linux_layer::LiftCaller;
using linux_layer::RealTimeHoldFiles;
using linux_layer::SetThreadPriorityUnderBudget;

namespace {

constexpr int MaxWorkers = 64;

enum Way { WayProgram, WayOrder, WaySelf };

struct Stamps {
    int64_t startBegin;
    int64_t startEnd;
    int64_t firstRun;
    int64_t priority;
    int64_t affinity;
    int64_t onCpu;
    int64_t line;
    int64_t report;
};

struct Worker {
    int number;
    int cpu;
    int firstCpu;
    std::atomic<HANDLE> handle;
    std::atomic<bool> done;
    Stamps stamps;
};

Worker Workers[MaxWorkers];
Way ChosenWay = WayProgram;
RealTimeHoldFiles HoldFiles = KernelHoldFiles;
int64_t LaunchBegin = 0;

int64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Raise(Worker* worker, HANDLE handle) {
    SetThreadPriorityUnderBudget(handle, THREAD_PRIORITY_TIME_CRITICAL, HoldFiles);
    worker->stamps.priority = Now();
}

// Binds the worker and writes its report, as the program does.
void Bind(Worker* worker, HANDLE handle) {
    const unsigned long cpu = static_cast<unsigned long>(worker->cpu);
    const DWORD_PTR mask = DWORD_PTR{1} << cpu;
    const bool placed = SetThreadAffinityMask(handle, mask) != 0;
    worker->stamps.affinity = Now();
    char report[256];
    int length = placed ? std::snprintf(report, sizeof report, SUCCESS_REPORT_FORMAT, cpu,
                                        static_cast<long long>(mask))
                        : std::snprintf(report, sizeof report, REFUSAL_REPORT_FORMAT, cpu,
                                        static_cast<unsigned long>(GetLastError()));
    WriteAll(STDOUT_FILENO, report, static_cast<size_t>(length));
    worker->stamps.report = Now();
}

void RunWorker(void* parameter) {
    Worker* worker = static_cast<Worker*>(parameter);
    worker->stamps.firstRun = Now();
    worker->firstCpu = sched_getcpu();
    if (ChosenWay == WaySelf) {
        HANDLE self = nullptr;
        while ((self = worker->handle.load()) == nullptr) {
        }
        Raise(worker, self);
        Bind(worker, self);
    }
    char line[64];
    int length = std::snprintf(line, sizeof line, WORKER_LINE_FORMAT, worker->number);
    WriteAll(STDOUT_FILENO, line, static_cast<size_t>(length));
    worker->stamps.line = Now();
    // Placed means running on its own CPU; where the main thread moves it,
    // that may come after the first run.
    while (sched_getcpu() != worker->cpu) {
    }
    worker->stamps.onCpu = Now();
    worker->done.store(true);
    volatile uint32_t passes = 0;
    for (;;) {
        passes = passes + 1;
    }
}

bool StartWorker(Worker* worker) {
    worker->stamps.startBegin = Now();
    uintptr_t started = _beginthread(RunWorker, 0, worker);
    worker->stamps.startEnd = Now();
    if (started == FailedThreadStart) {
        std::fprintf(stderr, "launch_steps: thread start failed: %s\n",
                     std::strerror(static_cast<int>(GetLastError())));
        return false;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(started);
    worker->handle.store(handle);
    if (ChosenWay != WaySelf) {
        Raise(worker, handle);
        Bind(worker, handle);
    }
    return true;
}

bool ParseArguments(int argc, char** argv, int* count) {
    *count = argc >= 3 ? std::atoi(argv[2]) : 0;
    if (*count < 1 || *count > MaxWorkers) {
        return false;
    }
    if (argc == 3 && std::strcmp(argv[1], "program") == 0) {
        ChosenWay = WayProgram;
    } else if (argc == 3 && std::strcmp(argv[1], "self") == 0) {
        ChosenWay = WaySelf;
    } else if (argc == 4 && std::strcmp(argv[1], "order") == 0) {
        ChosenWay = WayOrder;
        HoldFiles = HoldFilesIn(argv[3]);
    } else {
        return false;
    }
    return true;
}

double Micro(int64_t stamp) {
    return stamp < 0 ? -1.0 : static_cast<double>(stamp - LaunchBegin) / 1000.0;
}

void PrintStamps(int count) {
    int64_t all = 0;
    for (int i = 0; i < count; ++i) {
        const Stamps& s = Workers[i].stamps;
        for (int64_t t : {s.onCpu, s.line, s.report}) {
            all = t > all ? t : all;
        }
        std::printf("worker %d cpu %d first_cpu %d %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n",
                    i + 1, Workers[i].cpu, Workers[i].firstCpu, Micro(s.startBegin),
                    Micro(s.startEnd), Micro(s.firstRun), Micro(s.priority), Micro(s.affinity),
                    Micro(s.onCpu), Micro(s.line), Micro(s.report));
    }
    std::printf("all %.1f\n", Micro(all));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int count = 0;
    if (!ParseArguments(argc, argv, &count)) {
        std::fprintf(stderr,
                     "usage: launch_steps program|self N | launch_steps order N "
                     "KERNEL_DIR (N from 1 to %d)\n",
                     MaxWorkers);
        return 2;
    }
    if (count >= sysconf(_SC_NPROCESSORS_ONLN)) {
        std::fprintf(stderr, "launch_steps: %d workers leave no spare CPU\n", count);
        return 2;
    }
    for (int i = 0; i < count; ++i) {
        Workers[i].number = i + 1;
        Workers[i].cpu = i;
        Workers[i].stamps = Stamps{-1, -1, -1, -1, -1, -1, -1, -1};
    }
    LaunchBegin = Now();
    if (ChosenWay == WaySelf) {
        LiftCaller();
    }
    for (int i = 0; i < count; ++i) {
        if (!StartWorker(&Workers[i])) {
            return 1;
        }
    }
    // Back at its own priority, as the program is before it waits, and
    // polling with a sleep, so that it takes little from a worker whose
    // CPU it shares.
    DropCallerLift();
    for (int i = 0; i < count; ++i) {
        while (!Workers[i].done.load()) {
            timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
    PrintStamps(count);
    _exit(0);
}
