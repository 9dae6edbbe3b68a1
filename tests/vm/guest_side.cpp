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
// - The benchmark's guests measure each worker over a window of guest time
//   before the freeze (guest_figures.h), and start a peer's spinners in
//   its class on their CPUs as `taskset -c K chrt -r 1` does (this process
//   takes the CPU and the class for the start, so that the child is born
//   with both), and busy processes in sessions of their own beside them.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "child_runner_linux.h"
#include "cpu_list.h"
#include "guest_figures.h"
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
// How long the busy processes of other sessions run before a hold's window.
constexpr int HogsSettleMs = 1000;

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
                  const std::vector<std::string>& command, ChildProcess* child,
                  const ChildOptions& options = {}) {
    const std::string self = std::to_string(getpid());
    if (!WriteText(group + "/cgroup.procs", self)) {
        child->errorText += "cannot join " + group + ": " + std::strerror(errno);
        return false;
    }
    const std::vector<int> own = OwnCpus();
    KeepToCpus(cpus);
    const bool started = StartChild(command, child, options);
    KeepToCpus(own);
    WriteText(CgroupRoot + "/cgroup.procs", self);
    return started;
}

// Children of a run beside its program: a peer's spinners, the busy
// processes of other sessions; all stopped when it goes.
struct Children {
    std::deque<ChildProcess> all;
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children() { Stop(); }
    void Stop() {
        for (ChildProcess& child : all) {
            StopChild(&child);
        }
    }
};

// This process in the class a spinner is to be born with (SpinnerClass::None:
// the normal class at nice 0, as it runs otherwise); "" or what was refused.
std::string TakeClass(SpinnerClass kind) {
    sched_param param{};
    param.sched_priority = kind == SpinnerClass::RoundRobin ? 1 : 0;
    const int policy = kind == SpinnerClass::RoundRobin ? SCHED_RR : SCHED_OTHER;
    if (sched_setscheduler(0, policy, &param) != 0) {
        return std::string("sched_setscheduler: ") + std::strerror(errno) + "\n";
    }
    if (setpriority(PRIO_PROCESS, 0, kind == SpinnerClass::TopNice ? -20 : 0) != 0) {
        return std::string("setpriority: ") + std::strerror(errno) + "\n";
    }
    return "";
}

// The benchmark's spinner on the CPU, in the class, in the cgroup, given a
// worker's number to announce (0: none); it ends by itself after the run's
// whole time, whatever befalls this process.
bool StartSpinner(const GuestRun& run, const std::string& group, int cpu, SpinnerClass kind,
                  int number, const ChildOptions& options, Children* children,
                  std::string* errors) {
    std::vector<std::string> command = {std::string("/") + SpinnerFile,
                                        std::to_string((run.holdMs + run.spinMs) / 1000 + 120)};
    if (number > 0) {
        command.push_back(std::to_string(number));
    }
    ChildProcess& child = children->all.emplace_back();
    const std::string refused = TakeClass(kind);
    const bool started = refused.empty() && StartInGroup(group, {cpu}, command, &child, options);
    *errors += refused + TakeClass(SpinnerClass::None);
    return started;
}

// A busy process of another session on each of the run's hog CPUs.
void StartHogs(const GuestRun& run, Children* hogs, std::string* errors) {
    std::vector<int> cpus;
    ReadCpuList(run.hogCpus, &cpus);
    ChildOptions options;
    options.ownSession = true;
    for (int cpu : cpus) {
        if (!StartSpinner(run, CgroupRoot, cpu, SpinnerClass::None, 0, options, hogs, errors)) {
            *errors += hogs->all.back().errorText;
        }
    }
}

// What follows the arrival of every line: the busy processes of other
// sessions, the hold's window, and the spin, with the waits of the kernel's
// own threads of the workers' CPUs over it. pass lets time go by (reading
// the program's output meanwhile).
void AfterArrival(const GuestRun& run, const std::vector<MeasuredTask>& tasks,
                  const std::function<void(int)>& pass, Children* hogs, RunRecord* record) {
    StartHogs(run, hogs, &record->errors);
    if (run.holdMs > 0) {
        pass(hogs->all.empty() ? 0 : HogsSettleMs);
        record->figures += MeasureHold(run.name, tasks, run.holdMs);
    }
    if (run.spinMs <= 0) {
        return;
    }
    std::vector<int> cpus;
    for (const MeasuredTask& task : tasks) {
        TaskStat stat{};
        if (ReadTaskStat(task.pid, task.tid, &stat)) {
            cpus.push_back(stat.processor);
        }
    }
    if (run.kernelThreadWaits) {
        record->notes += ResetWaits(KernelThreadsOn(cpus));
    }
    const long long spinStart = NowMs();
    pass(run.spinMs);
    record->spunMs = NowMs() - spinStart;
    if (run.kernelThreadWaits) {
        record->figures += WaitFigures(run.name, KernelThreadsOn(cpus));
    }
}

// What the kernel shows of a worker, frozen.
WorkerView ViewOf(pid_t pid, pid_t tid) {
    TaskStat stat{};
    WorkerView view{tid, -1, -1, -1, 0, ""};
    if (ReadTaskStat(pid, tid, &stat)) {
        view.processor = stat.processor;
        view.rtPriority = stat.rtPriority;
        view.policy = stat.policy;
        view.nice = stat.nice;
    }
    view.cpusAllowed = TaskStatusField(pid, tid, "Cpus_allowed_list");
    return view;
}

void Freeze(const std::string& group, RunRecord* record) {
    record->frozen = WriteText(group + "/cgroup.freeze", "1") && WaitFrozen(group);
}

// A peer: a spinner on each of CPUs 0 to workers - 1 in the run's class,
// each announcing its worker's line, then as the program's run.
void RunSpinners(const GuestRun& run, const std::string& group, RunRecord* record) {
    Children spinners;
    const long long start = NowMs();
    record->arrived = true;
    for (int cpu = 0; cpu < run.workers && record->arrived; ++cpu) {
        record->arrived =
            StartSpinner(run, group, cpu, run.spinners, cpu + 1, {}, &spinners, &record->errors);
    }
    const OutputDone announced = AllArrived(0, 1);
    for (ChildProcess& child : spinners.all) {
        const long long left = ArrivalTimeoutMs - (NowMs() - start);
        record->arrived =
            record->arrived && ReadUntil(&child, announced, static_cast<int>(left > 0 ? left : 1));
    }
    record->arrivedMs = NowMs() - start;
    std::vector<MeasuredTask> tasks;
    for (const ChildProcess& child : spinners.all) {
        tasks.push_back(MeasuredTask{ProcessId(child), ProcessId(child)});
    }
    Children hogs;
    if (record->arrived) {
        AfterArrival(
            run, tasks, [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }, &hogs, record);
    }
    Freeze(group, record);
    hogs.Stop();
    for (ChildProcess& child : spinners.all) {
        ReadFor(&child, 50);
        record->output += child.outputText;
        record->errors += child.errorText;
        record->threads.push_back(ViewOf(ProcessId(child), ProcessId(child)));
    }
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
        run.arrivalMs > 0 ? run.arrivalMs : ArrivalTimeoutMs);
    record->arrived = record->arrived && !unheld;
    record->arrivedMs = NowMs() - start;
    Children hogs;
    if (unheld) {
        record->errors += "a worker was at real-time priority with the fair server off: the run "
                          "was frozen at once\n";
    } else if (record->arrived) {
        if (run.countCalls) {
            record->figures += CallCounts(run.name, pid);
        }
        std::vector<MeasuredTask> tasks;
        for (pid_t tid : WorkerThreadIds(pid)) {
            tasks.push_back(MeasuredTask{pid, tid});
        }
        AfterArrival(
            run, tasks, [child](int ms) { ReadFor(child, ms); }, &hogs, record);
    }
    Freeze(group, record);
    hogs.Stop();
    // Whatever was still on its way; anything more than expected is a fault.
    ReadFor(child, 200);
    for (pid_t tid : WorkerThreadIds(pid)) {
        record->threads.push_back(ViewOf(pid, tid));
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
    if (run.spinners != SpinnerClass::None) {
        RunSpinners(run, group, &record);
    } else if (StartInGroup(group, cpus, command, &child)) {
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

// The CPUs the kernel did not bring up itself (maxcpus=), one by one.
void BringCpusOnline(const Guest& guest) {
    const long long start = NowMs();
    for (int cpu = guest.bootCpus; cpu < guest.cpus; ++cpu) {
        const std::string path = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
        if (!WriteText(path, "1")) {
            Say("cannot bring CPU " + std::to_string(cpu) + " online: " + std::strerror(errno));
        }
    }
    Say("CPUs " + std::to_string(guest.bootCpus) + "-" + std::to_string(guest.cpus - 1) +
        " brought online in " + std::to_string(NowMs() - start) + " ms");
    const std::string refused = GiveFairServerToEveryCpu();
    if (!refused.empty()) {
        Say(refused);
    }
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
    const int channel = OpenChannel(argv[1]);
    if (channel < 0) {
        Say(std::string("cannot open the result channel ") + argv[1] + ": " + std::strerror(errno));
        return 1;
    }
    const Guest* guest = GuestNamed(GuestName());
    if (guest != nullptr && guest->bootCpus > 0) {
        BringCpusOnline(*guest);
    }
    // What a login has, once every CPU is up.
    const std::vector<int> loginCpus = OwnCpus();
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
