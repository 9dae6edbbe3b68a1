// Answers to the program's prompt and what the dialogue must make of
// them, in one table for every suite: the count reader's unit tests take
// every case, the end-to-end suites run the real program on those that end
// the dialogue at once (and, where the place allows a busy worker, on those
// that start one), and the fuzzer starts from all of their inputs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct DialogueCase {
    const char* name;     // a test name: letters and digits only
    std::string input;    // all of stdin; it ends after this
    std::string refusals; // the refused answers in order: 'n' not a number, 't' too large
    bool counted;         // a count was read; false: input ended first
    int32_t count;
    std::string rest; // what stays unread after the count
    bool onWindows;   // run against the Windows program too (a start costs a second there)
};

const std::vector<DialogueCase>& DialogueCases();

// GoogleTest shows a case by its name, not its bytes.
void PrintTo(const DialogueCase& c, std::ostream* out);

// What the dialogue writes: a prompt for each answer read, and on stderr a
// reason for each refusal and a last word when input ends first.
std::string DialoguePrompts(const DialogueCase& c);
std::string DialogueErrors(const DialogueCase& c);

// How the program ends after the dialogue: at once with 0 (a count below
// 1) or 1 (no count), or not at all (it starts count workers).
constexpr int StillRunning = -1;
int DialogueExitStatus(const DialogueCase& c);
