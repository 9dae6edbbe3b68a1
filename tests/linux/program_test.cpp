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
// real-time worker takes its CPU from it by its class, which a nice value
// cannot do across sessions under autogroup. What the kernel gives is the
// judge: the worker spinning in the real-time class, the hog in the normal
// one, both bound to CPU 0 and run there, the hog runnable all along. How
// much of the CPU each gets is the benchmark's figure: on a loaded machine
// other real-time work on CPU 0 takes from both, and a margin between their
// shares failed about one run in twenty.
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
    const pid_t hogPid = ProcessId(hog);
    ASSERT_EQ(WaitForStatusField(hogPid, hogPid, "Cpus_allowed_list", "0", 2000), "0")
        << "the busy process is not pinned to CPU 0";
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(ProgramCommand(), &child));
    WriteInput(&child, "1\n");
    ASSERT_TRUE(ReadUntil(&child, AllArrived(1, 1), 10000)) << child.outputText;
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt, {SuccessReport(0, 1)}, 1), "");
    const std::vector<pid_t> tids = WaitForWorkers(&child, 1, 5000);
    ASSERT_EQ(tids.size(), 1u);
    EXPECT_NE(getsid(hogPid), getsid(ProcessId(child))) << "the busy process is in the program's";

    // The worker: SCHED_RR 1, bound to CPU 0 alone, spinning there.
    EXPECT_EQ(
        WorkersHeldMismatch(&child, tids, TimeCriticalHere(), MachineCpus(), ThisPlace().cpus), "");
    // The hog beside it: the normal class, on CPU 0, wanting it all along.
    EXPECT_EQ(ThreadPriority(hogPid, hogPid), NormalHere());
    const std::vector<CpuUse> uses =
        WatchCpuUse(&child, {TaskId{ProcessId(child), tids[0]}, TaskId{hogPid, hogPid}}, 500);
    EXPECT_TRUE(uses[1].alwaysRunnable) << "the busy process was not runnable all along";
    for (const CpuUse& use : uses) {
        TaskStat stat{};
        ASSERT_TRUE(ReadTaskStat(use.task.pid, use.task.tid, &stat));
        EXPECT_EQ(stat.processor, 0)
            << "thread " << use.task.tid << " ran on CPU " << stat.processor;
    }
    EXPECT_EQ(child.errorText, "");
}

} // namespace
