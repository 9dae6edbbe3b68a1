#include "kernel_file.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linux_layer {

char* ReadKernelFile(const char* path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer. The open is all it is needed for; a regular file's reads never
    // block.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat about {};
    if (fstat(fd, &about) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    if (!S_ISREG(about.st_mode)) {
        close(fd);
        errno = ENOENT;
        return nullptr;
    }
    // sysfs gives every file a size of a page and procfs a size of 0, so
    // the size says nothing: read up to the limit and one byte more.
    size_t size = 4096;
    size_t used = 0;
    char* text = static_cast<char*>(std::malloc(size));
    int error = text == nullptr ? ENOMEM : 0;
    while (error == 0) {
        if (used + 1 == size) {
            if (size > KernelFileLimit) {
                error = ENOENT; // longer than the kernel ever writes
                break;
            }
            char* larger = static_cast<char*>(std::realloc(text, 2 * size));
            if (larger == nullptr) {
                error = ENOMEM;
                break;
            }
            text = larger;
            size *= 2;
        }
        ssize_t got = read(fd, text + used, size - 1 - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
        } else if (got == 0) {
            break;
        } else {
            used += static_cast<size_t>(got);
        }
    }
    close(fd);
    if (error == 0 && used > KernelFileLimit) {
        error = ENOENT;
    }
    if (error != 0) {
        std::free(text);
        errno = error;
        return nullptr;
    }
    text[used] = '\0';
    return text;
}

bool ReadKernelNumber(const char* path, long long* value) {
    char* text = ReadKernelFile(path);
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text, &end, 10);
    bool number = end != text && errno == 0;
    for (; number && *end != '\0'; ++end) {
        number = *end == '\n' || *end == ' ' || *end == '\t';
    }
    std::free(text);
    return number;
}

} // namespace linux_layer
