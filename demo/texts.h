// Every text the program writes, in one place; the benchmark's programs
// write the same ones from here. The tests keep their own copy, so that a
// change here shows up as a failure instead of passing unseen.
//
// The texts with fields are macros, the fixed ones constants: the compiler
// checks a format's fields against their arguments (WriteMessage's format
// attribute in message.h, and snprintf's) only where the format is a
// string literal at the call, which a constant array is not.
#pragma once

constexpr char BannerText[] = "\t Thread Demo\n";
constexpr char PromptText[] = "Enter the number of threads : ";

// The placement reports: processor number, then the mask as the signed
// machine word, or the platform's error code. "asigning" is spelled as the
// program has always written it, and readers of its output match on it:
// leave it be.
#define SUCCESS_REPORT_FORMAT                                                                      \
    "Successfully assigned the dedicated logical processor 'CPU %lu' with affinity mask (%lld) "   \
    "to the data acquisition thread."
#define REFUSAL_REPORT_FORMAT                                                                      \
    "Error asigning a dedicated logical processor 'CPU %lu' to the data acquisition thread. "      \
    "Error code: %lu\n"

#define WORKER_LINE_FORMAT "%d Thread is Running!\n"

// What the dialogue says on stderr about an answer it cannot use.
constexpr char NotANumberText[] =
    "thread-demo: that answer is not a number; enter a whole number of threads\n";
#define TOO_LARGE_FORMAT "thread-demo: at most %d threads can be started\n"
constexpr char InputEndedText[] =
    "thread-demo: input ended before a thread count was given; nothing was started\n";
constexpr char NoWorkerStartedText[] = "thread-demo: no data acquisition thread could be started\n";

// What is said on stderr when a standard stream fails, with the system's
// reason (strerror) after the colon.
#define OUTPUT_FAILED_FORMAT "thread-demo: cannot write to standard output: %s\n"
#define INPUT_FAILED_FORMAT "thread-demo: cannot read standard input: %s\n"
