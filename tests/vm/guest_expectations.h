// What each worker of a guest's run must show, worked out from the
// guests' table and from what the guest's kernel said of itself (its
// record's facts), with the rotation and the masks of the expectations
// (tests/linux/expectations.h).
#pragma once

#include <string>
#include <vector>

#include "guest_record.h"
#include "guest_runs.h"
#include "proc_task.h"

// The guest's kernel as its record tells it.
struct GuestFacts {
    bool realtime;              // /sys/kernel/realtime reads 1
    std::vector<int> isolated;  // /sys/devices/system/cpu/isolated
    std::vector<int> loginCpus; // what a program started from a login has
};
// False, with what is missing in *missing, where the record lacks a fact.
bool ReadGuestFacts(const GuestRecord& record, GuestFacts* facts, std::string* missing);

struct WorkerExpectation {
    int cpu;                  // the rotation's CPU
    std::string report;       // the program's report for it
    std::vector<int> allowed; // its Cpus_allowed_list
    Priority priority;        // time-critical there
};

// Worker 1 first.
std::vector<WorkerExpectation> ExpectedWorkers(const Guest& guest, const GuestRun& run,
                                               const GuestFacts& facts);
// A peer's spinners: spinner k alone on CPU k - 1, in the class it was
// started in; no report.
std::vector<WorkerExpectation> ExpectedSpinners(const GuestRun& run);
