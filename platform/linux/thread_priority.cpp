#include "thread_priority.h"

#include <cerrno>

#include <sched.h>
#include <sys/resource.h>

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

bool IsRealTimePolicy(int policy) {
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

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
