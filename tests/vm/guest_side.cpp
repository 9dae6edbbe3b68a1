// The guest's side of the linux-vm suite, started by the guest's /init
// (tests/vm/init) in a virtual machine of 160 CPUs under qemu's TCG: it
// checks that the machine is the one asked for, runs each program of
// GuestRuns, and writes what the guest's kernel shows of every worker to
// the result channel given as its argument (the second serial port).
//
// Why it is built this way:
// - Under TCG every busy guest CPU is a busy host thread, and a host of
//   two CPUs carries 159 of them at a crawl, where starting a process in
//   the guest costs seconds. So one static program does all of it (no
//   process per file read, no libraries in the initramfs for it), and it
//   freezes the run's cgroup (cgroup v2's cgroup.freeze) as soon as every
//   report and worker line has arrived: frozen threads stop spinning, so
//   the host's CPUs come free, and their stat and status stay readable,
//   with the policy, priority and CPUs the program gave them.
// - It runs on the last CPU, which no worker is given (there are at most
//   GuestCpus - 1), so that while the workers spin it is not left with
//   what the real-time budget spares. The program is started with every
//   CPU, as from a login: it refuses to bind a worker outside the CPUs it
//   was given.
// - The record goes to a serial port of its own in raw mode: the kernel's
//   messages go to the console (the first port), and the reports end in
//   no line feed, so nothing else may fall between them.
// - The machine is checked first, since qemu quietly gives less than it
//   was asked for: only 42 CPUs come up in its default memory, and its
//   default CPU model shows no hardware-thread siblings.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "child_runner_linux.h"
#include "cpu_list.h"
#include "guest_runs.h"
#include "proc_task.h"
#include "run_output.h"
#include "task_watch.h"

namespace {

// Guest time, which under TCG runs with the host's clock however slowly
// the guest's CPUs go. On a host of two CPUs 159 workers have taken from
// 6 s to 160 s to arrive, as the busy ones left more or less of the host
// to the main thread; a run that has not arrived by then is recorded as
// it stands.
constexpr int ArrivalTimeoutMs = 300000;
constexpr int FreezeTimeoutMs = 30000;

const std::string CgroupRoot = "/sys/fs/cgroup";
const std::string CpuDir = "/sys/devices/system/cpu";

long long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Progress on the console, between the kernel's messages, with the time
// since boot as they have it.
void Say(const std::string& text) {
    std::printf("[%12.6f] vm-guest: %s\n", static_cast<double>(NowMs()) / 1000.0, text.c_str());
    std::fflush(stdout);
}

// "" when the machine is the one asked of qemu, else what differs.
std::string MachineRefusal() {
    const std::string online = Trimmed(ReadText(CpuDir + "/online"));
    std::vector<int> cpus;
    std::vector<int> expected;
    for (int cpu = 0; cpu < GuestCpus; ++cpu) {
        expected.push_back(cpu);
    }
    if (!ReadCpuList(online, &cpus) || cpus != expected) {
        return "CPUs " + online + " are online, not " + CpuList(expected) +
               " (qemu brings up only 42 CPUs of a TCG guest in its default memory; -m 2G)";
    }
    std::set<std::string> packages;
    for (int cpu : cpus) {
        const std::string topology = CpuDir + "/cpu" + std::to_string(cpu) + "/topology/";
        std::vector<int> siblings;
        if (!ReadCpuList(ReadText(topology + "thread_siblings_list"), &siblings) ||
            siblings.size() != static_cast<size_t>(GuestThreadsPerCore)) {
            return "CPU " + std::to_string(cpu) + " has " + std::to_string(siblings.size()) +
                   " hardware threads, not " + std::to_string(GuestThreadsPerCore) +
                   " (qemu's default CPU model shows none; -cpu Skylake-Server)";
        }
        packages.insert(Trimmed(ReadText(topology + "physical_package_id")));
    }
    if (packages.size() != static_cast<size_t>(GuestPackages)) {
        return std::to_string(packages.size()) + " packages, not " + std::to_string(GuestPackages) +
               " (-smp 160,sockets=2,cores=40,threads=2)";
    }
    const std::string budget = Trimmed(ReadText("/proc/sys/kernel/sched_rt_runtime_us"));
    if (budget.empty() || budget == "-1" || budget == "0") {
        return "the real-time budget is '" + budget +
               "': busy real-time workers must be held back, and must run";
    }
    if (geteuid() != 0) {
        return "not root, so real-time priority may be refused";
    }
    return "";
}

int OpenChannel(const char* path) {
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (fd >= 0 && tcgetattr(fd, &raw) == 0) {
        // Byte for byte: no line feed turned into a carriage return and one.
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
    }
    return fd;
}

bool Send(int channel, const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = write(channel, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return tcdrain(channel) == 0 || errno == ENOTTY;
}

bool WaitFrozen(const std::string& group) {
    const long long deadline = NowMs() + FreezeTimeoutMs;
    while (ReadText(group + "/cgroup.events").find("frozen 1") == std::string::npos) {
        if (NowMs() > deadline) {
            return false;
        }
        usleep(20000);
    }
    return true;
}

// This process on CPUs first to last.
void KeepToCpus(size_t first, size_t last) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t cpu = first; cpu <= last; ++cpu) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// Starts the program in a cgroup of its own and on every CPU: this process
// joins the cgroup and takes every CPU for the start, so that the child is
// born with both, and then goes back.
bool StartInGroup(const std::string& group, const std::string& program, ChildProcess* child) {
    const std::string self = std::to_string(getpid());
    if (!WriteText(group + "/cgroup.procs", self)) {
        child->errorText += "cannot join " + group + ": " + std::strerror(errno);
        return false;
    }
    KeepToCpus(0, GuestCpus - 1);
    const bool started = StartChild(ProgramCommand({}, program), child);
    KeepToCpus(GuestCpus - 1, GuestCpus - 1);
    WriteText(CgroupRoot + "/cgroup.procs", self);
    return started;
}

RunRecord Run(const GuestRun& run) {
    RunRecord record;
    record.program = run.program;
    record.workers = run.workers;
    const std::string group = CgroupRoot + "/" + run.program;
    mkdir(group.c_str(), 0755);
    ChildProcess child;
    ChildGuard guard{&child};
    if (!StartInGroup(group, std::string("/") + run.program, &child)) {
        record.errors = child.errorText;
        return record;
    }
    const long long start = NowMs();
    WriteInput(&child, std::to_string(run.workers) + "\n");
    record.arrived = ReadUntil(
        &child, AllArrived(static_cast<size_t>(run.workers), static_cast<size_t>(run.workers)),
        ArrivalTimeoutMs);
    record.arrivedMs = NowMs() - start;
    record.frozen = WriteText(group + "/cgroup.freeze", "1") && WaitFrozen(group);
    // Whatever was still on its way; anything more than expected is a fault.
    ReadFor(&child, 200);
    record.output = child.outputText;
    record.errors = child.errorText;
    const pid_t pid = ProcessId(child);
    for (pid_t tid : WorkerThreadIds(pid)) {
        TaskStat stat{};
        WorkerView view{tid, -1, -1, -1, ""};
        if (ReadTaskStat(pid, tid, &stat)) {
            view.processor = stat.processor;
            view.rtPriority = stat.rtPriority;
            view.policy = stat.policy;
        }
        view.cpusAllowed = TaskStatusField(pid, tid, "Cpus_allowed_list");
        record.threads.push_back(view);
    }
    StopChild(&child);
    // A killed task leaves its cgroup a moment after it is reaped.
    for (int tries = 0; rmdir(group.c_str()) != 0 && errno == EBUSY && tries < 100; ++tries) {
        usleep(20000);
    }
    return record;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vm-guest RESULT-CHANNEL\n");
        return 2;
    }
    const int channel = OpenChannel(argv[1]);
    if (channel < 0) {
        Say(std::string("cannot open the result channel ") + argv[1] + ": " + std::strerror(errno));
        return 1;
    }
    const std::string refusal = MachineRefusal();
    if (!refusal.empty()) {
        Say("this is not the machine the suite asked for: " + refusal);
        Send(channel, RefusalRecord(refusal));
        return 1;
    }
    KeepToCpus(GuestCpus - 1, GuestCpus - 1);
    const std::string budget = Trimmed(ReadText("/proc/sys/kernel/sched_rt_runtime_us"));
    Say("machine as asked: CPUs " + Trimmed(ReadText(CpuDir + "/online")) + ", real-time budget " +
        budget + " us");
    bool sent =
        Send(channel, MachineRecord(Trimmed(ReadText(CpuDir + "/online")), std::stoll(budget)));
    for (const GuestRun& run : GuestRuns) {
        Say(std::string("running ") + run.program + " with " + std::to_string(run.workers) +
            " workers");
        const RunRecord record = Run(run);
        Say(std::string(run.program) + ": " +
            (record.arrived ? "every report and worker line" : "NOT every report and line") +
            " after " + std::to_string(record.arrivedMs) + " ms, " +
            (record.frozen ? "frozen" : "NOT frozen") + ", " +
            std::to_string(record.threads.size()) + " worker threads read");
        sent = Send(channel, RunRecordText(record)) && sent;
        Say(std::string(run.program) + ": its record sent");
    }
    sent = Send(channel, DoneRecord) && sent;
    close(channel);
    return sent ? 0 : 1;
}
