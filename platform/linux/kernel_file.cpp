#include "kernel_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linux_layer {

namespace {

std::atomic<const char*> Root{""};

bool FormatPath(char* path, size_t size, const char* format, va_list arguments) {
    const int rooted = std::snprintf(path, size, "%s", Root.load());
    const int rest =
        rooted >= 0 && static_cast<size_t>(rooted) < size
            ? std::vsnprintf(path + rooted, size - static_cast<size_t>(rooted), format, arguments)
            : -1;
    if (rest < 0 || static_cast<size_t>(rooted) + static_cast<size_t>(rest) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// In a reader given a path as printf's format and arguments: the path under
// the root into the array path, and whether it fit. (A variadic function
// must start and end its arguments itself.)
#define FORMAT_KERNEL_PATH(path, format, made)                                                     \
    va_list arguments;                                                                             \
    va_start(arguments, format);                                                                   \
    const bool made = FormatPath(path, sizeof path, format, arguments);                            \
    va_end(arguments)

char* ReadFile(const char* path) {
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

} // namespace

void UseKernelRoot(const char* root) {
    Root.store(root);
}

const char* KernelRoot() {
    return Root.load();
}

bool KernelPath(char* path, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool made = FormatPath(path, size, format, arguments);
    va_end(arguments);
    return made;
}

char* ReadKernelFile(const char* format, ...) {
    char path[PATH_MAX];
    FORMAT_KERNEL_PATH(path, format, made);
    return made ? ReadFile(path) : nullptr;
}

DIR* OpenKernelDir(const char* format, ...) {
    char path[PATH_MAX];
    FORMAT_KERNEL_PATH(path, format, made);
    // O_DIRECTORY: whatever else stands there (a FIFO, say) is refused
    // before it is opened, so nothing waits.
    const int fd = made ? open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return dir;
}

const char* ParseNumber(const char* text, uint64_t* value) {
    if (*text < '0' || *text > '9') {
        return nullptr;
    }
    uint64_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    *value = number;
    return text;
}

bool ReadKernelNumber(long long* value, const char* format, ...) {
    char path[PATH_MAX];
    FORMAT_KERNEL_PATH(path, format, made);
    char* text = made ? ReadFile(path) : nullptr;
    if (text == nullptr) {
        return false;
    }
    const bool negative = text[0] == '-';
    uint64_t magnitude = 0;
    const char* end = ParseNumber(text + (negative ? 1 : 0), &magnitude);
    bool number = end != nullptr && magnitude <= static_cast<uint64_t>(LLONG_MAX);
    for (; number && *end != '\0'; ++end) {
        number = *end == '\n' || *end == ' ' || *end == '\t';
    }
    if (number) {
        const long long signedMagnitude = static_cast<long long>(magnitude);
        *value = negative ? -signedMagnitude : signedMagnitude;
    }
    std::free(text);
    return number;
}

} // namespace linux_layer
