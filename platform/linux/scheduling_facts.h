// What the kernel shows that decides the class of a time-critical thread:
// whether busy real-time threads are held back, whether the kernel is a
// PREEMPT_RT one, whether the process's cgroup has a real-time budget of
// its own below the kernel's, and which CPUs are isolated. Read once per
// process: the layer asks for every worker, and on a large machine one
// reading of the fair server is a file per CPU.
#pragma once

#include "cpu_set.h"
#include "platform.h"
#include "real_time_hold.h"

namespace linux_layer {

struct SchedulingFacts {
    bool realTimeHeldBack; // RealTimeHeldBack
    bool preemptRt;
    // The process's cpu cgroup (cgroup v1, on kernels with real-time group
    // scheduling) lets real-time threads run less of each period than the
    // kernel's global budget does.
    bool groupBudgetShort;
    CpuSet isolcpus; // from isolcpus=
    CpuSet isolated; // those and the isolated partitions' CPUs
};

// Reads the facts from the kernel's files (kernel_file.h): whether it is a
// PREEMPT_RT kernel (/sys/kernel/realtime reads 1; other kernels have no
// such file), the CPUs that isolcpus= took out of the scheduler's domains
// (/sys/devices/system/cpu/isolated: no process is put there unless it
// asks), those of isolated cpuset partitions (the root cgroup's
// cpuset.cpus.isolated, from Linux 6.7), and the process's cpu cgroup's
// real-time budget against the kernel's. A file that cannot be read means
// no PREEMPT_RT, no isolated CPUs and no budget of the cgroup's own; what
// holds real-time back follows RealTimeHeldBack's rule.
void ReadSchedulingFacts(SchedulingFacts* facts);

// The facts, read at the first call (and again where the kernel root has
// changed since).
const SchedulingFacts& KernelSchedulingFacts();

// Whether a cgroup's real-time runtime of its period is less than the
// kernel's global one (-1, for either, is no limit).
bool BudgetBelow(long long groupRuntime, long long groupPeriod, long long runtime,
                 long long period);

// Whether every CPU of the group's mask is isolated (and there is one).
bool AllIsolated(const SchedulingFacts& facts, WORD group, KAFFINITY mask);

// Whether a time-critical thread runs at real-time priority, bound to
// isolated CPUs only or not:
// - never on a PREEMPT_RT kernel: a CPU's timers and RCU callbacks run
//   there in its own threads (ktimers/N, rcuc/N) at SCHED_FIFO 1, level
//   with an SCHED_RR 1 worker, so they would wait out its 100 ms slice;
// - never on an isolated CPU: nothing else is put there, so the real-time
//   budget buys nothing, and before 6.12 it idles the CPU for 50 ms of
//   every second even when nothing else wants it (far longer with
//   nohz_full); the top of the normal class holds it whole and leaves the
//   CPU's own kernel threads their share;
// - elsewhere, where the kernel holds busy real-time threads back and the
//   process's cgroup has at least the kernel's budget: a cgroup of 1 % of
//   the period keeps an SCHED_RR worker to 1 % of its CPU, where nice -20
//   holds all of it.
bool TimeCriticalIsRealTime(const SchedulingFacts& facts, bool onIsolatedCpus);

} // namespace linux_layer
