#include "message.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform.h"
#include "texts.h"

namespace {

// Set by the first failed write of the program's output, whichever thread
// made it: only that one is said.
std::atomic<bool> OutputFailureSaid{false};

bool WriteWhole(FILE* stream, const char* text, size_t length) {
    while (length > 0) {
        // The error flag would otherwise stay set from a write that waited.
        std::clearerr(stream);
        errno = 0;
        // fwrite of the whole rest: on an unbuffered stream that is one
        // write to the file, pipe or console, and the count is what it took.
        const size_t written = std::fwrite(text, 1, length, stream);
        text += written;
        length -= written;
        if (length == 0) {
            return true;
        }
        // A part taken with no reason given for the rest: go on with it.
        if (errno == 0 && written > 0) {
            continue;
        }
        const int error = errno != 0 ? errno : EIO;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Room comes when the reader reads.
            WaitForOutputRoom(stream);
        } else if (error != EINTR) {
            errno = error;
            return false;
        }
    }
    return true;
}

bool FormatAndWrite(FILE* stream, const char* format, va_list arguments) {
    char message[512];
    std::vsnprintf(message, sizeof message, format, arguments);
    return WriteText(stream, message);
}

bool NoteOutput(bool written, FILE* errors) {
    if (!written) {
        const int error = errno;
        if (!OutputFailureSaid.exchange(true)) {
            WriteMessage(errors, OUTPUT_FAILED_FORMAT, std::strerror(error));
        }
    }
    return written;
}

} // namespace

bool WriteText(FILE* stream, const char* text) {
    return WriteWhole(stream, text, std::strlen(text));
}

bool WriteMessage(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool written = FormatAndWrite(stream, format, arguments);
    va_end(arguments);
    return written;
}

bool WriteOutput(FILE* output, FILE* errors, const char* text) {
    return NoteOutput(WriteText(output, text), errors);
}
