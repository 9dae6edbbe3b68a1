// The real program, driven through pipes: the bytes it writes through the
// Windows runtime (whose text mode ends each line with "\r\n"), its exit
// status, and its workers placed by the real kernel32.

#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_process.h"
#include "dialogue_cases.h"
#include "run_output.h"

namespace {

// Text mode ends the Windows program's lines in "\r\n".
const std::string BannerCrLf = ForWindows(Banner);

// Generous for one start of a small program under wine; reached only when
// something is wrong.
constexpr DWORD TimeLimitMilliseconds = 20000;

// The dialogue's cases that are marked for Windows: each start of the
// program costs a second or so under wine.
std::vector<DialogueCase> WindowsCases() {
    std::vector<DialogueCase> cases;
    for (const DialogueCase& c : DialogueCases()) {
        if (c.onWindows && DialogueExitStatus(c) != StillRunning) {
            cases.push_back(c);
        }
    }
    return cases;
}

class Ending : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Ending, EndsWithItsStatusAndExactText) {
    const DialogueCase& c = GetParam();
    DemoProcess demo;
    DemoGuard guard{&demo};
    std::string failure;
    ASSERT_TRUE(StartDemo(DemoProgramPath(), &demo, &failure)) << failure;
    ASSERT_TRUE(WriteInput(&demo, c.input));
    CloseInput(&demo);
    DWORD status = 0;
    ASSERT_TRUE(WaitForExit(&demo, TimeLimitMilliseconds, &status))
        << "still running; stdout:\n"
        << demo.outputText << "\nstderr:\n"
        << demo.errorText;
    EXPECT_EQ(status, static_cast<DWORD>(DialogueExitStatus(c)));
    EXPECT_EQ(demo.outputText, BannerCrLf + DialoguePrompts(c));
    EXPECT_EQ(demo.errorText, ForWindows(DialogueErrors(c)));
}

std::string CaseName(const ::testing::TestParamInfo<DialogueCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Dialogue, Ending, ::testing::ValuesIn(WindowsCases()), CaseName);

bool ReportsAndWorkerLinesArrived(const std::string& output, const void* workers) {
    const size_t count = *static_cast<const size_t*>(workers);
    // The tail of every report, a refusal's included.
    return Occurrences(output, " to the data acquisition thread") >= count &&
           Occurrences(output, ForWindows(" Thread is Running!\n")) >= count;
}

TEST(Running, TwoWorkersGetCpuZeroAndOneAndTheProgramKeepsRunning) {
    // Each worker spins at time-critical priority for as long as it lives:
    // two of them need a third CPU left for everything else.
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    if (std::popcount(processMask) < 3) {
        GTEST_SKIP() << "this process may run on " << std::popcount(processMask)
                     << " CPUs: two busy top-priority workers need at least 3";
    }
    if ((processMask & 3) != 3) {
        GTEST_SKIP() << "CPU 0 or CPU 1 is outside this process's affinity mask ("
                     << static_cast<unsigned long long>(processMask)
                     << "), so the program's rotation cannot bind to them";
    }
    DemoProcess demo;
    DemoGuard guard{&demo};
    std::string failure;
    ASSERT_TRUE(StartDemo(DemoProgramPath(), &demo, &failure)) << failure;
    ASSERT_TRUE(WriteInput(&demo, "2\r\n"));
    const size_t workers = 2;
    ASSERT_TRUE(ReadUntil(&demo, ReportsAndWorkerLinesArrived, &workers, TimeLimitMilliseconds))
        << "stdout:\n"
        << demo.outputText << "\nstderr:\n"
        << demo.errorText;
    EXPECT_EQ(RunOutputMismatch(demo.outputText, BannerCrLf + Prompt,
                                {SuccessReport(0, 1), SuccessReport(1, 2)}, 2, WindowsLineEnds),
              "");
    // The workers never end, so neither does the wait on them.
    ReadFor(&demo, 500);
    EXPECT_TRUE(IsRunning(&demo)) << "the program ended while its workers ran";
    EXPECT_EQ(demo.errorText, "");
}

} // namespace
