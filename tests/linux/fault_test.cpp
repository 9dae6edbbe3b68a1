// The real program under faults that the kernel really makes: thread
// starts refused under RLIMIT_NPROC, bindings refused outside a cpuset, the
// processor query finding no topology or files that are not the kernel's,
// real-time and nice values refused, stdout as a slow pipe, a file, a pipe
// whose reader has gone and an output that fails, and stdin that cannot be
// read.

#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "child_runner_linux.h"
#include "expectations.h"
#include "launch.h"
#include "place.h"
#include "proc_task.h"
#include "run_output.h"
#include "sandbox.h"
#include "task_watch.h"
#include "text_helpers.h"

namespace {

bool PromptArrived(const std::string& output) {
    return output.find(Prompt) != std::string::npos;
}

std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces) {
        all += piece;
    }
    return all;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Thread starts refused by the kernel.

struct StartLimitCase {
    const char* name;
    int startable; // worker threads RLIMIT_NPROC leaves room for
    int requested;
};

class ThreadStartsRefused : public ::testing::TestWithParam<StartLimitCase> {};

// Under RLIMIT_NPROC a user of its own may hold the main thread, the
// sanitizer runtime's threads and the startable workers; pthread_create
// refuses the rest with EAGAIN. A worker that could not start has the
// failure handle, which the platform layer refuses (ESRCH, 3) before it
// reaches the kernel, so its report carries 3 and names the next CPU of the
// rotation all the same. The workers that start are placed as anywhere.
TEST_P(ThreadStartsRefused, EveryWorkerIsReportedAndTheStartedOnesRun) {
    const StartLimitCase& c = GetParam();
    SKIP_UNLESS(NeedSpinners(c.startable));
    Sandbox box;
    AsUser(&box, UnusedUserId());
#if defined(__SANITIZE_ADDRESS__)
    if (c.startable == 0) {
        // At exit LeakSanitizer stops the world from a thread of its own,
        // which the limit refuses too, and it then reports a fatal error.
        // Every other exit of the program is leak-checked elsewhere.
        const char* options = std::getenv("ASAN_OPTIONS");
        WithEnvironment(&box, std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                                  ":detect_leaks=0");
    }
#endif
    const std::string limit = std::to_string(1 + RuntimeThreads + static_cast<size_t>(c.startable));
    WithLimit(&box, "--nproc=" + limit + ":" + limit);
    SKIP_UNLESS(box.unavailable);

    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(Command(box), &child));
    WriteInput(&child, std::to_string(c.requested) + "\n");
    std::vector<std::string> reports = ExpectedReports(c.requested);
    for (int k = c.startable; k < c.requested; ++k) {
        reports[static_cast<size_t>(k)] = RefusalReport(RotationCpu(k, box.machineCpus), 3);
    }

    if (c.startable == 0) {
        ASSERT_TRUE(WaitForExit(&child, 10000)) << child.outputText;
        ASSERT_EQ(child.signal, 0) << child.errorText;
        EXPECT_EQ(child.exitCode, 1);
        EXPECT_EQ(child.outputText, Banner + Prompt + Joined(reports));
        EXPECT_EQ(child.errorText, NoWorkerStarted);
        return;
    }
    ASSERT_TRUE(
        ReadUntil(&child, AllArrived(reports.size(), static_cast<size_t>(c.startable)), 10000))
        << child.outputText << child.errorText;
    ReadFor(&child, 300);
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while a worker ran";
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt, reports, c.startable), "");
    EXPECT_EQ(WorkerThreadIds(ProcessId(child)).size(), static_cast<size_t>(c.startable));
    EXPECT_EQ(child.errorText, "");
}

INSTANTIATE_TEST_SUITE_P(ThreadLimit, ThreadStartsRefused,
                         ::testing::Values(StartLimitCase{"OneOfThreeStarts", 1, 3},
                                           StartLimitCase{"NoneOfTwoStarts", 0, 2}),
                         CaseName<StartLimitCase>);

// ---------------------------------------------------------------------------
// The program in surroundings made for the run: each case is a sandbox, a
// count of workers, and what the kernel then shows. The reports follow from
// the processors the program counts inside and the CPUs it may use there;
// the priority is each worker's, from stat; every worker keeps its CPU
// busy, bound or not; and once the launch is done the main thread is back
// at its normal priority.

// The lowest count of the CPUs this process may use, leaving out CPU 0 (and
// so the program's first placement): a cpuset that does not start at 0.
void InCpusetWithoutCpuZero(Sandbox* box, size_t count) {
    std::vector<int> cpus;
    for (int cpu : ThisPlace().cpus) {
        if (cpu != 0 && cpus.size() < count) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < count) {
        box->unavailable = "fewer than " + std::to_string(count) + " CPUs other than CPU 0 here (" +
                           ThisPlace().cpusAllowedList + ")";
        return;
    }
    InCpuset(box, cpus);
}

// Three of the CPUs this process may use, from CPU 3 on, given with
// taskset: the program's first three placements, CPUs 0 to 2, fall outside.
void InTasksetFromCpuThree(Sandbox* box) {
    std::vector<int> cpus;
    for (int cpu : ThisPlace().cpus) {
        if (cpu >= 3 && cpus.size() < 3) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < 3 || box->machineCpus.size() < 6) {
        box->unavailable = "fewer than 6 processors, or than 3 CPUs from CPU 3 on, here (" +
                           ThisPlace().cpusAllowedList + ")";
        return;
    }
    InTaskset(box, cpus);
}

struct SandboxCase {
    const char* name;
    void (*make)(Sandbox*);
    int workers;            // asked for, or fewer where the place allows fewer busy ones
    int fewest;             // that still show the case
    Priority (*priority)(); // what every worker gets
    std::string (*need)();  // what else the place must offer, or nullptr
};

class Sandboxed : public ::testing::TestWithParam<SandboxCase> {};

TEST_P(Sandboxed, ReportsPriorityAndCpusAreWhatTheKernelAllows) {
    const SandboxCase& c = GetParam();
    if (c.need != nullptr) {
        SKIP_UNLESS(c.need());
    }
    Sandbox box;
    c.make(&box);
    SKIP_UNLESS(box.unavailable);
    // Busy workers at top or real-time priority leave the place a CPU.
    const Priority priority = c.priority();
    int workers = c.workers;
    if (priority.policy != SCHED_OTHER || priority.nice < 0) {
        SKIP_UNLESS(NeedSpinners(c.fewest, box.cpus));
        workers = SpinnersAllowed(c.workers, box.cpus);
    }

    ChildProcess child;
    ChildGuard guard{&child};
    EXPECT_EQ(LaunchMismatch(&child, Launch{Command(box), workers, "", priority, box.machineCpus,
                                            box.cpus, box.isolated, box.normal}),
              "");
}

// GoogleTest names a failing case by this, rather than by its bytes.
void PrintTo(const SandboxCase& c, std::ostream* out) {
    *out << c.name;
}

Priority RealTime() {
    return Priority{SCHED_RR, 1, 0};
}
Priority NiceMinus20() {
    return Priority{SCHED_OTHER, 0, -20};
}
Priority WithoutTheRight() {
    return TimeCriticalWithoutRealTime(false, 0);
}
Priority NiceLimit30() {
    return TimeCriticalWithoutRealTime(false, 30);
}

std::string NeedCapSysNice() {
    return ThisPlace().capSysNice ? "" : "no CAP_SYS_NICE: nice -20 is refused here";
}
std::string NeedCpuZero() {
    return NeedCpu(0, "the program binds its first workers to CPU 0");
}
// The CPUs, all of them among this process's, or why not.
std::string NeedCpus(std::initializer_list<int> cpus, const std::string& why) {
    for (int cpu : cpus) {
        const std::string missing = NeedCpu(cpu, why);
        if (!missing.empty()) {
            return missing;
        }
    }
    return "";
}
std::string NeedCpusZeroToTwo() {
    return NeedCpus({0, 1, 2}, "the program binds its first three workers to CPUs 0 to 2");
}
std::string NeedCpusZeroTwoAndThree() {
    return NeedCpus({0, 2, 3}, "the workers are bound to CPUs 0, 2 and 3");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Sandboxed,
    ::testing::Values(
        // The count describes the machine, so in a cpuset of one CPU other
        // than 0 the worker placed on CPU 0 is refused by sched_setaffinity
        // with EINVAL (22), and the next is placed only if its CPU is the
        // one. The cpuset holds every thread of the program, which without
        // CAP_SYS_NICE stays at normal priority, so two busy workers share
        // the one CPU safely on a machine of any size.
        SandboxCase{"AffinityOutsideTheCpusetRefused",
                    [](Sandbox* box) {
                        InCpusetWithoutCpuZero(box, 1);
                        WithoutCapSysNice(box);
                    },
                    2, 2, WithoutTheRight, nullptr},
        // A binding outside the CPUs the process was given (by taskset
        // here) is refused with EINVAL, as Windows refuses one outside the
        // process's affinity: the first three workers are refused and run
        // on the given CPUs, the next three are bound to them. At normal
        // priority, so that six busy workers on three CPUs are safe.
        SandboxCase{"AffinityOutsideTheTasksetRefused",
                    [](Sandbox* box) {
                        InTasksetFromCpuThree(box);
                        WithoutCapSysNice(box);
                    },
                    6, 6, WithoutTheRight, nullptr},
        // With no "online" list the query fails, the count is 0 and the
        // rotation never leaves CPU 0.
        SandboxCase{"ProbeFailingPutsEveryWorkerOnCpuZero",
                    [](Sandbox* box) {
                        WithoutCpuTree(box);
                        WithoutCapSysNice(box);
                    },
                    2, 2, WithoutTheRight, nullptr},
        // Real-time refused, whatever the kernel's reason: nice -20.
        SandboxCase{"RealTimeRefusedByTheCgroup",
                    [](Sandbox* box) { InCgroupWithRealTimeBudget(box, 0); }, 2, 1, NiceMinus20,
                    NeedCapSysNice},
        // A cgroup's real-time budget below the kernel's (1 % here) would
        // hold an SCHED_RR worker to that share of its CPU: nice -20.
        SandboxCase{"ASmallCgroupBudgetGivesNiceMinus20",
                    [](Sandbox* box) { InCgroupWithRealTimeBudget(box, 10000); }, 2, 1, NiceMinus20,
                    NeedCapSysNice},
        // On a PREEMPT_RT kernel the CPUs' own timer and RCU threads run at
        // SCHED_FIFO 1: nice -20 everywhere, and no lift of the launcher.
        SandboxCase{"APreemptRtKernelGivesNiceMinus20", WithPreemptRtKernel, 2, 1, NiceMinus20,
                    NeedCapSysNice},
        // The CPUs of isolcpus= are the program's where it has the
        // affinity the kernel gives everyone: the rotation reaches them, and
        // a worker bound to one is at the top of the normal class, the
        // others as anywhere.
        SandboxCase{"IsolatedCpusAreReachedAndHeldInTheNormalClass",
                    [](Sandbox* box) {
                        WithIsolatedCpus(box, {1, 2});
                    },
                    3, 3, TimeCriticalHere, NeedCpusZeroToTwo},
        // An affinity somebody chose stays as strict as anywhere, isolated
        // CPUs or not: CPU 1 is refused. At normal priority, so that three
        // busy workers on two CPUs are safe.
        SandboxCase{"AChosenAffinityStaysStrictBesideIsolatedCpus",
                    [](Sandbox* box) {
                        WithIsolatedCpus(box, {1, 2});
                        InTaskset(box, {0, 2});
                        WithoutCapSysNice(box);
                    },
                    3, 3, WithoutTheRight, NeedCpusZeroToTwo},
        // A parent in SCHED_IDLE or SCHED_BATCH: every worker starts, and
        // time-critical is what it is anywhere (the normal class, not the
        // parent's, where real-time is not used); the main thread keeps the
        // parent's class.
        SandboxCase{"AnIdleParentsWorkersAllStart",
                    [](Sandbox* box) { UnderPolicy(box, SCHED_IDLE); }, 2, 2, TimeCriticalHere,
                    nullptr},
        SandboxCase{"ABatchParentsWorkersAllStart",
                    [](Sandbox* box) { UnderPolicy(box, SCHED_BATCH); }, 2, 2, TimeCriticalHere,
                    nullptr},
        SandboxCase{"AnIdleParentWithoutRealTimeGivesTheNormalClass",
                    [](Sandbox* box) {
                        InCgroupWithRealTimeBudget(box, 0);
                        UnderPolicy(box, SCHED_IDLE);
                    },
                    2, 2, NiceMinus20, NeedCapSysNice},
        // Where the threads' CPUs cannot be read, the kernel's answer to the
        // binding stands.
        SandboxCase{"BindingsTakeWhereTheCpusCannotBeRead", WithoutGetaffinity, 2, 1,
                    TimeCriticalHere, nullptr},
        SandboxCase{"RealTimeBudgetOff", WithRealTimeBudgetOff, 2, 1, NiceMinus20, NeedCapSysNice},
        // No right to raise the priority: the strongest nice value the
        // limit allows, with the reports unchanged.
        SandboxCase{"NoCapSysNiceKeepsNormal", WithoutCapSysNice, 2, 2, WithoutTheRight, nullptr},
        SandboxCase{"NoCapSysNiceNiceLimitAllowsMinusTen",
                    [](Sandbox* box) {
                        WithLimit(box, "--nice=30");
                        WithoutCapSysNice(box);
                    },
                    2, 2, NiceLimit30, nullptr},
        // RLIMIT_RTPRIO gives real-time without the capability.
        SandboxCase{"RtprioLimitGivesRealTimeWithoutCapSysNice",
                    [](Sandbox* box) {
                        WithLimit(box, "--rtprio=1");
                        WithoutCapSysNice(box);
                    },
                    2, 1, RealTime, NeedRealTimeHeldBack},
        // One more worker than processors: the rotation wraps, and the
        // two real-time workers on CPU 0 take turns (SCHED_RR).
        SandboxCase{"TwoWorkersOnOneCpuBothRun", [](Sandbox* box) { WithCpuTree(box, {0}); }, 2, 2,
                    TimeCriticalHere, NeedCpuZero},
        // A machine with CPU 1 offline: the rotation goes over the CPUs
        // that are there, 0, 2 and 3, and wraps to 0, each worker bound to
        // its CPU and reported by the kernel's number for it. At normal
        // priority, so that four busy workers on three CPUs are safe.
        SandboxCase{"AHoleInTheOnlineCpusIsPassedOver",
                    [](Sandbox* box) {
                        WithCpuTree(box, {0, 2, 3});
                        WithoutCapSysNice(box);
                    },
                    4, 4, WithoutTheRight, NeedCpusZeroTwoAndThree},
        // A refused binding leaves its worker at real-time priority,
        // unbound, on the CPUs the place offers.
        SandboxCase{"RefusedBindingLeavesTheWorkerRealTimeAndUnbound",
                    [](Sandbox* box) { InCpusetWithoutCpuZero(box, 3); }, 2, 1, RealTime,
                    NeedRealTime}),
    CaseName<SandboxCase>);

// ---------------------------------------------------------------------------
// What decides a time-critical worker's class is read once per process, not
// once per worker: on a large machine one reading of the fair server is a
// file per CPU, and the launch would grow with workers times CPUs. Every
// reading begins with the kernel's release, so its opens count them. At
// normal priority, so that the busy workers are safe anywhere.
TEST(KernelFiles, AreReadOncePerProcess) {
    std::string release = ReadFile("/proc/sys/kernel/osrelease");
    Sandbox box;
    std::vector<std::string> shown;
    WithKernelFiles(&box, {{"/proc/sys/kernel/osrelease", release}},
                    "watch the kernel's release being read", &shown);
    WithoutCapSysNice(&box);
    SKIP_UNLESS(box.unavailable);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    // Closes too: the kernel folds an event into the one before it where
    // the two are alike and the older is unread, so opens alone would count
    // as one.
    ASSERT_GE(inotify_add_watch(watch, shown[0].c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0)
        << std::strerror(errno);
    ChildProcess child;
    ChildGuard guard{&child};
    EXPECT_EQ(LaunchMismatch(&child, Launch{Command(box), 3, "", WithoutTheRight(), box.machineCpus,
                                            box.cpus, box.isolated}),
              "");
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    EXPECT_EQ(opens, 1) << "the kernel's release was opened " << opens << " times for 3 workers";
}

// ---------------------------------------------------------------------------
// A machine of more processors than 250 may be filled: the limit is its
// processor count, learned after the first answer. No machine here has
// 300 CPUs, so the program is shown a tree of 300; the answers are refused
// or end the input, so that nothing spins.
TEST(ThreadLimit, AMachineOf300CpusTakesUpTo300) {
    Sandbox box;
    WithCpuTree(&box, FirstCpus(300));
    SKIP_UNLESS(box.unavailable);
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(Command(box), &child));
    WriteInput(&child, "301\n1000 threads\n");
    CloseInput(&child);
    ASSERT_TRUE(WaitForExit(&child, 20000)) << child.outputText;
    ASSERT_EQ(child.signal, 0) << child.errorText;
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.outputText, Banner + Repeat(Prompt, 3));
    EXPECT_EQ(child.errorText, TooLargeFor(300) + TooLargeFor(300) + Ended);
}

// ---------------------------------------------------------------------------
// A CPU tree with files that are not what the kernel writes: the "online"
// list a FIFO, which blocks a reader that opens it without O_NONBLOCK, even
// for a count of 0, and a core list linked to /dev/zero, which grows a
// reader that reads to the end until memory runs out. The program takes
// both as missing and counts the cpuN directories. It runs under an
// address-space limit where it can (far above its needs: the program, its
// workers' stacks and room to spare), so that growth would fail the run.

constexpr int OddTreeCpus = 2;
// Far above the program's peak resident size (about 2 MiB, and some tens
// of MiB under a sanitizer's runtime) and far below a reader's growth.
constexpr long PeakResidentLimitKib = 48 * 1024;

// The sandbox for it; *limit says whether the address-space limit is set.
void InOddCpuTree(Sandbox* box, std::string* limit) {
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    const unsigned long long stackBytes =
        stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur > (1ULL << 30) ? 8ULL << 20
                                                                         : stack.rlim_cur;
    *limit = WithAddressSpaceLimit(box, (64ULL << 20) + OddTreeCpus * stackBytes);
    WithOddCpuTree(box, OddTreeCpus);
}

TEST(OddCpuTree, ACountOfZeroEndsAtOnce) {
    Sandbox box;
    std::string limit;
    InOddCpuTree(&box, &limit);
    SKIP_UNLESS(box.unavailable);
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(Command(box), &child));
    WriteInput(&child, "0\n");
    ASSERT_TRUE(WaitForExit(&child, 10000)) << "still running; the probe waits on the FIFO?";
    ASSERT_EQ(child.signal, 0) << child.errorText;
    EXPECT_EQ(child.exitCode, 0) << child.errorText;
    EXPECT_EQ(child.outputText, Banner + Prompt);
    EXPECT_EQ(child.errorText, "");
    if (!limit.empty()) {
        std::cout << "      (no address-space limit: " << limit << ")\n";
    }
}

// Two workers where the place allows two busy ones, so that the count shows:
// worker 2 goes to CPU 1 only if both cpuN directories were counted.
TEST(OddCpuTree, WorkersArePlacedAsTheCpuDirectoriesSay) {
    SKIP_UNLESS(NeedSpinners(1));
    Sandbox box;
    std::string limit;
    InOddCpuTree(&box, &limit);
    SKIP_UNLESS(box.unavailable);
    const int workers = SpinnersAllowed(OddTreeCpus, box.cpus);
    ChildProcess child;
    ChildGuard guard{&child};
    EXPECT_EQ(LaunchMismatch(&child, Launch{Command(box), workers, "", TimeCriticalHere(),
                                            FirstCpus(OddTreeCpus), box.cpus, box.isolated}),
              "");
    // A reader that read /dev/zero on would have filled pages up to the
    // limit (and there failed with ENOMEM, which looks like a missing file
    // to the topology's fallbacks): the peak resident size shows it.
    const std::string peak = TaskStatusField(ProcessId(child), ProcessId(child), "VmHWM");
    EXPECT_LT(std::atol(peak.c_str()), PeakResidentLimitKib) << "VmHWM " << peak;
    if (!limit.empty()) {
        std::cout << "      (no address-space limit: " << limit << ")\n";
    }
}

// ---------------------------------------------------------------------------
// Standard output as a file, as a slow pipe and as a pipe with no reader.

// A directory of the test's own for output files, removed at the end.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char name[] = "/tmp/thread-demo-fault.XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~ScratchDir() {
        if (!path.empty()) {
            unlink((path + "/stdout").c_str());
            rmdir(path.c_str());
        }
    }
};

// Every message is one write on unbuffered stdout, so a file holds each
// report and worker line whole as soon as it is written, while the program
// still runs (a buffered stream would hold them back for good, since the
// program never ends by itself).
TEST(OutputToAFile, EveryMessageIsThereWhileTheProgramRuns) {
    SKIP_UNLESS(NeedSpinners(1));
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string file = scratch.path + "/stdout";
    ChildProcess child;
    ChildGuard guard{&child};
    ChildOptions toFile;
    toFile.outputFile = file;
    ASSERT_TRUE(StartChild(ProgramCommand(), &child, toFile));
    WriteInput(&child, "many\n1\n");
    const std::string head = Banner + Prompt + Prompt;
    std::string text;
    std::string mismatch = "nothing read";
    for (int tries = 0; tries < 500 && !mismatch.empty(); ++tries) {
        ReadFor(&child, 20); // stderr, still a pipe
        text = ReadFile(file);
        mismatch = RunOutputMismatch(text, head, ExpectedReports(1), 1);
    }
    EXPECT_EQ(mismatch, "");
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its worker ran";
    EXPECT_EQ(child.errorText, NotANumber);
}

// A pipe of one page, read 64 bytes at a time: the prompts fill it long
// before the count is read, so the reports and the worker lines are
// written while the pipe is full, from two threads at once. Each is one
// write of less than PIPE_BUF, which the kernel puts into the pipe whole,
// so nothing is lost and no message is cut into by another. Where the pipe
// does not block (O_NONBLOCK, which a shell's pipe can inherit), a write
// that finds it full fails with EAGAIN: that is waited out and tried
// again, no failure of the output.
class OutputToASlowPipe : public ::testing::TestWithParam<bool> {};

TEST_P(OutputToASlowPipe, EveryMessageArrivesWholeAndInOrder) {
    SKIP_UNLESS(NeedSpinners(1));
    const int workers = SpinnersAllowed(2);
    const int refusals = 400;
    ChildProcess child;
    ChildGuard guard{&child};
    ChildOptions onePage;
    onePage.pipeSize = 4096;
    onePage.outputNonBlocking = GetParam();
    ASSERT_TRUE(StartChild(ProgramCommand(), &child, onePage));
    WriteInput(&child, Repeat("x\n", refusals) + std::to_string(workers) + "\n");
    const std::string head = Banner + Repeat(Prompt, refusals + 1);
    const OutputDone allArrived =
        AllArrived(static_cast<size_t>(workers), static_cast<size_t>(workers));
    ASSERT_TRUE(ReadSlowlyUntil(
        &child, 64, 1,
        [&](const std::string& output) {
            return output.size() >= head.size() && allArrived(output);
        },
        30000))
        << child.outputText.substr(0, 200) << child.errorText.substr(0, 200);
    EXPECT_EQ(RunOutputMismatch(child.outputText, head, ExpectedReports(workers), workers), "");
    ReadFor(&child, 100);
    EXPECT_EQ(child.errorText, Repeat(NotANumber, refusals));
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its workers ran";
}

std::string BlockingName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "NonBlocking" : "Blocking";
}

INSTANTIATE_TEST_SUITE_P(Pipe, OutputToASlowPipe, ::testing::Values(false, true), BlockingName);

// A pipe that does not block, filled by the banner and the prompts of
// refused answers to just short of a report: the first report, which the
// main thread writes while it is lifted above its worker, finds no room.
// While nothing is read, the kernel shows the main thread asleep at its
// own priority, neither spinning on the full pipe nor lifted above the
// worker; then every message arrives.
TEST(OutputThatIsFull, IsWaitedForAsleepAndUnlifted) {
    SKIP_UNLESS(NeedRealTime(2)); // the lift
    SKIP_UNLESS(NeedSpinners(1));
    constexpr size_t PipeBytes = 4096;
    const size_t prompts = (PipeBytes - Banner.size()) / Prompt.size();
    const std::string head = Banner + Repeat(Prompt, prompts);
    ASSERT_LT(PipeBytes - head.size(), ExpectedReports(1)[0].size());
    ChildProcess child;
    ChildGuard guard{&child};
    ChildOptions full;
    full.pipeSize = static_cast<int>(PipeBytes);
    full.outputNonBlocking = true;
    ASSERT_TRUE(StartChild(ProgramCommand(), &child, full));
    ASSERT_TRUE(WriteInput(&child, Repeat("x\n", prompts - 1) + "1\n"));
    // Not read from here on: the worker starts, and the main thread goes on
    // to its report and falls asleep.
    const pid_t pid = ProcessId(child);
    TaskStat mainThread{};
    for (int waited = 0; waited < 10000; waited += 10) {
        if (WorkerThreadIds(pid).size() == 1 && ReadTaskStat(pid, pid, &mainThread) &&
            mainThread.state == 'S') {
            break;
        }
        usleep(10000);
    }
    ASSERT_EQ(WorkerThreadIds(pid).size(), 1u) << "no worker within 10 s";
    ASSERT_EQ(mainThread.state, 'S') << "the main thread did not wait within 10 s";
    usleep(100000);

    TaskStat before{};
    ASSERT_TRUE(ReadTaskStat(pid, pid, &before));
    std::string lifted;
    for (int sample = 0; sample < 50; ++sample) {
        usleep(20000);
        const Priority seen = ThreadPriority(pid, pid);
        if (!(seen == NormalHere()) && lifted.empty()) {
            lifted = Describe(seen);
        }
    }
    TaskStat after{};
    ASSERT_TRUE(ReadTaskStat(pid, pid, &after));
    EXPECT_EQ(lifted, "") << "the main thread waited at " << lifted << ", not at "
                          << Describe(NormalHere());
    // Over the second, a thread that sleeps until room comes gets no clock
    // tick (one at most, where its time is rounded); one that woke every
    // millisecond to try again got two or three on an idle machine.
    EXPECT_LE(after.cpuTicks - before.cpuTicks, 1u)
        << "the main thread's CPU time grew while it waited";

    ASSERT_TRUE(ReadUntil(&child, AllArrived(1, 1), 10000)) << child.outputText.substr(0, 200);
    EXPECT_EQ(RunOutputMismatch(child.outputText, head, ExpectedReports(1), 1), "");
    ReadFor(&child, 100);
    EXPECT_EQ(child.errorText, Repeat(NotANumber, prompts - 1));
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its worker ran";
}

struct ReaderGoneCase {
    const char* name;
    bool afterPrompt; // close once the first prompt has arrived, else at once
    std::string input;
    int workers; // workers the input asks for
};

class OutputReaderGone : public ::testing::TestWithParam<ReaderGoneCase> {};

// The next write after the reader has gone raises SIGPIPE, whose default
// action ends the whole process, workers and all; nothing waits on the
// pipe.
TEST_P(OutputReaderGone, TheProgramEndsBySigpipe) {
    const ReaderGoneCase& c = GetParam();
    SKIP_UNLESS(NeedSpinners(c.workers));
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(ProgramCommand(), &child));
    if (c.afterPrompt) {
        ASSERT_TRUE(ReadUntil(&child, PromptArrived, 10000)) << child.outputText;
    }
    CloseOutput(&child);
    WriteInput(&child, c.input);
    ASSERT_TRUE(WaitForExit(&child, 10000)) << "still running with no reader on stdout";
    ASSERT_NE(child.signal, 0) << "exit code " << child.exitCode << child.errorText;
    EXPECT_EQ(child.signal, SIGPIPE);
    EXPECT_FALSE(HasSanitizerReport(child.errorText)) << child.errorText;
}

INSTANTIATE_TEST_SUITE_P(ClosedPipe, OutputReaderGone,
                         // In the dialogue the refusal is followed by a new prompt, a write to
                         // stdout whether or not the first one went out before the close.
                         ::testing::Values(ReaderGoneCase{"DuringTheDialogue", false, "x\nx\n0\n",
                                                          0},
                                           ReaderGoneCase{"AsTheWorkerStarts", true, "1\n", 1}),
                         CaseName<ReaderGoneCase>);

// ---------------------------------------------------------------------------
// Standard output that fails. While the dialogue runs, the first write that
// fails (the banner) ends the program with status 1 and the system's reason
// on stderr, before it reads anything or starts a worker; so a count of 1
// ends it as a count of 0 does. Each case is one way a shell hands over such
// an output.

// Runs the program with a standard stream made to fail by set, fed the
// input, to its end within 10 s, by itself and with status 1. A stream the
// program is started without cannot be shown under an emulator: there the
// lowest free descriptor is the emulator's own file (stdin, the program's
// image), and the test skips.
void RunToAFailure(void (*set)(ChildOptions*), const std::string& input, ChildProcess* child) {
    ChildOptions options;
    set(&options);
    if ((options.outputFault == StreamFault::Closed || options.inputFault == StreamFault::Closed) &&
        UnderEmulator) {
        GTEST_SKIP() << "under the emulator a descriptor the program is started without is the "
                        "emulator's own file";
    }
    ASSERT_TRUE(StartChild(ProgramCommand(), child, options)) << child->errorText;
    if (!input.empty()) {
        WriteInput(child, input);
    }
    ASSERT_TRUE(WaitForExit(child, 10000)) << "still running; stderr: " << child->errorText;
    ASSERT_EQ(child->signal, 0) << child->errorText;
    EXPECT_EQ(child->exitCode, 1);
}

struct OutputFaultCase {
    const char* name;
    void (*set)(ChildOptions*);
    int error; // what the writes fail with
    std::string input;
};

class OutputFails : public ::testing::TestWithParam<OutputFaultCase> {};

TEST_P(OutputFails, TheProgramSaysWhyAndStopsBeforeItReads) {
    const OutputFaultCase& c = GetParam();
    // Were a worker started after all, it would spin.
    if (c.input != "0\n") {
        SKIP_UNLESS(NeedSpinners(1));
    }
    ChildProcess child;
    ChildGuard guard{&child};
    RunToAFailure(c.set, c.input, &child);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(child.outputText, "");
    EXPECT_EQ(child.errorText, OutputFailed(std::strerror(c.error)));
}

void PrintTo(const OutputFaultCase& c, std::ostream* out) {
    *out << c.name;
}

void Closed(ChildOptions* options) {
    options->outputFault = StreamFault::Closed;
}
void DevFull(ChildOptions* options) {
    options->outputFile = "/dev/full";
}
void HungUpTerminal(ChildOptions* options) {
    options->outputFault = StreamFault::HungUpTerminal;
}
void NoReaderSigpipeIgnored(ChildOptions* options) {
    options->outputFault = StreamFault::NoReader;
    options->ignoreSigpipe = true;
}

INSTANTIATE_TEST_SUITE_P(
    Output, OutputFails,
    ::testing::Values(
        OutputFaultCase{"ClosedCountZero", Closed, EBADF, "0\n"},
        OutputFaultCase{"ClosedCountOne", Closed, EBADF, "1\n"},
        OutputFaultCase{"DevFullCountZero", DevFull, ENOSPC, "0\n"},
        OutputFaultCase{"DevFullCountOne", DevFull, ENOSPC, "1\n"},
        OutputFaultCase{"HungUpTerminalCountZero", HungUpTerminal, EIO, "0\n"},
        OutputFaultCase{"HungUpTerminalCountOne", HungUpTerminal, EIO, "1\n"},
        OutputFaultCase{"NoReaderSigpipeIgnoredCountZero", NoReaderSigpipeIgnored, EPIPE, "0\n"},
        OutputFaultCase{"NoReaderSigpipeIgnoredCountOne", NoReaderSigpipeIgnored, EPIPE, "1\n"}),
    CaseName<OutputFaultCase>);

// Once the count is read, the workers are what the user asked for: where
// the reader goes after the prompt (SIGPIPE ignored), the first report
// fails, that is said once, and the workers run on, though every later
// report and line fails too. A count of 0 writes nothing more, so nothing
// fails and the program ends as usual.
// The program with SIGPIPE ignored, its stdout's reader gone once the
// prompt has arrived.
void StartWithTheReaderGoneAfterThePrompt(ChildProcess* child) {
    ChildOptions sigpipeIgnored;
    sigpipeIgnored.ignoreSigpipe = true;
    ASSERT_TRUE(StartChild(ProgramCommand(), child, sigpipeIgnored));
    ASSERT_TRUE(ReadUntil(child, PromptArrived, 10000)) << child->outputText;
    CloseOutput(child);
}

TEST(OutputFailsOnceWorkersRun, TheWorkersRunAndTheFailureIsSaidOnce) {
    SKIP_UNLESS(NeedSpinners(1));
    const int workers = SpinnersAllowed(2);
    ChildProcess child;
    ChildGuard guard{&child};
    StartWithTheReaderGoneAfterThePrompt(&child);
    if (HasFatalFailure()) {
        return;
    }
    WriteInput(&child, std::to_string(workers) + "\n");
    const std::vector<pid_t> tids = WaitForWorkers(&child, static_cast<size_t>(workers), 5000);
    ASSERT_EQ(tids.size(), static_cast<size_t>(workers)) << child.errorText;
    EXPECT_EQ(WorkersHeldMismatch(&child, tids, TimeCriticalHere(), MachineCpus(), ProgramCpus()),
              "");
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its workers ran";
    EXPECT_EQ(child.outputText, Banner + Prompt);
    EXPECT_EQ(child.errorText, OutputFailed(std::strerror(EPIPE)));
}

TEST(OutputFailsOnceWorkersRun, ACountOfZeroAfterThePromptWritesNothingMore) {
    ChildProcess child;
    ChildGuard guard{&child};
    StartWithTheReaderGoneAfterThePrompt(&child);
    if (HasFatalFailure()) {
        return;
    }
    WriteInput(&child, "0\n");
    ASSERT_TRUE(WaitForExit(&child, 10000));
    ASSERT_EQ(child.signal, 0);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.errorText, "");
}

// ---------------------------------------------------------------------------
// Standard input that cannot be read is no end of input: the program says
// the system's reason and ends with status 1.

struct InputFaultCase {
    const char* name;
    void (*set)(ChildOptions*);
    int error;
};

class InputFails : public ::testing::TestWithParam<InputFaultCase> {};

TEST_P(InputFails, TheProgramSaysWhy) {
    const InputFaultCase& c = GetParam();
    ChildProcess child;
    ChildGuard guard{&child};
    RunToAFailure(c.set, "", &child);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(child.outputText, Banner + Prompt);
    EXPECT_EQ(child.errorText, InputFailed(std::strerror(c.error)));
}

void PrintTo(const InputFaultCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Input, InputFails,
    ::testing::Values(
        InputFaultCase{"ADirectory", [](ChildOptions* options) { options->inputFile = "/"; },
                       EISDIR},
        InputFaultCase{"Closed",
                       [](ChildOptions* options) { options->inputFault = StreamFault::Closed; },
                       EBADF}),
    CaseName<InputFaultCase>);

} // namespace
