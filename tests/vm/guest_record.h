// The record a guest of the VM suites writes to its result channel (the
// second serial port, kept in a file by tests/vm/run-vm), written by the
// guest's side and read back by the host's checker: one format for both.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// What the guest's kernel showed of one worker thread while it was frozen.
struct WorkerView {
    pid_t tid;
    int processor;           // the CPU it last ran on, stat field 39
    int rtPriority;          // field 40
    int policy;              // field 41
    long nice;               // field 19
    std::string cpusAllowed; // Cpus_allowed_list of its status
};

struct RunRecord {
    std::string name;
    int workers = 0;         // the count given to the program
    bool arrived = false;    // every report and worker line came within the time
    long long arrivedMs = 0; // from the count written to the last of them (or the time out)
    long long spunMs = 0;    // how long the workers spun after that, before the freeze
    bool frozen = false;     // the run's cgroup reported itself frozen
    int exitCode = -1;       // a test binary's, once it ended by itself
    std::string output;      // all the program wrote to stdout
    std::string errors;      // and to stderr, and anything that kept the run from its start
    std::string notes;       // what the guest's side saw of the kernel on the way, to be shown
    std::string figures;     // the benchmark's figures of the run, a line each (guest_figures.h)
    std::vector<WorkerView> threads; // its threads after the main one, in start order
};

// A fact of the guest's kernel, as it read: a name and the file's text.
using KernelFact = std::pair<std::string, std::string>;

// The record as the result channel carries it: a line on the machine, its
// facts, one record per run in the order of the guest's runs, the
// kernel's log where the guest judges it, then "done". Texts go with their
// length first, since the reports end in no line feed.
std::string MachineRecord(const std::string& cpusOnline, const std::string& rtBudget);
std::string FactRecord(const KernelFact& fact);
std::string RefusalRecord(const std::string& reason);
std::string RunRecordText(const RunRecord& run);
std::string KernelLogRecord(const std::string& log);
extern const char* const DoneRecord;

// The guest's record read back. complete: it ended in DoneRecord; refusal:
// why the guest did not run the programs, when it did not.
struct GuestRecord {
    std::string machine;
    std::vector<KernelFact> facts;
    std::string refusal;
    std::vector<RunRecord> runs;
    bool hasKernelLog = false;
    std::string kernelLog;
    bool complete = false;
    std::string unreadable; // where the record could not be read, if anywhere
};
GuestRecord ReadGuestRecord(const std::string& text);

// The fact of that name; "" when the record has none.
std::string FactOf(const GuestRecord& record, const std::string& name);

// A text as the value of a field of the benchmark's figures, which are
// words of name=value split at blanks: its blanks made underscores, "-"
// for none.
std::string FieldWord(std::string text);
