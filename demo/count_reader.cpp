#include "count_reader.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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

// The next byte of input, or EOF at its end and where it cannot be read;
// then *error holds the reason (the first one, if there are more). A read
// that would block (an input that does not block, with nothing typed yet)
// or that a signal interrupts waits and is tried again: neither is a
// failure. The end of input is left as the stream has it, so a terminal is
// not read again after Ctrl-D.
int NextByte(FILE* input, int* error) {
    for (;;) {
        errno = 0;
        const int c = std::getc(input);
        if (c != EOF || !std::ferror(input)) {
            return c;
        }
        const int reason = errno != 0 ? errno : EIO;
        if (reason != EAGAIN && reason != EWOULDBLOCK && reason != EINTR) {
            if (*error == 0) {
                *error = reason;
            }
            return EOF;
        }
        std::clearerr(input);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Drops the rest of the line that c was read from.
void DiscardLine(FILE* input, int c, int* error) {
    while (c != '\n' && c != EOF) {
        c = NextByte(input, error);
    }
}

CountAnswer Failed(int error) {
    return CountAnswer{CountAnswerReadFailed, 0, error};
}

} // namespace

CountAnswer ReadCountAnswer(FILE* input) {
    int error = 0;
    int c = NextByte(input, &error);
    while (IsSpace(c)) {
        c = NextByte(input, &error);
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = NextByte(input, &error);
    }
    if (c == EOF) {
        return error != 0 ? Failed(error) : CountAnswer{CountAnswerEnd, 0};
    }
    if (!IsDigit(c)) {
        DiscardLine(input, c, &error);
        return error != 0 ? Failed(error) : CountAnswer{CountAnswerNotNumber, 0};
    }
    // Accumulate in 64 bits and stop growing past 2^31, the magnitude of
    // INT32_MIN, so that any number of digits is read without overflow.
    constexpr int64_t Limit = int64_t{1} << 31;
    int64_t magnitude = 0;
    while (IsDigit(c)) {
        if (magnitude <= Limit) {
            magnitude = magnitude * 10 + (c - '0');
        }
        c = NextByte(input, &error);
    }
    // Digits that the input failed after may not be all of the number.
    if (error != 0) {
        return Failed(error);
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
        if (answer.kind == CountAnswerReadFailed) {
            WriteMessage(errors, INPUT_FAILED_FORMAT, std::strerror(answer.error));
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
            int error = 0;
            DiscardLine(input, NextByte(input, &error), &error);
            if (error != 0) {
                WriteMessage(errors, INPUT_FAILED_FORMAT, std::strerror(error));
                return false;
            }
            WriteMessage(errors, TOO_LARGE_FORMAT, static_cast<int>(largest));
        } else {
            *count = static_cast<int32_t>(answer.value);
            return true;
        }
    }
}
