// Watching the program's threads through what the kernel reports of them
// over time: their appearance, their priority, and whether they spin. Every
// wait here is bounded; a test asserts on the outcome.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_runner_linux.h"
#include "expectations.h"
#include "proc_task.h"

// The program's worker threads: every thread but the main one and the
// RuntimeThreads, which start before the program's first thread, so they
// are the oldest after the main one. (Telling them apart by their CPUs
// fails where the kernel refuses a worker's binding: it keeps the main
// thread's CPUs, as they do.) In the order they were started, so the first
// is worker 1.
std::vector<pid_t> WorkerThreadIds(pid_t pid);

// Waits, reading the child's output meanwhile, until the program has the
// count of worker threads; returns them (fewer, or more, when the time ran
// out first).
std::vector<pid_t> WaitForWorkers(ChildProcess* child, size_t count, int timeoutMs);

// Polls a field of the thread's status until it reads as wanted or the
// time is up; returns the last value seen.
std::string WaitForStatusField(pid_t pid, pid_t tid, const std::string& field,
                               const std::string& wanted, int timeoutMs);

// Polls the thread's priority until it is the wanted one or the time is up;
// returns the last one seen.
Priority WaitForPriority(ChildProcess* child, pid_t tid, const Priority& wanted, int timeoutMs);

// A thread of some process.
struct TaskId {
    pid_t pid;
    pid_t tid;
};
std::vector<TaskId> TasksOf(pid_t pid, const std::vector<pid_t>& tids);

// How a thread used the CPU over a window.
struct CpuUse {
    TaskId task;
    double share;        // CPU time over the time that passed
    bool alwaysRunnable; // state R (running or waiting for a CPU) at every sample
    unsigned long long ticks;
};

// Watches the threads for the window, reading the child's output meanwhile
// and sampling each thread's state every 20 ms. A normal-priority thread
// can be runnable and get no time at all for a while, where real-time work
// of someone else (a benchmark's spinner, say) holds its CPU; while one is
// so, the watch goes on, up to patienceMs in all.
std::vector<CpuUse> WatchCpuUse(ChildProcess* child, const std::vector<TaskId>& tasks, int windowMs,
                                int patienceMs = 0);

// "" when the use shows a spinning thread, else what it showed. A thread
// that waits gets next to nothing, so either of two things that only
// spinning gives settles it, with margins that survive a busy or a
// throttled machine: a quarter of its fair share of what the place offers,
// or runnable all along with its time growing.
std::string NotSpinning(const CpuUse& use, double fairShare);

// What the kernel shows of a launched run's workers (tids, worker 1 first)
// against what the place makes of them: each at the priority given (as
// OnItsCpu makes it for a worker bound to one of the isolated CPUs) and on
// the CPUs the rotation over machineCpus gives it in a process that may use
// cpus, the main thread back at its normal priority once the launch is
// done, and every worker spinning. "" when all of it holds, else each
// thing that does not, a line each.
std::string WorkersHeldMismatch(ChildProcess* child, const std::vector<pid_t>& tids,
                                const Priority& priority, const std::vector<int>& machineCpus,
                                const std::vector<int>& cpus,
                                const std::vector<int>& isolated = ThisPlace().isolated,
                                const Priority& normal = NormalHere());
