// What the layer reads of the kernel to decide a time-critical thread's
// class: PREEMPT_RT, the isolated CPUs, and a cgroup's real-time budget
// against the kernel's.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "cpu_list.h"
#include "layer_fixtures.h"
#include "scheduling_facts.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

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

} // namespace
