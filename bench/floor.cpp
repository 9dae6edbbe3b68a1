// The references the program's launch is measured against. Both are built
// on the program's own platform layer and count dialogue and write the
// same bytes as the program (banner, prompt, one report per worker, one
// line per worker); they differ in who places a worker.
//
//   floor order KERNEL_DIR
//       The program's order: the main thread starts each worker, raises it
//       to time-critical, binds it and writes its report, then waits. The
//       layer learns what holds real-time back from the files in
//       KERNEL_DIR (hold_files.h); one that shows a kernel with the budget
//       off makes time-critical nice -20, which cannot keep the main thread
//       off a CPU the way a real-time worker can.
//   floor self
//       Each worker places itself once it runs: it raises itself, binds
//       itself and writes its report; nobody waits for a move but the
//       thread that moves. The main thread only starts them, lifted above
//       them as the layer lifts a thread that hands out real-time priority,
//       and then waits.
//
// Worker i goes to CPU i-1; a count above the online CPUs ends it with
// status 2 before any thread starts.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "count_reader.h"
#include "hold_files.h"
#include "launcher_lift.h"
#include "platform.h"
#include "run_sequence.h"
#include "texts.h"
#include "thread_priority.h"

// The layer's own entry points beside the Windows services: the lift, and
// time-critical under a kernel of the benchmark's choosing.
using linux_layer::DropCallerLift;
using linux_layer::KernelHoldFiles;
using linux_layer::LiftCaller;
using linux_layer::RealTimeHoldFiles;
using linux_layer::SetThreadPriorityUnderBudget;

namespace {

struct Worker {
    int number;
    std::atomic<HANDLE> handle;
};

Worker Workers[MinimumThreadLimit];
HANDLE const FailedStart = reinterpret_cast<HANDLE>(FailedThreadStart);

// Binds the thread to its CPU and reports the outcome, as the program does.
void Bind(HANDLE handle, int number) {
    const unsigned long cpu = static_cast<unsigned long>(number - 1);
    const DWORD_PTR mask = DWORD_PTR{1} << cpu;
    char report[256];
    if (SetThreadAffinityMask(handle, mask) != 0) {
        std::snprintf(report, sizeof report, SUCCESS_REPORT_FORMAT, cpu,
                      static_cast<long long>(mask));
    } else {
        std::snprintf(report, sizeof report, REFUSAL_REPORT_FORMAT, cpu,
                      static_cast<unsigned long>(GetLastError()));
    }
    std::fputs(report, stdout);
}

[[noreturn]] void Spin(int number) {
    char line[64];
    std::snprintf(line, sizeof line, WORKER_LINE_FORMAT, number);
    std::fputs(line, stdout);
    volatile uint32_t passes = 0;
    for (;;) {
        passes = passes + 1;
    }
}

void OrderWorker(void* parameter) {
    Spin(static_cast<Worker*>(parameter)->number);
}

void SelfWorker(void* parameter) {
    Worker* worker = static_cast<Worker*>(parameter);
    // The handle is known once the start call has returned in the main
    // thread, which is lifted above this one, so the wait is short. A
    // spin, not sched_yield: on a busy CPU a yield gives away a whole
    // slice of the fair scheduler.
    HANDLE self = nullptr;
    while ((self = worker->handle.load()) == nullptr) {
    }
    // Raised first, then bound: every moment spent in the normal class on
    // a busy machine is shared with that machine's other work.
    SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL);
    Bind(self, worker->number);
    Spin(worker->number);
}

// The floors keep their workers in a table of the program's smallest limit.
int32_t TableLimit() {
    return MinimumThreadLimit;
}

// Starts the workers; the first handle that started, or FailedStart.
HANDLE Launch(int32_t count, bool self, const RealTimeHoldFiles& files) {
    if (self) {
        LiftCaller();
    }
    HANDLE first = FailedStart;
    for (int32_t i = 1; i <= count; ++i) {
        Worker* worker = &Workers[i - 1];
        worker->number = static_cast<int>(i);
        uintptr_t started = _beginthread(self ? SelfWorker : OrderWorker, 0, worker);
        HANDLE handle = reinterpret_cast<HANDLE>(started);
        if (handle != FailedStart && first == FailedStart) {
            first = handle;
        }
        worker->handle.store(handle);
        if (!self) {
            SetThreadPriorityUnderBudget(handle, THREAD_PRIORITY_TIME_CRITICAL, files);
            Bind(handle, i);
        }
    }
    return first;
}

} // namespace

int main(int argc, char** argv) {
    const bool self = argc == 2 && std::strcmp(argv[1], "self") == 0;
    const bool order = argc == 3 && std::strcmp(argv[1], "order") == 0;
    if (!self && !order) {
        std::fputs("usage: floor self | floor order KERNEL_DIR\n", stderr);
        return 2;
    }
    // Unbuffered, as the program's stdout: each message in one write.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::fputs(BannerText, stdout);
    int32_t count = 0;
    if (!AskThreadCount(stdin, stdout, stderr, TableLimit, &count)) {
        return 1;
    }
    if (count < 1 || count > sysconf(_SC_NPROCESSORS_ONLN)) {
        std::fputs("floor: the count must be from 1 to the number of CPUs\n", stderr);
        return 2;
    }
    HANDLE first = Launch(count, self, order ? HoldFilesIn(argv[2]) : KernelHoldFiles);
    if (first == FailedStart) {
        std::fputs("floor: no thread could be started\n", stderr);
        return 1;
    }
    // The workers never end; the wait drops the main thread's lift.
    WaitForSingleObject(first, INFINITE);
    return 0;
}
