// The count dialogue on arbitrary bytes. Every answer read is checked
// against what the bytes it took must look like, worked out here by other
// means (a digit string's value by its length and strtoull rather than by
// accumulation), and the dialogue is checked against those answers: one
// prompt per answer, one reason on the error stream per refusal, and never
// a count above the largest allowed, which is learned once, after the
// first answer.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "count_reader.h"
#include "run_output.h"
#include "run_sequence.h"

namespace {

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "count dialogue check failed: %s\n", what);
        std::abort();
    }
}

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

struct Answer {
    CountAnswerKind kind;
    int64_t value;
    size_t end;     // where reading continues
    size_t lineEnd; // past the line feed that ends the answer's line, or the input
};

// The answer that the bytes from `at` on must give.
Answer Expected(const std::string& in, size_t at) {
    size_t i = at;
    while (i < in.size() && IsSpace(static_cast<unsigned char>(in[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) {
        negative = in[i] == '-';
        ++i;
    }
    if (i == in.size()) {
        return Answer{CountAnswerEnd, 0, i, i};
    }
    size_t lineEnd = in.find('\n', i);
    lineEnd = lineEnd == std::string::npos ? in.size() : lineEnd + 1;
    if (!IsDigit(static_cast<unsigned char>(in[i]))) {
        return Answer{CountAnswerNotNumber, 0, lineEnd, lineEnd};
    }
    size_t digitsEnd = i;
    while (digitsEnd < in.size() && IsDigit(static_cast<unsigned char>(in[digitsEnd]))) {
        ++digitsEnd;
    }
    size_t digitsLineEnd = in.find('\n', digitsEnd);
    digitsLineEnd = digitsLineEnd == std::string::npos ? in.size() : digitsLineEnd + 1;
    size_t first = i;
    while (first + 1 < digitsEnd && in[first] == '0') {
        ++first;
    }
    // Ten significant digits or fewer fit 64 bits easily; more are beyond
    // any 32-bit count, and the reader saturates at 2^31 either way.
    const std::string digits = in.substr(first, digitsEnd - first);
    const unsigned long long value =
        digits.size() <= 10 ? std::strtoull(digits.c_str(), nullptr, 10) : ULLONG_MAX;
    const long long magnitude =
        value > 2147483648ULL ? 2147483648LL : static_cast<long long>(value);
    return Answer{CountAnswerNumber, negative ? -magnitude : magnitude, digitsEnd, digitsLineEnd};
}

FILE* StreamOver(std::string* text) {
    return fmemopen(text->data(), text->size(), "r");
}

// The largest count the dialogue learns, and how often it asked.
int32_t Largest = 0;
int LargestAsked = 0;
int32_t LearnLargest() {
    ++LargestAsked;
    return Largest;
}

void CheckAnswers(const std::string& input) {
    std::string text = input;
    FILE* stream = StreamOver(&text);
    Check(stream != nullptr, "fmemopen");
    for (size_t at = 0;;) {
        CountAnswer got = ReadCountAnswer(stream);
        long position = std::ftell(stream);
        Answer want = Expected(input, at);
        Check(got.kind == want.kind, "the kind of answer");
        Check(got.value == want.value, "the value");
        Check(position >= 0 && static_cast<size_t>(position) == want.end, "where reading stops");
        Check(got.value >= INT32_MIN && got.value <= int64_t{1} << 31, "a value past saturation");
        Check(got.kind == CountAnswerEnd || want.end > at, "an answer that takes no input");
        if (got.kind == CountAnswerEnd) {
            break;
        }
        at = want.end;
    }
    std::fclose(stream);
}

void CheckDialogue(const std::string& input, int32_t largest) {
    // What the dialogue must make of the answers: a refused line goes
    // whole, a number above the largest with its words.
    size_t at = 0;
    std::string reasons;
    size_t refusals = 0;
    Answer kept{CountAnswerEnd, 0, 0, 0};
    for (;;) {
        Answer want = Expected(input, at);
        if (want.kind == CountAnswerNumber && want.value <= largest) {
            kept = want;
            break;
        }
        if (want.kind == CountAnswerEnd) {
            break;
        }
        ++refusals;
        reasons += want.kind == CountAnswerNotNumber ? NotANumber : TooLargeFor(largest);
        at = want.lineEnd;
    }

    std::string text = input;
    FILE* stream = StreamOver(&text);
    char* output = nullptr;
    size_t outputSize = 0;
    char* errors = nullptr;
    size_t errorsSize = 0;
    FILE* outputStream = open_memstream(&output, &outputSize);
    FILE* errorStream = open_memstream(&errors, &errorsSize);
    Check(stream != nullptr && outputStream != nullptr && errorStream != nullptr, "streams");
    int32_t count = INT32_MIN + 7;
    Largest = largest;
    LargestAsked = 0;
    bool gotCount = AskThreadCount(stream, outputStream, errorStream, LearnLargest, &count);
    long position = std::ftell(stream);
    std::fclose(outputStream);
    std::fclose(errorStream);
    std::fclose(stream);

    std::string prompts;
    for (size_t i = 0; i <= refusals; ++i) {
        prompts += Prompt;
    }
    const bool answered = refusals > 0 || kept.kind == CountAnswerNumber;
    Check(LargestAsked == (answered ? 1 : 0), "the largest count learned once, after an answer");
    Check(gotCount == (kept.kind == CountAnswerNumber), "whether a count was read");
    Check(!gotCount || count == kept.value, "the dialogue's count");
    Check(!gotCount || count <= largest, "a dialogue count above the largest");
    Check(!gotCount || (position >= 0 && static_cast<size_t>(position) == kept.end),
          "where the dialogue stops reading");
    Check(std::string(output, outputSize) == prompts, "one prompt per answer");
    Check(std::string(errors, errorsSize) == reasons + (gotCount ? "" : Ended),
          "one reason per refusal");
    std::free(output);
    std::free(errors);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The program's own limit, and the two ends of the range.
    CheckAnswers(input);
    // The program's smallest limit, a machine's larger one, and the two
    // ends of the range.
    for (int32_t largest : {MinimumThreadLimit, int32_t{384}, int32_t{0}, int32_t{INT32_MAX}}) {
        CheckDialogue(input, largest);
    }
    return 0;
}
