// In a 32-bit build readdir with 32-bit offsets fails with EOVERFLOW where a
// directory's position cookies need 64 bits (ext4's hashed directories seen
// by a 32-bit program under qemu-user on a 64-bit kernel), and the fair
// server's directory would then look empty.
#define _FILE_OFFSET_BITS 64

#include "real_time_hold.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "kernel_file.h"

namespace linux_layer {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the digits at *text as a version number, at most 9 of them.
bool ReadVersionNumber(const char** text, long* number) {
    *number = 0;
    int digits = 0;
    for (; IsDigit(**text); ++*text) {
        if (++digits > 9) {
            return false;
        }
        *number = *number * 10 + (**text - '0');
    }
    return digits > 0;
}

// The major and minor version from a release such as "6.1.0-18-amd64" or
// "6.12.0-rc1".
bool ReadKernelVersion(const char* path, long* major, long* minor) {
    char* text = ReadKernelFile(path);
    if (text == nullptr) {
        return false;
    }
    const char* at = text;
    const bool read =
        ReadVersionNumber(&at, major) && *at++ == '.' && ReadVersionNumber(&at, minor);
    std::free(text);
    return read;
}

// Whether the fair server is seen to be off: some CPU's runtime reads 0.
// A directory or a file that cannot be read says nothing.
bool FairServerSeenOff(const char* dir) {
    // O_DIRECTORY: whatever else stands there (a FIFO, say) is refused
    // before it is opened, so nothing waits.
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* entries = fdopendir(fd);
    if (entries == nullptr) {
        close(fd);
        return false;
    }
    bool off = false;
    for (dirent* entry = readdir(entries); entry != nullptr && !off; entry = readdir(entries)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, "cpu", 3) != 0 || !IsDigit(name[3])) {
            continue;
        }
        char path[PATH_MAX];
        const int length = std::snprintf(path, sizeof path, "%s/%s/runtime", dir, name);
        long long runtime = -1;
        off = length > 0 && static_cast<size_t>(length) < sizeof path &&
              ReadKernelNumber(path, &runtime) && runtime == 0;
    }
    closedir(entries);
    return off;
}

} // namespace

bool RealTimeHeldBack(const RealTimeHoldFiles& files) {
    long major = 0;
    long minor = 0;
    if (!ReadKernelVersion(files.release, &major, &minor)) {
        return false;
    }
    if (major > 6 || (major == 6 && minor >= 12)) {
        return !FairServerSeenOff(files.fairServer);
    }
    long long runtime = 0;
    long long period = 0;
    return ReadKernelNumber(files.rtRuntime, &runtime) &&
           ReadKernelNumber(files.rtPeriod, &period) && runtime >= 0 && runtime < period;
}

} // namespace linux_layer
