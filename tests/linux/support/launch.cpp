/*
 * Runs one launch from start to verdict: it starts the child, sends the worker count, waits for
 * the output, then compares the text, the threads and their priorities with the launch's
 * expectations. The order matters, since the threads are counted only after every worker's line
 * has arrived. Mismatches gather in one string, and three early returns end the run where later
 * checks would have nothing to measure.
 */
#include "launch.h"

#include "child_runner_linux.h"
#include "expectations.h"
#include "run_output.h"
#include "task_watch.h"

std::string LaunchMismatch(ChildProcess* child, const Launch& launch) {
    if (!StartChild(launch.command, child)) {
        return "the program did not start: " + child->errorText + "\n";
    }
    const size_t workers = static_cast<size_t>(launch.workers);
    WriteInput(child, std::to_string(launch.workers) + launch.afterCount + "\n");
    if (!ReadUntil(child, AllArrived(workers, workers), 10000)) {
        return "not every report and worker line arrived within 10 s; stdout:\n" +
               child->outputText + "\nstderr:\n" + child->errorText + "\n";
    }
    std::string mismatch = RunOutputMismatch(
        child->outputText, Banner + Prompt,
        ExpectedReports(launch.workers, launch.machineCpus, launch.cpus), launch.workers);
    if (!mismatch.empty()) {
        mismatch += "\n";
    }
    const std::vector<pid_t> tids = WaitForWorkers(child, workers, 5000);
    if (tids.size() != workers) {
        return mismatch + std::to_string(tids.size()) + " worker threads after 5 s, not " +
               std::to_string(workers) + "\n";
    }
    const size_t threads = ThreadIds(ProcessId(*child)).size();
    // With 4 workers the total must be 4 + 1 + RuntimeThreads, so a thread too many shows as well
    // as one too few.
    if (threads != workers + 1 + RuntimeThreads) {
        mismatch += std::to_string(threads) + " threads in all, not the " +
                    std::to_string(workers) + " workers, the main thread and " +
                    std::to_string(RuntimeThreads) + " of the runtime's\n";
    }
    mismatch += WorkersHeldMismatch(child, tids, launch.priority, launch.machineCpus, launch.cpus,
                                    launch.isolated, launch.normal);
    if (WaitForExit(child, 0)) {
        mismatch += "the program ended while its workers ran\n";
    }
    if (!child->errorText.empty()) {
        mismatch += "stderr: " + child->errorText + "\n";
    }
    return mismatch;
}
