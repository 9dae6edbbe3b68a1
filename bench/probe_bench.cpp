// The cost of the program's probe and of one placement, measured on the
// program's own core and Linux platform layer.
//
//   probe_bench --cold   a fresh process's first CountLogicalProcessors,
//                        which every launch pays, and its second, printed
//                        as "first NS second NS"
//   probe_bench [Google Benchmark options]
//
// A placement of a thread that was started with _beginthread and is asleep
// is the cheap case: the kernel only changes the thread's record. A thread
// that is running when it is bound elsewhere has to be moved by the kernel
// before the call returns, which is what a placement of a just-started
// worker often meets. A call that hands out time-critical priority lifts
// this thread above it (the layer's rule for a launcher); each benchmark
// drops the lift again when it is done, as the program does before it
// waits, so that the next one is timed at the normal priority.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <unistd.h>

#include "clock.h"
#include "launcher_lift.h"
#include "logical_processors.h"
#include "placement.h"
#include "platform.h"
#include "spin.h"

namespace {

int WakePipe[2] = {-1, -1};
std::atomic<bool> StopSpinning{false};

// Blocks until the pipe's write end is closed.
void SleepingThread(void*) {
    char byte = 0;
    while (read(WakePipe[0], &byte, 1) > 0) {
    }
}

bool StopAsked() {
    return StopSpinning.load(std::memory_order_relaxed);
}

void SpinningThread(void*) {
    Spin(StopAsked);
}

HANDLE Sleeper = nullptr;
HANDLE Spinner = nullptr;
FILE* Reports = nullptr;
long Processors = 0;

void BM_CountLogicalProcessors(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(CountLogicalProcessors());
    }
}
BENCHMARK(BM_CountLogicalProcessors);

// The whole placement of the program: priority, affinity in rotation over
// every processor, and the report (written to /dev/null here).
void AssignRepeatedly(benchmark::State& state, HANDLE thread) {
    BeginPlacement(Reports);
    for (auto _ : state) {
        AssignDedicatedProcessor(thread);
    }
    linux_layer::DropCallerLift();
}

// Of a thread that sleeps.
void BM_AssignDedicatedProcessor_Sleeping(benchmark::State& state) {
    AssignRepeatedly(state, Sleeper);
}
BENCHMARK(BM_AssignDedicatedProcessor_Sleeping);

// The same of a thread that spins, which each call moves to the next CPU
// of the rotation: the call returns once the kernel has moved it. (Where
// the rotation reaches this thread's own CPU, the lifted caller keeps it,
// and the spinning thread waits there until the next call moves it on.)
void BM_AssignDedicatedProcessor_Running(benchmark::State& state) {
    if (Spinner == nullptr) {
        state.SkipWithError("needs 3 CPUs: a spinning thread and one for this thread");
        return;
    }
    AssignRepeatedly(state, Spinner);
}
BENCHMARK(BM_AssignDedicatedProcessor_Running);

void BM_SetThreadPriority(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(SetThreadPriority(Sleeper, THREAD_PRIORITY_TIME_CRITICAL));
    }
    linux_layer::DropCallerLift();
}
BENCHMARK(BM_SetThreadPriority);

// The same CPU every time: the call without any move.
void BM_SetThreadAffinityMask_SameCpu(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(SetThreadAffinityMask(Sleeper, 1));
    }
}
BENCHMARK(BM_SetThreadAffinityMask_SameCpu);

// Another CPU every time, as the rotation does: the sleeping thread's
// record moves between run queues.
void BM_SetThreadAffinityMask_NextCpu(benchmark::State& state) {
    DWORD_PTR cpu = 0;
    for (auto _ : state) {
        cpu = cpu + 1 < static_cast<DWORD_PTR>(Processors) ? cpu + 1 : 0;
        benchmark::DoNotOptimize(SetThreadAffinityMask(Sleeper, DWORD_PTR{1} << cpu));
    }
}
BENCHMARK(BM_SetThreadAffinityMask_NextCpu);

// A running thread bound to CPU 0 and CPU 1 in turn: each call returns only
// once the kernel has moved the thread, which needs the other CPU to run.
void BM_MoveRunningThread(benchmark::State& state) {
    if (Spinner == nullptr) {
        state.SkipWithError("needs 3 CPUs: two to move between and one for this thread");
        return;
    }
    DWORD_PTR mask = 1;
    for (auto _ : state) {
        mask = mask == 1 ? 2 : 1;
        benchmark::DoNotOptimize(SetThreadAffinityMask(Spinner, mask));
    }
}
BENCHMARK(BM_MoveRunningThread);

bool PinSelfTo(long cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The probe as a launch meets it: nothing of the topology read yet.
int ColdProbe() {
    const int64_t begin = MonotonicNanoseconds();
    benchmark::DoNotOptimize(CountLogicalProcessors());
    const int64_t first = MonotonicNanoseconds();
    benchmark::DoNotOptimize(CountLogicalProcessors());
    const int64_t second = MonotonicNanoseconds();
    std::printf("first %lld second %lld\n", static_cast<long long>(first - begin),
                static_cast<long long>(second - first));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--cold") == 0) {
        return ColdProbe();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    Processors = sysconf(_SC_NPROCESSORS_ONLN);
    Reports = std::fopen("/dev/null", "w");
    if (Reports == nullptr || pipe(WakePipe) != 0) {
        std::fprintf(stderr, "probe_bench: cannot open /dev/null or a pipe\n");
        return 1;
    }
    // Unbuffered, as the program's stdout: one write per report.
    std::setvbuf(Reports, nullptr, _IONBF, 0);
    // The threads start before this one binds itself: the layer notes the
    // CPUs the process was given at its first thread start, as Windows
    // keeps a process affinity, and refuses every binding outside them
    // from then on.
    uintptr_t sleeper = _beginthread(SleepingThread, 0, nullptr);
    if (sleeper == FailedThreadStart) {
        std::fprintf(stderr, "probe_bench: cannot start a thread\n");
        return 1;
    }
    Sleeper = reinterpret_cast<HANDLE>(sleeper);
    if (Processors >= 3) {
        uintptr_t spinner = _beginthread(SpinningThread, 0, nullptr);
        if (spinner != FailedThreadStart) {
            Spinner = reinterpret_cast<HANDLE>(spinner);
        }
    }
    // This thread keeps off the CPUs that the spinning thread is moved
    // between, so the two never share one.
    if (Processors >= 3 && !PinSelfTo(Processors - 1)) {
        std::fprintf(stderr, "probe_bench: cannot bind the main thread\n");
        return 1;
    }
    // A refused binding returns at once, and its time would pass for a
    // placement's.
    if (SetThreadAffinityMask(Sleeper, 1) == 0 ||
        (Spinner != nullptr && SetThreadAffinityMask(Spinner, 1) == 0)) {
        std::fprintf(stderr,
                     "probe_bench: the layer refuses to bind a thread to CPU 0: error %lu\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    StopSpinning.store(true);
    close(WakePipe[1]);
    if (Spinner != nullptr) {
        WaitForSingleObject(Spinner, 5000);
    }
    WaitForSingleObject(Sleeper, 5000);
    return 0;
}
