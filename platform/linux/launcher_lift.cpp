#include "launcher_lift.h"

#include "thread_priority.h"

namespace linux_layer {

namespace {

// Above the workers, so that none of them can keep the launcher off a CPU.
constexpr int LauncherRealTimePriority = WorkerRealTimePriority + 1;

struct Lift {
    bool lifted;
    int policy; // as sched_getscheduler gave it, flags included
    sched_param param;
};
thread_local Lift CallerLift = {false, SCHED_OTHER, {}};

} // namespace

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
    if (IsRealTimePolicy(policy & ~SCHED_RESET_ON_FORK) &&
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

} // namespace linux_layer
