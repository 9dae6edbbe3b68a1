/*
 * Gathers what the machine and the process's surroundings allow, and turns it into skip reasons
 * and CPU counts for tests. ReadPlace does the gathering once, from /proc, /sys, the cgroup files
 * and a few system calls, and ThisPlace keeps the result for the life of the process. The Need
 * functions and the CPU arithmetic work from that one snapshot, so they agree with each other but
 * do not see later changes. RealTimeUnheld is the exception among the public checks: it reads the
 * kernel's files at each call, and ReadPlace stores its answer in the snapshot.
 */
#include "place.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "proc_task.h"

namespace {

// A file that cannot be opened gives the same "" as an empty one, so callers treat both as a value
// that is not known.
std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Compares whole words, so a search for "cpu" in "cpuset,cpu" passes over the first entry and
// matches the second. A plain substring search would take "cpuset" for the cpu controller.
bool HasWord(const std::string& text, const std::string& word, char separator) {
    std::istringstream words(text);
    for (std::string each; std::getline(words, each, separator);) {
        if (each == word) {
            return true;
        }
    }
    return false;
}

// The cgroup hierarchies mounted here, from mountinfo: its root field says
// which cgroup a mount shows (not "/" in a container without a cgroup
// namespace), so a process's path is taken relative to it.
struct CgroupMount {
    std::string point;
    std::string root;
    std::string options; // a v1 hierarchy's controllers are among them
    bool v2;
};

std::vector<CgroupMount> ReadCgroupMounts() {
    std::vector<CgroupMount> mounts;
    std::ifstream file("/proc/self/mountinfo");
    for (std::string line; std::getline(file, line);) {
        // id parent major:minor root point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // The number of optional fields varies from line to line, so the type cannot be found by
        // counting. The text after " - " has a fixed order again, and the + 3 steps over that
        // separator.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        if (type == "cgroup" || type == "cgroup2") {
            mounts.push_back(CgroupMount{point, root, options, type == "cgroup2"});
        }
    }
    return mounts;
}

// This process's path in the v1 hierarchy of the controller, or in the
// cgroup2 tree when controller is "".
std::string OwnCgroupPath(const std::string& controller) {
    std::ifstream file("/proc/self/cgroup");
    for (std::string line; std::getline(file, line);) {
        // In "4:cpu,cpuacct:/user.slice" the colons are at 1 and 13, which gives the controllers
        // "cpu,cpuacct" and the path "/user.slice". The cgroup2 line, such as "0::/user.slice",
        // has no controllers, and that is what an empty controller argument matches.
        size_t first = line.find(':');
        size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (controller.empty() ? controllers.empty() : HasWord(controllers, controller, ',')) {
            return line.substr(second + 1);
        }
    }
    return "";
}

// With a mount at /sys/fs/cgroup that shows /docker/a, the path /docker/a/b becomes
// /sys/fs/cgroup/b, and /docker/a itself becomes the mount point. A path that does not begin with
// the mount's root is appended whole.
std::string CgroupDir(const CgroupMount& mount, const std::string& path) {
    std::string relative = path;
    if (mount.root != "/" && relative.compare(0, mount.root.size(), mount.root) == 0) {
        relative = relative.substr(mount.root.size());
    }
    return relative == "/" ? mount.point : mount.point + relative;
}

// This process's cgroup of a controller: in the controller's own v1
// hierarchy, else in a cgroup2 tree that offers it. *mount is set to the
// hierarchy it is in.
std::string ControllerCgroup(const std::vector<CgroupMount>& mounts, const std::string& controller,
                             CgroupMount* mount) {
    for (const CgroupMount& each : mounts) {
        if (!each.v2 && HasWord(each.options, controller, ',')) {
            const std::string path = OwnCgroupPath(controller);
            *mount = each;
            // A v1 hierarchy that has the controller settles the search. If the process's path in
            // it is not found, the answer is "" and the cgroup2 trees are not tried, though *mount
            // is already set.
            return path.empty() ? "" : CgroupDir(each, path);
        }
    }
    for (const CgroupMount& each : mounts) {
        const std::string dir = CgroupDir(each, OwnCgroupPath(""));
        // cgroup.controllers names the controllers available in that very cgroup, so a cgroup2
        // tree counts only if the controller reaches this process's own level.
        if (each.v2 && HasWord(FirstLine(dir + "/cgroup.controllers"), controller, ' ')) {
            *mount = each;
            return dir;
        }
    }
    return "";
}

// The CPU quota of one cgroup as CPUs' worth of time; 0 when it has none.
double CgroupQuota(const std::string& dir, bool v2) {
    // cpu.max holds the limit and the period on one line: "150000 100000" gives 1.5 CPUs, while
    // "max 100000" means no limit and gives 0.
    if (v2) {
        std::istringstream max(FirstLine(dir + "/cpu.max"));
        std::string limit;
        double period = 0;
        return max >> limit >> period && limit != "max" && period > 0 ? std::stod(limit) / period
                                                                      : 0;
    }
    const std::string limit = FirstLine(dir + "/cpu.cfs_quota_us");
    const std::string period = FirstLine(dir + "/cpu.cfs_period_us");
    // In v1 a quota of -1 means no limit, hence the test for the sign. The period is checked
    // before it is divided by.
    if (limit.empty() || limit[0] == '-' || period.empty() || std::stod(period) <= 0) {
        return 0;
    }
    return std::stod(limit) / std::stod(period);
}

// The tightest quota on the way from this cgroup up to the hierarchy's
// root: a quota on a parent (a container's, a slice's) holds its children.
double QuotaCpus(const std::string& dir, const CgroupMount& mount) {
    // Starting from /sys/fs/cgroup/a/b with the mount at /sys/fs/cgroup, this reads b, then a,
    // then the mount point, and stops there. Quotas of 4 on b and 1.5 on a give 1.5. The directory
    // must lie at or below the mount point, since the loop ends by comparing lengths.
    double tightest = 0;
    for (std::string at = dir;; at = at.substr(0, at.rfind('/'))) {
        const double quota = CgroupQuota(at, mount.v2);
        if (quota > 0 && (tightest == 0 || quota < tightest)) {
            tightest = quota;
        }
        if (at.size() <= mount.point.size()) {
            return tightest;
        }
    }
}

// A whole decimal number, sign and all, with nothing after it.
bool WholeNumber(const std::string& text, long long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll does not reset errno on success, so an old error would make a good number look bad.
    // A number too large sets ERANGE and is refused. The value is written before these checks, so
    // on false the caller must not rely on it.
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// The mask is the hexadecimal text of CapEff. For bit 23, a mask of 800000 gives true and 200000,
// which is bit 21 alone, gives false.
bool HasCapability(const std::string& hexMask, int bit) {
    if (hexMask.empty()) {
        return false;
    }
    unsigned long long mask = std::stoull(hexMask, nullptr, 16);
    return (mask >> bit & 1) != 0;
}

// No limit becomes the largest value, so callers can compare with a plain less-than. A failed call
// gives 0, which counts as having no right.
unsigned long long SoftLimit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) {
        return 0;
    }
    return limit.rlim_cur == RLIM_INFINITY ? ~0ULL : limit.rlim_cur;
}

// Asks the kernel for SCHED_RR at each priority from 1 up to 2, on a thread
// of its own that then ends, so that this process's own threads keep
// theirs. Sets the highest it gave and the errno of the first refusal.
void AskForRealTime(Place* place) {
    std::thread asker([place] {
        // rtGranted is both the loop counter and the result. If priority 1 is granted and 2
        // refused, the return leaves it at 1 with the errno of the refusal; if both are granted it
        // ends at 2 and rtRefusal stays 0.
        for (place->rtGranted = 0; place->rtGranted < 2; ++place->rtGranted) {
            sched_param param{};
            param.sched_priority = place->rtGranted + 1;
            if (sched_setscheduler(0, SCHED_RR, &param) != 0) {
                place->rtRefusal = errno;
                return;
            }
        }
    });
    asker.join();
}

// Runs inside the initialisation of ThisPlace's static, so nothing called from here may call
// ThisPlace: entering that initialisation again is undefined. The place starts zeroed, which is
// why quotaCpus reads as no quota when there is no cpu cgroup.
Place ReadPlace() {
    Place place{};
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                place.cpus.push_back(static_cast<int>(cpu));
            }
        }
    }
    place.cpusAllowedList = TaskStatusField(getpid(), getpid(), "Cpus_allowed_list");
    place.machineCpus = MachineCpus();
    place.root = geteuid() == 0;
    const std::string effective = TaskStatusField(getpid(), getpid(), "CapEff");
    // Capability numbers from linux/capability.h.
    place.capSysAdmin = HasCapability(effective, 21);
    place.capSysNice = HasCapability(effective, 23);
    place.capSysResource = HasCapability(effective, 24);
    place.realTimeUnheld = RealTimeUnheld();
    place.rtprioLimit = SoftLimit(RLIMIT_RTPRIO);
    AskForRealTime(&place);
    place.niceLimit = SoftLimit(RLIMIT_NICE);
    errno = 0;
    place.nice = getpriority(PRIO_PROCESS, 0);

    const std::vector<CgroupMount> mounts = ReadCgroupMounts();
    bool v1 = false;
    bool v2 = false;
    for (const CgroupMount& mount : mounts) {
        v1 = v1 || !mount.v2;
        v2 = v2 || mount.v2;
    }
    place.flavour = v1 && v2 ? CgroupFlavour::Hybrid
                    : v1     ? CgroupFlavour::V1
                    : v2     ? CgroupFlavour::V2
                             : CgroupFlavour::None;
    CgroupMount cpuMount{};
    CgroupMount cpusetMount{};
    place.cpuCgroup = ControllerCgroup(mounts, "cpu", &cpuMount);
    place.cpusetCgroup = ControllerCgroup(mounts, "cpuset", &cpusetMount);
    place.cpusetV2 = cpusetMount.v2;
    // Without real-time group scheduling (cgroup2, or a kernel built
    // without it) there is no cpu.rt_runtime_us to refuse real-time.
    place.groupRtRuntime = -1;
    place.groupRtPeriod = 0;
    if (!place.cpuCgroup.empty()) {
        if (!WholeNumber(FirstLine(place.cpuCgroup + "/cpu.rt_runtime_us"),
                         &place.groupRtRuntime) ||
            !WholeNumber(FirstLine(place.cpuCgroup + "/cpu.rt_period_us"), &place.groupRtPeriod)) {
            // One of the two numbers may have been stored before the other failed, so the runtime
            // is put back to -1 and half a pair is not taken for a limit.
            place.groupRtRuntime = -1;
        }
        place.quotaCpus = QuotaCpus(place.cpuCgroup, cpuMount);
    }
    if (!WholeNumber(FirstLine("/proc/sys/kernel/sched_rt_runtime_us"), &place.rtRuntime) ||
        !WholeNumber(FirstLine("/proc/sys/kernel/sched_rt_period_us"), &place.rtPeriod)) {
        // An unreadable budget is recorded like one that is off. NeedRealTimeHeldBack then takes
        // the kernel as unlimited and does not divide by this period.
        place.rtRuntime = -1;
        place.rtPeriod = 0;
    }
    place.preemptRt = FirstLine("/sys/kernel/realtime") == "1";
    ReadCpuList(FirstLine("/sys/devices/system/cpu/isolated"), &place.isolcpus);
    std::vector<int> partitions;
    ReadCpuList(FirstLine("/sys/fs/cgroup/cpuset.cpus.isolated"), &partitions);
    place.isolated = place.isolcpus;
    place.isolated.insert(place.isolated.end(), partitions.begin(), partitions.end());
    // std::unique drops only neighbouring duplicates, so the list has to be sorted first: {2,3}
    // from isolcpus and {3,5} from partitions end as {2,3,5}.
    std::sort(place.isolated.begin(), place.isolated.end());
    place.isolated.erase(std::unique(place.isolated.begin(), place.isolated.end()),
                         place.isolated.end());
    // The two cgroup versions name the effective list differently, hence the choice by cpusetV2.
    // The effective list is read because it also reflects what the parents of the cgroup allow.
    if (place.cpusetCgroup.empty() ||
        !ReadCpuList(FirstLine(place.cpusetCgroup + (place.cpusetV2 ? "/cpuset.cpus.effective"
                                                                    : "/cpuset.effective_cpus")),
                     &place.cpusetCpus)) {
        place.cpusetCpus = OnlineCpus();
    }
    return place;
}

} // namespace

const char* FlavourName(CgroupFlavour flavour) {
    switch (flavour) {
    case CgroupFlavour::V1:
        return "cgroup v1";
    case CgroupFlavour::V2:
        return "cgroup v2";
    case CgroupFlavour::Hybrid:
        return "cgroup v1 beside a cgroup2 tree";
    case CgroupFlavour::None:
        break;
    }
    return "no cgroup hierarchy";
}

// The static is initialised once, even if several threads arrive together. A test that changes its
// affinity or limits later still gets the values from the first call.
const Place& ThisPlace() {
    static const Place place = ReadPlace();
    return place;
}

std::vector<int> OnlineCpus() {
    std::vector<int> cpus;
    return ReadCpuList(FirstLine("/sys/devices/system/cpu/online"), &cpus) ? cpus
                                                                           : std::vector<int>{};
}

std::vector<int> MachineCpus() {
    return OnlineCpus();
}

// With 4 CPUs a quota of 1.5 gives 1.5, while a quota of 8 gives 4, as a quota cannot add CPUs.
double OfferedCpus(const std::vector<int>& cpus) {
    const double quota = ThisPlace().quotaCpus;
    const double count = static_cast<double>(cpus.size());
    return quota > 0 && quota < count ? quota : count;
}

int SpinnersAllowed(int wanted, const std::vector<int>& cpus) {
    // Fewer than the time offered, and never the last CPU of the set.
    const int belowOffered = static_cast<int>(std::ceil(OfferedCpus(cpus))) - 1;
    const int belowCpus = static_cast<int>(cpus.size()) - 1;
    return std::max(0, std::min({wanted, belowOffered, belowCpus}));
}

// Four workers on 2 CPUs get 0.5 each. Two workers on 4 CPUs get 1, because a single thread cannot
// use more than one CPU. The worker count must not be 0.
double FairShare(int workers, const std::vector<int>& cpus) {
    const double share = OfferedCpus(cpus) / workers;
    return share < 1 ? share : 1;
}

std::string NeedSpinners(int workers, const std::vector<int>& cpus) {
    if (SpinnersAllowed(workers, cpus) >= workers) {
        return "";
    }
    std::ostringstream text;
    text << "too few CPUs for " << workers << " busy worker(s) at top priority: the place offers "
         << CpuList(cpus);
    if (ThisPlace().quotaCpus > 0) {
        text << " under a quota of " << ThisPlace().quotaCpus << " CPUs";
    }
    text << ", and a CPU's worth must stay free";
    return text.str();
}

std::string NeedCpu(int cpu, const std::string& why) {
    const std::vector<int>& cpus = ThisPlace().cpus;
    if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) {
        return "";
    }
    return "CPU " + std::to_string(cpu) + " is not among the CPUs this process may use (" +
           ThisPlace().cpusAllowedList + "): " + why;
}

std::string RealTimeUnheld() {
    const std::string releasePath = "/proc/sys/kernel/osrelease";
    const std::string release = FirstLine(releasePath);
    // From "6.1.0-18-amd64" this takes 6, the dot and 1, and leaves the rest unread. Major and
    // minor are compared as numbers, so 6.9 counts as earlier than 6.12, which a comparison of
    // text would get wrong.
    std::istringstream version(release);
    int major = 0;
    char dot = 0;
    int minor = 0;
    if (!(version >> major >> dot >> minor) || dot != '.') {
        return "the kernel's release cannot be read (" + releasePath + ": \"" + release + "\")";
    }
    if (major > 6 || (major == 6 && minor >= 12)) {
        const std::string fairServer = "/sys/kernel/debug/sched/fair_server";
        // With the error_code overload, a directory that is absent or may not be read yields no
        // entries instead of throwing. The function then returns "", so only a runtime that is
        // seen to be 0 counts as off.
        std::error_code unreadable;
        for (const auto& entry : std::filesystem::directory_iterator(fairServer, unreadable)) {
            const std::string cpu = entry.path().filename().string();
            if (cpu.compare(0, 3, "cpu") == 0 && FirstLine(entry.path() / "runtime") == "0") {
                return "the kernel's fair server is off (" + fairServer + "/" + cpu + "/runtime 0)";
            }
        }
        return "";
    }
    const std::string runtimePath = "/proc/sys/kernel/sched_rt_runtime_us";
    const std::string periodPath = "/proc/sys/kernel/sched_rt_period_us";
    long long runtime = 0;
    long long period = 0;
    if (!WholeNumber(FirstLine(runtimePath), &runtime) ||
        !WholeNumber(FirstLine(periodPath), &period)) {
        return "the kernel's real-time budget cannot be read (" + runtimePath + ", " + periodPath +
               ")";
    }
    // 950000 of 1000000 passes as held back; -1, or 1000000 of 1000000, does not. A runtime of 0
    // also passes, since it leaves real-time threads no time at all.
    if (runtime < 0 || runtime >= period) {
        return "the kernel's real-time budget is off (sched_rt_runtime_us " +
               std::to_string(runtime) + " of " + std::to_string(period) + ", Linux " + release +
               ")";
    }
    return "";
}

// Returns the first reason that applies, so the order decides what a skip reports. The kernel-wide
// facts come before those of this process's own cgroup.
std::string NeedRealTimeHeldBack() {
    const Place& place = ThisPlace();
    if (!place.realTimeUnheld.empty()) {
        return place.realTimeUnheld +
               ": the program does not use real-time there, and no test spins at real-time "
               "priority";
    }
    if (place.preemptRt) {
        return "a PREEMPT_RT kernel (/sys/kernel/realtime 1): the program does not use "
               "real-time there, where the kernel's own threads run at SCHED_FIFO 1";
    }
    if (place.groupRtRuntime == 0) {
        return "real-time is refused in this process's cpu cgroup (" + place.cpuCgroup +
               " has cpu.rt_runtime_us 0)";
    }
    // A smaller share of the period than the kernel's budget: the program
    // takes nice -20 there, which holds a CPU better.
    const bool groupLimited = place.groupRtRuntime >= 0;
    // Shares are compared and not runtimes, because the periods may differ: 500000 of 1000000 is
    // 0.5, below the kernel's 0.95, and rules real-time out, while an equal share passes. When the
    // kernel sets no limit, any limit on the group counts as the smaller one.
    const bool kernelUnlimited = place.rtRuntime < 0 || place.rtPeriod <= 0;
    if (groupLimited && place.groupRtPeriod > 0 &&
        (kernelUnlimited ||
         static_cast<double>(place.groupRtRuntime) / static_cast<double>(place.groupRtPeriod) <
             static_cast<double>(place.rtRuntime) / static_cast<double>(place.rtPeriod))) {
        return "this process's cpu cgroup has a smaller real-time budget than the kernel's (" +
               place.cpuCgroup + ": " + std::to_string(place.groupRtRuntime) + " of " +
               std::to_string(place.groupRtPeriod) + " us): the program does not use real-time";
    }
    return "";
}

std::vector<int> ProgramCpus(const std::vector<int>& affinity) {
    const Place& place = ThisPlace();
    std::vector<int> lessIsolated;
    std::vector<int> isolatedAllowed;
    for (int cpu : place.cpusetCpus) {
        const bool isolated =
            std::find(place.isolcpus.begin(), place.isolcpus.end(), cpu) != place.isolcpus.end();
        (isolated ? isolatedAllowed : lessIsolated).push_back(cpu);
    }
    // With cpuset CPUs 0 to 3 and isolcpus 2 and 3, an affinity of {0,1} equals lessIsolated and
    // gives all four, while {0} was chosen by someone and is returned unchanged. The vectors are
    // compared in order, so the affinity must be listed lowest first.
    if (isolatedAllowed.empty() || affinity != lessIsolated) {
        return affinity;
    }
    return place.cpusetCpus;
}

std::string NeedRealTime() {
    return NeedRealTime(1);
}

// Checks the right to the priority first, then whether the kernel holds real-time back, and last
// what the kernel really granted, so that the most specific cause is reported. The priority must
// be 1 or 2, because AskForRealTime tries nothing higher.
std::string NeedRealTime(int rtPriority) {
    const Place& place = ThisPlace();
    const std::string wanted = "SCHED_RR " + std::to_string(rtPriority);
    if (!place.capSysNice && place.rtprioLimit < static_cast<unsigned long long>(rtPriority)) {
        return wanted + " is refused to this process: no CAP_SYS_NICE and RLIMIT_RTPRIO " +
               std::to_string(place.rtprioLimit);
    }
    const std::string heldBack = NeedRealTimeHeldBack();
    if (!heldBack.empty()) {
        return heldBack;
    }
    if (place.rtGranted < rtPriority) {
        return "the kernel refuses " + wanted + " to a thread of this process (" +
               std::strerror(place.rtRefusal) + ")";
    }
    return "";
}
