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
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "place.h"
#include "platform.h"
#include "proc_task.h"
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
// real-time budget and period, and its fair server's per-CPU runtimes.
constexpr const char* Missing = nullptr;
const char Fifo[] = "(a FIFO)"; // a file's text: a FIFO in its place

struct FakeKernel {
    std::string root;
    std::string release, rtRuntime, rtPeriod, fairServer;

    FakeKernel() {
        char name[] = "/tmp/thread-demo-kernel.XXXXXX";
        root = mkdtemp(name) != nullptr ? name : "";
        EXPECT_FALSE(root.empty()) << "mkdtemp: " << std::strerror(errno);
        release = root + "/osrelease";
        rtRuntime = root + "/sched_rt_runtime_us";
        rtPeriod = root + "/sched_rt_period_us";
        fairServer = root + "/fair_server";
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
    RealTimeHoldFiles Files() const {
        return RealTimeHoldFiles{release.c_str(), rtRuntime.c_str(), rtPeriod.c_str(),
                                 fairServer.c_str()};
    }
};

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

// The layer's answer for the kernel, asked on a thread of its own, so that
// a read that blocks (a FIFO opened without O_NONBLOCK) fails the test
// instead of hanging it. False when no answer came within 5 s.
struct HoldRun {
    std::string release, rtRuntime, rtPeriod, fairServer;
    bool held;
};

void RunHold(void* parameter) {
    HoldRun* run = static_cast<HoldRun*>(parameter);
    run->held = RealTimeHeldBack(RealTimeHoldFiles{run->release.c_str(), run->rtRuntime.c_str(),
                                                   run->rtPeriod.c_str(), run->fairServer.c_str()});
}

bool HeldBackWithin5s(const FakeKernel& kernel, bool* held) {
    static HoldRun run; // outlives an answer that never comes
    run = HoldRun{kernel.release, kernel.rtRuntime, kernel.rtPeriod, kernel.fairServer, false};
    uintptr_t started = _beginthread(RunHold, 0, &run);
    if (started == FailedThreadStart ||
        WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000) != WAIT_OBJECT_0) {
        return false;
    }
    *held = run.held;
    return true;
}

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
    bool held = false;
    ASSERT_TRUE(HeldBackWithin5s(kernel, &held)) << "no answer within 5 s";
    EXPECT_EQ(held, c.realTime);
    const RealTimeHoldFiles files = kernel.Files();
    WantedPriority wanted = WantNothing;
    ASSERT_TRUE(WantedForPriority(THREAD_PRIORITY_TIME_CRITICAL, files, &wanted));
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
    EXPECT_TRUE(SetThreadPriorityUnderBudget(thread, THREAD_PRIORITY_TIME_CRITICAL, files));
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
