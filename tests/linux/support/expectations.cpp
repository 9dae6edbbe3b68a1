/*
 * Works out, without asking the program, which priority a worker should get and which CPU, mask
 * and report should go with it. RotationCpu picks a worker's CPU, and ExpectedReport and
 * ExpectedCpus both test that CPU against the allowed set, so a success report goes with a one-CPU
 * answer and a refusal with the whole set. OnItsCpu and WorkersCpus build on ExpectedCpus in turn.
 * The priorities come from ThisPlace and NeedRealTime, while the CPU functions take their sets as
 * arguments.
 */
#include "expectations.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform.h"
#include "run_output.h"

Priority TimeCriticalHere() {
    const Place& place = ThisPlace();
    // An empty answer from NeedRealTime is taken to mean that real-time is allowed here.
    if (NeedRealTime().empty()) {
        return Priority{SCHED_RR, 1, place.nice};
    }
    return TimeCriticalWithoutRealTime(place.capSysNice, place.niceLimit);
}

Priority TimeCriticalWithoutRealTime(bool capSysNice, unsigned long long niceLimit) {
    if (capSysNice) {
        return Priority{SCHED_OTHER, 0, -20};
    }
    // RLIMIT_NICE n lets a thread lower its nice value down to 20 - n.
    const long strongest = niceLimit >= 40 ? -20 : 20 - static_cast<long>(niceLimit);
    // A lower nice value is stronger, so min keeps the better of the two. A limit of 30 gives 20 -
    // 30 = -10, which beats an inherited 0; a limit of 0 gives 20, so the inherited value stands.
    // Limits from 40 up became -20 before the cast, so a huge one never reaches it.
    return Priority{SCHED_OTHER, 0, std::min<long>(strongest, ThisPlace().nice)};
}

Priority NormalHere() {
    return Priority{SCHED_OTHER, 0, ThisPlace().nice};
}

Priority OnItsCpu(const Priority& ordinary, int k, const std::vector<int>& machineCpus,
                  const std::vector<int>& cpus, const std::vector<int>& isolated) {
    // More than one CPU here means the worker was refused its own and may run on the whole set,
    // which does not count as isolated.
    const std::vector<int> its = ExpectedCpus(k, machineCpus, cpus);
    const bool onIsolated =
        its.size() == 1 && std::find(isolated.begin(), isolated.end(), its[0]) != isolated.end();
    if (!onIsolated || (ordinary.policy != SCHED_RR && ordinary.policy != SCHED_FIFO)) {
        return ordinary;
    }
    return TimeCriticalWithoutRealTime(ThisPlace().capSysNice, ThisPlace().niceLimit);
}

int RotationCpu(int k, const std::vector<int>& machineCpus) {
    // With machine CPUs 0, 2 and 3, worker 4 gets index 4 % 3 = 1, which is CPU 2.
    return machineCpus.empty() ? 0 : machineCpus[static_cast<size_t>(k) % machineCpus.size()];
}

std::vector<int> FirstCpus(int count) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < count; ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus;
}

long long ReportedMask(int cpu) {
    return MaskInGroup(cpu, static_cast<int>(AffinityMaskBits));
}

long long MaskInGroup(int cpu, int groupBits) {
    const int bit = cpu % groupBits;
    // In groups of 32, CPU 33 is bit 1 and gives 2, while CPU 63 is bit 31 and gives -2147483648.
    // For 64 bits the value is taken from numeric_limits, as negating bit 63 would overflow.
    if (bit == groupBits - 1) {
        return groupBits == 64 ? std::numeric_limits<long long>::min() : -(1LL << bit);
    }
    return 1LL << bit;
}

std::string ExpectedReport(int k, const std::vector<int>& machineCpus,
                           const std::vector<int>& cpus) {
    const int cpu = RotationCpu(k, machineCpus);
    if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
        return SuccessReport(cpu, ReportedMask(cpu));
    }
    return RefusalReport(cpu, 22);
}

std::vector<std::string> ExpectedReports(int workers, const std::vector<int>& machineCpus,
                                         const std::vector<int>& cpus) {
    std::vector<std::string> reports;
    for (int k = 0; k < workers; ++k) {
        reports.push_back(ExpectedReport(k, machineCpus, cpus));
    }
    return reports;
}

std::vector<int> ExpectedCpus(int k, const std::vector<int>& machineCpus,
                              const std::vector<int>& cpus) {
    const int cpu = RotationCpu(k, machineCpus);
    if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
        return {cpu};
    }
    return cpus;
}

std::vector<int> WorkersCpus(int workers, const std::vector<int>& machineCpus,
                             const std::vector<int>& cpus) {
    std::vector<int> all;
    for (int k = 0; k < workers; ++k) {
        std::vector<int> its = ExpectedCpus(k, machineCpus, cpus);
        all.insert(all.end(), its.begin(), its.end());
    }
    // unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}
