// In a 32-bit build readdir with 32-bit offsets fails with EOVERFLOW where a
// directory's position cookies need 64 bits (ext4's hashed directories seen
// by a 32-bit program under qemu-user on a 64-bit kernel), and the fair
// server's directory would then look empty.
#define _FILE_OFFSET_BITS 64

#include "thread_priority.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kernel_file.h"

namespace {

// The workers' real-time priority, and the launching thread's above it.
constexpr int WorkerRealTimePriority = 1;
constexpr int LauncherRealTimePriority = 2;

// A number as the kernel writes one in its files: an optional sign, digits
// and a line feed. False for anything else, and for a file that cannot be
// read.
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

// Sets the nice value of one thread. Where the process may not go as low
// as asked (no CAP_SYS_NICE, RLIMIT_NICE below it), it takes the strongest
// value that the limit allows. Returns 0 or the errno of the refusal.
int ApplyNice(pid_t tid, int nice) {
    id_t who = static_cast<id_t>(tid);
    if (setpriority(PRIO_PROCESS, who, nice) == 0) {
        return 0;
    }
    int refusal = errno;
    if (refusal != EACCES && refusal != EPERM) {
        return refusal;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) {
        return refusal;
    }
    errno = 0;
    int current = getpriority(PRIO_PROCESS, who);
    if (current == -1 && errno != 0) {
        return refusal;
    }
    int strongest = StrongestNiceAllowed(nice, current, limit.rlim_cur);
    if (strongest >= current) {
        return refusal;
    }
    return setpriority(PRIO_PROCESS, who, strongest) == 0 ? 0 : errno;
}

bool IsRealTime(int policy) {
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

struct Lift {
    bool lifted;
    int policy; // as sched_getscheduler gave it, flags included
    sched_param param;
};
thread_local Lift CallerLift = {false, SCHED_OTHER, {}};

} // namespace

int StrongestNiceAllowed(int wanted, int current, unsigned long long limit) {
    // The kernel lets a thread without CAP_SYS_NICE set nice values down to
    // 20 - RLIMIT_NICE; from 40 on that is the whole range.
    const int floor = limit >= 40 ? WantTopNice : 20 - static_cast<int>(limit);
    const int strongest = wanted > floor ? wanted : floor;
    return strongest < current ? strongest : current;
}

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

bool WantedForPriority(int priority, const RealTimeHoldFiles& files, int* wanted) {
    static const struct {
        int priority;
        int nice;
    } Levels[] = {
        {THREAD_PRIORITY_IDLE, 19},
        {THREAD_PRIORITY_LOWEST, 10},
        {THREAD_PRIORITY_BELOW_NORMAL, 5},
        {THREAD_PRIORITY_NORMAL, 0},
        {THREAD_PRIORITY_ABOVE_NORMAL, -5},
        {THREAD_PRIORITY_HIGHEST, -10},
        {THREAD_PRIORITY_TIME_CRITICAL, WantTopNice},
    };
    for (const auto& level : Levels) {
        if (level.priority == priority) {
            const bool realTime =
                priority == THREAD_PRIORITY_TIME_CRITICAL && RealTimeHeldBack(files);
            *wanted = realTime ? WantRealTime : level.nice;
            return true;
        }
    }
    return false;
}

int ApplyNormal(pid_t tid, int nice) {
    int policy = sched_getscheduler(tid);
    if (policy < 0) {
        return errno;
    }
    if (IsRealTime(policy & ~SCHED_RESET_ON_FORK)) {
        sched_param normal{};
        if (sched_setscheduler(tid, SCHED_OTHER, &normal) != 0) {
            return errno;
        }
    }
    return ApplyNice(tid, nice);
}

// SCHED_RR rather than SCHED_FIFO: a worker past the last processor shares
// one with another, and under FIFO the second would never run.
int ApplyRealTime(pthread_t thread) {
    sched_param realTime{};
    realTime.sched_priority = WorkerRealTimePriority;
    return pthread_setschedparam(thread, SCHED_RR, &realTime);
}

void LiftCaller() {
    if (CallerLift.lifted) {
        return;
    }
    int policy = sched_getscheduler(0);
    sched_param param{};
    if (policy < 0 || sched_getparam(0, &param) != 0) {
        return;
    }
    // Already real-time at or above the lift (started under chrt, say):
    // nothing to do.
    if (IsRealTime(policy & ~SCHED_RESET_ON_FORK) &&
        param.sched_priority >= LauncherRealTimePriority) {
        return;
    }
    sched_param lifted{};
    lifted.sched_priority = LauncherRealTimePriority;
    // Where it may not (RLIMIT_RTPRIO of 1, say) it launches as it is.
    if (sched_setscheduler(0, SCHED_RR, &lifted) == 0) {
        CallerLift = Lift{true, policy, param};
    }
}

void DropCallerLift() {
    if (!CallerLift.lifted) {
        return;
    }
    CallerLift.lifted = false;
    sched_setscheduler(0, CallerLift.policy, &CallerLift.param);
}

bool SchedulingBeforeLift(int* policy, sched_param* param) {
    if (!CallerLift.lifted) {
        return false;
    }
    *policy = CallerLift.policy & ~SCHED_RESET_ON_FORK;
    *param = CallerLift.param;
    return true;
}
