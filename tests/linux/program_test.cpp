// The real program, driven through pipes, with what the kernel reports
// about its threads as the judge.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_runner_linux.h"
#include "expectations.h"
#include "launch.h"
#include "place.h"
#include "proc_task.h"
#include "run_output.h"
#include "task_watch.h"

namespace {

// Each worker is placed as the CPUs this process may use allow, gets the
// time-critical priority the kernel allows here, and keeps its CPU busy;
// the main thread is back at its normal priority once the launch is done.
TEST(Workers, EachIsReportedPlacedAndKeepsItsCpuBusy) {
    SKIP_UNLESS(NeedSpinners(1));
    const int workers = SpinnersAllowed(3);
    ChildProcess child;
    ChildGuard guard{&child};
    EXPECT_EQ(
        LaunchMismatch(&child, Launch{ProgramCommand(), workers, "   then words that stay unread",
                                      TimeCriticalHere(), ThisPlace().machineCpus, ProgramCpus()}),
        "");
}

// A hog: a busy normal-priority process of another session (another
// terminal, a service), pinned to the CPU a worker is bound to. A
// real-time worker takes its CPU from it, which a nice value cannot do
// across sessions under autogroup. How much of the CPU the worker holds is
// the benchmark's figure; here it only has to win clearly.
TEST(TimeCritical, BeatsABusyProcessOfAnotherSessionOnItsCpu) {
    SKIP_UNLESS(NeedRealTime());
    SKIP_UNLESS(NeedCpu(0, "the program binds its first worker to CPU 0"));
    SKIP_UNLESS(NeedSpinners(1));
    ChildProcess hog;
    ChildGuard hogGuard{&hog};
    ChildOptions ownSession;
    ownSession.ownSession = true;
    ASSERT_TRUE(
        StartChild({"taskset", "-c", "0", "sh", "-c", "while :; do :; done"}, &hog, ownSession));
    ASSERT_EQ(WaitForStatusField(ProcessId(hog), ProcessId(hog), "Cpus_allowed_list", "0", 2000),
              "0")
        << "the busy process is not pinned to CPU 0";
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(ProgramCommand(), &child));
    WriteInput(&child, "1\n");
    ASSERT_TRUE(ReadUntil(&child, AllArrived(1, 1), 10000)) << child.outputText;
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt, {SuccessReport(0, 1)}, 1), "");
    const std::vector<pid_t> tids = WaitForWorkers(&child, 1, 5000);
    ASSERT_EQ(tids.size(), 1u);

    const std::vector<CpuUse> uses = WatchCpuUse(
        &child, {TaskId{ProcessId(child), tids[0]}, TaskId{ProcessId(hog), ProcessId(hog)}}, 1000);
    EXPECT_GT(uses[0].ticks, 3 * uses[1].ticks)
        << "the worker had " << uses[0].share << " of CPU 0, the busy process " << uses[1].share;
    EXPECT_EQ(child.errorText, "");
}

} // namespace
