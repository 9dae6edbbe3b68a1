// Running the real program for end-to-end tests: a child in a process
// group of its own, driven through pipes, always killed whole at the end,
// and what the kernel says about its threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    std::string outputText; // all stdout read so far
    std::string errorText;  // all stderr read so far
    bool exited = false;
    int status = 0; // waitpid status, once exited
};

// Starts argv[0] (a path) with the arguments, in a new process group.
bool StartChild(const std::vector<std::string>& argv, ChildProcess* child);

void WriteInput(ChildProcess* child, const std::string& text);
void CloseInput(ChildProcess* child);

// Reads stdout and stderr until done(outputText) holds or the time is up.
// Returns whether done held.
bool ReadUntil(ChildProcess* child, bool (*done)(const std::string&, const void*),
               const void* context, int timeoutMs);

// Reads what comes for the given time.
void ReadFor(ChildProcess* child, int milliseconds);

// Waits for the child to exit, reading its output meanwhile. False if it
// still runs after the time.
bool WaitForExit(ChildProcess* child, int timeoutMs);

// Kills the child's whole process group and reaps it. Safe to call twice.
void KillChild(ChildProcess* child);

// Kills the child when the test's scope ends, whatever the outcome.
struct ChildGuard {
    ChildProcess* child;
    ~ChildGuard() { KillChild(child); }
};

// The kernel's thread ids of a process; the first is the main thread.
std::vector<pid_t> ThreadIds(pid_t pid);

struct TaskStat {
    unsigned long long cpuTicks; // utime + stime
    long nice;
    int processor; // the CPU it last ran on
};
bool ReadTaskStat(pid_t pid, pid_t tid, TaskStat* stat);

// A field of /proc/<pid>/task/<tid>/status, such as "Cpus_allowed_list".
std::string TaskStatusField(pid_t pid, pid_t tid, const std::string& field);

// The online CPUs the kernel lists in /sys/devices/system/cpu/online.
std::vector<int> OnlineCpus();

// The exact text the program writes for its banner and prompt.
extern const std::string Banner;
extern const std::string Prompt;
std::string SuccessReport(int cpu, long long mask);
std::string RefusalReport(int cpu, unsigned long code);
std::string WorkerLine(int threadNumber);
