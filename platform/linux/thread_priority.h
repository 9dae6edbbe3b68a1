// The Windows priority levels on the Linux scheduler.
//
// Time-critical is SCHED_RR at priority 1: above every normal thread of
// every session and cgroup, below every real-time thread of the system, as
// Windows' level 15 beats every normal-class thread and stays below the
// real-time class. Where real-time is refused or not safe, it is the top of
// the normal range, nice -20. The other levels are nice values.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include "platform.h"

// Where the layer learns whether the kernel holds busy real-time threads
// back: its release, its real-time budget and period, and the directory of
// the fair server's per-CPU settings (cpuN/runtime).
struct RealTimeHoldFiles {
    const char* release;
    const char* rtRuntime;
    const char* rtPeriod;
    const char* fairServer;
};

// The kernel's own files, the only ones the program reads: no variable or
// option of its user can point the layer elsewhere.
constexpr RealTimeHoldFiles KernelHoldFiles = {
    "/proc/sys/kernel/osrelease", "/proc/sys/kernel/sched_rt_runtime_us",
    "/proc/sys/kernel/sched_rt_period_us", "/sys/kernel/debug/sched/fair_server"};

// Whether busy real-time threads are held back, so that the kernel's own
// per-CPU work and normal tasks still get a CPU under them:
// - before Linux 6.12, by the real-time budget: sched_rt_runtime_us of every
//   sched_rt_period_us. -1 switches it off, and so does a runtime equal to
//   the period (the kernel refuses one above it);
// - from 6.12, by the fair server, a deadline server that keeps 50 ms of
//   every second of each CPU for normal work whatever the budget says. Only
//   a runtime of 0 in its debugfs settings switches it off, and debugfs is
//   often not mounted or not readable, so there it is on unless one CPU's
//   runtime is seen to be 0.
// A file that cannot be read, or that holds no number, counts against
// real-time wherever it decides: an unreadable release above all.
bool RealTimeHeldBack(const RealTimeHoldFiles& files);

// SetThreadPriority with what holds real-time back read from the files
// given, so that tests and the benchmark can show the layer any kernel. The
// program itself only ever goes through SetThreadPriority, which reads the
// kernel's own.
BOOL SetThreadPriorityUnderBudget(HANDLE thread, int priority, const RealTimeHoldFiles& files);

// What a thread is to get: a nice value, or WantRealTime.
constexpr int WantRealTime = 1000;
constexpr int WantTopNice = -20;
constexpr int WantNothing = -1000;

// The wanted value for a Windows priority level, or false for a value that
// is no level. Time-critical is WantRealTime only where the kernel holds
// real-time back (RealTimeHeldBack).
bool WantedForPriority(int priority, const RealTimeHoldFiles& files, int* wanted);

// The nice value for a thread that wants wanted and now has current, where
// the process may not go as low as it wants (no CAP_SYS_NICE): RLIMIT_NICE
// n lets it go down to 20 - n, so 30 allows -10, 20 allows 0, and 40 or more
// (RLIM_INFINITY too) allows -20; it never ends weaker than it is. current
// where the limit allows nothing stronger, as a limit of 0 never does.
int StrongestNiceAllowed(int wanted, int current, unsigned long long limit);

// Puts a thread in SCHED_RR at the workers' priority through its pthread_t,
// which serves before the thread has run and so has a kernel id. Returns 0
// or the error code of the refusal.
int ApplyRealTime(pthread_t thread);

// Gives the thread the nice value, or where the process may not go so low,
// the strongest one RLIMIT_NICE allows. A nice value only counts in the
// normal class, so a real-time thread is put back there first; a batch or
// idle thread keeps its class. Returns 0 or the errno of the refusal.
int ApplyNormal(pid_t tid, int nice);

// While the calling thread hands out real-time priority, it lifts itself
// above it (SCHED_RR 2, where it may), so that a worker that runs on its
// CPU cannot keep it from the rest of the launch. DropCallerLift puts it
// back as it was; it is called before the thread waits.
void LiftCaller();
void DropCallerLift();

// The scheduling the calling thread had before its lift, for the threads it
// starts meanwhile: false when it is not lifted, and they may simply
// inherit its own.
bool SchedulingBeforeLift(int* policy, sched_param* param);
