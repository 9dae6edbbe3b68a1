/*
 * Runs AskThreadCount and ReadCountAnswer over temporary files and compares what they return,
 * write and leave unread. Each dialogue case supplies the input and the expected results, and the
 * limit is fixed at 250 so that they do not depend on the machine. What was written is read back
 * by rewinding the file after the call.
 */
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "case_name.h"
#include "count_reader.h"
#include "dialogue_cases.h"
#include "run_output.h"

namespace {

// A stdio stream over a temporary file; tmpfile() is binary on every
// platform, so NUL bytes and "\r\n" pass unchanged.
FILE* StreamWith(const std::string& text) {
    FILE* stream = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::rewind(stream);
    return stream;
}

std::string Remaining(FILE* stream) {
    std::string text;
    // c stays an int so that a 0xFF byte is not taken for EOF.
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

std::string Written(FILE* stream) {
    std::rewind(stream);
    return Remaining(stream);
}

int32_t Limit250() {
    return 250;
}

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, ReadsCountOrRefusesWithReason) {
    const DialogueCase& c = GetParam();
    FILE* input = StreamWith(c.input);
    FILE* output = std::tmpfile();
    FILE* errors = std::tmpfile();
    int32_t count = 12345;
    bool got = AskThreadCount(input, output, errors, Limit250, &count);

    EXPECT_EQ(got, c.counted);
    if (c.counted) {
        EXPECT_EQ(count, c.count);
        // Reading on from where the call stopped shows that it took no input beyond the accepted
        // answer.
        EXPECT_EQ(Remaining(input), c.rest);
    }
    // One prompt for each answer read, and nothing else on the output; a
    // reason for each refusal, in order, on the errors.
    const std::string out = Written(output);
    const std::string err = Written(errors);
    // Sizes come first and the texts are compared through EXPECT_TRUE, so a mismatch does not
    // print a whole long text.
    ASSERT_EQ(out.size(), DialoguePrompts(c).size());
    EXPECT_TRUE(out == DialoguePrompts(c));
    ASSERT_EQ(err.size(), DialogueErrors(c).size()) << err.substr(0, 500);
    EXPECT_TRUE(err == DialogueErrors(c)) << err.substr(0, 500);
    std::fclose(input);
    std::fclose(output);
    std::fclose(errors);
}

INSTANTIATE_TEST_SUITE_P(Answers, Dialogue, ::testing::ValuesIn(DialogueCases()),
                         CaseName<DialogueCase>);

TEST(ReadCountAnswer, AMegabyteLineWithoutNumberIsDiscardedWhole) {
    std::string line(1 << 20, 'z');
    FILE* input = StreamWith(line + "\n17\n");
    EXPECT_EQ(ReadCountAnswer(input).kind, CountAnswerNotNumber);
    // Any z left over from the first line would come back here as another answer instead of 17.
    CountAnswer next = ReadCountAnswer(input);
    EXPECT_EQ(next.kind, CountAnswerNumber);
    EXPECT_EQ(next.value, 17);
    std::fclose(input);
}

TEST(ReadCountAnswer, AMegabyteOfDigitsIsTooLarge) {
    FILE* input = StreamWith(std::string(1 << 20, '7') + "\n");
    CountAnswer answer = ReadCountAnswer(input);
    EXPECT_EQ(answer.kind, CountAnswerNumber);
    EXPECT_GT(answer.value, INT32_MAX) << "more than any count allowed";
    // The end right after it shows that all the digits were consumed as one answer.
    EXPECT_EQ(ReadCountAnswer(input).kind, CountAnswerEnd);
    std::fclose(input);
}

} // namespace
