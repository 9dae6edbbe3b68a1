#include "guest_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "cpu_list.h"
#include "guest_kernel.h"
#include "guest_record.h"
#include "proc_task.h"

namespace {

long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// How often a hold's window samples each task's schedstat.
constexpr long long SampleIntervalNs = 2000000;

void SleepUntil(long long deadlineNs) {
    for (long long left = deadlineNs - NowNs(); left > 0; left = deadlineNs - NowNs()) {
        timespec pause{static_cast<time_t>(left / 1000000000LL),
                       static_cast<long>(left % 1000000000LL)};
        nanosleep(&pause, nullptr);
    }
}

long long Number(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Each CPU's local timer interrupts: the LOC row of /proc/interrupts, whose
// columns are those of its first line (CPU0 CPU1 ...), one per online CPU.
std::map<int, long long> LocalTimerInterrupts() {
    std::istringstream table(ReadText("/proc/interrupts"));
    std::string header;
    std::getline(table, header);
    std::vector<int> columns;
    std::istringstream names(header);
    for (std::string name; names >> name;) {
        columns.push_back(std::atoi(name.c_str() + 3));
    }
    std::map<int, long long> counts;
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::string label;
        if (words >> label && label == "LOC:") {
            long long count = 0;
            for (size_t i = 0; i < columns.size() && words >> count; ++i) {
                counts[columns[i]] = count;
            }
        }
    }
    return counts;
}

// A task's schedstat held open: the time it ran and waited runnable, in
// ns, and its slices.
struct Schedstat {
    int fd = -1;
    long long runNs = 0;
    long long waitNs = 0;
    long long slices = 0;

    void Read() {
        char text[128] = "";
        const ssize_t got = fd < 0 ? -1 : pread(fd, text, sizeof text - 1, 0);
        text[got > 0 ? got : 0] = '\0';
        std::istringstream(text) >> runNs >> waitNs >> slices;
    }
};

// One task's window. The kernel adds to a running task's time at its CPU's
// tick and when it leaves the CPU, and a nohz_full CPU with one task ticks
// once a second, so what schedstat shows may lag by up to a second. The
// hold is taken between the first and the last sample at which the time
// had grown: at each it is as the kernel last added it, a moment before.
struct Window {
    Schedstat clock;
    Schedstat first;
    long long firstGrownNs = -1;
    Schedstat grown;
    long long grownNs = -1;
    long long nonvoluntary = 0;
    long long voluntary = 0;

    void Sample(long long now) {
        const long long before = clock.runNs;
        clock.Read();
        if (clock.runNs != before) {
            if (firstGrownNs < 0) {
                first = clock;
                firstGrownNs = now;
            }
            grown = clock;
            grownNs = now;
        }
    }
};

void ReadSwitches(const MeasuredTask& task, Window* window, int sign) {
    window->nonvoluntary +=
        sign * Number(TaskStatusField(task.pid, task.tid, "nonvoluntary_ctxt_switches"));
    window->voluntary +=
        sign * Number(TaskStatusField(task.pid, task.tid, "voluntary_ctxt_switches"));
}

std::string ClassFields(const Priority& priority) {
    return " policy=" + std::to_string(priority.policy) +
           " rt_priority=" + std::to_string(priority.rtPriority) +
           " nice=" + std::to_string(priority.nice);
}

// The lines "name : value" of a table of the kernel's (/proc/PID/sched,
// /proc/PID/io): each name without its trailing blanks, and the first word
// of its value.
std::vector<std::pair<std::string, std::string>> NamedValues(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(' ') + 1);
        std::string word;
        std::istringstream(line.substr(colon + 1)) >> word;
        values.emplace_back(key, word);
    }
    return values;
}

// The value of the field of /proc/PID/sched whose name ends in the given
// one: 6.1 and 6.12 call it "wait_max", older kernels
// "se.statistics.wait_max".
std::string SchedField(const std::string& text, const std::string& name) {
    for (const auto& [key, value] : NamedValues(text)) {
        if (key == name ||
            (key.size() > name.size() &&
             key.compare(key.size() - name.size() - 1, name.size() + 1, "." + name) == 0)) {
            return value;
        }
    }
    return "-";
}

} // namespace

std::string MeasureHold(const std::string& run, const std::vector<MeasuredTask>& tasks, int ms) {
    std::vector<Window> windows(tasks.size());
    std::vector<TaskStat> stats(tasks.size());
    std::vector<Priority> classes;
    for (size_t i = 0; i < tasks.size(); ++i) {
        const std::string path = "/proc/" + std::to_string(tasks[i].pid) + "/task/" +
                                 std::to_string(tasks[i].tid) + "/schedstat";
        windows[i].clock.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        stats[i].processor = -1;
        ReadTaskStat(tasks[i].pid, tasks[i].tid, &stats[i]);
        classes.push_back(ThreadPriority(tasks[i].pid, tasks[i].tid));
    }
    const std::map<int, long long> timerBefore = LocalTimerInterrupts();
    const long long begin = NowNs();
    for (size_t i = 0; i < tasks.size(); ++i) {
        ReadSwitches(tasks[i], &windows[i], -1);
        windows[i].clock.Read();
    }
    std::vector<Schedstat> atBegin;
    for (const Window& window : windows) {
        atBegin.push_back(window.clock);
    }
    const long long end = begin + static_cast<long long>(ms) * 1000000LL;
    for (long long now = NowNs(); now < end; now = NowNs()) {
        for (Window& window : windows) {
            window.Sample(now);
        }
        SleepUntil(now + SampleIntervalNs);
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        windows[i].clock.Read();
        ReadSwitches(tasks[i], &windows[i], 1);
    }
    const long long elapsed = NowNs() - begin;
    const std::map<int, long long> timerAfter = LocalTimerInterrupts();
    std::string lines;
    for (size_t i = 0; i < tasks.size(); ++i) {
        const Window& window = windows[i];
        close(window.clock.fd);
        const int cpu = stats[i].processor;
        const long long timer = timerAfter.count(cpu) != 0 && timerBefore.count(cpu) != 0
                                    ? timerAfter.at(cpu) - timerBefore.at(cpu)
                                    : -1;
        lines += "hold run=" + run + " tid=" + std::to_string(tasks[i].tid) +
                 " cpu=" + std::to_string(cpu) + ClassFields(classes[i]) +
                 " elapsed_ns=" + std::to_string(elapsed) +
                 " grown_span_ns=" + std::to_string(window.grownNs - window.firstGrownNs) +
                 " grown_run_ns=" + std::to_string(window.grown.runNs - window.first.runNs) +
                 " wait_ns=" + std::to_string(window.clock.waitNs - atBegin[i].waitNs) +
                 " slices=" + std::to_string(window.clock.slices - atBegin[i].slices) +
                 " nonvoluntary=" + std::to_string(window.nonvoluntary) +
                 " voluntary=" + std::to_string(window.voluntary) +
                 " local_timer=" + std::to_string(timer) + "\n";
    }
    return lines;
}

std::vector<pid_t> KernelThreadsOn(const std::vector<int>& cpus) {
    std::vector<pid_t> threads;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return threads;
    }
    for (dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // Every kernel thread but kthreadd itself is a child of kthreadd
        // (pid 2); no process of a user is.
        if (pid <= 2 || TaskStatusField(pid, pid, "PPid") != "2") {
            continue;
        }
        std::vector<int> allowed;
        if (ReadCpuList(TaskStatusField(pid, pid, "Cpus_allowed_list"), &allowed) &&
            allowed.size() == 1 && std::find(cpus.begin(), cpus.end(), allowed[0]) != cpus.end()) {
            threads.push_back(pid);
        }
    }
    closedir(proc);
    return threads;
}

std::string ResetWaits(const std::vector<pid_t>& threads) {
    // The write zeroes every schedstat of the thread, the start of a wait
    // under way too: a thread runnable but not running at that moment ends
    // that wait measured from the clock's zero, the time since boot, and it
    // stands as its longest (6.1-rt showed ktimers/1 "waiting" 73.9 s, its
    // CPU's uptime, in a 600 s run). Such a thread shows it at its next run,
    // which a CPU's own threads get within a few ticks; so a thread whose
    // longest wait outlasts the time since its reset is reset again.
    std::string refusals;
    std::vector<pid_t> pending = threads;
    for (int round = 0; round < 20 && !pending.empty(); ++round) {
        const long long resetNs = NowNs();
        std::vector<pid_t> written;
        for (pid_t pid : pending) {
            const std::string path = "/proc/" + std::to_string(pid) + "/sched";
            if (WriteText(path, "0\n")) {
                written.push_back(pid);
            } else if (round == 0) {
                refusals += "cannot reset " + path + ": " + std::strerror(errno) + "\n";
            }
        }
        SleepUntil(resetNs + 100000000LL);
        pending.clear();
        const double sinceMs = static_cast<double>(NowNs() - resetNs) / 1e6;
        for (pid_t pid : written) {
            const std::string longest =
                SchedField(ReadText("/proc/" + std::to_string(pid) + "/sched"), "wait_max");
            if (longest != "-" && std::strtod(longest.c_str(), nullptr) > sinceMs) {
                pending.push_back(pid);
            }
        }
    }
    for (pid_t pid : pending) {
        refusals += "/proc/" + std::to_string(pid) +
                    "/sched: a wait longer than the time since "
                    "its reset, after 20 resets\n";
    }
    return refusals;
}

std::string WaitFigures(const std::string& run, const std::vector<pid_t>& threads) {
    std::string lines;
    for (pid_t pid : threads) {
        const std::string sched = ReadText("/proc/" + std::to_string(pid) + "/sched");
        if (sched.empty()) {
            continue; // gone since
        }
        std::vector<int> allowed;
        ReadCpuList(TaskStatusField(pid, pid, "Cpus_allowed_list"), &allowed);
        lines += "wait run=" + run + " pid=" + std::to_string(pid) +
                 " name=" + FieldWord(ReadLine("/proc/" + std::to_string(pid) + "/comm")) +
                 " cpu=" + (allowed.size() == 1 ? std::to_string(allowed[0]) : "-") +
                 ClassFields(ThreadPriority(pid, pid)) +
                 " wait_max_ms=" + SchedField(sched, "wait_max") +
                 " wait_sum_ms=" + SchedField(sched, "wait_sum") +
                 " wait_count=" + SchedField(sched, "wait_count") + "\n";
    }
    return lines;
}

std::string CallCounts(const std::string& run, pid_t pid) {
    std::string fields;
    for (const auto& [key, value] : NamedValues(ReadText("/proc/" + std::to_string(pid) + "/io"))) {
        fields += " " + key + "=" + FieldWord(value);
    }
    return "io run=" + run + (fields.empty() ? " unreadable=1" : fields) + "\n";
}
