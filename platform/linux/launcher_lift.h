// The launcher's lift: while a thread hands out real-time priority to
// others, it stands above them.
//
// A worker given SCHED_RR 1 may run on the CPU of the thread that is still
// launching the rest, or be bound to it, and a thread of the normal class
// there waits until the scheduler moves one of them or the real-time
// budget runs out: launches stalled for hundreds of milliseconds that way.
// So the whole rule, over three of the Windows services:
// - SetThreadPriority, when it gives another thread real-time priority,
//   first lifts the calling thread to SCHED_RR 2 (LiftCaller), where the
//   process may (with an RLIMIT_RTPRIO of 1 it launches as it is);
// - _beginthread, while its caller is lifted, starts the new thread with
//   the caller's scheduling from before the lift (SchedulingBeforeLift),
//   not with the lift itself;
// - WaitForSingleObject drops the lift first (DropCallerLift): a thread that
//   waits has finished its launch, and waits at its own priority, not above
//   the workers it placed.
// The lift is the calling thread's own; nothing else changes it.
#pragma once

#include <sched.h>

namespace linux_layer {

void LiftCaller();
void DropCallerLift();

// The scheduling the calling thread had before its lift: false when it is
// not lifted, and the threads it starts may simply inherit its own.
bool SchedulingBeforeLift(int* policy, sched_param* param);

} // namespace linux_layer
