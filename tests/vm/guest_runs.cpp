#include "guest_runs.h"

namespace {

// linux-vm: no machine of the project has more than 64 CPUs, where the
// processor groups begin. 159 workers, as many as the guest may spin (its
// last CPU is left to the guest's side and the kernel), cross every
// group's end: CPUs 63/64 and 127/128 in the 64-bit program, and every
// 32nd in the 32-bit one. Then the tests that compare the probe with the
// machine's own CPUs, which only a machine of more CPUs than the word can
// show wrong.
constexpr GuestRun ManyCpusRuns[] = {
    {.name = "thread-demo-x86_64", .file = "thread-demo-x86_64", .maskBits = 64, .workers = 159},
    {.name = "thread-demo-i386", .file = "thread-demo-i386", .maskBits = 32, .workers = 159},
    {.name = "real-machine-tests-x86_64",
     .file = "vm-real-machine-tests-x86_64",
     .maskBits = 64,
     .testFilter = "RealMachine.*"},
    {.name = "real-machine-tests-i386",
     .file = "vm-real-machine-tests-i386",
     .maskBits = 32,
     .testFilter = "RealMachine.*"},
};

// linux-kernels: CPUs 2-7 isolated, as people dedicate CPUs to polling
// threads. The kernel starts init, and so everything, on CPUs 0-1; 7
// workers reach CPUs 0-6 and leave CPU 7 to the guest's side. They spin
// for 30 s before the freeze, so that the kernel's stall and lockup
// detectors have had their time. Under taskset -c 1-3 (a list the user
// chose, unlike 0-1, which is the kernel's own default there and so means
// no choice) CPU 0 and CPUs 4-6 are refused.
constexpr GuestRun IsolatedRuns[] = {
    {.name = "login", .file = "thread-demo-x86_64", .maskBits = 64, .workers = 7, .spinMs = 30000},
    {.name = "taskset-1-3",
     .file = "thread-demo-x86_64",
     .maskBits = 64,
     .workers = 7,
     .cpus = "1-3"},
};

// From 6.12 the fair server decides: with it off, busy real-time workers
// would not be held back, so a time-critical one gets nice -20. Two
// workers, on CPUs 0 and 1, the CPUs where the real-time rule applies;
// first, since once anything has read sched_rt_period_us or
// sched_rt_runtime_us these kernels refuse to switch a fair server off
// (guest_kernel.h), and a run of the program may read them.
constexpr GuestRun FairServerRuns[] = {
    {.name = "fair-server-off",
     .file = "thread-demo-x86_64",
     .maskBits = 64,
     .workers = 2,
     .fairServerOff = true},
    IsolatedRuns[0],
    IsolatedRuns[1],
};

// The isolated guests report a task blocked for 20 s, not the kernel's
// 120, so that a task the workers starve for most of their spin shows. Not
// 10: on 6.1 a task's wait for per-CPU work on CPUs 0-1, under the two
// SCHED_RR workers there, was seen to pass 10 s once in nine runs
// (khugepaged in lru_add_drain_all), and never 20 in eight minutes.
constexpr const char* IsolatedBootLine =
    "isolcpus=2-7 nohz_full=2-7 rcu_nocbs=2-7 sysctl.kernel.hung_task_timeout_secs=20";

// A guest for each kernel Debian 12 ships, by the metapackage that names
// it: 8 CPUs, one package of 8 cores, 1G, CPUs 2-7 isolated, and the
// kernel's log judged.
constexpr Guest Isolated(const char* name, const char* package, bool realtime,
                         std::span<const GuestRun> runs) {
    return Guest{name,    "linux-kernels",
                 package, IsolatedBootLine,
                 8,       1,
                 8,       1,
                 "1G",    0,
                 "2-7",   realtime,
                 true,    runs};
}

// The benchmark's guests (bench/run --guests, whose README says what they
// measure), booted by run-vm for the benchmark, which reads their figures
// from vm-check --figures; no test suite boots them. One boot line gives
// every place at once: CPUs 2-3 isolated with nohz_full (their RCU
// callbacks done elsewhere), 4-5 isolated only, 0-1 ordinary, where init
// and so everything started from a login runs; the kernel keeps each
// thread's schedstats for its longest wait. Five workers reach CPUs 0-4
// (the rotation takes the isolated CPUs as the process's own), beside a
// busy process of another session on CPU 1; each subject is measured in a
// window of its own. Then the program holds every isolated CPU and CPUs
// 0-1 for 10 minutes, over which the kernel's own threads of those CPUs
// must not wait long, nor its log complain.
constexpr const char* BenchBootLine = "isolcpus=2-5 nohz_full=2-3 rcu_nocbs=2-3 schedstats=enable "
                                      "sysctl.kernel.hung_task_timeout_secs=20";

constexpr int BenchHoldMs = 20000;

// A subject's hold in a window of its own: five workers, on CPUs 0-4.
constexpr GuestRun Hold(const char* name, const char* file, SpinnerClass spinners) {
    return GuestRun{.name = name,
                    .file = file,
                    .maskBits = 64,
                    .workers = 5,
                    .spinners = spinners,
                    .hogCpus = "1",
                    .holdMs = BenchHoldMs};
}

constexpr GuestRun BenchRuns[] = {
    Hold("program", "thread-demo-x86_64", SpinnerClass::None),
    Hold("chrt", SpinnerFile, SpinnerClass::RoundRobin),
    Hold("nice", SpinnerFile, SpinnerClass::TopNice),
    {.name = "soak",
     .file = "thread-demo-x86_64",
     .maskBits = 64,
     .workers = 6,
     .spinMs = 600000,
     .kernelThreadWaits = true},
};

// The machine of the linux-kernels guests, on the benchmark's boot line.
constexpr Guest Bench(const char* name, const char* package, bool realtime) {
    Guest guest = Isolated(name, package, realtime, BenchRuns);
    guest.suite = "bench-hold";
    guest.bootLine = BenchBootLine;
    guest.isolated = "2-5";
    return guest;
}

// The real-time budget, sched_rt_runtime_us of 1000000, is the
// kernel's default. The workers spin only until their run is frozen,
// and a lower budget holds the main thread's launch (at SCHED_RR 2)
// back as much as the workers: at 50000, 159 workers of a minimal
// launcher making the program's calls took 137 s to start instead of 6
// on two host CPUs. -m 2G: in qemu's default memory only 42 CPUs of a
// TCG guest come up.
constexpr Guest ManyCpusGuest = {.name = "cpus-160",
                                 .suite = "linux-vm",
                                 .package = "linux-image-amd64",
                                 .bootLine = "sysctl.kernel.sched_rt_runtime_us=950000",
                                 .cpus = 160,
                                 .packages = 2,
                                 .coresPerPackage = 40,
                                 .threadsPerCore = 2,
                                 .memory = "2G",
                                 .bootCpus = 0,
                                 .isolated = "",
                                 .realtime = false,
                                 .judgeKernelLog = false,
                                 .runs = ManyCpusRuns};

// The launch of 159 workers and of 15 in linux-vm's machine, of the tree's
// program and of another build of it (thread-demo-compared: run-vm takes
// it from VM_COMPARED_PROGRAM, else it is the tree's own), in three rounds
// that change turns, so that the host's other work falls on both alike.
constexpr const char* TreeProgram = "thread-demo-x86_64";
constexpr const char* ComparedProgram = "thread-demo-compared-x86_64";

// Before the layer read the kernel's facts once, a launch of 159 workers on
// 6.12 read every CPU's fair-server file for each worker, and took more
// than the guest's side's 300 s there.
constexpr GuestRun Launch(const char* name, const char* file, int workers) {
    return GuestRun{.name = name,
                    .file = file,
                    .maskBits = 64,
                    .workers = workers,
                    .arrivalMs = 1200000,
                    .countCalls = true};
}

constexpr GuestRun LaunchRuns[] = {
    Launch("tree-15-1", TreeProgram, 15),         Launch("tree-159-1", TreeProgram, 159),
    Launch("compared-15-1", ComparedProgram, 15), Launch("compared-159-1", ComparedProgram, 159),
    Launch("compared-15-2", ComparedProgram, 15), Launch("compared-159-2", ComparedProgram, 159),
    Launch("tree-15-2", TreeProgram, 15),         Launch("tree-159-2", TreeProgram, 159),
    Launch("tree-15-3", TreeProgram, 15),         Launch("tree-159-3", TreeProgram, 159),
    Launch("compared-15-3", ComparedProgram, 15), Launch("compared-159-3", ComparedProgram, 159),
};

// linux-vm's machine on a kernel; from 6.12 with debugfs mounted (init
// mounts it), where the fair server's files are one per CPU.
constexpr Guest ManyCpus(const char* name, const char* package, int bootCpus) {
    Guest guest = ManyCpusGuest;
    guest.name = name;
    guest.suite = "bench-launch";
    guest.package = package;
    guest.bootCpus = bootCpus;
    guest.runs = LaunchRuns;
    return guest;
}

constexpr Guest GuestTable[] = {
    ManyCpusGuest,
    Isolated("6.1", "linux-image-amd64", false, IsolatedRuns),
    Isolated("6.1-rt", "linux-image-rt-amd64", true, IsolatedRuns),
    Isolated("6.12", "linux-image-6.12-amd64", false, FairServerRuns),
    Isolated("6.12-rt", "linux-image-6.12-rt-amd64", true, FairServerRuns),
    Bench("bench-6.1", "linux-image-amd64", false),
    Bench("bench-6.1-rt", "linux-image-rt-amd64", true),
    Bench("bench-6.12", "linux-image-6.12-amd64", false),
    Bench("bench-6.12-rt", "linux-image-6.12-rt-amd64", true),
    ManyCpus("bench-launch-6.1", "linux-image-amd64", 0),
    // Debian's 6.12 on 160 CPUs of qemu 7.2's threaded TCG oopsed on a
    // stale int3 in sched_clock_cpu as the kernel marked sched_clock stable
    // (a static key's code patched while the other CPUs ran it) in each of
    // three boots on two host CPUs; brought up with one CPU, it patches that
    // code alone.
    ManyCpus("bench-launch-6.12", "linux-image-6.12-amd64", 1),
};

} // namespace

const char* const GuestNameParameter = "thread_demo_guest";

std::span<const Guest> Guests() {
    return GuestTable;
}

const Guest* GuestNamed(const std::string& name) {
    for (const Guest& guest : GuestTable) {
        if (name == guest.name) {
            return &guest;
        }
    }
    return nullptr;
}
