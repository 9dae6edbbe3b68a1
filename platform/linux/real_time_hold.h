// Whether the kernel holds busy real-time threads back, so that its own
// per-CPU work and normal tasks still get a CPU under them. The layer gives
// time-critical threads real-time priority only where it does: unheld,
// busy real-time threads can hang the machine.
#pragma once

namespace linux_layer {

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
// real-time wherever it decides: an unreadable release above all. Read from
// the kernel's files (kernel_file.h).
bool RealTimeHeldBack();

// The kernel's real-time budget and period, as RealTimeHeldBack reads them.
bool ReadRealTimeBudget(long long* runtime, long long* period);

} // namespace linux_layer
