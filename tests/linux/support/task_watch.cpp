/*
 * Polls what the kernel reports of a child process's threads and turns it into values or texts a
 * test can assert on. The waits share one pattern: take a reading, and while it is not the wanted
 * one and a steady-clock deadline lies ahead, pause and read again. The last reading is returned
 * either way, so the caller must compare it to learn whether the wait succeeded.
 * WorkersHeldMismatch combines the pieces, checking priorities and CPUs first, then the main
 * thread, then sampling CPU time.
 */
#include "task_watch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "expectations.h"
#include "place.h"
#include "proc_task.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds toward zero, so with under a millisecond left it gives 0, and past the deadline a
// negative number; callers loop while it is above 0.
int MsLeft(Clock::time_point deadline) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

} // namespace

std::vector<pid_t> WorkerThreadIds(pid_t pid) {
    std::vector<pid_t> all = ThreadIds(pid);
    if (all.size() <= 1 + RuntimeThreads) {
        return {};
    }
    // By start time, and by id among those started in the same tick: ids
    // are handed out in increasing order until they wrap at pid_max.
    std::vector<std::pair<unsigned long long, pid_t>> others;
    // Starts at 1 because the first id is taken to be the main thread's.
    for (size_t i = 1; i < all.size(); ++i) {
        TaskStat stat{};
        others.emplace_back(ReadTaskStat(pid, all[i], &stat) ? stat.startTime : 0, all[i]);
    }
    std::sort(others.begin(), others.end());
    std::vector<pid_t> workers;
    // The oldest RuntimeThreads entries are skipped: were there 2, the third of the sorted threads
    // would be worker 1.
    for (size_t i = RuntimeThreads; i < others.size(); ++i) {
        workers.push_back(others[i].second);
    }
    return workers;
}

std::vector<pid_t> WaitForWorkers(ChildProcess* child, size_t count, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pid_t> workers = WorkerThreadIds(ProcessId(*child));
    // Too many threads keep the wait going as well as too few. With a timeout of 0 the first
    // reading is returned as it is.
    while (workers.size() != count && MsLeft(deadline) > 0) {
        ReadFor(child, 10);
        workers = WorkerThreadIds(ProcessId(*child));
    }
    return workers;
}

std::string WaitForStatusField(pid_t pid, pid_t tid, const std::string& field,
                               const std::string& wanted, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string seen = TaskStatusField(pid, tid, field);
    while (seen != wanted && MsLeft(deadline) > 0) {
        // With only ids and no ChildProcess to read from, this wait sleeps, and the child's output
        // is left unread meanwhile.
        usleep(10000);
        seen = TaskStatusField(pid, tid, field);
    }
    return seen;
}

Priority WaitForPriority(ChildProcess* child, pid_t tid, const Priority& wanted, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Priority seen = ThreadPriority(ProcessId(*child), tid);
    while (!(seen == wanted) && MsLeft(deadline) > 0) {
        ReadFor(child, 10);
        seen = ThreadPriority(ProcessId(*child), tid);
    }
    return seen;
}

std::vector<TaskId> TasksOf(pid_t pid, const std::vector<pid_t>& tids) {
    std::vector<TaskId> tasks;
    for (pid_t tid : tids) {
        tasks.push_back(TaskId{pid, tid});
    }
    return tasks;
}

std::vector<CpuUse> WatchCpuUse(ChildProcess* child, const std::vector<TaskId>& tasks, int windowMs,
                                int patienceMs) {
    std::vector<CpuUse> uses;
    // Starting tick counts, matched to uses by index.
    std::vector<unsigned long long> before;
    for (const TaskId& task : tasks) {
        TaskStat stat{};
        bool read = ReadTaskStat(task.pid, task.tid, &stat);
        uses.push_back(CpuUse{task, 0, read && stat.state == 'R', 0});
        before.push_back(stat.cpuTicks);
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(windowMs);
    const Clock::time_point last = start + std::chrono::milliseconds(patienceMs);
    for (bool waiting = true; waiting;) {
        ReadFor(child, 20);
        bool starved = false;
        for (size_t i = 0; i < uses.size(); ++i) {
            TaskStat stat{};
            const bool read = ReadTaskStat(uses[i].task.pid, uses[i].task.tid, &stat);
            // Once a sample finds another state or cannot be read, this stays false for the rest
            // of the watch.
            uses[i].alwaysRunnable = uses[i].alwaysRunnable && read && stat.state == 'R';
            // A failed read keeps the last tick count, and the comparison keeps the unsigned
            // subtraction from wrapping.
            if (read && stat.cpuTicks >= before[i]) {
                uses[i].ticks = stat.cpuTicks - before[i];
            }
            starved = starved || (uses[i].alwaysRunnable && uses[i].ticks == 0);
        }
        // With a window of 1000 and patience of 5000, the watch ends after about 1 s unless a
        // thread runnable at every sample still has no ticks; then it goes on until that changes
        // or 5 s are up.
        waiting = MsLeft(end) > 0 || (starved && MsLeft(last) > 0);
    }
    // Measured rather than taken from windowMs, since the watch may run longer. At 100 ticks a
    // second, 150 ticks over 2 s make a share of 0.75.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (CpuUse& use : uses) {
        use.share = static_cast<double>(use.ticks) / (ticksPerSecond * seconds);
    }
    return uses;
}

std::string NotSpinning(const CpuUse& use, double fairShare) {
    // For a fair share of 0.5, a share of 0.125 is enough. Below that, a single tick will do if
    // the thread was runnable at every sample.
    if (use.share >= fairShare / 4 || (use.alwaysRunnable && use.ticks > 0)) {
        return "";
    }
    std::ostringstream text;
    text << "thread " << use.task.tid << " does not spin: it had " << use.share
         << " of a CPU (a quarter of its fair share is " << fairShare / 4 << ") and was "
         << (use.alwaysRunnable ? "runnable all along" : "not always runnable");
    return text.str();
}

std::string WorkersHeldMismatch(ChildProcess* child, const std::vector<pid_t>& tids,
                                const Priority& priority, const std::vector<int>& machineCpus,
                                const std::vector<int>& cpus, const std::vector<int>& isolated,
                                const Priority& normal) {
    const pid_t pid = ProcessId(*child);
    std::string mismatch;
    for (size_t k = 0; k < tids.size(); ++k) {
        const std::string worker =
            "worker " + std::to_string(k + 1) + ", thread " + std::to_string(tids[k]) + ": ";
        // Read once, without waiting, so the workers must already have their final priority when
        // this is called.
        const std::string got = Describe(ThreadPriority(pid, tids[k]));
        const Priority its = OnItsCpu(priority, static_cast<int>(k), machineCpus, cpus, isolated);
        if (got != Describe(its)) {
            mismatch += worker + got + ", not " + Describe(its) + "\n";
        }
        // Compared as text, so CpuList has to write its ranges just as the kernel does.
        const std::string allowed = TaskStatusField(pid, tids[k], "Cpus_allowed_list");
        const std::string wanted = CpuList(ExpectedCpus(static_cast<int>(k), machineCpus, cpus));
        if (allowed != wanted) {
            mismatch += worker + "allowed CPUs " + allowed + ", not " + wanted + "\n";
        }
    }
    // The main thread's id equals the process id. It gets up to 2 s to return to its normal
    // priority.
    const std::string main = Describe(WaitForPriority(child, pid, normal, 2000));
    if (main != Describe(normal)) {
        mismatch +=
            "the main thread once the launch is done: " + main + ", not " + Describe(normal) + "\n";
    }
    const int workers = static_cast<int>(tids.size());
    const double fairShare = FairShare(workers, WorkersCpus(workers, machineCpus, cpus));
    for (const CpuUse& use : WatchCpuUse(child, TasksOf(pid, tids), 1000, 5000)) {
        const std::string notSpinning = NotSpinning(use, fairShare);
        if (!notSpinning.empty()) {
            mismatch += notSpinning + "\n";
        }
    }
    return mismatch;
}
