#include "count_reader.h"

#include "message.h"
#include "texts.h"

namespace {

// The C locale's white space, spelled out so that a byte above 127 (UTF-8,
// say) is never handed to a <cctype> function as a negative char.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(int c) {
    return c >= '0' && c <= '9';
}

// Drops the rest of the line that c was read from.
void DiscardLine(FILE* input, int c) {
    while (c != '\n' && c != EOF) {
        c = std::getc(input);
    }
}

} // namespace

CountAnswer ReadCountAnswer(FILE* input) {
    int c = std::getc(input);
    while (IsSpace(c)) {
        c = std::getc(input);
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(input);
    }
    if (c == EOF) {
        return CountAnswer{CountAnswerEnd, 0};
    }
    if (!IsDigit(c)) {
        DiscardLine(input, c);
        return CountAnswer{CountAnswerNotNumber, 0};
    }
    // Accumulate in 64 bits and stop growing past 2^31, the magnitude of
    // INT32_MIN, so that any number of digits is read without overflow.
    constexpr int64_t Limit = int64_t{1} << 31;
    int64_t magnitude = 0;
    while (IsDigit(c)) {
        if (magnitude <= Limit) {
            magnitude = magnitude * 10 + (c - '0');
        }
        c = std::getc(input);
    }
    if (c != EOF) {
        std::ungetc(c, input);
    }
    if (magnitude > Limit) {
        magnitude = Limit;
    }
    return CountAnswer{CountAnswerNumber, negative ? -magnitude : magnitude};
}

bool AskThreadCount(FILE* input, FILE* output, FILE* errors, LearnLargestCount learnLargest,
                    int32_t* count) {
    bool largestKnown = false;
    int32_t largest = 0;
    for (;;) {
        // A prompt that nobody can see is not answered: nothing is read.
        if (!WriteOutput(output, errors, PromptText)) {
            return false;
        }
        CountAnswer answer = ReadCountAnswer(input);
        if (answer.kind == CountAnswerEnd) {
            WriteText(errors, InputEndedText);
            return false;
        }
        if (!largestKnown) {
            largest = learnLargest();
            largestKnown = true;
        }
        if (answer.kind == CountAnswerNotNumber) {
            WriteText(errors, NotANumberText);
        } else if (answer.value > largest) {
            // Refused words and all: "300 threads" is one refusal, not two.
            DiscardLine(input, std::getc(input));
            WriteMessage(errors, TOO_LARGE_FORMAT, static_cast<int>(largest));
        } else {
            *count = static_cast<int32_t>(answer.value);
            return true;
        }
    }
}
