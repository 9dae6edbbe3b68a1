// The count dialogue on arbitrary bytes. Every answer read is checked
// against what the bytes it took must look like, worked out here by other
// means (a digit string's value by its length and strtoull rather than by
// accumulation), and the dialogue is checked against those answers: one
// prompt per answer, one reason on the error stream per refusal, and never
// a count above the largest allowed.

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
    int32_t count;
    size_t end; // where reading continues
};

// The answer that the bytes from `at` on must give.
Answer Expected(const std::string& in, size_t at, int32_t largest) {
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
        return Answer{CountAnswerEnd, 0, i};
    }
    size_t lineEnd = in.find('\n', i);
    lineEnd = lineEnd == std::string::npos ? in.size() : lineEnd + 1;
    if (!IsDigit(static_cast<unsigned char>(in[i]))) {
        return Answer{CountAnswerNotNumber, 0, lineEnd};
    }
    size_t digitsEnd = i;
    while (digitsEnd < in.size() && IsDigit(static_cast<unsigned char>(in[digitsEnd]))) {
        ++digitsEnd;
    }
    size_t first = i;
    while (first + 1 < digitsEnd && in[first] == '0') {
        ++first;
    }
    // Ten significant digits or fewer fit 64 bits easily; more are beyond
    // any 32-bit count.
    const std::string digits = in.substr(first, digitsEnd - first);
    const unsigned long long value =
        digits.size() <= 10 ? std::strtoull(digits.c_str(), nullptr, 10) : ULLONG_MAX;
    if (negative) {
        const long long magnitude =
            value > 2147483648ULL ? 2147483648LL : static_cast<long long>(value);
        return Answer{CountAnswerNumber, static_cast<int32_t>(-magnitude), digitsEnd};
    }
    if (value > static_cast<unsigned long long>(largest)) {
        return Answer{CountAnswerTooLarge, 0, lineEnd};
    }
    return Answer{CountAnswerNumber, static_cast<int32_t>(value), digitsEnd};
}

FILE* StreamOver(std::string* text) {
    return fmemopen(text->data(), text->size(), "r");
}

void CheckDialogue(const std::string& input, int32_t largest) {
    // Answer by answer, against the bytes.
    std::string text = input;
    FILE* stream = StreamOver(&text);
    Check(stream != nullptr, "fmemopen");
    size_t at = 0;
    size_t refusals = 0;
    std::string reasons;
    Answer first{CountAnswerEnd, 0, 0}; // the first answer the dialogue keeps
    bool firstFound = false;
    for (;;) {
        CountAnswer got = ReadCountAnswer(stream, largest);
        long position = std::ftell(stream);
        Answer want = Expected(input, at, largest);
        Check(got.kind == want.kind, "the kind of answer");
        Check(got.count == want.count, "the count");
        Check(position >= 0 && static_cast<size_t>(position) == want.end, "where reading stops");
        Check(got.kind != CountAnswerNumber || got.count <= largest, "a count above the largest");
        Check(got.kind == CountAnswerEnd || want.end > at, "an answer that takes no input");
        if (!firstFound) {
            if (got.kind == CountAnswerNotNumber || got.kind == CountAnswerTooLarge) {
                ++refusals;
                reasons += got.kind == CountAnswerNotNumber ? NotANumber : TooLargeFor(largest);
            } else {
                first = want;
                firstFound = true;
            }
        }
        if (got.kind == CountAnswerEnd) {
            break;
        }
        at = want.end;
    }
    std::fclose(stream);

    // The whole dialogue over the same bytes.
    text = input;
    stream = StreamOver(&text);
    char* output = nullptr;
    size_t outputSize = 0;
    char* errors = nullptr;
    size_t errorsSize = 0;
    FILE* outputStream = open_memstream(&output, &outputSize);
    FILE* errorStream = open_memstream(&errors, &errorsSize);
    Check(stream != nullptr && outputStream != nullptr && errorStream != nullptr, "streams");
    int32_t count = INT32_MIN + 7;
    bool gotCount = AskThreadCount(stream, outputStream, errorStream, largest, &count);
    long position = std::ftell(stream);
    std::fclose(outputStream);
    std::fclose(errorStream);
    std::fclose(stream);

    std::string prompts;
    for (size_t i = 0; i <= refusals; ++i) {
        prompts += Prompt;
    }
    Check(gotCount == (first.kind == CountAnswerNumber), "whether a count was read");
    Check(!gotCount || count == first.count, "the dialogue's count");
    Check(!gotCount || count <= largest, "a dialogue count above the largest");
    Check(!gotCount || (position >= 0 && static_cast<size_t>(position) == first.end),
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
    for (int32_t largest : {ThreadTableSize, int32_t{0}, int32_t{INT32_MAX}}) {
        CheckDialogue(input, largest);
    }
    return 0;
}
