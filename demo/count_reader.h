// Reading the thread count from the console.
#pragma once

#include <cstdint>
#include <cstdio>

enum CountAnswerKind {
    CountAnswerNumber,    // count holds the number read
    CountAnswerNotNumber, // the answer held no number; its line was discarded
    CountAnswerTooLarge,  // above the largest count allowed; its line was discarded
    CountAnswerEnd,       // input ended before a number
};

struct CountAnswer {
    CountAnswerKind kind;
    int32_t count;
};

// Reads one answer in the manner of scanf's "%d": white space (line feeds
// included) is skipped, a sign is optional, and reading stops at the first
// character that cannot continue the number, which stays unread. Numbers
// beyond the 32-bit range saturate, so they are never undefined: a huge
// negative one reads as INT32_MIN, a huge positive one is too large.
CountAnswer ReadCountAnswer(FILE* input, int32_t largest);

// The dialogue: writes the prompt and reads an answer, and after an answer
// it cannot use says why on errors and asks again. True with the count once
// one is read; false, after a message, when input ends first.
bool AskThreadCount(FILE* input, FILE* output, FILE* errors, int32_t largest, int32_t* count);
