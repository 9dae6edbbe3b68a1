#include "real_time_hold.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

#include "kernel_file.h"

namespace linux_layer {

namespace {

constexpr char FairServer[] = "/sys/kernel/debug/sched/fair_server";

// The major and minor version from a release such as "6.1.0-18-amd64" or
// "6.12.0-rc1".
bool ReadKernelVersion(uint64_t* major, uint64_t* minor) {
    char* text = ReadKernelFile("/proc/sys/kernel/osrelease");
    if (text == nullptr) {
        return false;
    }
    const char* at = ParseNumber(text, major);
    at = at != nullptr && *at == '.' ? ParseNumber(at + 1, minor) : nullptr;
    std::free(text);
    return at != nullptr;
}

// Whether the fair server is seen to be off: some CPU's runtime reads 0.
// A directory or a file that cannot be read says nothing.
bool FairServerSeenOff() {
    DIR* entries = OpenKernelDir("%s", FairServer);
    if (entries == nullptr) {
        return false;
    }
    bool off = false;
    for (dirent* entry = readdir(entries); entry != nullptr && !off; entry = readdir(entries)) {
        const char* name = entry->d_name;
        uint64_t cpu = 0;
        const char* end = std::strncmp(name, "cpu", 3) == 0 ? ParseNumber(name + 3, &cpu) : nullptr;
        long long runtime = -1;
        off = end != nullptr && *end == '\0' &&
              ReadKernelNumber(&runtime, "%s/%s/runtime", FairServer, name) && runtime == 0;
    }
    closedir(entries);
    return off;
}

} // namespace

bool ReadRealTimeBudget(long long* runtime, long long* period) {
    return ReadKernelNumber(runtime, "/proc/sys/kernel/sched_rt_runtime_us") &&
           ReadKernelNumber(period, "/proc/sys/kernel/sched_rt_period_us");
}

bool RealTimeHeldBack() {
    uint64_t major = 0;
    uint64_t minor = 0;
    if (!ReadKernelVersion(&major, &minor)) {
        return false;
    }
    if (major > 6 || (major == 6 && minor >= 12)) {
        return !FairServerSeenOff();
    }
    long long runtime = 0;
    long long period = 0;
    return ReadRealTimeBudget(&runtime, &period) && runtime >= 0 && runtime < period;
}

} // namespace linux_layer
