// What the benchmark's guests measure in the guest (bench/run --guests):
// how each worker holds its CPU, and how long the kernel's own threads of
// the workers' CPUs wait. Each figure is a line of named fields ("hold
// run=program tid=123 cpu=2 ..."), which the record carries as it is,
// vm-check --figures passes on, and the benchmark reads by name; they are
// the kernel's own counts, and the benchmark does the arithmetic. Under
// TCG the guest's clock keeps the host's time however slowly the guest's
// CPUs run, so the counts are exact and the times approximate.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A thread to measure: the process and the kernel's id of the thread.
struct MeasuredTask {
    pid_t pid;
    pid_t tid;
};

// Over ms of guest time, for each task: one line
//   hold run=R tid=T cpu=C policy=P rt_priority=Q nice=N elapsed_ns=E
//        grown_span_ns= grown_run_ns= wait_ns= slices= nonvoluntary=
//        voluntary= local_timer=
// with the CPU and class it had at the start, the time between the first
// and the last of the samples (every 2 ms) at which its time run had grown
// and the time it ran between them (/proc/PID/task/TID/schedstat, which a
// nohz_full CPU brings up to date only once a second), and over the whole
// window the time it waited runnable and its slices (schedstat), its
// involuntary and voluntary switches (status), and its CPU's local timer
// interrupts (the LOC row of /proc/interrupts).
std::string MeasureHold(const std::string& run, const std::vector<MeasuredTask>& tasks, int ms);

// The kernel's own threads bound to one of the CPUs alone: the per-CPU
// threads (migration/N, ktimers/N, rcuc/N, ksoftirqd/N, kworker/N:M, ...).
std::vector<pid_t> KernelThreadsOn(const std::vector<int>& cpus);

// Their schedstats begun again from zero (a write to /proc/PID/sched), so
// that the longest wait is one of what follows, and again for a thread that
// was waiting as it was reset (that wait would count from boot); what was
// refused or never came right, a line each.
std::string ResetWaits(const std::vector<pid_t>& threads);

// For each thread: one line
//   wait run=R pid=P name=N cpu=C policy=P rt_priority=Q nice=N
//        wait_max_ms= wait_sum_ms= wait_count=
// with its longest wait runnable, the sum and the count of its waits, from
// /proc/PID/sched (kept only with schedstats=enable on the boot line).
std::string WaitFigures(const std::string& run, const std::vector<pid_t>& threads);

// The process's I/O counts, one line
//   io run=R rchar= wchar= syscr= syscw= ...
// with every field of /proc/PID/io by its name: syscr and syscw count its
// read and write calls, its threads' that ended included.
std::string CallCounts(const std::string& run, pid_t pid);
