/*
 * Compares the running kernel with the Guest row it was booted for, gathers facts and the log for
 * the record, and changes the fair server through debugfs. Reads go through ReadText, where an
 * unreadable file looks like an empty one; FileFact keeps the two apart. FairServerHolds chooses
 * which mechanism is examined, the real-time budget or each CPU's fair-server runtime.
 * GiveFairServerToEveryCpu has to precede MachineRefusal where a CPU came online after boot, and
 * what SwitchFairServerOff saves is what PutBack later writes. Functions that return a string
 * report trouble in it, and "" means there was none.
 */
#include "guest_kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "cpu_list.h"

namespace {

const std::string CpuDir = "/sys/devices/system/cpu";
const std::string FairServerDir = "/sys/kernel/debug/sched/fair_server";

// klogctl's actions (syslog(2)): the whole buffer, and its size.
constexpr int ReadWholeLog = 3;
constexpr int LogBufferSize = 10;

// A fact's text: the file's line, or "absent" where it cannot be read.
std::string FileFact(const std::string& path) {
    // A file that opens but is empty gives "", not "absent", so a setting left blank and a kernel
    // without the file stay distinct.
    std::ifstream file(path);
    return file ? ReadLine(path) : "absent";
}

// The CPUs 0 to count - 1 in rising order, so 8 gives 0 to 7. MachineRefusal compares whole
// vectors, so a gap counts as a difference even if the number of CPUs is right.
std::vector<int> ExpectedCpus(int count) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < count; ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus;
}

std::string TopologyRefusal(const Guest& guest, const std::vector<int>& cpus) {
    // A set, so its size is the number of distinct packages: on the guest of 160 CPUs, 160
    // insertions must leave 2 ids.
    std::set<std::string> packages;
    for (int cpu : cpus) {
        const std::string topology = CpuDir + "/cpu" + std::to_string(cpu) + "/topology/";
        std::vector<int> siblings;
        // The list includes the CPU itself, so one thread per core means a list of one, not an
        // empty one.
        if (!ReadCpuList(ReadText(topology + "thread_siblings_list"), &siblings) ||
            siblings.size() != static_cast<size_t>(guest.threadsPerCore)) {
            return "CPU " + std::to_string(cpu) + " has " + std::to_string(siblings.size()) +
                   " hardware threads, not " + std::to_string(guest.threadsPerCore) +
                   " (qemu's default CPU model shows none; -cpu Skylake-Server)";
        }
        packages.insert(ReadLine(topology + "physical_package_id"));
    }
    if (packages.size() != static_cast<size_t>(guest.packages)) {
        return std::to_string(packages.size()) + " packages, not " +
               std::to_string(guest.packages) +
               " (-smp with sockets=" + std::to_string(guest.packages) + ")";
    }
    return "";
}

// From 6.12 the fair server, not the budget, holds real-time threads back.
bool FairServerHolds() {
    utsname names{};
    int major = 0;
    int minor = 0;
    // The parts are compared as numbers: release 6.1 gives minor 1 and is before 6.12, which a
    // comparison as text or as a decimal could get wrong. If uname or the parse fails, the answer
    // is false and the budget is taken to decide.
    return uname(&names) == 0 && std::sscanf(names.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 12));
}

} // namespace

// Reads to the end of the stream instead of asking for the size first, since files in /proc and
// sysfs don't report the length of their content. A file that can't be opened gives "".
std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string ReadLine(const std::string& path) {
    std::string text = ReadText(path);
    // Only the end is trimmed, so line feeds inside a text of several lines stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Sends the text in a single write, because kernel setting files take each write as a whole value.
// Without O_CREAT a missing file is a failure, which is how an absent setting shows.
bool WriteText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even when the write
    // failed.
    return close(fd) == 0 && written;
}

// Returns the first difference found. The online CPUs are checked before the topology, whose loop
// reads a directory for each of them.
std::string MachineRefusal(const Guest& guest) {
    const std::string online = ReadLine(CpuDir + "/online");
    std::vector<int> cpus;
    const std::vector<int> expected = ExpectedCpus(guest.cpus);
    if (!ReadCpuList(online, &cpus) || cpus != expected) {
        return "CPUs " + online + " are online, not " + CpuList(expected) +
               " (qemu brings up only 42 CPUs of a TCG guest in its default memory; -m " +
               guest.memory + ")";
    }
    const std::string topology = TopologyRefusal(guest, cpus);
    if (!topology.empty()) {
        return topology;
    }
    // With nothing isolated the file's blank line reads as "", which matches a guest whose
    // isolated list is "".
    if (ReadLine(CpuDir + "/isolated") != guest.isolated) {
        return "the kernel isolated CPUs '" + ReadLine(CpuDir + "/isolated") + "', not '" +
               guest.isolated + "' as its boot line asks";
    }
    // The file exists only on PREEMPT_RT kernels, so "absent" is the expected answer for the
    // others.
    if (FileFact("/sys/kernel/realtime") != (guest.realtime ? "1" : "absent")) {
        return std::string("the kernel is ") + (guest.realtime ? "not " : "") +
               "PREEMPT_RT (/sys/kernel/realtime), as its package says it is" +
               (guest.realtime ? "" : " not");
    }
    const std::string budget = HoldingBudget();
    // HoldingBudget also returns "" from 6.12, so the fair server must be asked first or each such
    // kernel would be refused. Of the values refused, -1 means no limit on real-time threads and 0
    // leaves them no time.
    if (!FairServerHolds() && (budget.empty() || budget == "-1" || budget == "0")) {
        return "the real-time budget is '" + budget +
               "': busy real-time workers must be held back, and must run";
    }
    // The condition skips the whole loop before 6.12. A runtime of 0 is refused, so this check
    // can't pass between SwitchFairServerOff and PutBack.
    for (int cpu = 0; FairServerHolds() && cpu < guest.cpus; ++cpu) {
        const std::string runtime =
            FileFact(FairServerDir + "/cpu" + std::to_string(cpu) + "/runtime");
        if (runtime == "absent" || runtime == "0") {
            return "CPU " + std::to_string(cpu) + "'s fair-server runtime is " + runtime +
                   ": busy real-time workers must be held back, and must run";
        }
    }
    if (geteuid() != 0) {
        return "not root, so real-time priority may be refused";
    }
    return "";
}

std::string HoldingBudget() {
    return FairServerHolds() ? "" : ReadLine("/proc/sys/kernel/sched_rt_runtime_us");
}

// The names hold no space, because ReadGuestRecord ends a name at the first one. The real-time
// budget is not among the files read, so gathering the facts doesn't spoil a later
// SwitchFairServerOff.
std::vector<KernelFact> KernelFacts(const std::vector<int>& loginCpus) {
    utsname names{};
    uname(&names);
    std::string initCpus;
    std::ifstream status("/proc/1/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            // 18 is the length of "Cpus_allowed_list:"; the search from there passes the tab, so
            // "Cpus_allowed_list:\t0-1" gives "0-1".
            initCpus = line.substr(line.find_first_not_of(" \t", 18));
        }
    }
    return {
        {"release", names.release},
        {"realtime", FileFact("/sys/kernel/realtime")},
        {"isolated", FileFact(CpuDir + "/isolated")},
        {"nohz_full", FileFact(CpuDir + "/nohz_full")},
        {"cpuset.cpus.effective", FileFact("/sys/fs/cgroup/cpuset.cpus.effective")},
        {"cpuset.cpus.isolated", FileFact("/sys/fs/cgroup/cpuset.cpus.isolated")},
        {"init-cpus", initCpus},
        {"login-cpus", CpuList(loginCpus)},
        {"fair-server-runtime-cpu0", FileFact(FairServerDir + "/cpu0/runtime")},
        // How far the log's judgement reaches: the soft lockup detector
        // leaves out the nohz_full CPUs, and without a PMU (none under TCG)
        // there is no hard lockup detector.
        {"hung_task_timeout_secs", FileFact("/proc/sys/kernel/hung_task_timeout_secs")},
        {"rcu_cpu_stall_timeout",
         FileFact("/sys/module/rcupdate/parameters/rcu_cpu_stall_timeout")},
        {"watchdog_cpumask", FileFact("/proc/sys/kernel/watchdog_cpumask")},
        {"nmi_watchdog", FileFact("/proc/sys/kernel/nmi_watchdog")},
    };
}

std::string KernelLog() {
    const int size = klogctl(LogBufferSize, nullptr, 0);
    if (size <= 0) {
        return "";
    }
    std::string log(static_cast<size_t>(size), '\0');
    const int length = klogctl(ReadWholeLog, log.data(), size);
    // The kernel may copy fewer bytes than the buffer holds, so the unused zero bytes are cut off;
    // a failed read leaves an empty log.
    log.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return log;
}

// Every CPU's fair-server runtime file; empty where there is no fair
// server (before 6.12, or debugfs not mounted).
std::vector<std::string> FairServerRuntimes() {
    std::vector<std::string> paths;
    DIR* entries = opendir(FairServerDir.c_str());
    if (entries == nullptr) {
        return paths;
    }
    for (dirent* entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        // Leaves out "." and "..". readdir promises no order, so cpu10 may come before cpu2.
        if (std::strncmp(entry->d_name, "cpu", 3) == 0) {
            paths.push_back(FairServerDir + "/" + entry->d_name + "/runtime");
        }
    }
    closedir(entries);
    return paths;
}

std::string GiveFairServerToEveryCpu() {
    std::string refusals;
    for (const std::string& runtime : FairServerRuntimes()) {
        // An unreadable runtime reads as "", so that CPU is passed over like one that already has
        // a fair server.
        if (ReadLine(runtime) != "0") {
            continue;
        }
        // Its period first: the kernel refuses a runtime beside a period of
        // 0, as these CPUs have.
        const std::string dir = runtime.substr(0, runtime.rfind('/'));
        for (const char* name : {"/period", "/runtime"}) {
            const std::string text = ReadLine(FairServerDir + "/cpu0" + name);
            // A refused period doesn't stop the attempt at the runtime, so one CPU can add two
            // lines.
            if (!WriteText(dir + name, text)) {
                refusals += "cannot write " + text + " to " + dir + name + ": " +
                            std::strerror(errno) + "\n";
            }
        }
    }
    return refusals;
}

std::string SwitchFairServerOff(std::vector<SavedSetting>* saved) {
    const std::vector<std::string> paths = FairServerRuntimes();
    if (paths.empty()) {
        // Reported as a refusal, since "" would tell the caller that the fair servers are off.
        return "no CPU's fair server in " + FairServerDir +
               " (debugfs not mounted, or a kernel before 6.12)\n";
    }
    std::string refusals;
    for (const std::string& path : paths) {
        // Must be read before the 0 is written, or PutBack would restore 0.
        const std::string before = ReadText(path);
        if (WriteText(path, "0")) {
            // Only CPUs that were changed are saved. When some refuse, the others stay at 0, so
            // the caller needs PutBack even after a non-empty result.
            saved->push_back(SavedSetting{path, before});
        } else {
            refusals += "cannot write 0 to " + path + ": " + std::strerror(errno) + "\n";
        }
    }
    return refusals;
}

// Goes on after a failure, so one CPU that refuses doesn't keep the rest from being restored.
std::string PutBack(const std::vector<SavedSetting>& saved) {
    std::string refusals;
    for (const SavedSetting& setting : saved) {
        if (!WriteText(setting.path, setting.text)) {
            refusals += "cannot put " + setting.path + " back: " + std::strerror(errno) + "\n";
        }
    }
    return refusals;
}
