// Waiting for room in an output that does not block.
//
// A write to an output set not to block (O_NONBLOCK, which a shell's pipe
// can hand over) fails with EAGAIN while its reader is behind, and the
// message writer goes on with the rest once there is room. Sleeping and
// trying again would keep the writer waking for nothing, and on Linux the
// main thread writes its reports while lifted to SCHED_RR 2 above every
// worker (linux/launcher_lift.h): a poll loop above them all. So the wait
// is the platform's: the Linux layer drops the caller's lift and sleeps in
// poll until the descriptor is writable; on Windows, whose runtime's output
// does not come back with EAGAIN in practice, a short sleep does.
#pragma once

#include <cstdio>

// Returns once the stream's output may take more, or has failed (which the
// next write then says), or after a short sleep where it cannot be watched.
void WaitForOutputRoom(FILE* stream);
