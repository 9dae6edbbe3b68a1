// What the kernel reports of a thread in /proc/<pid>/task/<tid>: the one
// reader of it for every test, of the program's threads and of the test's
// own alike (a process's main thread is the task whose id is its pid).
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

struct TaskStat {
    char state;                  // R running or runnable, S sleeping, ...
    unsigned long long cpuTicks; // utime + stime
    long nice;
    unsigned long long startTime; // in clock ticks after boot
    int processor;                // the CPU it last ran on
    int rtPriority;               // 1..99 under a real-time policy, else 0
    int policy;                   // SCHED_OTHER, SCHED_RR, ...
};
bool ReadTaskStat(pid_t pid, pid_t tid, TaskStat* stat);

// The scheduling the kernel reports for a thread: stat's policy (field
// 41), rt_priority (40) and nice (19).
struct Priority {
    int policy; // SCHED_OTHER, SCHED_RR, ...
    int rtPriority;
    long nice;
};
// A real-time thread keeps a nice value that is not in force: it is not
// compared.
bool operator==(const Priority& a, const Priority& b);
// "SCHED_RR 1", "SCHED_OTHER nice -20": equal texts for equal priorities.
std::string Describe(const Priority& priority);
// GoogleTest shows a priority as Describe does.
void PrintTo(const Priority& priority, std::ostream* out);

// The priority of a thread from its stat; policy -1 when it cannot be read.
Priority ThreadPriority(pid_t pid, pid_t tid);

// The kernel's thread ids of a process, from /proc/<pid>/task; the first
// is the main thread.
std::vector<pid_t> ThreadIds(pid_t pid);

// A field of /proc/<pid>/task/<tid>/status, such as "Cpus_allowed_list";
// "" when there is none.
std::string TaskStatusField(pid_t pid, pid_t tid, const std::string& field);
