#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "count_reader.h"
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
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

std::string Written(FILE* stream) {
    std::rewind(stream);
    return Remaining(stream);
}

struct DialogueCase {
    const char* name;
    std::string input;
    bool gotCount;
    int32_t count;
    size_t notNumber; // "not a number" refusals
    size_t tooLarge;  // "at most 250" refusals
    std::string rest; // what stays unread after the count
};

const DialogueCase Cases[] = {
    {"plain", "3\n", true, 3, 0, 0, "\n"},
    {"zero", "0\n", true, 0, 0, 0, "\n"},
    {"negative", "-5\n", true, -5, 0, 0, "\n"},
    {"plus sign", "+7\n", true, 7, 0, 0, "\n"},
    {"minus zero", "-0\n", true, 0, 0, 0, "\n"},
    {"leading zeros", "0003\n", true, 3, 0, 0, "\n"},
    {"blank lines first", "\n\n  \t 4\n", true, 4, 0, 0, "\n"},
    {"words after the number stay unread", "3 more words\n", true, 3, 0, 0, " more words\n"},
    {"stops at the first non-digit", "12abc\n", true, 12, 0, 0, "abc\n"},
    {"crlf line ends", "\r\n\r\n5\r\n", true, 5, 0, 0, "\r\n"},
    {"the table's size", "250\n", true, 250, 0, 0, "\n"},
    {"no end of line", "6", true, 6, 0, 0, ""},
    {"letters, then a number", "abc\n5\n", true, 5, 1, 0, "\n"},
    {"a lone sign", "-\n2\n", true, 2, 1, 0, "\n"},
    {"a sign apart from its digits", "- 5\n6\n", true, 6, 1, 0, "\n"},
    {"a number after a word is discarded with its line", "x 5\n7\n", true, 7, 1, 0, "\n"},
    {"utf-8", "\xC3\xA9t\xC3\xA9\n4\n", true, 4, 1, 0, "\n"},
    {"nul bytes", std::string("\0\0\n2\n", 5), true, 2, 1, 0, "\n"},
    {"one past the table", "251\n9\n", true, 9, 0, 1, "\n"},
    {"too large, words discarded with it", "300 threads\n2\n", true, 2, 0, 1, "\n"},
    {"int32 max", "2147483647\n1\n", true, 1, 0, 1, "\n"},
    {"beyond 32 bits", "99999999999999999999999\n1\n", true, 1, 0, 1, "\n"},
    {"int32 min", "-2147483648\n", true, INT32_MIN, 0, 0, "\n"},
    {"huge negative saturates", "-99999999999999999999999\n", true, INT32_MIN, 0, 0, "\n"},
    {"many refusals before a good one", "a\nb\n999\n-\nc d\n8\n", true, 8, 4, 1, "\n"},
    {"empty input", "", false, 0, 0, 0, ""},
    {"only white space", " \n\t\n", false, 0, 0, 0, ""},
    {"a word, then the end", "abc", false, 0, 1, 0, ""},
    {"a sign, then the end", "-", false, 0, 0, 0, ""},
};

class Dialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, ReadsCountOrRefusesWithReason) {
    const DialogueCase& c = GetParam();
    FILE* input = StreamWith(c.input);
    FILE* output = std::tmpfile();
    FILE* errors = std::tmpfile();
    int32_t count = 12345;
    bool got = AskThreadCount(input, output, errors, 250, &count);
    std::string out = Written(output);
    std::string err = Written(errors);

    EXPECT_EQ(got, c.gotCount);
    if (c.gotCount) {
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(Remaining(input), c.rest);
    }
    size_t refusals = c.notNumber + c.tooLarge;
    // One prompt for each answer read, and nothing else on the output.
    size_t answers = refusals + 1;
    std::string prompts;
    for (size_t i = 0; i < answers; ++i) {
        prompts += Prompt;
    }
    EXPECT_EQ(out, prompts);
    EXPECT_EQ(Occurrences(err, NotANumber), c.notNumber);
    EXPECT_EQ(Occurrences(err, TooLarge), c.tooLarge);
    EXPECT_EQ(Occurrences(err, Ended), c.gotCount ? 0u : 1u);
    EXPECT_EQ(err.size(), c.notNumber * NotANumber.size() + c.tooLarge * TooLarge.size() +
                              (c.gotCount ? 0 : Ended.size()));
    std::fclose(input);
    std::fclose(output);
    std::fclose(errors);
}

std::string CaseName(const ::testing::TestParamInfo<DialogueCase>& info) {
    std::string name;
    for (const char* at = info.param.name; *at != '\0'; ++at) {
        bool alnum =
            (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') || (*at >= '0' && *at <= '9');
        name.push_back(alnum ? *at : '_');
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Answers, Dialogue, ::testing::ValuesIn(Cases), CaseName);

TEST(ReadCountAnswer, AMegabyteLineWithoutNumberIsDiscardedWhole) {
    std::string line(1 << 20, 'z');
    FILE* input = StreamWith(line + "\n17\n");
    EXPECT_EQ(ReadCountAnswer(input, 250).kind, CountAnswerNotNumber);
    CountAnswer next = ReadCountAnswer(input, 250);
    EXPECT_EQ(next.kind, CountAnswerNumber);
    EXPECT_EQ(next.count, 17);
    std::fclose(input);
}

TEST(ReadCountAnswer, AMegabyteOfDigitsIsTooLarge) {
    FILE* input = StreamWith(std::string(1 << 20, '7') + "\n");
    EXPECT_EQ(ReadCountAnswer(input, 250).kind, CountAnswerTooLarge);
    EXPECT_EQ(ReadCountAnswer(input, 250).kind, CountAnswerEnd);
    std::fclose(input);
}

} // namespace
