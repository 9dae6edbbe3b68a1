#include "message.h"

#include <cstdarg>
#include <cstring>

void WriteText(FILE* stream, const char* text) {
    // fwrite of the whole text: on an unbuffered stream that is one write
    // to the file, pipe or console.
    std::fwrite(text, 1, std::strlen(text), stream);
}

void WriteMessage(FILE* stream, const char* format, ...) {
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    WriteText(stream, message);
}
