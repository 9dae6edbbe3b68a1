// The place: what the surroundings this test process runs in offer, the
// CPUs it may use, a CPU quota, its rights, whether the kernel lets it run
// real-time here, and its cgroups. A laptop, a CI runner, a container and
// a cpuset differ in each, and every real-system test asks here instead of
// assuming a whole, quiet machine. Each Need... function returns "" when
// the place has what the test needs, else the missing fact, for the
// test's skip.
//
// A spinner is a busy worker at top or real-time priority: it holds its
// CPU against all normal work, so a test starts fewer of them than the
// place offers CPUs (SpinnersAllowed), and a CPU is always left to the
// rest of the machine.
#pragma once

#include <string>
#include <vector>

#include "cpu_list.h"

// A test that needs something the place lacks skips with the reason.
#define SKIP_UNLESS(need)                                                                          \
    if (const std::string missing = (need); !missing.empty())                                      \
    GTEST_SKIP() << missing

// cgroup v1 hierarchies, the cgroup2 tree, both (v1 controllers beside a
// cgroup2 tree, as systemd's hybrid layout has), or none mounted.
enum class CgroupFlavour { None, V1, V2, Hybrid };
const char* FlavourName(CgroupFlavour flavour);

struct Place {
    std::vector<int> cpus;        // sched_getaffinity, lowest first
    std::string cpusAllowedList;  // the kernel's own text, from /proc/self/status
    std::vector<int> machineCpus; // the processors the program counts (see MachineCpus)
    double quotaCpus;             // a CPU quota as CPUs' worth of time; 0 when there is none
    bool root;
    bool capSysNice;
    bool capSysAdmin;
    bool capSysResource;
    std::string realTimeUnheld;     // why busy real-time threads are not held back here, or ""
    long long groupRtRuntime;       // this cpu cgroup's cpu.rt_runtime_us, -1: no real-time groups
    long long groupRtPeriod;        // and its cpu.rt_period_us
    long long rtRuntime;            // the kernel's sched_rt_runtime_us, -1 where off
    long long rtPeriod;             // and sched_rt_period_us
    bool preemptRt;                 // /sys/kernel/realtime reads 1
    std::vector<int> isolcpus;      // /sys/devices/system/cpu/isolated: isolcpus=
    std::vector<int> isolated;      // those and the isolated cpuset partitions' CPUs
    std::vector<int> cpusetCpus;    // what this process's cpuset allows; the online CPUs if unknown
    unsigned long long rtprioLimit; // RLIMIT_RTPRIO, soft
    // The highest SCHED_RR priority, up to 2 (the launcher's lift), that the
    // kernel gave a thread of this process when asked; 0 when it gave none.
    int rtGranted;
    int rtRefusal;                // the kernel's errno for the priority above rtGranted
    unsigned long long niceLimit; // RLIMIT_NICE, soft
    int nice;                     // this process's nice value, which the program inherits
    CgroupFlavour flavour;
    std::string cpuCgroup;    // this process's cgroup of the cpu controller, "" if none
    std::string cpusetCgroup; // and of the cpuset controller
    bool cpusetV2;            // the cpuset cgroup is in a cgroup2 tree
};

// Read once, on first use.
const Place& ThisPlace();

// The online CPUs the kernel lists in /sys/devices/system/cpu/online.
std::vector<int> OnlineCpus();

// The processors the program counts from sysfs and rotates over: the
// online CPUs, lowest first, with whatever holes their numbering has.
std::vector<int> MachineCpus();

// The CPUs the program may use when it starts with the affinity given (the
// test process's by default): that affinity, and where it is exactly the
// one the kernel gives a process nobody placed (the cpuset's CPUs less
// those of isolcpus=), the isolated CPUs of the cpuset too.
std::vector<int> ProgramCpus(const std::vector<int>& affinity = ThisPlace().cpus);

// The CPUs' worth of time the place offers: its CPUs, or less under a quota.
double OfferedCpus(const std::vector<int>& cpus);

// How many of the wanted busy workers at top or real-time priority may run
// on the CPUs given (the place's by default): fewer than the CPUs' worth of
// time offered, so that the rest of the machine keeps a CPU.
int SpinnersAllowed(int wanted, const std::vector<int>& cpus = ThisPlace().cpus);

// A worker's fair share of a CPU when the workers share those CPUs.
double FairShare(int workers, const std::vector<int>& cpus);

std::string NeedSpinners(int workers, const std::vector<int>& cpus = ThisPlace().cpus);
std::string NeedCpu(int cpu, const std::string& why);
// Why the kernel, as its files show it, does not hold busy real-time
// threads back, or "" when it does. Before Linux 6.12 the real-time budget
// holds them: sched_rt_runtime_us from 0 to below sched_rt_period_us (-1 or
// a runtime equal to the period is off). From 6.12 the fair server holds
// them whatever the budget says, unless its runtime in debugfs
// (fair_server/cpuN/runtime) reads 0 for some CPU. A file that cannot be
// read counts against real-time where it decides.
std::string RealTimeUnheld();

// The kernel holds busy real-time threads back, it is no PREEMPT_RT kernel,
// and this process's cpu cgroup has at least the kernel's real-time budget:
// where the program uses real-time (on CPUs that are not isolated), beyond
// the right to it. Without the first, no test spins at real-time priority.
std::string NeedRealTimeHeldBack();
// That, and the right to SCHED_RR at the priority (1, a worker's, by
// default; 2 for the launcher's lift): CAP_SYS_NICE or an RLIMIT_RTPRIO as
// high, and the kernel's yes when a thread of this process asked for it,
// since the files cannot tell everything that refuses it (a capability
// held only in a user namespace, say).
std::string NeedRealTime();
std::string NeedRealTime(int rtPriority);
