// The real program's dialogue under input that is not a plain answer:
// NUL bytes, huge lines, long digit strings, carriage returns, UTF-8 and
// stray signs. It never crashes, never starts more than the table holds,
// never hangs, and says on stderr why it refused each answer.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_runner_linux.h"
#include "place.h"
#include "run_output.h"

namespace {

constexpr int StillRunning = -1;

struct HostileCase {
    const char* name;
    std::string input;  // all of stdin; it ends after this
    int prompts;        // prompts written, one more than the refusals
    std::string errors; // stderr, byte for byte
    int exitStatus;     // or StillRunning, with one worker started
};

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

bool WorkerArrived(const std::string& output) {
    return output.find(WorkerLine(1)) != std::string::npos &&
           output.find("to the data acquisition thread.") != std::string::npos;
}

TEST_P(HostileInput, EachAnswerIsReadOrRefusedWithItsReason) {
    const HostileCase& c = GetParam();
    if (c.exitStatus == StillRunning) {
        SKIP_UNLESS(NeedSpinners(1));
    }
    const std::string head = Banner + Repeat(Prompt, c.prompts);
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(ProgramCommand(), &child));
    WriteInput(&child, c.input);
    CloseInput(&child);
    if (c.exitStatus == StillRunning) {
        ASSERT_TRUE(ReadUntil(&child, WorkerArrived, 20000)) << child.outputText;
        ReadFor(&child, 100);
        EXPECT_EQ(RunOutputMismatch(child.outputText, head, ExpectedReports(1), 1), "");
        EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its worker ran";
        EXPECT_EQ(WorkerThreadIds(ProcessId(child)).size(), 1u);
    } else {
        ASSERT_TRUE(WaitForExit(&child, 20000)) << "the dialogue hangs; output so far:\n"
                                                << child.outputText.substr(0, 500);
        ASSERT_EQ(child.signal, 0) << "exit code " << child.exitCode << "\n"
                                   << child.errorText.substr(0, 2000);
        EXPECT_EQ(child.exitCode, c.exitStatus);
        // Compared by length first: a mismatch of a megabyte of prompts
        // is not worth printing whole.
        ASSERT_EQ(child.outputText.size(), head.size()) << child.outputText.substr(0, 500);
        EXPECT_TRUE(child.outputText == head) << child.outputText.substr(0, 500);
    }
    ASSERT_EQ(child.errorText.size(), c.errors.size()) << child.errorText.substr(0, 2000);
    EXPECT_TRUE(child.errorText == c.errors) << child.errorText.substr(0, 2000);
}

std::string HostileName(const ::testing::TestParamInfo<HostileCase>& info) {
    return info.param.name;
}

const std::string Megabyte(size_t{1} << 20, 'x');
const std::string MegabyteOfSevens(size_t{1} << 20, '7');
const std::string MegabyteOfZeros(size_t{1} << 20, '0');

INSTANTIATE_TEST_SUITE_P(
    Dialogue, HostileInput,
    ::testing::Values(
        // A NUL is neither white space nor a digit, even before one.
        HostileCase{"NulBytes", std::string("\0\0\0\n\0 7\n0\n", 10), 3, NotANumber + NotANumber,
                    0},
        // The whole line goes, to the end of input, and the next read ends.
        HostileCase{"MegabyteLineWithoutLineFeed", Megabyte, 2, NotANumber + Ended, 1},
        // A million digits saturate instead of overflowing.
        HostileCase{"MegabyteOfDigits", MegabyteOfSevens + "\n0\n", 2, TooLarge, 0},
        HostileCase{"MegabyteOfZerosIsZero", MegabyteOfZeros + "\n", 1, "", 0},
        // 2^32 + 1 and 2^31 would wrap to 1 and to a negative count in
        // 32-bit arithmetic; 2^31 - 1 is the largest int and still too many.
        HostileCase{"DigitsPastThirtyTwoBits", "4294967297\n2147483648\n2147483647\n251\n0\n", 5,
                    Repeat(TooLarge, 4), 0},
        // Below INT32_MIN it saturates there, a count below 1, instead of
        // wrapping round to a large positive one.
        HostileCase{"NegativePastThirtyTwoBits", "-2147483649\n", 1, "", 0},
        HostileCase{"CarriageReturnLineEnds", "abc\r\n251\r\n\r\n0\r\n", 3, NotANumber + TooLarge,
                    0},
        // Non-ASCII digits (fullwidth, Arabic-Indic), a letter with an
        // accent, a byte-order mark before a digit, and bytes that are not
        // UTF-8 at all, with a terminal escape among them.
        HostileCase{"Utf8AndOtherBytes",
                    "\xEF\xBC\x93\n\xD9\xA3\n\xC3\xA9"
                    "5\n\xEF\xBB\xBF"
                    "1\n\x80\xFF\xFE\n"
                    "\x1B[2J\n0\n",
                    7, Repeat(NotANumber, 6), 0},
        HostileCase{"StraySigns", "+\n-\n+-1\n--5\n- 5\n+ 1\n+0\n", 7, Repeat(NotANumber, 6), 0},
        HostileCase{"SignAtEndOfInput", "  -", 1, Ended, 1},
        HostileCase{"ManyRefusedLinesThenZero",
                    Repeat("nope\n", 5000) + Repeat("999\n", 5000) + "0\n", 10001,
                    Repeat(NotANumber, 5000) + Repeat(TooLarge, 5000), 0},
        HostileCase{"ManyRefusedLinesThenEnd", Repeat("-\n", 2000), 2001,
                    Repeat(NotANumber, 2000) + Ended, 1},
        // White space of every kind and leading zeros before a count of
        // one: one worker, on CPU 0.
        HostileCase{"CarriageReturnsAndLeadingZerosThenOne",
                    "\r\n\t\v\f\r\n+0000000000000000000000000000001\r\n", 1, "", StillRunning}),
    HostileName);

} // namespace
