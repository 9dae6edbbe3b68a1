// Where the launch time goes: starts N spinning workers in one of several
// ways and has every step of every worker stamped with the monotonic clock
// by the thread that takes it, then prints the stamps and exits, which ends
// the workers with the process.
//
//   launch_steps WAY N
//
// WAY is one of:
//   program  the program's own order: start, then from the main thread the
//            nice value (left for the worker when its id is not known yet),
//            affinity read and set, and a report written; the worker
//            announces itself at once
//   spare    the same, but the main thread first moves to a CPU that no
//            worker is given
//   self     the worker places itself when it first runs
//   attr     the affinity goes in the thread attributes (the C library sets
//            it on the stopped new thread), the worker sets its nice value
//   born     the main thread sits on a spare CPU and, before each start,
//            lets itself also run on the worker's CPU, so that the new
//            thread may be born there and never move; the worker then drops
//            the spare CPU and sets its nice value. (The kernel tends to
//            start a new thread beside its creator, so it mostly moves
//            anyway.)
//   tree     as born, but every placed worker starts workers too, so the
//            starts run side by side: in each round every thread that is
//            already running starts one more, doubling their number
//
// Output: one line per worker,
//   worker i cpu k first_cpu c start_begin start_end first_run nice affinity on_cpu line
//   report
// in microseconds from the moment the launch began (-1 for a step that
// way does not take), then "all T" with the time by which every worker had
// run on its CPU and every message was written.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "write_all.h"

namespace {

constexpr int MaxWorkers = 64;
constexpr int NoNice = 1000;

enum Way { WayProgram, WaySpare, WaySelf, WayAttr, WayBorn, WayTree };

struct Stamps {
    int64_t startBegin;
    int64_t startEnd;
    int64_t firstRun;
    int64_t nice;
    int64_t affinity;
    int64_t onCpu;
    int64_t line;
    int64_t report;
};

struct Worker {
    int number;
    int cpu;
    int firstCpu;
    Way way;
    pthread_t thread;
    std::atomic<pid_t> tid;
    std::atomic<int> wantedNice;
    std::atomic<bool> done;
    Stamps stamps;
};

Worker Workers[MaxWorkers];
int64_t LaunchBegin = 0;
int WorkerCount = 0;

int64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool PinTo(pid_t tid, int cpu, int spare) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    if (spare >= 0) {
        CPU_SET(static_cast<size_t>(spare), &set);
    }
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

void SetNice(pid_t tid) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -20);
}

bool StartWorker(Worker* worker, int creatorCpu);

// The workers that worker number j starts in the tree: j + 2^r for every
// round r after the one it was started in (main, number 0, starts 1, 2, 4,
// 8 ...; worker 1 starts 3, 5, 9 ...; worker 2 starts 6, 10 ...).
void StartTreeChildren(int number, int creatorCpu) {
    int bit = 1;
    while (bit <= number) {
        bit <<= 1;
    }
    for (; number + bit <= WorkerCount; bit <<= 1) {
        StartWorker(&Workers[number + bit - 1], creatorCpu);
    }
}

void* RunWorker(void* parameter) {
    Worker* worker = static_cast<Worker*>(parameter);
    worker->stamps.firstRun = Now();
    worker->firstCpu = sched_getcpu();
    pid_t self = gettid();
    worker->tid.store(self);
    switch (worker->way) {
    case WayProgram:
    case WaySpare:
        // The main thread's request, if it came before this thread's id
        // was known, as the platform layer does it.
        if (worker->wantedNice.load() != NoNice) {
            SetNice(self);
            worker->stamps.nice = Now();
        }
        break;
    case WaySelf:
        PinTo(0, worker->cpu, -1);
        worker->stamps.affinity = Now();
        SetNice(self);
        worker->stamps.nice = Now();
        break;
    case WayAttr:
        SetNice(self);
        worker->stamps.nice = Now();
        break;
    case WayBorn:
    case WayTree:
        PinTo(0, worker->cpu, -1);
        worker->stamps.affinity = Now();
        SetNice(self);
        worker->stamps.nice = Now();
        if (worker->way == WayTree) {
            StartTreeChildren(worker->number, worker->cpu);
        }
        break;
    }
    char line[64];
    int length = std::snprintf(line, sizeof line, "%d Thread is Running!\n", worker->number);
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

bool ParseWay(const char* name, Way* way) {
    static const struct {
        const char* name;
        Way way;
    } Names[] = {{"program", WayProgram}, {"spare", WaySpare}, {"self", WaySelf},
                 {"attr", WayAttr},       {"born", WayBorn},   {"tree", WayTree}};
    for (const auto& entry : Names) {
        if (std::strcmp(entry.name, name) == 0) {
            *way = entry.way;
            return true;
        }
    }
    return false;
}

void PlaceFromMain(Worker* worker) {
    // As the platform layer: the nice value through the thread id when it
    // is known, or else left for the thread.
    worker->wantedNice.store(-20);
    pid_t tid = worker->tid.load();
    if (tid != 0) {
        SetNice(tid);
        worker->stamps.nice = Now();
    }
    cpu_set_t previous;
    CPU_ZERO(&previous);
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    CPU_SET(static_cast<size_t>(worker->cpu), &wanted);
    if (pthread_getaffinity_np(worker->thread, sizeof previous, &previous) == 0) {
        pthread_setaffinity_np(worker->thread, sizeof wanted, &wanted);
    }
    worker->stamps.affinity = Now();
    char report[256];
    int length = std::snprintf(report, sizeof report,
                               "Successfully assigned the dedicated logical processor 'CPU %d' "
                               "with affinity mask (%lld) to the data acquisition thread.",
                               worker->cpu, 1LL << worker->cpu);
    WriteAll(STDOUT_FILENO, report, static_cast<size_t>(length));
    worker->stamps.report = Now();
}

// Starts one worker from the thread running on creatorCpu and, in the
// program's ways, places it from there.
bool StartWorker(Worker* worker, int creatorCpu) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (worker->way == WayAttr) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<size_t>(worker->cpu), &set);
        pthread_attr_setaffinity_np(&attributes, sizeof set, &set);
    }
    const bool born = worker->way == WayBorn || worker->way == WayTree;
    if (born) {
        // The creator is running on creatorCpu, so allowing one more CPU
        // does not move it; the new thread inherits both and may start on
        // the idle one.
        PinTo(0, worker->cpu, creatorCpu);
    }
    worker->stamps.startBegin = Now();
    int error = pthread_create(&worker->thread, &attributes, RunWorker, worker);
    worker->stamps.startEnd = Now();
    pthread_attr_destroy(&attributes);
    if (born) {
        PinTo(0, creatorCpu, -1);
    }
    if (error != 0) {
        std::fprintf(stderr, "launch_steps: thread start failed: %s\n", std::strerror(error));
        return false;
    }
    if (worker->way == WayAttr) {
        worker->stamps.affinity = worker->stamps.startEnd;
    }
    if (worker->way == WayProgram || worker->way == WaySpare) {
        PlaceFromMain(worker);
    }
    return true;
}

double Micro(int64_t stamp) {
    return stamp < 0 ? -1.0 : static_cast<double>(stamp - LaunchBegin) / 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    Way way = WayProgram;
    int count = argc == 3 ? std::atoi(argv[2]) : 0;
    if (argc != 3 || !ParseWay(argv[1], &way) || count < 1 || count > MaxWorkers) {
        std::fprintf(stderr, "usage: launch_steps program|spare|self|attr|born N (1..%d)\n",
                     MaxWorkers);
        return 2;
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (count >= processors) {
        std::fprintf(stderr, "launch_steps: %d workers leave no spare CPU of %ld\n", count,
                     processors);
        return 2;
    }
    const int spare = count;
    WorkerCount = count;
    if (way == WaySpare || way == WayBorn) {
        PinTo(0, spare, -1);
    }
    for (int i = 0; i < count; ++i) {
        Worker* worker = &Workers[i];
        worker->number = i + 1;
        worker->cpu = i;
        worker->way = way;
        worker->wantedNice.store(NoNice);
        worker->stamps = Stamps{-1, -1, -1, -1, -1, -1, -1, -1};
    }

    LaunchBegin = Now();
    if (way == WayTree) {
        StartTreeChildren(0, spare);
    } else {
        for (int i = 0; i < count; ++i) {
            if (!StartWorker(&Workers[i], spare)) {
                return 1;
            }
        }
    }

    // Waits off the workers' CPUs when it can: polling with a sleep, so a
    // main thread that shares a worker's CPU takes little from it.
    for (int i = 0; i < count; ++i) {
        while (!Workers[i].done.load()) {
            timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
    int64_t all = 0;
    for (int i = 0; i < count; ++i) {
        const Stamps& s = Workers[i].stamps;
        const int64_t times[] = {s.onCpu, s.line, s.report};
        for (int64_t t : times) {
            if (t > all) {
                all = t;
            }
        }
        std::printf("worker %d cpu %d first_cpu %d %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n",
                    i + 1, Workers[i].cpu, Workers[i].firstCpu, Micro(s.startBegin),
                    Micro(s.startEnd), Micro(s.firstRun), Micro(s.nice), Micro(s.affinity),
                    Micro(s.onCpu), Micro(s.line), Micro(s.report));
    }
    std::printf("all %.1f\n", Micro(all));
    std::fflush(stdout);
    _exit(0);
}
