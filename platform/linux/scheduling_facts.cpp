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
    char* text = ReadKernelFile(path);
    if (text != nullptr && !ParseCpuList(text, &cpus)) {
        cpus = CpuSet{};
    }
    std::free(text);
    return cpus;
}

// Whether the process's cpu cgroup has a real-time budget below the
// kernel's. Where the cgroup or its budget cannot be read (cgroup2, a
// kernel without real-time group scheduling) it has none of its own.
bool GroupBudgetShort(const SchedulingFiles& files) {
    std::string dir;
    long long groupRuntime = 0;
    long long groupPeriod = 0;
    long long runtime = 0;
    long long period = 0;
    return OwnV1CgroupDir(files.cgroupList, files.mountTable, "cpu", &dir) &&
           ReadKernelNumber((dir + "/cpu.rt_runtime_us").c_str(), &groupRuntime) &&
           ReadKernelNumber((dir + "/cpu.rt_period_us").c_str(), &groupPeriod) &&
           ReadKernelNumber(files.hold.rtRuntime, &runtime) &&
           ReadKernelNumber(files.hold.rtPeriod, &period) &&
           BudgetBelow(groupRuntime, groupPeriod, runtime, period);
}

pthread_once_t KernelFactsOnce = PTHREAD_ONCE_INIT;
SchedulingFacts KernelFacts;

void ReadKernelFacts() {
    ReadSchedulingFacts(KernelSchedulingFiles, &KernelFacts);
}

} // namespace

void ReadSchedulingFacts(const SchedulingFiles& files, SchedulingFacts* facts) {
    facts->realTimeHeldBack = RealTimeHeldBack(files.hold);
    long long realtime = 0;
    facts->preemptRt = ReadKernelNumber(files.realtime, &realtime) && realtime == 1;
    facts->groupBudgetShort = GroupBudgetShort(files);
    facts->isolcpus = ReadCpuListFile(files.isolcpus);
    facts->isolated = facts->isolcpus;
    const CpuSet partitions = ReadCpuListFile(files.isolatedPartitions);
    for (unsigned cpu : EachCpu{partitions}) {
        AddCpu(&facts->isolated, cpu);
    }
}

const SchedulingFacts& KernelSchedulingFacts() {
    pthread_once(&KernelFactsOnce, ReadKernelFacts);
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
    if (mask == 0) {
        return false;
    }
    const unsigned first = static_cast<unsigned>(group) * AffinityMaskBits;
    for (unsigned bit = 0; bit < AffinityMaskBits; ++bit) {
        if ((mask >> bit & 1) != 0 && !HasCpu(facts.isolated, first + bit)) {
            return false;
        }
    }
    return true;
}

bool TimeCriticalIsRealTime(const SchedulingFacts& facts, bool onIsolatedCpus) {
    return facts.realTimeHeldBack && !facts.preemptRt && !facts.groupBudgetShort && !onIsolatedCpus;
}

} // namespace linux_layer
