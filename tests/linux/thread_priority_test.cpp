// SetThreadPriority: the Windows levels on the Linux scheduler, the class
// of a time-critical thread under what the kernel shows and where it is
// bound, the launcher's lift, and the fallbacks where a level is refused.

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "layer_fixtures.h"
#include "place.h"
#include "platform.h"
#include "thread_priority.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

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

} // namespace
