// The Windows priority levels on the Linux scheduler.
//
// Time-critical is SCHED_RR at priority 1: above every normal thread of
// every session and cgroup, below every real-time thread of the system, as
// Windows' level 15 beats every normal-class thread and stays below the
// real-time class. Where real-time is refused, not safe (real_time_hold.h)
// or worse than the normal class (scheduling_facts.h: a PREEMPT_RT kernel,
// an isolated CPU, a cgroup's small budget), it is the top of the normal
// range, nice -20. The other levels are nice values.
#pragma once

#include <atomic>
#include <cstdint>

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include "platform.h"
#include "scheduling_facts.h"

namespace linux_layer {

// The workers' real-time priority.
constexpr int WorkerRealTimePriority = 1;

// What a thread is to get. It is kept in one atomic word per thread, read by
// the thread as it starts and written by SetThreadPriority: as two atomics
// the two could be seen half-written, a kind from one request with the nice
// value of another.
enum class WantedKind : int8_t { Nothing, RealTime, Nice };
struct WantedPriority {
    WantedKind kind;
    int8_t nice; // for WantedKind::Nice
};
static_assert(std::atomic<WantedPriority>::is_always_lock_free,
              "a thread's wanted priority must be one lock-free word");

constexpr WantedPriority WantNothing = {WantedKind::Nothing, 0};
constexpr WantedPriority WantRealTime = {WantedKind::RealTime, 0};
constexpr int TopNice = -20;
constexpr WantedPriority WantNice(int nice) {
    return WantedPriority{WantedKind::Nice, static_cast<int8_t>(nice)};
}

// SetThreadPriority under the facts given, so that tests and the benchmark
// can show the layer any kernel; the facts must outlive the thread, as a
// binding decides its class again under them. The program itself only ever
// goes through SetThreadPriority, which takes the kernel's own.
BOOL SetThreadPriorityUnder(HANDLE thread, int priority, const SchedulingFacts& facts);

// The binding has just bound the thread, which the caller holds
// (LockThreadOf), to the CPUs of the group's mask. A time-critical thread's
// class is decided where its CPU is known: it follows the CPUs it is bound
// to now.
void ClassAfterBinding(HANDLE thread, WORD group, KAFFINITY mask);

// The wanted priority for a Windows priority level, or false for a value
// that is no level. Time-critical is WantRealTime only where
// TimeCriticalIsRealTime says so for a thread bound, or not, to isolated
// CPUs only.
bool WantedForPriority(int priority, const SchedulingFacts& facts, bool onIsolatedCpus,
                       WantedPriority* wanted);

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
// normal class, so a real-time thread is put back there first, and so is a
// batch or idle thread given a raised level (a nice value below 0): one of
// SCHED_IDLE at nice -20 got no time at all beside a nice-0 loop. A batch
// or idle thread keeps its class at the other levels. Returns 0 or the
// errno of the refusal.
int ApplyNormal(pid_t tid, int nice);

inline bool IsRealTimePolicy(int policy) {
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

} // namespace linux_layer
