#include "thread_priority.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {

// The workers' real-time priority, and the launching thread's above it.
constexpr int WorkerRealTimePriority = 1;
constexpr int LauncherRealTimePriority = 2;

// Busy real-time threads can starve the kernel's own per-CPU work when no
// budget holds them back, and hang the machine; so real-time is used only
// where the budget is known to be on. A file that cannot be read counts as
// off.
bool RealTimeBudgetOn(const char* path) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char text[32] = {};
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!read) {
        return false;
    }
    char* end = nullptr;
    const long runtime = std::strtol(text, &end, 10);
    return end != text && runtime >= 0;
}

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
    // RLIMIT_NICE n lets an unprivileged thread go down to nice 20 - n.
    int floor = WantTopNice;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 40) {
        floor = 20 - static_cast<int>(limit.rlim_cur);
    }
    errno = 0;
    int current = getpriority(PRIO_PROCESS, who);
    if (current == -1 && errno != 0) {
        return refusal;
    }
    int strongest = nice > floor ? nice : floor;
    if (strongest >= current) {
        return refusal;
    }
    return setpriority(PRIO_PROCESS, who, strongest) == 0 ? 0 : errno;
}

bool IsRealTime(int policy) {
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

struct Lift {
    bool lifted;
    int policy; // as sched_getscheduler gave it, flags included
    sched_param param;
};
thread_local Lift CallerLift = {false, SCHED_OTHER, {}};

} // namespace

bool WantedForPriority(int priority, const char* rtRuntimePath, int* wanted) {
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
        {THREAD_PRIORITY_TIME_CRITICAL, WantTopNice},
    };
    for (const auto& level : Levels) {
        if (level.priority == priority) {
            const bool realTime =
                priority == THREAD_PRIORITY_TIME_CRITICAL && RealTimeBudgetOn(rtRuntimePath);
            *wanted = realTime ? WantRealTime : level.nice;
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
    if (IsRealTime(policy & ~SCHED_RESET_ON_FORK)) {
        sched_param normal{};
        if (sched_setscheduler(tid, SCHED_OTHER, &normal) != 0) {
            return errno;
        }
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

void LiftCaller() {
    if (CallerLift.lifted) {
        return;
    }
    int policy = sched_getscheduler(0);
    sched_param param{};
    if (policy < 0 || sched_getparam(0, &param) != 0) {
        return;
    }
    // Already real-time at or above the lift (started under chrt, say):
    // nothing to do.
    if (IsRealTime(policy & ~SCHED_RESET_ON_FORK) &&
        param.sched_priority >= LauncherRealTimePriority) {
        return;
    }
    sched_param lifted{};
    lifted.sched_priority = LauncherRealTimePriority;
    // Where it may not (RLIMIT_RTPRIO of 1, say) it launches as it is.
    if (sched_setscheduler(0, SCHED_RR, &lifted) == 0) {
        CallerLift = Lift{true, policy, param};
    }
}

void DropCallerLift() {
    if (!CallerLift.lifted) {
        return;
    }
    CallerLift.lifted = false;
    sched_setscheduler(0, CallerLift.policy, &CallerLift.param);
}

bool SchedulingBeforeLift(int* policy, sched_param* param) {
    if (!CallerLift.lifted) {
        return false;
    }
    *policy = CallerLift.policy & ~SCHED_RESET_ON_FORK;
    *param = CallerLift.param;
    return true;
}
