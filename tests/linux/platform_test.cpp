// The Linux thread services: handles, affinity, priority and waiting.

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "cpu_list.h"
#include "place.h"
#include "platform.h"
#include "proc_task.h"
#include "shown_kernel.h"
#include "thread_priority.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

int NotAThread = 0;

// A thread that reports its kernel id and then waits to be let go.
struct Sleeper {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> release{false};
};

void SleeperBody(void* parameter) {
    Sleeper* sleeper = static_cast<Sleeper*>(parameter);
    sleeper->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!sleeper->release.load()) {
        usleep(1000);
    }
}

// Waits, at most 5 s, for the sleeper to have run; false if it has not.
bool SleeperRan(Sleeper* sleeper) {
    for (int waited = 0; sleeper->tid.load() == 0 && waited < 5000; ++waited) {
        usleep(1000);
    }
    return sleeper->tid.load() != 0;
}

// Starts a sleeper and waits for it to run. A start that fails, or a thread
// that never runs, fails the test instead of hanging it.
HANDLE StartSleeper(Sleeper* sleeper) {
    uintptr_t started = _beginthread(SleeperBody, 0, sleeper);
    EXPECT_NE(started, FailedThreadStart) << "errno " << GetLastError();
    if (started != FailedThreadStart) {
        EXPECT_TRUE(SleeperRan(sleeper)) << "the thread did not run within 5 s";
    }
    return reinterpret_cast<HANDLE>(started);
}

std::string Status(pid_t tid, const std::string& field) {
    return TaskStatusField(getpid(), tid, field);
}

// The priority of this process's thread as the kernel reports it; a thread
// that cannot be read fails the test.
Priority PriorityOf(pid_t tid) {
    const Priority priority = ThreadPriority(getpid(), tid);
    EXPECT_NE(priority.policy, -1) << "no stat of thread " << tid;
    return priority;
}

// The normal class at a nice value; this process runs at nice 0.
Priority AtNice(long nice) {
    return Priority{SCHED_OTHER, 0, nice};
}

const Priority Normal = AtNice(0);
const Priority WorkerRealTime{SCHED_RR, 1, 0};
const Priority LauncherRealTime{SCHED_RR, 2, 0};

pid_t Self() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A kernel of the test's own as the layer reads one: its release, its
// real-time budget and period, its fair server's per-CPU runtimes, whether
// it is a PREEMPT_RT one, its isolated CPUs, and this process's cgroups
// with the mount table that places them.
constexpr const char* Missing = nullptr;
const char Fifo[] = "(a FIFO)"; // a file's text: a FIFO in its place

struct FakeKernel {
    std::string root;
    // The kernel's own paths of the files, under the root.
    std::string release, rtRuntime, rtPeriod, fairServer;
    std::string realtime, isolcpus, isolatedPartitions, cgroupList, mountTable;

    FakeKernel() {
        char name[] = "/tmp/thread-demo-kernel.XXXXXX";
        root = mkdtemp(name) != nullptr ? name : "";
        EXPECT_FALSE(root.empty()) << "mkdtemp: " << std::strerror(errno);
        release = root + "/proc/sys/kernel/osrelease";
        rtRuntime = root + "/proc/sys/kernel/sched_rt_runtime_us";
        rtPeriod = root + "/proc/sys/kernel/sched_rt_period_us";
        fairServer = root + "/sys/kernel/debug/sched/fair_server";
        realtime = root + "/sys/kernel/realtime";
        isolcpus = root + "/sys/devices/system/cpu/isolated";
        isolatedPartitions = root + "/sys/fs/cgroup/cpuset.cpus.isolated";
        cgroupList = root + "/proc/self/cgroup";
        mountTable = root + "/proc/self/mountinfo";
    }
    ~FakeKernel() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    // The file with the text, a FIFO for Fifo, nothing for Missing.
    void Put(const std::string& path, const char* text) const {
        if (text == Missing) {
            return;
        }
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (text == Fifo) {
            EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
            return;
        }
        std::ofstream(path) << text;
    }
    // A kernel that holds real-time back by its budget, and nothing else.
    void Linux61BudgetOn() const {
        Put(release, "6.1.0-18-amd64\n");
        Put(rtRuntime, "950000\n");
        Put(rtPeriod, "1000000\n");
    }
};

// The facts the layer reads from the kernel shown, read on a thread of its
// own, so that a read that blocks (a FIFO opened without O_NONBLOCK) fails
// the test instead of hanging it. False when no answer came within 5 s.
void RunFacts(void* parameter) {
    ReadSchedulingFacts(static_cast<SchedulingFacts*>(parameter));
}

bool FactsWithin5s(const FakeKernel& kernel, SchedulingFacts* facts) {
    static SchedulingFacts read; // outlives an answer that never comes
    ShownKernel shown(kernel.root);
    uintptr_t started = _beginthread(RunFacts, 0, &read);
    if (started == FailedThreadStart ||
        WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000) != WAIT_OBJECT_0) {
        return false;
    }
    *facts = read;
    return true;
}

TEST(Handles, AnythingButAStartedThreadIsRefusedWithESRCH) {
    const HANDLE notThreads[] = {reinterpret_cast<HANDLE>(FailedThreadStart), nullptr,
                                 reinterpret_cast<HANDLE>(uintptr_t{0x1}),
                                 reinterpret_cast<HANDLE>(uintptr_t{0x1000 + 4000}),
                                 reinterpret_cast<HANDLE>(&NotAThread)};
    for (HANDLE handle : notThreads) {
        EXPECT_EQ(SetThreadAffinityMask(handle, 1), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
        EXPECT_FALSE(SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
        EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
    }
}

// Bound to the first CPU this process may use, which in a cpuset or a
// container need not be CPU 0.
TEST(Affinity, BindsTheOneThreadAndReturnsItsPreviousMask) {
    const int cpu = ThisPlace().cpus.front();
    if (cpu >= static_cast<int>(sizeof(DWORD_PTR) * 8)) {
        GTEST_SKIP() << "the first CPU this process may use, " << cpu
                     << ", is beyond what a mask can name";
    }
    const DWORD_PTR mask = DWORD_PTR{1} << cpu;
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    std::string before = Status(sleeper.tid, "Cpus_allowed_list");
    DWORD_PTR previous = SetThreadAffinityMask(thread, mask);
    EXPECT_NE(previous, 0u);
    EXPECT_EQ(Status(sleeper.tid, "Cpus_allowed_list"), std::to_string(cpu));
    // Only that thread: the test's own thread keeps what it had.
    EXPECT_EQ(Status(static_cast<pid_t>(syscall(SYS_gettid)), "Cpus_allowed_list"), before);
    EXPECT_EQ(SetThreadAffinityMask(thread, mask), mask);

    EXPECT_EQ(SetThreadAffinityMask(thread, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

// Time-critical is SCHED_RR 1 on that thread alone, and the caller lifts
// itself above it until it waits; the other levels are nice values that
// put the thread back in the normal class.
TEST(Priority, TimeCriticalIsRoundRobinOneAndTheOtherLevelsAreNice) {
    SKIP_UNLESS(NeedRealTime(LauncherRealTime.rtPriority));
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(PriorityOf(sleeper.tid), WorkerRealTime);
    EXPECT_EQ(PriorityOf(Self()), LauncherRealTime) << "the caller is lifted above it";

    // A thread started meanwhile does not inherit the lift.
    Sleeper second;
    HANDLE secondThread = StartSleeper(&second);
    EXPECT_EQ(PriorityOf(second.tid), Normal);

    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(PriorityOf(sleeper.tid), AtNice(-10));
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(PriorityOf(sleeper.tid), Normal);
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));

    // Waiting ends the lift.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    EXPECT_EQ(PriorityOf(Self()), Normal);
    sleeper.release = true;
    second.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(secondThread, 5000), WAIT_OBJECT_0);
}

// A nice value counts only in the normal class, so a nice level puts a
// real-time thread back there first. sched_getscheduler adds
// SCHED_RESET_ON_FORK to the policy of a thread that carries it (chrt -R
// gives it, and the benchmark's spinners have it), which must not hide its
// class.
struct LeaveRealTimeCase {
    const char* name;
    int policy; // as given to sched_setscheduler
};

class LeavingRealTime : public ::testing::TestWithParam<LeaveRealTimeCase> {};

TEST_P(LeavingRealTime, ANiceLevelPutsTheThreadInTheNormalClass) {
    SKIP_UNLESS(NeedRealTime());
    if ((GetParam().policy & SCHED_RESET_ON_FORK) != 0 && !ThisPlace().capSysNice) {
        GTEST_SKIP() << "no CAP_SYS_NICE, without which the kernel lets no thread give up "
                        "SCHED_RESET_ON_FORK";
    }
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    sched_param realTime{};
    realTime.sched_priority = WorkerRealTime.rtPriority;
    ASSERT_EQ(sched_setscheduler(sleeper.tid, GetParam().policy, &realTime), 0)
        << std::strerror(errno);
    ASSERT_EQ(sched_getscheduler(sleeper.tid), GetParam().policy);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL)) << "errno " << GetLastError();
    EXPECT_EQ(PriorityOf(sleeper.tid), Normal);
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

void PrintTo(const LeaveRealTimeCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Priority, LeavingRealTime,
    ::testing::Values(LeaveRealTimeCase{"RoundRobin", SCHED_RR},
                      LeaveRealTimeCase{"RoundRobinResetOnFork", SCHED_RR | SCHED_RESET_ON_FORK},
                      LeaveRealTimeCase{"FifoResetOnFork", SCHED_FIFO | SCHED_RESET_ON_FORK}),
    CaseName<LeaveRealTimeCase>);

struct HoldCase {
    const char* name;
    const char* release; // osrelease's text
    const char* rtRuntime;
    const char* rtPeriod;
    std::vector<const char*> fairServer; // cpuN/runtime for each N; none: no directory
    bool realTime;                       // whether time-critical is real-time there
};

class HoldingRealTimeBack : public ::testing::TestWithParam<HoldCase> {};

// Where nothing holds busy real-time threads back, real-time spinners could
// starve the kernel's own work, so time-critical is nice -20 there: the
// layer's choice for the kernel shown, and then on a real thread, asked
// before it has run (the priority is applied when it starts).
TEST_P(HoldingRealTimeBack, TimeCriticalIsRealTimeOnlyWhereTheKernelHoldsItBack) {
    const HoldCase& c = GetParam();
    FakeKernel kernel;
    kernel.Put(kernel.release, c.release);
    kernel.Put(kernel.rtRuntime, c.rtRuntime);
    kernel.Put(kernel.rtPeriod, c.rtPeriod);
    for (size_t cpu = 0; cpu < c.fairServer.size(); ++cpu) {
        kernel.Put(kernel.fairServer + "/cpu" + std::to_string(cpu) + "/runtime",
                   c.fairServer[cpu]);
    }
    SchedulingFacts facts{};
    ASSERT_TRUE(FactsWithin5s(kernel, &facts)) << "no answer within 5 s";
    EXPECT_EQ(facts.realTimeHeldBack, c.realTime);
    WantedPriority wanted = WantNothing;
    ASSERT_TRUE(WantedForPriority(THREAD_PRIORITY_TIME_CRITICAL, facts, false, &wanted));
    EXPECT_EQ(wanted.kind, c.realTime ? WantedKind::RealTime : WantedKind::Nice);
    if (!c.realTime) {
        EXPECT_EQ(wanted.nice, TopNice);
    }

    const std::string realTimeMissing = NeedRealTime(LauncherRealTime.rtPriority);
    if (c.realTime && !realTimeMissing.empty()) {
        GTEST_SKIP() << "the layer's choice is right; on a thread: " << realTimeMissing;
    }
    if (!c.realTime && !ThisPlace().capSysNice) {
        GTEST_SKIP() << "the layer's choice is right; on a thread: no CAP_SYS_NICE, so nice "
                        "-20 is refused";
    }
    Sleeper sleeper;
    uintptr_t started = _beginthread(SleeperBody, 0, &sleeper);
    ASSERT_NE(started, FailedThreadStart);
    HANDLE thread = reinterpret_cast<HANDLE>(started);
    EXPECT_TRUE(SetThreadPriorityUnder(thread, THREAD_PRIORITY_TIME_CRITICAL, facts));
    ASSERT_TRUE(SleeperRan(&sleeper)) << "the thread did not run within 5 s";
    EXPECT_EQ(PriorityOf(sleeper.tid), c.realTime ? WorkerRealTime : AtNice(-20));
    if (!c.realTime) {
        EXPECT_EQ(PriorityOf(Self()), Normal) << "no lift without real-time workers";
    }
    // The caller's own nice value stays, lifted or not.
    EXPECT_EQ(PriorityOf(Self()).nice, 0) << "only that thread";
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(PriorityOf(Self()), Normal);
}

void PrintTo(const HoldCase& c, std::ostream* out) {
    *out << c.name;
}

// A fair server's runtime as debugfs shows it, in nanoseconds.
constexpr const char* On = "50000000\n";
constexpr const char* Off = "0\n";

INSTANTIATE_TEST_SUITE_P(
    Priority, HoldingRealTimeBack,
    ::testing::Values(
        // Before 6.12 the budget decides: on from 0 to below the period.
        HoldCase{"Linux61BudgetOn", "6.1.0-18-amd64\n", "950000\n", "1000000\n", {}, true},
        HoldCase{"Linux61BudgetOff", "6.1.0-18-amd64\n", "-1\n", "1000000\n", {}, false},
        HoldCase{"Linux61RuntimeEqualToThePeriod",
                 "6.1.0-18-amd64\n",
                 "1000000\n",
                 "1000000\n",
                 {},
                 false},
        HoldCase{"Linux61RuntimeZero", "6.1.0\n", "0\n", "1000000\n", {}, true},
        HoldCase{"Linux61ShorterPeriod", "6.1.0\n", "450000\n", "500000\n", {}, true},
        HoldCase{"Linux61PeriodUnreadable", "6.1.0\n", "950000\n", Missing, {}, false},
        HoldCase{"Linux61RuntimeUnreadable", "6.1.0\n", Missing, "1000000\n", {}, false},
        HoldCase{"Linux61RuntimeNotANumber", "6.1.0\n", "x\n", "1000000\n", {}, false},
        HoldCase{"Linux61RuntimeAFifo", "6.1.0\n", Fifo, "1000000\n", {}, false},
        // No fair server before 6.12: a directory of one says nothing.
        HoldCase{"Linux61FairServerDirectoryIsNoHold", "6.1.0\n", "-1\n", "1000000\n", {On}, false},
        HoldCase{"Linux611BudgetOff", "6.11.11\n", "-1\n", "1000000\n", {}, false},
        HoldCase{"Linux515BudgetOn", "5.15.0-91-generic\n", "950000\n", "1000000\n", {}, true},
        // From 6.12 the fair server holds them, whatever the budget.
        HoldCase{"Linux612BudgetOff", "6.12.0\n", "-1\n", "1000000\n", {}, true},
        HoldCase{"Linux612RuntimeEqualToThePeriod", "6.12.0\n", "1000000\n", "1000000\n", {}, true},
        HoldCase{"Linux612ReleaseCandidate", "6.12.0-rc1\n", "-1\n", "1000000\n", {}, true},
        HoldCase{"Linux612FairServerOn", "6.12.0\n", "-1\n", "1000000\n", {On, On}, true},
        HoldCase{
            "Linux612FairServerOffOnOneCpu", "6.12.0\n", "950000\n", "1000000\n", {On, Off}, false},
        HoldCase{"Linux612FairServerUnreadable", "6.12.0\n", "-1\n", "1000000\n", {}, true},
        HoldCase{"Linux618BudgetOff", "6.18.44-fc-v3296\n", "-1\n", "1000000\n", {}, true},
        HoldCase{
            "Linux618RuntimeEqualToThePeriod", "6.18.44\n", "1000000\n", "1000000\n", {}, true},
        HoldCase{"Linux618BudgetUnreadable", "6.18.44\n", Missing, Missing, {}, true},
        HoldCase{"Linux618FairServerOffOnOneCpu",
                 "6.18.44\n",
                 "-1\n",
                 "1000000\n",
                 {On, On, Off, On},
                 false},
        HoldCase{"Linux618FairServerUnreadable", "6.18.44\n", "1000000\n", "1000000\n", {}, true},
        // A runtime that cannot be read does not say the server is off.
        HoldCase{"Linux618FairServerRuntimesUnreadable",
                 "6.18.44\n",
                 "-1\n",
                 "1000000\n",
                 {Missing, Fifo, "x\n"},
                 true},
        HoldCase{"Linux7BudgetOff", "7.0.0\n", "-1\n", "1000000\n", {}, true},
        // Without a release, nothing says which rule holds.
        HoldCase{"ReleaseUnreadable", Missing, "950000\n", "1000000\n", {}, false},
        HoldCase{"ReleaseNotANumber", "not a number\n", "950000\n", "1000000\n", {}, false},
        HoldCase{"ReleaseWithoutMinor", "6\n", "950000\n", "1000000\n", {}, false},
        HoldCase{"ReleaseAFifo", Fifo, "950000\n", "1000000\n", {}, false}),
    CaseName<HoldCase>);

// The rest of what decides a time-critical thread's class, from a kernel
// that holds real-time back by its budget. The mount table places the
// cgroups at kernel paths, which the layer reads under the fake's root.
struct FactsCase {
    const char* name;
    const char* realtime;           // /sys/kernel/realtime's text
    const char* isolcpus;           // /sys/devices/system/cpu/isolated's
    const char* isolatedPartitions; // the root cgroup's cpuset.cpus.isolated
    const char* cgroupList;         // /proc/self/cgroup's
    const char* mountTable;         // /proc/self/mountinfo's
    const char* groupDir;           // the cgroup's directory, a kernel path
    const char* groupRuntime;       // its cpu.rt_runtime_us
    const char* groupPeriod;        // and cpu.rt_period_us
    bool preemptRt;
    bool groupBudgetShort;
    const char* isolated; // the CPUs the layer takes as isolated, as a list
    bool realTime;        // time-critical on a CPU that is not isolated
};

class KernelFacts : public ::testing::TestWithParam<FactsCase> {};

TEST_P(KernelFacts, AreReadAsTheKernelWritesThem) {
    const FactsCase& c = GetParam();
    FakeKernel kernel;
    kernel.Linux61BudgetOn();
    kernel.Put(kernel.realtime, c.realtime);
    kernel.Put(kernel.isolcpus, c.isolcpus);
    kernel.Put(kernel.isolatedPartitions, c.isolatedPartitions);
    if (c.cgroupList != Missing) {
        kernel.Put(kernel.cgroupList, c.cgroupList);
    }
    if (c.mountTable != Missing) {
        kernel.Put(kernel.mountTable, c.mountTable);
    }
    if (c.groupDir != Missing) {
        const std::string dir = kernel.root + c.groupDir;
        kernel.Put(dir + "/cpu.rt_runtime_us", c.groupRuntime);
        kernel.Put(dir + "/cpu.rt_period_us", c.groupPeriod);
    }
    SchedulingFacts facts{};
    ASSERT_TRUE(FactsWithin5s(kernel, &facts)) << "no answer within 5 s";
    EXPECT_TRUE(facts.realTimeHeldBack);
    EXPECT_EQ(facts.preemptRt, c.preemptRt);
    EXPECT_EQ(facts.groupBudgetShort, c.groupBudgetShort);
    std::vector<int> isolated;
    for (unsigned cpu : EachCpu{facts.isolated}) {
        isolated.push_back(static_cast<int>(cpu));
    }
    EXPECT_EQ(CpuList(isolated), c.isolated);
    EXPECT_EQ(TimeCriticalIsRealTime(facts, false), c.realTime);
    EXPECT_FALSE(TimeCriticalIsRealTime(facts, true)) << "never real-time on isolated CPUs";
}

void PrintTo(const FactsCase& c, std::ostream* out) {
    *out << c.name;
}

// A v1 cpu hierarchy mounted at /cgroup/cpu, as Debian mounts it at
// /sys/fs/cgroup/cpu,cpuacct; and one that shows a container's cgroup as
// its root.
constexpr const char* CpuMount =
    "35 25 0:30 / /cgroup/cpu rw,relatime shared:11 - cgroup cgroup rw,cpu,cpuacct\n";
constexpr const char* ContainerCpuMount =
    "620 610 0:30 /docker/c1 /cgroup/cpu ro,nosuid master:11 - cgroup cgroup rw,cpu,cpuacct\n";
constexpr const char* Budget = "950000\n";
constexpr const char* Period = "1000000\n";

INSTANTIATE_TEST_SUITE_P(
    Priority, KernelFacts,
    ::testing::Values(
        FactsCase{"NothingElse", Missing, Missing, Missing, Missing, Missing, Missing, Missing,
                  Missing, false, false, "", true},
        // Debian's -rt kernels write 1; the others have no such file.
        FactsCase{"PreemptRt", "1\n", Missing, Missing, Missing, Missing, Missing, Missing, Missing,
                  true, false, "", false},
        FactsCase{"RealtimeZero", "0\n", Missing, Missing, Missing, Missing, Missing, Missing,
                  Missing, false, false, "", true},
        FactsCase{"RealtimeAFifo", Fifo, Missing, Missing, Missing, Missing, Missing, Missing,
                  Missing, false, false, "", true},
        FactsCase{"IsolcpusAndAnIsolatedPartition", Missing, "2-3\n", "5\n", Missing, Missing,
                  Missing, Missing, Missing, false, false, "2-3,5", true},
        FactsCase{"NothingIsolated", Missing, "\n", "\n", Missing, Missing, Missing, Missing,
                  Missing, false, false, "", true},
        FactsCase{"IsolatedNotAList", Missing, "x\n", Fifo, Missing, Missing, Missing, Missing,
                  Missing, false, false, "", true},
        // A cgroup's budget below the kernel's 95 % is worse than nice -20;
        // at it, or unlimited, it holds real-time as the kernel does.
        FactsCase{"CgroupBudgetBelowTheKernels", Missing, Missing, Missing,
                  "4:cpu,cpuacct:/slow\n3:cpuset:/\n0::/\n", CpuMount, "/cgroup/cpu/slow",
                  "10000\n", Period, false, true, "", false},
        FactsCase{"CgroupWithoutRealTime", Missing, Missing, Missing, "4:cpu,cpuacct:/slow\n",
                  CpuMount, "/cgroup/cpu/slow", "0\n", Period, false, true, "", false},
        FactsCase{"CgroupBudgetAsTheKernels", Missing, Missing, Missing, "4:cpu,cpuacct:/\n",
                  CpuMount, "/cgroup/cpu", Budget, Period, false, false, "", true},
        FactsCase{"CgroupBudgetTheSameShareOfAShorterPeriod", Missing, Missing, Missing,
                  "4:cpu,cpuacct:/a\n", CpuMount, "/cgroup/cpu/a", "475000\n", "500000\n", false,
                  false, "", true},
        FactsCase{"CgroupBudgetUnlimited", Missing, Missing, Missing, "4:cpu,cpuacct:/a\n",
                  CpuMount, "/cgroup/cpu/a", "-1\n", Period, false, false, "", true},
        FactsCase{"CgroupBudgetUnreadable", Missing, Missing, Missing, "4:cpu,cpuacct:/a\n",
                  CpuMount, "/cgroup/cpu/a", Missing, Period, false, false, "", true},
        // Without a cgroup namespace a container sees its own cgroup mounted
        // as the hierarchy's root, and its path in the list from the real
        // root.
        FactsCase{"ContainerCgroupBelowTheKernels", Missing, Missing, Missing,
                  "4:cpu,cpuacct:/docker/c1/inner\n", ContainerCpuMount, "/cgroup/cpu/inner",
                  "10000\n", Period, false, true, "", false},
        FactsCase{"CgroupOutsideTheMountsRoot", Missing, Missing, Missing,
                  "4:cpu,cpuacct:/docker/c2\n", ContainerCpuMount, "/cgroup/cpu", "10000\n", Period,
                  false, false, "", true},
        FactsCase{"MountPointWithABlank", Missing, Missing, Missing, "4:cpu,cpuacct:/slow\n",
                  "35 25 0:30 / /cgroup/cpu\\040fs rw - cgroup cgroup rw,cpu\n",
                  "/cgroup/cpu fs/slow", "10000\n", Period, false, true, "", false},
        // cgroup2 has no real-time budgets of its own, nor has a hierarchy
        // of other controllers.
        FactsCase{"OnlyCgroup2", Missing, Missing, Missing, "0::/user.slice\n",
                  "30 25 0:26 / /cgroup/unified rw - cgroup2 cgroup2 rw\n", Missing, Missing,
                  Missing, false, false, "", true},
        FactsCase{"OnlyCpuacct", Missing, Missing, Missing, "2:cpuacct:/slow\n",
                  "35 25 0:30 / /cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
                  "/cgroup/cpuacct/slow", "10000\n", Period, false, false, "", true}),
    CaseName<FactsCase>);

// A time-critical thread's class follows its binding, under facts that
// show one CPU this process may use as isolated: the top of the normal
// class on it, real-time elsewhere, and a refused binding changes nothing.
TEST(Priority, TimeCriticalFollowsTheBindingToAndFromAnIsolatedCpu) {
    SKIP_UNLESS(NeedRealTime(LauncherRealTime.rtPriority));
    const std::vector<int>& cpus = ThisPlace().cpus;
    if (cpus.size() < 2 || cpus[1] >= static_cast<int>(AffinityMaskBits)) {
        GTEST_SKIP() << "needs two CPUs a mask can name; this process may use "
                     << ThisPlace().cpusAllowedList;
    }
    const int ordinary = cpus[0];
    const int isolated = cpus[1];
    FakeKernel kernel;
    kernel.Linux61BudgetOn();
    kernel.Put(kernel.isolcpus, (std::to_string(isolated) + "\n").c_str());
    SchedulingFacts facts{};
    ASSERT_TRUE(FactsWithin5s(kernel, &facts));
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    EXPECT_TRUE(SetThreadPriorityUnder(thread, THREAD_PRIORITY_TIME_CRITICAL, facts));
    EXPECT_EQ(PriorityOf(sleeper.tid), WorkerRealTime);
    EXPECT_NE(SetThreadAffinityMask(thread, DWORD_PTR{1} << isolated), 0u);
    EXPECT_EQ(PriorityOf(sleeper.tid), AtNice(-20)) << "bound to the isolated CPU";
    EXPECT_EQ(SetThreadAffinityMask(thread, 0), 0u);
    EXPECT_EQ(PriorityOf(sleeper.tid), AtNice(-20)) << "after a refused binding";
    EXPECT_NE(
        SetThreadAffinityMask(thread, (DWORD_PTR{1} << isolated) | (DWORD_PTR{1} << ordinary)), 0u);
    EXPECT_EQ(PriorityOf(sleeper.tid), WorkerRealTime) << "bound to an ordinary CPU too";
    EXPECT_NE(SetThreadAffinityMask(thread, DWORD_PTR{1} << isolated), 0u);
    // Asked again once bound, time-critical stays what the binding made it.
    EXPECT_TRUE(SetThreadPriorityUnder(thread, THREAD_PRIORITY_TIME_CRITICAL, facts));
    EXPECT_EQ(PriorityOf(sleeper.tid), AtNice(-20));
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

struct BudgetCase {
    long long groupRuntime, groupPeriod, runtime, period;
    bool below;
};

TEST(Priority, ACgroupBudgetIsBelowTheKernelsByItsShareOfThePeriod) {
    const BudgetCase cases[] = {
        {10000, 1000000, 950000, 1000000, true},   {949999, 1000000, 950000, 1000000, true},
        {950000, 1000000, 950000, 1000000, false}, {1000000, 1000000, 950000, 1000000, false},
        {475000, 500000, 950000, 1000000, false},  {-1, 1000000, 950000, 1000000, false},
        {950000, 1000000, -1, 1000000, true},      {-1, 1000000, -1, 1000000, false},
        {0, 1000000, 0, 1000000, false},           {0, 1000000, 1, 1000000, true},
    };
    for (const BudgetCase& c : cases) {
        EXPECT_EQ(BudgetBelow(c.groupRuntime, c.groupPeriod, c.runtime, c.period), c.below)
            << c.groupRuntime << " of " << c.groupPeriod << " against " << c.runtime << " of "
            << c.period;
    }
}

// A thread of a parent started under chrt -i or -b, or a service with
// CPUSchedulingPolicy=: the raised levels take it to the normal class at
// their nice value (nice -20 in SCHED_IDLE got no time at all beside a
// nice-0 loop), and the others leave its class.
struct IdleBatchCase {
    const char* name;
    int policy; // the thread's before
    int level;
    Priority priority; // after
};

class RaisedLevels : public ::testing::TestWithParam<IdleBatchCase> {};

TEST_P(RaisedLevels, TakeAnIdleOrBatchThreadToTheNormalClass) {
    const IdleBatchCase& c = GetParam();
    if (c.priority.nice < 0 && !ThisPlace().capSysNice) {
        GTEST_SKIP() << "no CAP_SYS_NICE: a nice value below 0 is refused";
    }
    FakeKernel kernel; // real-time never held back: time-critical is nice -20
    kernel.Put(kernel.release, "6.1.0\n");
    kernel.Put(kernel.rtRuntime, "-1\n");
    kernel.Put(kernel.rtPeriod, "1000000\n");
    SchedulingFacts facts{};
    ASSERT_TRUE(FactsWithin5s(kernel, &facts));
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    sched_param normal{};
    ASSERT_EQ(sched_setscheduler(sleeper.tid, c.policy, &normal), 0) << std::strerror(errno);
    EXPECT_TRUE(SetThreadPriorityUnder(thread, c.level, facts));
    EXPECT_EQ(PriorityOf(sleeper.tid), c.priority);
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

void PrintTo(const IdleBatchCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Priority, RaisedLevels,
    ::testing::Values(
        IdleBatchCase{"IdleTimeCritical", SCHED_IDLE, THREAD_PRIORITY_TIME_CRITICAL, AtNice(-20)},
        IdleBatchCase{"IdleHighest", SCHED_IDLE, THREAD_PRIORITY_HIGHEST, AtNice(-10)},
        IdleBatchCase{"IdleAboveNormal", SCHED_IDLE, THREAD_PRIORITY_ABOVE_NORMAL, AtNice(-5)},
        IdleBatchCase{"IdleNormalStaysIdle", SCHED_IDLE, THREAD_PRIORITY_NORMAL,
                      Priority{SCHED_IDLE, 0, 0}},
        IdleBatchCase{"IdleLowestStaysIdle", SCHED_IDLE, THREAD_PRIORITY_LOWEST,
                      Priority{SCHED_IDLE, 0, 10}},
        IdleBatchCase{"BatchTimeCritical", SCHED_BATCH, THREAD_PRIORITY_TIME_CRITICAL, AtNice(-20)},
        IdleBatchCase{"BatchBelowNormalStaysBatch", SCHED_BATCH, THREAD_PRIORITY_BELOW_NORMAL,
                      Priority{SCHED_BATCH, 0, 5}}),
    CaseName<IdleBatchCase>);

// A caller in SCHED_IDLE or SCHED_BATCH that lifts itself to give real-time
// priority still starts threads, in its own class: the thread attributes
// cannot carry those classes.
TEST(Lift, AnIdleOrBatchCallerStartsThreadsInItsOwnClassWhileLifted) {
    SKIP_UNLESS(NeedRealTime(LauncherRealTime.rtPriority));
    FakeKernel kernel;
    kernel.Linux61BudgetOn();
    SchedulingFacts facts{};
    ASSERT_TRUE(FactsWithin5s(kernel, &facts));
    for (int policy : {SCHED_IDLE, SCHED_BATCH}) {
        // On a thread of its own, whose class and lift end with it.
        std::thread caller([&] {
            sched_param normal{};
            ASSERT_EQ(sched_setscheduler(0, policy, &normal), 0) << std::strerror(errno);
            Sleeper first;
            HANDLE firstThread = StartSleeper(&first);
            EXPECT_TRUE(SetThreadPriorityUnder(firstThread, THREAD_PRIORITY_TIME_CRITICAL, facts));
            EXPECT_EQ(PriorityOf(Self()), LauncherRealTime);
            Sleeper second;
            HANDLE secondThread = StartSleeper(&second);
            ASSERT_NE(reinterpret_cast<uintptr_t>(secondThread), FailedThreadStart)
                << "errno " << GetLastError();
            EXPECT_EQ(PriorityOf(second.tid), (Priority{policy, 0, 0}));
            first.release = true;
            second.release = true;
            EXPECT_EQ(WaitForSingleObject(firstThread, 5000), WAIT_OBJECT_0);
            EXPECT_EQ(PriorityOf(Self()), (Priority{policy, 0, 0})) << "the wait ends the lift";
            EXPECT_EQ(WaitForSingleObject(secondThread, 5000), WAIT_OBJECT_0);
        });
        caller.join();
    }
}

// The fallback where nice -20 is refused, on its own: the end-to-end case
// needs a raised hard RLIMIT_NICE, and so CAP_SYS_RESOURCE, which many
// places withhold even from root.
TEST(NiceLimit, GivesTheStrongestValueTheLimitAllowsAndNeverAWeakerOne) {
    const struct {
        unsigned long long limit;
        int wanted;
        int current;
        int strongest;
    } cases[] = {
        {30, -20, 0, -10},
        {20, -20, 0, 0},
        {0, -20, 0, 0},
        {1, -20, 0, 0},
        {21, -20, 0, -1},
        {39, -20, 0, -19},
        {40, -20, 0, -20},
        {41, -20, 0, -20},
        {RLIM_INFINITY, -20, 0, -20},
        // Wanted above what the limit allows: the wanted value.
        {30, -5, 0, -5},
        // Already stronger than the limit allows: kept.
        {30, -20, -15, -15},
        // From a weaker value the limit still helps.
        {25, -20, 10, -5},
        {10, -20, 15, 10},
        {0, -20, 10, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrongestNiceAllowed(c.wanted, c.current, c.limit), c.strongest)
            << "RLIMIT_NICE " << c.limit << ", wanted " << c.wanted << ", now " << c.current;
    }
}

void Nothing(void*) {}

TEST(Wait, ReturnsWhenTheThreadEndsAndTimesOutWhileItRuns) {
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A thread handle stays valid after the thread has ended.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    // But the thread is gone: nothing can be set on it, and nothing that
    // has since taken its place is touched.
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
    EXPECT_FALSE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));

    uintptr_t quick = _beginthread(Nothing, 64 * 1024, nullptr);
    ASSERT_NE(quick, FailedThreadStart);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(quick), 5000), WAIT_OBJECT_0);
}

TEST(Modules, TheQueryIsFoundByNameAndOnlyThere) {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"KERNEL32.DLL"), kernel);
    EXPECT_EQ(GetModuleHandleW(L"user32"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"kernel3"), nullptr);
    EXPECT_NE(GetProcAddress(kernel, "GetLogicalProcessorInformation"), nullptr);
    EXPECT_NE(GetProcAddress(kernel, "GetLogicalProcessorInformationEx"), nullptr);
    EXPECT_NE(GetProcAddress(kernel, "SetThreadGroupAffinity"), nullptr);
    EXPECT_EQ(GetProcAddress(kernel, "GetNumaNodeProcessorMaskEx"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_EQ(GetProcAddress(nullptr, "GetLogicalProcessorInformation"), nullptr);
}

void FailThenRecord(void* parameter) {
    SetThreadAffinityMask(nullptr, 1); // fails with ESRCH on this thread
    *static_cast<DWORD*>(parameter) = GetLastError();
}

TEST(LastError, BelongsToTheThreadThatFailed) {
    EXPECT_EQ(GetModuleHandleW(L"user32"), nullptr);
    DWORD mine = GetLastError();
    ASSERT_EQ(mine, static_cast<DWORD>(ENOENT));
    DWORD theirs = 0;
    uintptr_t started = _beginthread(FailThenRecord, 0, &theirs);
    ASSERT_NE(started, FailedThreadStart);
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(theirs, static_cast<DWORD>(ESRCH));
    EXPECT_EQ(GetLastError(), mine);
}

} // namespace
