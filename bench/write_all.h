// The one write of the benchmark's programs: plain write(2), so that no
// stdio buffering stands between a line and its reader, and each message in
// one call where the descriptor takes it whole, so that lines of threads or
// processes that share a pipe never mix.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <unistd.h>

// Writes all of text unless the descriptor fails; a signal that interrupts
// the write does not cut the line.
inline void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

inline void WriteAll(int fd, const char* text) {
    WriteAll(fd, text, std::strlen(text));
}
