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

// The kernel's real-time budget; -1 there means the budget is off.
constexpr const char* RealTimeBudgetPath = "/proc/sys/kernel/sched_rt_runtime_us";

// SetThreadPriority with the budget read from rtRuntimePath, so that tests
// and the benchmark can show the layer a budget that is off. The program
// itself only ever goes through SetThreadPriority, which reads the
// kernel's own file: no variable or option of its user can switch the
// budget rule off.
BOOL SetThreadPriorityUnderBudget(HANDLE thread, int priority, const char* rtRuntimePath);

// What a thread is to get: a nice value, or WantRealTime.
constexpr int WantRealTime = 1000;
constexpr int WantTopNice = -20;
constexpr int WantNothing = -1000;

// The wanted value for a Windows priority level, or false for a value that
// is no level. Time-critical is WantRealTime only under a budget.
bool WantedForPriority(int priority, const char* rtRuntimePath, int* wanted);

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
