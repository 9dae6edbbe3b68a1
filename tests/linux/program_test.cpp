// The real program, driven through pipes, with what the kernel reports
// about its threads as the judge.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace {

struct EndingCase {
    const char* name;
    std::string input;
    int exitStatus;
    std::string output;          // stdout, byte for byte
    std::string errorContaining; // empty: stderr must be empty
};

class Ending : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Ending, EndsAtOnceWithItsStatus) {
    const EndingCase& c = GetParam();
    ChildProcess child;
    ChildGuard guard{&child};
    std::vector<std::string> argv = ProgramCommand();
    argv.insert(argv.end(), {"ignored", "--arguments"});
    ASSERT_TRUE(StartChild(argv, &child));
    WriteInput(&child, c.input);
    CloseInput(&child);
    ASSERT_TRUE(WaitForExit(&child, 10000)) << "still running; output:\n" << child.outputText;
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), c.exitStatus);
    EXPECT_EQ(child.outputText, c.output);
    if (c.errorContaining.empty()) {
        EXPECT_EQ(child.errorText, "");
    } else {
        EXPECT_NE(child.errorText.find(c.errorContaining), std::string::npos) << child.errorText;
    }
}

std::string CaseName(const ::testing::TestParamInfo<EndingCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Dialogue, Ending,
    ::testing::Values(
        EndingCase{"Zero", "0\n", 0, Banner + Prompt, ""},
        EndingCase{"Negative", "-4\n", 0, Banner + Prompt, ""},
        EndingCase{"HugeNegative", "-99999999999999999999\n", 0, Banner + Prompt, ""},
        EndingCase{"BlankLinesThenZero", "\n\n   \n0 and more\n", 0, Banner + Prompt, ""},
        EndingCase{"EndOfInput", "", 1, Banner + Prompt, "input ended"},
        EndingCase{"NotANumberAskedAgain", "abc\n0\n", 0, Banner + Prompt + Prompt, "not a number"},
        EndingCase{"AboveTheTableAskedAgain", "251\n0\n", 0, Banner + Prompt + Prompt,
                   "at most 250"},
        EndingCase{"HugeAskedAgain", "99999999999999999999\n-1\n", 0, Banner + Prompt + Prompt,
                   "at most 250"}),
    CaseName);

TEST(Workers, EachIsReportedBoundAndKeepsItsCpuBusy) {
    const int workers = WorkersTheMachineAllows(3);
    if (workers < 1) {
        GTEST_SKIP() << "one CPU: a busy top-priority worker would take the only one";
    }
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(ProgramCommand(), &child));
    WriteInput(&child, std::to_string(workers) + "   then words that stay unread\n");
    Expected expected{static_cast<size_t>(workers), static_cast<size_t>(workers)};
    ASSERT_TRUE(ReadUntil(&child, AllArrived, &expected, 10000)) << child.outputText;

    const std::vector<std::string> reports = SuccessReports(workers);
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt, reports, workers), "");

    std::vector<pid_t> tids = WorkerThreadIds(child.pid);
    ASSERT_EQ(tids.size(), static_cast<size_t>(workers));
    ASSERT_EQ(ThreadIds(child.pid).size(), tids.size() + 1 + RuntimeThreads);
    std::vector<TaskStat> before(tids.size());
    for (size_t i = 0; i < tids.size(); ++i) {
        ASSERT_TRUE(ReadTaskStat(child.pid, tids[i], &before[i]));
    }
    const auto start = std::chrono::steady_clock::now();
    ReadFor(&child, 1000);
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its workers ran";

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::set<std::string> allowed;
    for (size_t i = 0; i < tids.size(); ++i) {
        TaskStat after{};
        ASSERT_TRUE(ReadTaskStat(child.pid, tids[i], &after));
        // A spinning worker at top priority on a CPU of its own is charged
        // nearly every tick of the time that passed.
        double share =
            static_cast<double>(after.cpuTicks - before[i].cpuTicks) / (ticksPerSecond * seconds);
        EXPECT_GT(share, 0.8) << "worker thread " << tids[i];
        if (geteuid() == 0) {
            EXPECT_EQ(after.nice, -20) << "worker thread " << tids[i];
        }
        allowed.insert(TaskStatusField(child.pid, tids[i], "Cpus_allowed_list"));
    }
    std::set<std::string> expectedCpus;
    for (int k = 0; k < workers; ++k) {
        expectedCpus.insert(std::to_string(k));
    }
    EXPECT_EQ(allowed, expectedCpus) << "each worker on one CPU of its own";
    EXPECT_EQ(child.errorText, "");
}

// The priority refused by the kernel: without CAP_SYS_NICE the workers are
// still bound and reported, at the strongest nice value RLIMIT_NICE allows.
struct NoNiceCase {
    const char* name;
    const char* niceLimit; // RLIMIT_NICE, or nullptr to keep the default of 0
    long nice;             // what the workers get
};

class WithoutCapSysNice : public ::testing::TestWithParam<NoNiceCase> {};

TEST_P(WithoutCapSysNice, WorkersAreStillPlacedAndReported) {
    const NoNiceCase& c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot drop CAP_SYS_NICE or raise RLIMIT_NICE for the test";
    }
    const int workers = WorkersTheMachineAllows(2);
    if (workers < 1) {
        GTEST_SKIP() << "one CPU: a busy worker would take the only one";
    }
    std::vector<std::string> argv;
    if (c.niceLimit != nullptr) {
        argv = {"prlimit", std::string("--nice=") + c.niceLimit};
        // Raising the hard limit needs CAP_SYS_RESOURCE, which a container
        // may withhold even from root.
        ChildProcess probe;
        ChildGuard probeGuard{&probe};
        std::vector<std::string> tryLimit = argv;
        tryLimit.push_back("true");
        ASSERT_TRUE(StartChild(tryLimit, &probe));
        ASSERT_TRUE(WaitForExit(&probe, 10000));
        if (!WIFEXITED(probe.status) || WEXITSTATUS(probe.status) != 0) {
            GTEST_SKIP() << "RLIMIT_NICE cannot be raised here (no CAP_SYS_RESOURCE): "
                         << probe.errorText;
        }
    }
    for (const char* arg : {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"}) {
        argv.push_back(arg);
    }
    argv = ProgramCommand(argv);
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(argv, &child));
    WriteInput(&child, std::to_string(workers) + "\n");
    Expected expected{static_cast<size_t>(workers), static_cast<size_t>(workers)};
    ASSERT_TRUE(ReadUntil(&child, AllArrived, &expected, 10000))
        << child.outputText << child.errorText;
    const std::vector<std::string> reports = SuccessReports(workers);
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt, reports, workers), "");
    std::vector<pid_t> tids = WorkerThreadIds(child.pid);
    ASSERT_EQ(tids.size(), static_cast<size_t>(workers));
    ASSERT_EQ(ThreadIds(child.pid).size(), tids.size() + 1 + RuntimeThreads);
    for (size_t i = 0; i < tids.size(); ++i) {
        TaskStat stat{};
        ASSERT_TRUE(ReadTaskStat(child.pid, tids[i], &stat));
        EXPECT_EQ(stat.nice, c.nice) << "worker thread " << tids[i];
        EXPECT_EQ(TaskStatusField(child.pid, tids[i], "Cpus_allowed_list").size(), 1u);
    }
    ReadFor(&child, 100);
    EXPECT_FALSE(HasSanitizerReport(child.errorText)) << child.errorText;
}

std::string NoNiceName(const ::testing::TestParamInfo<NoNiceCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Priority, WithoutCapSysNice,
                         ::testing::Values(NoNiceCase{"DefaultLimitKeepsNormal", nullptr, 0},
                                           NoNiceCase{"LimitAllowsMinusTen", "30", -10}),
                         NoNiceName);

} // namespace
