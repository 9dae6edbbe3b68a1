// The real program's dialogue, case by case from the dialogue's one table:
// every answer that ends the program at once, with extra command-line
// arguments that it ignores, and every answer of one worker, where the
// place allows a busy one. Larger counts are the unit tests' alone. Each
// case bounds its time: the program never hangs on its input, never crashes
// and says on stderr why it refused each answer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "child_runner_linux.h"
#include "dialogue_cases.h"
#include "expectations.h"
#include "place.h"
#include "run_output.h"
#include "task_watch.h"

namespace {

// A megabyte of input can take a while on a busy machine, or under
// qemu-user and the sanitizers; reached only when something is wrong.
constexpr int TimeLimitMs = 20000;

std::vector<DialogueCase> EndToEndCases() {
    std::vector<DialogueCase> cases;
    for (const DialogueCase& c : DialogueCases()) {
        if (DialogueExitStatus(c) != StillRunning || c.count == 1) {
            cases.push_back(c);
        }
    }
    return cases;
}

class RealProgram : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(RealProgram, AnswersAsTheDialogueTableSays) {
    const DialogueCase& c = GetParam();
    const int status = DialogueExitStatus(c);
    if (status == StillRunning) {
        SKIP_UNLESS(NeedSpinners(1));
    }
    const std::string head = Banner + DialoguePrompts(c);
    const std::string errors = DialogueErrors(c);
    ChildProcess child;
    ChildGuard guard{&child};
    std::vector<std::string> argv = ProgramCommand();
    argv.insert(argv.end(), {"ignored", "--arguments"});
    ASSERT_TRUE(StartChild(argv, &child)) << child.errorText;
    WriteInput(&child, c.input);
    CloseInput(&child);
    if (status == StillRunning) {
        ASSERT_TRUE(ReadUntil(&child, AllArrived(1, 1), TimeLimitMs)) << child.outputText;
        ReadFor(&child, 100);
        EXPECT_EQ(RunOutputMismatch(child.outputText, head, ExpectedReports(1), 1), "");
        EXPECT_TRUE(IsRunning(&child)) << "the program ended while its worker ran";
        EXPECT_EQ(WorkerThreadIds(ProcessId(child)).size(), 1u);
    } else {
        ASSERT_TRUE(WaitForExit(&child, TimeLimitMs)) << "the dialogue hangs; output so far:\n"
                                                      << child.outputText.substr(0, 500);
        ASSERT_EQ(child.signal, 0) << "exit code " << child.exitCode << "\n"
                                   << child.errorText.substr(0, 2000);
        EXPECT_EQ(child.exitCode, status);
        // Compared by length first: a mismatch of a megabyte of prompts
        // is not worth printing whole.
        ASSERT_EQ(child.outputText.size(), head.size()) << child.outputText.substr(0, 500);
        EXPECT_TRUE(child.outputText == head) << child.outputText.substr(0, 500);
    }
    ASSERT_EQ(child.errorText.size(), errors.size()) << child.errorText.substr(0, 2000);
    EXPECT_TRUE(child.errorText == errors) << child.errorText.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Dialogue, RealProgram, ::testing::ValuesIn(EndToEndCases()),
                         CaseName<DialogueCase>);

} // namespace
