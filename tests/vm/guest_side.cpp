// The guest's side of the VM suites, started by the guest's /init
// (tests/vm/init) in a virtual machine under qemu's TCG: it finds its row
// of the guests' table by the name on its boot line, checks that the
// machine is the one asked for, runs each of the row's runs, and writes
// what the guest's kernel shows of every worker to the result channel
// given as its argument (the second serial port).
//
// Why it is built this way:
// - Under TCG every busy guest CPU is a busy host thread, and a host of
//   two CPUs carries 159 of them at a crawl, where starting a process in
//   the guest costs seconds. So one static program does all of it (no
//   process per file read, no libraries in the initramfs for it), and it
//   freezes the run's cgroup (cgroup v2's cgroup.freeze) as soon as every
//   report and worker line has arrived (or the run's spin is over): frozen
//   threads stop spinning, so the host's CPUs come free, and their stat
//   and status stay readable, with the policy, priority and CPUs the
//   program gave them.
// - It runs on the guest's last CPU, which no worker is given, so that
//   while the workers spin it is not left with what the real-time budget
//   spares. Each program is started with the CPUs its run names, or with
//   those this process had from init, as from a login: the program refuses
//   to bind a worker outside the CPUs it was given.
// - With the fair server off a worker that the program wrongly put at
//   real-time priority would spin unheld; the run is frozen the moment one
//   is seen, before its lines have come.
// - The record goes to a serial port of its own in raw mode: the kernel's
//   messages go to the console (the first port), and the reports end in
//   no line feed, so nothing else may fall between them.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "child_runner_linux.h"
#include "cpu_list.h"
#include "guest_kernel.h"
#include "guest_record.h"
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
constexpr int TestsTimeoutMs = 120000;

const std::string CgroupRoot = "/sys/fs/cgroup";

long long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Progress on the console, between the kernel's messages, with the time
// since boot as they have it.
void Say(const std::string& text) {
    std::printf("[%12.6f] vm-guest: %s\n", static_cast<double>(NowMs()) / 1000.0, text.c_str());
    std::fflush(stdout);
}

// The guest's name, from its boot line.
std::string GuestName() {
    const std::string word = std::string(" ") + GuestNameParameter + "=";
    const std::string line = " " + ReadLine("/proc/cmdline") + " ";
    const size_t at = line.find(word);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + word.size();
    return line.substr(start, line.find(' ', start) - start);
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

std::vector<int> OwnCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(static_cast<size_t>(cpu), &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

void KeepToCpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(static_cast<size_t>(cpu), &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// Starts the command in a cgroup of its own and on the CPUs given: this
// process joins the cgroup and takes the CPUs for the start, so that the
// child is born with both, and then goes back.
bool StartInGroup(const std::string& group, const std::vector<int>& cpus,
                  const std::vector<std::string>& command, ChildProcess* child) {
    const std::string self = std::to_string(getpid());
    if (!WriteText(group + "/cgroup.procs", self)) {
        child->errorText += "cannot join " + group + ": " + std::strerror(errno);
        return false;
    }
    const std::vector<int> own = OwnCpus();
    KeepToCpus(cpus);
    const bool started = StartChild(command, child);
    KeepToCpus(own);
    WriteText(CgroupRoot + "/cgroup.procs", self);
    return started;
}

bool AnyRealTime(pid_t pid) {
    for (pid_t tid : WorkerThreadIds(pid)) {
        const int policy = ThreadPriority(pid, tid).policy;
        if (policy == SCHED_RR || policy == SCHED_FIFO) {
            return true;
        }
    }
    return false;
}

// The workers' lines, then their spin; frozen at once where a worker is
// at real-time priority with the fair server off.
void RunWorkers(const GuestRun& run, const std::string& group, ChildProcess* child,
                RunRecord* record) {
    const pid_t pid = ProcessId(*child);
    const OutputDone arrived =
        AllArrived(static_cast<size_t>(run.workers), static_cast<size_t>(run.workers));
    bool unheld = false;
    const long long start = NowMs();
    WriteInput(child, std::to_string(run.workers) + "\n");
    record->arrived = ReadUntil(
        child,
        [&](const std::string& output) {
            unheld = run.fairServerOff && AnyRealTime(pid);
            return unheld || arrived(output);
        },
        ArrivalTimeoutMs);
    record->arrived = record->arrived && !unheld;
    record->arrivedMs = NowMs() - start;
    if (unheld) {
        record->errors += "a worker was at real-time priority with the fair server off: the run "
                          "was frozen at once\n";
    } else if (record->arrived && run.spinMs > 0) {
        const long long spinStart = NowMs();
        ReadFor(child, run.spinMs);
        record->spunMs = NowMs() - spinStart;
    }
    record->frozen = WriteText(group + "/cgroup.freeze", "1") && WaitFrozen(group);
    // Whatever was still on its way; anything more than expected is a fault.
    ReadFor(child, 200);
    for (pid_t tid : WorkerThreadIds(pid)) {
        TaskStat stat{};
        WorkerView view{tid, -1, -1, -1, 0, ""};
        if (ReadTaskStat(pid, tid, &stat)) {
            view.processor = stat.processor;
            view.rtPriority = stat.rtPriority;
            view.policy = stat.policy;
            view.nice = stat.nice;
        }
        view.cpusAllowed = TaskStatusField(pid, tid, "Cpus_allowed_list");
        record->threads.push_back(view);
    }
}

RunRecord Run(const GuestRun& run, const std::vector<int>& loginCpus) {
    RunRecord record;
    record.name = run.name;
    record.workers = run.workers;
    std::vector<int> cpus = loginCpus;
    if (run.cpus[0] != '\0' && !ReadCpuList(run.cpus, &cpus)) {
        record.errors = std::string("the run's CPUs are no list: ") + run.cpus;
        return record;
    }
    std::vector<SavedSetting> saved;
    if (run.fairServerOff) {
        record.notes += SwitchFairServerOff(&saved);
        if (saved.empty()) {
            record.errors = "the fair server could not be switched off on any CPU";
            return record;
        }
    }
    const std::string group = CgroupRoot + "/" + run.name;
    mkdir(group.c_str(), 0755);
    std::vector<std::string> command = ProgramCommand({}, std::string("/") + run.file);
    if (run.testFilter != nullptr) {
        command.push_back(std::string("--gtest_filter=") + run.testFilter);
    }
    ChildProcess child;
    if (StartInGroup(group, cpus, command, &child)) {
        ChildGuard guard{&child};
        if (run.testFilter != nullptr) {
            CloseInput(&child);
            if (WaitForExit(&child, TestsTimeoutMs)) {
                record.exitCode = child.exitCode;
            }
        } else {
            RunWorkers(run, group, &child, &record);
        }
        record.output = child.outputText;
        record.errors += child.errorText;
    } else {
        record.errors += child.errorText;
    }
    StopChild(&child);
    record.notes += PutBack(saved);
    // A killed task leaves its cgroup a moment after it is reaped.
    for (int tries = 0; rmdir(group.c_str()) != 0 && errno == EBUSY && tries < 100; ++tries) {
        usleep(20000);
    }
    return record;
}

std::string Summary(const RunRecord& record) {
    if (record.workers == 0) {
        return "ended with status " + std::to_string(record.exitCode);
    }
    return std::string(record.arrived ? "every report and worker line"
                                      : "NOT every report and line") +
           " after " + std::to_string(record.arrivedMs) + " ms, spun " +
           std::to_string(record.spunMs) + " ms, " + (record.frozen ? "frozen" : "NOT frozen") +
           ", " + std::to_string(record.threads.size()) + " worker threads read";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vm-guest RESULT-CHANNEL\n");
        return 2;
    }
    const std::vector<int> loginCpus = OwnCpus();
    const int channel = OpenChannel(argv[1]);
    if (channel < 0) {
        Say(std::string("cannot open the result channel ") + argv[1] + ": " + std::strerror(errno));
        return 1;
    }
    const Guest* guest = GuestNamed(GuestName());
    const std::string refusal = guest == nullptr
                                    ? "no guest is named '" + GuestName() + "' on the boot line (" +
                                          GuestNameParameter + "=)"
                                    : MachineRefusal(*guest);
    if (!refusal.empty()) {
        Say("this is not the machine the suite asked for: " + refusal);
        Send(channel, RefusalRecord(refusal));
        return 1;
    }
    KeepToCpus({guest->cpus - 1});
    const std::string held = HoldingBudget();
    const std::string budget =
        held.empty() ? "unread (the fair server holds real-time back)" : held;
    const std::string online = ReadLine("/sys/devices/system/cpu/online");
    Say(std::string("guest ") + guest->name + " as asked: CPUs " + online +
        ", real-time budget (us) " + budget);
    bool sent = Send(channel, MachineRecord(online, budget));
    for (const KernelFact& fact : KernelFacts(loginCpus)) {
        Say(fact.first + ": " + fact.second);
        sent = Send(channel, FactRecord(fact)) && sent;
    }
    for (const GuestRun& run : guest->runs) {
        Say(std::string("running ") + run.name);
        const RunRecord record = Run(run, loginCpus);
        Say(std::string(run.name) + ": " + Summary(record));
        if (!record.notes.empty()) {
            Say(std::string(run.name) + ": " + record.notes);
        }
        sent = Send(channel, RunRecordText(record)) && sent;
        Say(std::string(run.name) + ": its record sent");
    }
    if (guest->judgeKernelLog) {
        sent = Send(channel, KernelLogRecord(KernelLog())) && sent;
    }
    sent = Send(channel, DoneRecord) && sent;
    close(channel);
    return sent ? 0 : 1;
}
