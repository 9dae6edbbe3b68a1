// Reading the thread count from the console.
#pragma once

#include <cstdint>
#include <cstdio>

enum CountAnswerKind {
    CountAnswerNumber,     // value holds the number read
    CountAnswerNotNumber,  // the answer held no number; its line was discarded
    CountAnswerEnd,        // input ended before a number
    CountAnswerReadFailed, // the input could not be read; error holds why
};

struct CountAnswer {
    CountAnswerKind kind;
    // Saturated at the 32-bit range's ends: a huge negative number reads as
    // INT32_MIN, a huge positive one as 2^31, more than any count allowed.
    int64_t value;
    int error = 0; // the errno of a read that failed
};

// Reads one answer in the manner of scanf's "%d": white space (line feeds
// included) is skipped, a sign is optional, and reading stops at the first
// character that cannot continue the number, which stays unread. Any number
// of digits is read without overflow. A read that fails anywhere in the
// answer (stdin a directory, or closed) makes it CountAnswerReadFailed: the
// digits before it need not be all of the number.
CountAnswer ReadCountAnswer(FILE* input);

// Gives the largest count that may be asked for. The dialogue calls it once,
// right after the first answer has been read.
typedef int32_t (*LearnLargestCount)();

// The dialogue: writes the prompt and reads an answer, and after an answer
// it cannot use (no number, or one above the largest count, whose line is
// then discarded) says why on errors and asks again. True with the count
// once one is read; false, after a message, when input ends first or cannot
// be read (the system's reason is said), and when the prompt cannot be
// written (said by WriteOutput), in which case nothing is read.
bool AskThreadCount(FILE* input, FILE* output, FILE* errors, LearnLargestCount learnLargest,
                    int32_t* count);
