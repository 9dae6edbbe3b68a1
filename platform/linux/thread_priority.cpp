#include "thread_priority.h"

#include <cerrno>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "launcher_lift.h"
#include "thread_slots.h"

namespace linux_layer {

namespace {

// Sets the nice value of one thread. Where the process may not go as low
// as asked (no CAP_SYS_NICE, RLIMIT_NICE below it), it takes the strongest
// value that the limit allows. Returns 0 or the errno of the refusal.
int ApplyNice(pid_t tid, int nice) {
    id_t who = static_cast<id_t>(tid);
    if (setpriority(PRIO_PROCESS, who, nice) == 0) {
        return 0;
    }
    int refusal = errno;
    if (refusal != EACCES && refusal != EPERM) {
        return refusal;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) {
        return refusal;
    }
    errno = 0;
    int current = getpriority(PRIO_PROCESS, who);
    if (current == -1 && errno != 0) {
        return refusal;
    }
    int strongest = StrongestNiceAllowed(nice, current, limit.rlim_cur);
    if (strongest >= current) {
        return refusal;
    }
    return setpriority(PRIO_PROCESS, who, strongest) == 0 ? 0 : errno;
}

} // namespace

int StrongestNiceAllowed(int wanted, int current, unsigned long long limit) {
    // The kernel lets a thread without CAP_SYS_NICE set nice values down to
    // 20 - RLIMIT_NICE; from 40 on that is the whole range.
    const int floor = limit >= 40 ? TopNice : 20 - static_cast<int>(limit);
    const int strongest = wanted > floor ? wanted : floor;
    return strongest < current ? strongest : current;
}

bool WantedForPriority(int priority, const SchedulingFacts& facts, bool onIsolatedCpus,
                       WantedPriority* wanted) {
    static const struct {
        int priority;
        int nice;
    } Levels[] = {
        {THREAD_PRIORITY_IDLE, 19},
        {THREAD_PRIORITY_LOWEST, 10},
        {THREAD_PRIORITY_BELOW_NORMAL, 5},
        {THREAD_PRIORITY_NORMAL, 0},
        {THREAD_PRIORITY_ABOVE_NORMAL, -5},
        {THREAD_PRIORITY_HIGHEST, -10},
        {THREAD_PRIORITY_TIME_CRITICAL, TopNice},
    };
    for (const auto& level : Levels) {
        if (level.priority == priority) {
            const bool realTime = priority == THREAD_PRIORITY_TIME_CRITICAL &&
                                  TimeCriticalIsRealTime(facts, onIsolatedCpus);
            *wanted = realTime ? WantRealTime : WantNice(level.nice);
            return true;
        }
    }
    return false;
}

int ApplyNormal(pid_t tid, int nice) {
    int policy = sched_getscheduler(tid);
    if (policy < 0) {
        return errno;
    }
    policy &= ~SCHED_RESET_ON_FORK;
    sched_param normal{};
    if (IsRealTimePolicy(policy)) {
        if (sched_setscheduler(tid, SCHED_OTHER, &normal) != 0) {
            return errno;
        }
    } else if ((policy == SCHED_IDLE || policy == SCHED_BATCH) && nice < 0) {
        // Where the kernel refuses to let it leave (SCHED_IDLE without the
        // right to the nice value), the nice value is still the thread's.
        sched_setscheduler(tid, SCHED_OTHER, &normal);
    }
    return ApplyNice(tid, nice);
}

// SCHED_RR rather than SCHED_FIFO: a worker past the last processor shares
// one with another, and under FIFO the second would never run.
int ApplyRealTime(pthread_t thread) {
    sched_param realTime{};
    realTime.sched_priority = WorkerRealTimePriority;
    return pthread_setschedparam(thread, SCHED_RR, &realTime);
}

} // namespace linux_layer

using namespace linux_layer;

namespace {

// Gives the thread, which the caller holds, what it wants: real-time at
// once through its pthread_t, a nice value through its kernel id where it
// has one, else when it starts. Returns 0 or the errno of the refusal.
int GiveWanted(ThreadSlot* slot, WantedPriority wanted) {
    // The launcher's lift (launcher_lift.h): above the real-time workers it
    // places, so that none of them keeps it from the rest of the launch.
    if (wanted.kind == WantedKind::RealTime && slot->tid.load() != gettid()) {
        LiftCaller();
    }
    // The class is set at once, even on a thread that has not yet run: one
    // left in the normal class until it runs may never run where another
    // program's real-time thread holds its CPU.
    if (wanted.kind == WantedKind::RealTime && ApplyRealTime(slot->thread) != 0) {
        // Refused for whatever reason: no CAP_SYS_NICE and RLIMIT_RTPRIO 0,
        // or a cgroup with no real-time runtime, which even root meets in a
        // container. The top of the normal range is the next best.
        wanted = WantNice(TopNice);
    }
    // A nice value belongs to a kernel thread id, which a new thread only
    // has for certain once it has run. Rather than wait for that, leave the
    // request for the thread to apply when it starts.
    slot->wantedPriority.store(wanted);
    pid_t tid = slot->tid.load();
    return tid != 0 && wanted.kind == WantedKind::Nice ? ApplyNormal(tid, wanted.nice) : 0;
}

// What the thread, which the caller holds, wants at its level, where it is
// bound now.
bool WantedHere(const ThreadSlot* slot, int level, const SchedulingFacts& facts,
                WantedPriority* wanted) {
    const bool onIsolatedCpus =
        slot->bound && AllIsolated(facts, slot->boundGroup, slot->boundMask);
    return WantedForPriority(level, facts, onIsolatedCpus, wanted);
}

} // namespace

BOOL SetThreadPriority(HANDLE thread, int priority) {
    return SetThreadPriorityUnder(thread, priority, KernelSchedulingFacts());
}

BOOL linux_layer::SetThreadPriorityUnder(HANDLE thread, int priority,
                                         const SchedulingFacts& facts) {
    ThreadSlot* slot = FindSlot(thread);
    if (slot == nullptr) {
        SetLastError(ESRCH);
        return FALSE;
    }
    WantedPriority wanted = WantNothing;
    if (!WantedForPriority(priority, facts, false, &wanted)) {
        SetLastError(EINVAL);
        return FALSE;
    }
    if (!LockLiveThread(slot)) {
        SetLastError(ESRCH);
        return FALSE;
    }
    WantedHere(slot, priority, facts, &wanted);
    slot->leveled = true;
    slot->level = priority;
    slot->facts = &facts;
    slot->decided = wanted;
    const int error = GiveWanted(slot, wanted);
    UnlockThread();
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    return TRUE;
}

void linux_layer::ClassAfterBinding(HANDLE thread, WORD group, KAFFINITY mask) {
    ThreadSlot* slot = FindSlot(thread);
    if (slot == nullptr) {
        return;
    }
    slot->bound = true;
    slot->boundGroup = group;
    slot->boundMask = mask;
    if (!slot->leveled || slot->level != THREAD_PRIORITY_TIME_CRITICAL) {
        return;
    }
    WantedPriority wanted = WantNothing;
    WantedHere(slot, slot->level, *slot->facts, &wanted);
    // Only a change is given: where real-time was refused the refusal
    // stands, and is not asked again for every binding.
    if (wanted.kind != slot->decided.kind || wanted.nice != slot->decided.nice) {
        slot->decided = wanted;
        // The binding took, whatever the class comes to: a refused nice
        // value has its fallbacks, and otherwise leaves the thread as it was.
        GiveWanted(slot, wanted);
    }
}
