#include "scheduling_facts.h"

#include <cstdlib>
#include <string>

#include <pthread.h>

#include "kernel_file.h"
#include "own_cgroup.h"

namespace linux_layer {

namespace {

// The CPUs a kernel list names; none where it cannot be read.
CpuSet ReadCpuListFile(const char* path) {
    CpuSet cpus{};
    char* text = ReadKernelFile("%s", path);
    if (text != nullptr && !ParseCpuList(text, &cpus)) {
        cpus = CpuSet{};
    }
    std::free(text);
    return cpus;
}

// Whether the process's cpu cgroup has a real-time budget below the
// kernel's. Where the cgroup or its budget cannot be read (cgroup2, a
// kernel without real-time group scheduling) it has none of its own.
bool GroupBudgetShort() {
    std::string dir;
    long long groupRuntime = 0;
    long long groupPeriod = 0;
    long long runtime = 0;
    long long period = 0;
    return OwnV1CgroupDir("cpu", &dir) &&
           ReadKernelNumber(&groupRuntime, "%s/cpu.rt_runtime_us", dir.c_str()) &&
           ReadKernelNumber(&groupPeriod, "%s/cpu.rt_period_us", dir.c_str()) &&
           ReadRealTimeBudget(&runtime, &period) &&
           BudgetBelow(groupRuntime, groupPeriod, runtime, period);
}

// Read once, under the kernel root they were read under: the program never
// changes its root, and a test that shows the layer another kernel gets
// that kernel's facts, not those of whichever came first.
pthread_mutex_t KernelFactsLock = PTHREAD_MUTEX_INITIALIZER;
const char* KernelFactsRoot = nullptr;
SchedulingFacts KernelFacts;

} // namespace

void ReadSchedulingFacts(SchedulingFacts* facts) {
    facts->realTimeHeldBack = RealTimeHeldBack();
    long long realtime = 0;
    facts->preemptRt = ReadKernelNumber(&realtime, "/sys/kernel/realtime") && realtime == 1;
    facts->groupBudgetShort = GroupBudgetShort();
    facts->isolcpus = ReadCpuListFile("/sys/devices/system/cpu/isolated");
    facts->isolated = facts->isolcpus;
    AddCpus(&facts->isolated, ReadCpuListFile("/sys/fs/cgroup/cpuset.cpus.isolated"));
}

const SchedulingFacts& KernelSchedulingFacts() {
    pthread_mutex_lock(&KernelFactsLock);
    if (KernelFactsRoot != KernelRoot()) {
        ReadSchedulingFacts(&KernelFacts);
        KernelFactsRoot = KernelRoot();
    }
    pthread_mutex_unlock(&KernelFactsLock);
    return KernelFacts;
}

bool BudgetBelow(long long groupRuntime, long long groupPeriod, long long runtime,
                 long long period) {
    if (groupRuntime < 0) {
        return false;
    }
    if (runtime < 0) {
        return true;
    }
    if (groupPeriod <= 0 || period <= 0) {
        return false;
    }
    // The kernel keeps both below 2^63 ns; as shares they compare without
    // overflow.
    return static_cast<long double>(groupRuntime) / static_cast<long double>(groupPeriod) <
           static_cast<long double>(runtime) / static_cast<long double>(period);
}

bool AllIsolated(const SchedulingFacts& facts, WORD group, KAFFINITY mask) {
    CpuSet outside = GroupMaskCpus(group, mask);
    if (CountCpus(outside) == 0) {
        return false;
    }
    DropCpus(&outside, facts.isolated);
    return CountCpus(outside) == 0;
}

bool TimeCriticalIsRealTime(const SchedulingFacts& facts, bool onIsolatedCpus) {
    return facts.realTimeHeldBack && !facts.preemptRt && !facts.groupBudgetShort && !onIsolatedCpus;
}

} // namespace linux_layer
