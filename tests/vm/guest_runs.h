// The runs of the linux-vm suite and their record: what the guest's side
// (guest_side.cpp) runs in the 160-CPU virtual machine and writes to its
// result channel, and what the host's checker (check_runs.cpp) reads back
// and judges. One table and one record format for both sides, so that they
// cannot drift apart.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The machine that tests/vm/run-vm asks qemu for: two packages of 40 cores
// with two hardware threads each.
constexpr int GuestCpus = 160;
constexpr int GuestThreadsPerCore = 2;
constexpr int GuestPackages = 2;

struct GuestRun {
    const char* program; // its name in the guest's root, and the run's name
    int maskBits;        // the program's machine word, the width of a processor group
    int workers;
};

// As many workers as the guest may spin (GuestCpus - 1: the last CPU is
// left to the guest's side and the kernel), so that the runs cross every
// processor group's end: CPUs 63/64 and 127/128 in the 64-bit program, and
// every 32nd in the 32-bit one.
constexpr GuestRun GuestRuns[] = {
    {"thread-demo-x86_64", 64, GuestCpus - 1},
    {"thread-demo-i386", 32, GuestCpus - 1},
};

// What the guest's kernel showed of one worker thread while it was frozen.
struct WorkerView {
    pid_t tid;
    int processor;           // the CPU it last ran on, stat field 39
    int rtPriority;          // field 40
    int policy;              // field 41
    std::string cpusAllowed; // Cpus_allowed_list of its status
};

struct RunRecord {
    std::string program;
    int workers = 0;                 // the count given to the program
    bool arrived = false;            // every report and worker line came within the time
    long long arrivedMs = 0;         // from the count written to the last of them (or the time out)
    bool frozen = false;             // the run's cgroup reported itself frozen
    std::string output;              // all the program wrote to stdout
    std::string errors;              // and to stderr
    std::vector<WorkerView> threads; // its threads after the main one, in start order
};

// The record of the guest as the result channel carries it: a line on the
// machine, one record per run in the order of GuestRuns, then "done".
// Texts go with their length first, since the reports end in no line feed.
std::string MachineRecord(const std::string& cpusOnline, long long rtBudgetUs);
std::string RefusalRecord(const std::string& reason);
std::string RunRecordText(const RunRecord& run);
extern const char* const DoneRecord;

// The guest's record read back. complete: it ended in DoneRecord; refusal:
// why the guest did not run the programs, when it did not.
struct GuestRecord {
    std::string machine;
    std::string refusal;
    std::vector<RunRecord> runs;
    bool complete = false;
    std::string unreadable; // where the record could not be read, if anywhere
};
GuestRecord ReadGuestRecord(const std::string& text);
