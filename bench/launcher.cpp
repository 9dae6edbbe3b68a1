// The floors that the program's launch is measured against, and the launch
// taken step by step. Built on the program's own platform layer, count
// dialogue, report and worker line, it writes the same bytes as the
// program (banner, prompt, one report per worker, one line per worker); the
// mode says who places a worker.
//
//   launcher order|self [--cpus LIST] [--kernel DIR] [--stamps FILE]
//   launcher facts [--kernel DIR]
//
//   order   The program's order: the main thread starts each worker, raises
//           it to time-critical, binds it and writes its report, then
//           waits.
//   self    Each worker places itself once it runs: it raises itself, binds
//           itself and writes its report; nobody waits for a move but the
//           thread that moves. The main thread only starts them, lifted
//           above them as the layer lifts a thread that hands out real-time
//           priority, and then waits.
//   facts   No launch: the facts the layer decides a time-critical thread's
//           class by (scheduling_facts.h), as it reads them under the
//           kernel root, one line of named fields:
//             real_time_held_back=0|1 preempt_rt=0|1 group_budget_short=0|1
//             isolcpus=2,3,4,5 isolated=2,3,4,5
//           so that the benchmark asks the layer what holds here instead of
//           keeping a rule of its own.
//   --cpus LIST
//           The CPUs the workers go to, in order, as the kernel lists them
//           ("0,2-3"): worker i goes to the i-th. The program rotates over
//           the CPUs that are online, so the benchmark gives the launcher
//           the online ones; without it, CPUs 0, 1, 2 and on.
//   --kernel DIR
//           Time-critical as the layer gives it under the kernel whose
//           files DIR holds, laid out as the kernel's are (DIR/proc/sys/
//           kernel/osrelease, say), instead of this one's: the layer's kernel
//           root (kernel_file.h). A kernel with the budget off makes it
//           nice -20, which cannot keep the main thread off a CPU the way a
//           real-time worker can.
//   --stamps FILE
//           Once every worker runs on its own CPU, FILE gets the time of
//           each step of each worker, as the thread that took the step read
//           the clock, in microseconds from the moment the count was read
//           (-1 for a step not taken), one line a worker of named fields:
//             worker=i cpu=k first_cpu=c start_begin=T start_end=T ...
//           with every stamp of StampFields by its name, then "all=T", the
//           time by which every worker ran on its CPU and every message was
//           written. The workers go on spinning.
//
// A worker's mask is one bit of one word: a count below 1, above the CPUs
// given or above the word's bits (64, or 32 in a 32-bit build), or a CPU
// beyond the word, ends it with status 2 before any thread starts.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "clock.h"
#include "count_reader.h"
#include "cpu_set.h"
#include "kernel_file.h"
#include "launcher_lift.h"
#include "placement.h"
#include "platform.h"
#include "run_sequence.h"
#include "scheduling_facts.h"
#include "spin.h"
#include "texts.h"
#include "thread_priority.h"
#include "worker.h"
#include "write_all.h"

// The layer's own entry points beside the Windows services: the lift, the
// kernel root that shows the layer a kernel of the benchmark's choosing,
// the facts it reads there, and its CPU sets and lists.
using linux_layer::CpuSet;
using linux_layer::DropCallerLift;
using linux_layer::EachCpu;
using linux_layer::KernelSchedulingFacts;
using linux_layer::LiftCaller;
using linux_layer::ParseCpuList;
using linux_layer::SchedulingFacts;
using linux_layer::UseKernelRoot;

namespace {

enum Mode { ModeOrder, ModeSelf, ModeFacts };

// When each step of a worker was taken, by the thread that took it; -1 for
// a step not taken.
struct Stamps {
    int64_t startBegin = -1; // the main thread calls _beginthread
    int64_t startEnd = -1;   // and the call returns
    int64_t firstRun = -1;   // the worker runs
    int64_t priority = -1;   // it is raised to time-critical
    int64_t affinity = -1;   // it is bound
    int64_t onCpu = -1;      // it is seen running on its CPU
    int64_t line = -1;       // its line is written
    int64_t report = -1;     // its report is written
};

// Each stamp by the name the stamps file gives it, which the benchmark
// reads it by (bench/thread_demo_bench/steps.py).
struct StampField {
    const char* name;
    int64_t Stamps::*stamp;
};
constexpr StampField StampFields[] = {
    {"start_begin", &Stamps::startBegin},
    {"start_end", &Stamps::startEnd},
    {"first_run", &Stamps::firstRun},
    {"priority", &Stamps::priority},
    {"affinity", &Stamps::affinity},
    {"on_cpu", &Stamps::onCpu},
    {"line", &Stamps::line},
    {"report", &Stamps::report},
};

struct Worker {
    int32_t number;
    uint32_t cpu;
    int firstCpu;
    std::atomic<HANDLE> handle;
    std::atomic<bool> onItsCpu;
    Stamps stamps;
};

Worker Workers[MinimumThreadLimit];
HANDLE const FailedStart = reinterpret_cast<HANDLE>(FailedThreadStart);
Mode ChosenMode = ModeOrder;
const char* StampsPath = nullptr;
const char* CpusText = nullptr;
int64_t LaunchBegin = 0;

void Raise(Worker* worker, HANDLE handle) {
    SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL);
    worker->stamps.priority = MonotonicNanoseconds();
}

// Binds the worker to its CPU and writes the program's report of it.
void Bind(Worker* worker, HANDLE handle) {
    const DWORD_PTR mask = DWORD_PTR{1} << worker->cpu;
    const bool assigned = SetThreadAffinityMask(handle, mask) != 0;
    const DWORD error = assigned ? 0 : GetLastError();
    worker->stamps.affinity = MonotonicNanoseconds();
    char report[256];
    ComposeReport(report, sizeof report, worker->cpu, assigned, mask, error);
    WriteAll(STDOUT_FILENO, report);
    worker->stamps.report = MonotonicNanoseconds();
}

void RunWorker(void* parameter) {
    Worker* worker = static_cast<Worker*>(parameter);
    worker->stamps.firstRun = MonotonicNanoseconds();
    worker->firstCpu = sched_getcpu();
    if (ChosenMode == ModeSelf) {
        // The handle is known once the start call has returned in the main
        // thread, which is lifted above this one, so the wait is short. A
        // spin, not sched_yield: on a busy CPU a yield gives away a whole
        // slice of the fair scheduler.
        HANDLE self = nullptr;
        while ((self = worker->handle.load()) == nullptr) {
        }
        // Raised first, then bound: every moment spent in the normal class
        // on a busy machine is shared with that machine's other work.
        Raise(worker, self);
        Bind(worker, self);
    }
    char line[64];
    ComposeWorkerLine(line, sizeof line, worker->number);
    WriteAll(STDOUT_FILENO, line);
    worker->stamps.line = MonotonicNanoseconds();
    // Placed means running on its own CPU; where the main thread moves it,
    // that may come after the first run.
    while (sched_getcpu() != static_cast<int>(worker->cpu)) {
    }
    worker->stamps.onCpu = MonotonicNanoseconds();
    worker->onItsCpu.store(true);
    Spin(nullptr);
}

// Starts the workers; the first handle that started, or FailedStart.
HANDLE Launch(int32_t count) {
    LaunchBegin = MonotonicNanoseconds();
    if (ChosenMode == ModeSelf) {
        LiftCaller();
    }
    HANDLE first = FailedStart;
    for (int32_t i = 0; i < count; ++i) {
        Worker* worker = &Workers[i];
        worker->stamps.startBegin = MonotonicNanoseconds();
        uintptr_t started = _beginthread(RunWorker, 0, worker);
        worker->stamps.startEnd = MonotonicNanoseconds();
        HANDLE handle = reinterpret_cast<HANDLE>(started);
        if (handle != FailedStart && first == FailedStart) {
            first = handle;
        }
        worker->handle.store(handle);
        if (ChosenMode == ModeOrder) {
            Raise(worker, handle);
            Bind(worker, handle);
        }
    }
    return first;
}

double Micro(int64_t stamp) {
    return stamp < 0 ? -1.0 : static_cast<double>(stamp - LaunchBegin) / 1000.0;
}

// Waits until every worker that started runs on its own CPU, polling with a
// sleep so that it takes little from a worker whose CPU it shares, and
// writes the stamps.
void WriteStamps(int fd, int32_t count) {
    int64_t all = 0;
    for (int32_t i = 0; i < count; ++i) {
        const Worker& worker = Workers[i];
        while (worker.handle.load() != FailedStart && !worker.onItsCpu.load()) {
            timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
        }
        const Stamps& s = worker.stamps;
        for (int64_t t : {s.onCpu, s.line, s.report}) {
            all = t > all ? t : all;
        }
        char line[512];
        int used = std::snprintf(line, sizeof line, "worker=%d cpu=%u first_cpu=%d",
                                 static_cast<int>(worker.number), worker.cpu, worker.firstCpu);
        for (const StampField& field : StampFields) {
            used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %s=%.1f",
                                  field.name, Micro(s.*field.stamp));
        }
        std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "\n");
        WriteAll(fd, line);
    }
    char line[64];
    std::snprintf(line, sizeof line, "all=%.1f\n", Micro(all));
    WriteAll(fd, line);
    close(fd);
}

// The launcher keeps its workers in a table of the program's smallest limit.
int32_t TableLimit() {
    return MinimumThreadLimit;
}

// The CPUs of a set after a field's name: "2,3,4,5", "" for none.
void AppendCpus(const CpuSet& cpus, char* text, size_t size) {
    for (unsigned cpu : EachCpu{cpus}) {
        const size_t used = std::strlen(text);
        std::snprintf(text + used, size - used, "%s%u", text[used - 1] == '=' ? "" : ",", cpu);
    }
}

// The facts, one line of named fields.
void WriteFacts() {
    const SchedulingFacts& facts = KernelSchedulingFacts();
    static char line[65536];
    std::snprintf(
        line, sizeof line, "real_time_held_back=%d preempt_rt=%d group_budget_short=%d isolcpus=",
        facts.realTimeHeldBack ? 1 : 0, facts.preemptRt ? 1 : 0, facts.groupBudgetShort ? 1 : 0);
    AppendCpus(facts.isolcpus, line, sizeof line);
    std::strncat(line, " isolated=", sizeof line - std::strlen(line) - 1);
    AppendCpus(facts.isolated, line, sizeof line);
    std::strncat(line, "\n", sizeof line - std::strlen(line) - 1);
    WriteAll(STDOUT_FILENO, line);
}

// The workers' CPUs: those of --cpus in order, else 0, 1, 2 and on; how
// many there are, or -1 for a list that is none or a CPU beyond the word.
int32_t ChooseCpus(uint32_t* cpus, int32_t room) {
    const uint32_t bits = static_cast<uint32_t>(sizeof(DWORD_PTR) * 8);
    if (CpusText == nullptr) {
        for (int32_t i = 0; i < room; ++i) {
            cpus[i] = static_cast<uint32_t>(i);
        }
        return room;
    }
    static CpuSet given;
    if (!ParseCpuList(CpusText, &given)) {
        return -1;
    }
    int32_t count = 0;
    for (unsigned cpu : EachCpu{given}) {
        if (cpu >= bits) {
            return -1;
        }
        if (count < room) {
            cpus[count++] = cpu;
        }
    }
    return count;
}

bool ParseArguments(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) {
        return false;
    }
    if (std::strcmp(argv[1], "order") == 0) {
        ChosenMode = ModeOrder;
    } else if (std::strcmp(argv[1], "self") == 0) {
        ChosenMode = ModeSelf;
    } else if (std::strcmp(argv[1], "facts") == 0) {
        ChosenMode = ModeFacts;
    } else {
        return false;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--kernel") == 0) {
            UseKernelRoot(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--stamps") == 0 && ChosenMode != ModeFacts) {
            StampsPath = argv[i + 1];
        } else if (std::strcmp(argv[i], "--cpus") == 0 && ChosenMode != ModeFacts) {
            CpusText = argv[i + 1];
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!ParseArguments(argc, argv)) {
        WriteAll(STDERR_FILENO, "usage: launcher order|self [--cpus LIST] [--kernel DIR] "
                                "[--stamps FILE]\n       launcher facts [--kernel DIR]\n");
        return 2;
    }
    if (ChosenMode == ModeFacts) {
        WriteFacts();
        return 0;
    }
    const int stamps = StampsPath == nullptr
                           ? -1
                           : open(StampsPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (StampsPath != nullptr && stamps < 0) {
        std::fprintf(stderr, "launcher: cannot open %s: %s\n", StampsPath, std::strerror(errno));
        return 2;
    }
    // Unbuffered, as the program's stdout, which the count dialogue writes
    // the prompt to: each message in one write.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    WriteAll(STDOUT_FILENO, BannerText);
    int32_t count = 0;
    if (!AskThreadCount(stdin, stdout, stderr, TableLimit, &count)) {
        return 1;
    }
    // A worker's mask is one bit of one word.
    static uint32_t cpus[MinimumThreadLimit];
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int32_t room = static_cast<int32_t>(
        online < static_cast<long>(MinimumThreadLimit) ? online : MinimumThreadLimit);
    const int32_t given = ChooseCpus(cpus, room);
    const int32_t bits = static_cast<int32_t>(sizeof(DWORD_PTR) * 8);
    if (given < 0 || count < 1 || count > given || count > bits) {
        WriteAll(STDERR_FILENO, "launcher: the count must be from 1 to the number of CPUs, and no "
                                "more than a mask's bits, each CPU within the word\n");
        return 2;
    }
    for (int32_t i = 0; i < count; ++i) {
        Workers[i].number = i + 1;
        Workers[i].cpu = cpus[i];
    }
    HANDLE first = Launch(count);
    if (first == FailedStart) {
        WriteAll(STDERR_FILENO, "launcher: no thread could be started\n");
        return 1;
    }
    if (stamps >= 0) {
        // Back at its own priority, as the program is before it waits.
        DropCallerLift();
        WriteStamps(stamps, count);
    }
    // The workers never end; the wait drops the main thread's lift.
    WaitForSingleObject(first, INFINITE);
    return 0;
}
