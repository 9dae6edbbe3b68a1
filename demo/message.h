// Console messages: each one is formatted in full first and then handed to
// the stream in one write, so that text from two threads never mixes within
// a message.
#pragma once

#include <cstdio>

// Writes text verbatim with a single output call where the stream takes it
// whole. A write that would block (an output that does not block, whose
// reader is slow) or that a signal interrupts waits and goes on with the
// rest of the same text: neither is a failure. False, with errno set, when
// the stream fails.
bool WriteText(FILE* stream, const char* text);

// Formats a message and writes it with WriteText. Messages are short;
// one longer than 511 bytes is cut there.
bool WriteMessage(FILE* stream, const char* format, ...)
    __attribute__((format(MESSAGE_PRINTF_ARCHETYPE, 2, 3)));

// A message of the program's output (the banner, the prompt, the reports and
// the workers' lines), written with WriteText. The first of them that fails,
// from whatever thread, is said on errors with the system's reason; the
// later ones fail silently. False when it failed.
bool WriteOutput(FILE* output, FILE* errors, const char* text);
