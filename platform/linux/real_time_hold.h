// Whether the kernel holds busy real-time threads back, so that its own
// per-CPU work and normal tasks still get a CPU under them. The layer gives
// time-critical threads real-time priority only where it does: unheld,
// busy real-time threads can hang the machine.
#pragma once

namespace linux_layer {

// Where the layer learns it: the kernel's release, its real-time budget and
// period, and the directory of the fair server's per-CPU settings
// (cpuN/runtime).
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

} // namespace linux_layer
