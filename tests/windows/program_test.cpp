// The real program, driven through pipes: the bytes it writes through the
// Windows runtime (whose text mode ends each line with "\r\n"), its exit
// status, and its workers placed by the real kernel32.

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "child_runner.h"
#include "dialogue_cases.h"
#include "platform.h"
#include "run_output.h"

namespace {

// Text mode ends the Windows program's lines in "\r\n". A function, not a
// global: Banner is a global of another file, which need not be built yet
// while this file's globals are.
std::string BannerCrLf() {
    return ForWindows(Banner);
}

// Generous for one start of a small program under wine; reached only when
// something is wrong.
constexpr int TimeLimitMilliseconds = 20000;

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
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(ProgramCommand(), &child)) << child.errorText;
    ASSERT_TRUE(WriteInput(&child, c.input));
    CloseInput(&child);
    ASSERT_TRUE(WaitForExit(&child, TimeLimitMilliseconds)) << "still running; stdout:\n"
                                                            << child.outputText << "\nstderr:\n"
                                                            << child.errorText;
    EXPECT_EQ(child.exitCode, DialogueExitStatus(c));
    EXPECT_EQ(child.outputText, BannerCrLf() + DialoguePrompts(c));
    EXPECT_EQ(child.errorText, ForWindows(DialogueErrors(c)));
}

INSTANTIATE_TEST_SUITE_P(Dialogue, Ending, ::testing::ValuesIn(WindowsCases()),
                         CaseName<DialogueCase>);

// A full disk as stdout (under wine, the host's /dev/full): the banner
// fails, and the program says why and stops with status 1 before it reads
// the count; so a count of 1 starts no worker either.
TEST(Output, AFullDiskStopsTheProgramBeforeItReads) {
    const char* const full = "Z:\\dev\\full";
    FILE* probe = std::fopen(full, "w");
    if (probe == nullptr) {
        GTEST_SKIP() << full
                     << " cannot be opened: not under wine on Linux, so there is no "
                        "device that is always full";
    }
    std::fclose(probe);
    for (const char* answer : {"0\r\n", "1\r\n"}) {
        ChildProcess child;
        ChildGuard guard{&child};
        ChildOptions toFull;
        toFull.outputFile = full;
        ASSERT_TRUE(StartChild(ProgramCommand(), &child, toFull)) << child.errorText;
        WriteInput(&child, answer);
        ASSERT_TRUE(WaitForExit(&child, TimeLimitMilliseconds))
            << answer << "still running; stderr:\n"
            << child.errorText;
        EXPECT_EQ(child.exitCode, 1) << answer;
        EXPECT_EQ(child.errorText, ForWindows(OutputFailed(std::strerror(ENOSPC)))) << answer;
    }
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
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(ProgramCommand(), &child)) << child.errorText;
    ASSERT_TRUE(WriteInput(&child, "2\r\n"));
    ASSERT_TRUE(ReadUntil(&child, AllArrived(2, 2, WindowsLineEnds), TimeLimitMilliseconds))
        << "stdout:\n"
        << child.outputText << "\nstderr:\n"
        << child.errorText;
    EXPECT_EQ(RunOutputMismatch(child.outputText, BannerCrLf() + Prompt,
                                {SuccessReport(0, 1), SuccessReport(1, 2)}, 2, WindowsLineEnds),
              "");
    // The workers never end, so neither does the wait on them.
    ReadFor(&child, 500);
    EXPECT_TRUE(IsRunning(&child)) << "the program ended while its workers ran";
    EXPECT_EQ(child.errorText, "");
}

// A program started with some processors keeps to them: Windows refuses a
// thread affinity outside its process's with ERROR_INVALID_PARAMETER (87),
// as the Linux program refuses one outside what taskset gave it with
// EINVAL (22). Given CPUs 3 to 5, four workers give three refusals and
// then worker 4 bound to CPU 3. The four share those three CPUs, so the
// place must keep four others for everything else.
TEST(Running, AProcessGivenCpusThreeToFiveKeepsToThem) {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    const DWORD_PTR given = 0x38;
    if ((processMask & given) != given || std::popcount(processMask) < 7) {
        GTEST_SKIP() << "this process's affinity mask ("
                     << static_cast<unsigned long long>(processMask)
                     << ") lacks CPUs 3 to 5, or four CPUs besides them";
    }
    ChildProcess child;
    ChildGuard guard{&child};
    ChildOptions onThreeToFive;
    onThreeToFive.processAffinity = given;
    ASSERT_TRUE(StartChild(ProgramCommand(), &child, onThreeToFive)) << child.errorText;
    ASSERT_TRUE(WriteInput(&child, "4\r\n"));
    ASSERT_TRUE(ReadUntil(&child, AllArrived(4, 4, WindowsLineEnds), TimeLimitMilliseconds))
        << "stdout:\n"
        << child.outputText << "\nstderr:\n"
        << child.errorText;
    const std::vector<std::string> reports = {
        ForWindows(RefusalReport(0, 87)), ForWindows(RefusalReport(1, 87)),
        ForWindows(RefusalReport(2, 87)), SuccessReport(3, 8)};
    EXPECT_EQ(
        RunOutputMismatch(child.outputText, BannerCrLf() + Prompt, reports, 4, WindowsLineEnds),
        "");
    EXPECT_TRUE(IsRunning(&child)) << "the program ended while its workers ran";
    EXPECT_EQ(child.errorText, "");
}

} // namespace
