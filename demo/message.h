// Console messages: each one is formatted in full first and then handed to
// the stream in one write, so that text from two threads never mixes within
// a message.
#pragma once

#include <cstdio>

// Writes text verbatim with a single output call.
void WriteText(FILE* stream, const char* text);

// Formats a message and writes it with WriteText. Messages are short;
// one longer than 511 bytes is cut there.
void WriteMessage(FILE* stream, const char* format, ...)
    __attribute__((format(MESSAGE_PRINTF_ARCHETYPE, 2, 3)));
