// The host's side of the linux-vm suite: judges the record that the
// 160-CPU guest wrote to its result channel (tests/vm/run-vm keeps it in a
// file), run by run of GuestRuns, against the tests' own texts
// (run_output.h) and what the guest's kernel showed of each worker:
// - the reports exactly and in order, each worker's line once, nothing else;
// - worker i bound to CPU k = (i - 1) mod 160 alone (Cpus_allowed_list),
//   last run there, at SCHED_RR priority 1.
// A plain program, not a GoogleTest binary: the guest's record is the
// whole of its input, and one run of the machine serves every check, so
// there is nothing for a test runner to pick or repeat.
//
//   vm-check RECORD-FILE     exit 0 when every run is as expected, else 1

#include <sched.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu_list.h"
#include "expectations.h"
#include "guest_runs.h"
#include "run_output.h"

namespace {

// Long texts (a whole run's output after a mismatch) are cut to this.
constexpr size_t ShownChars = 400;
constexpr int ShownWorkers = 8;

std::string Cut(const std::string& text) {
    return text.size() <= ShownChars ? text : text.substr(0, ShownChars) + "...";
}

std::vector<std::string> ExpectedReports(const GuestRun& run) {
    std::vector<std::string> reports;
    for (int k = 0; k < run.workers; ++k) {
        const int cpu = RotationCpu(k, FirstCpus(GuestCpus));
        reports.push_back(SuccessReport(cpu, MaskInGroup(cpu, run.maskBits)));
    }
    return reports;
}

// What is wrong with the kernel's view of the workers; empty when nothing.
std::vector<std::string> WorkerFaults(const GuestRun& run, const RunRecord& record) {
    std::vector<std::string> faults;
    if (record.threads.size() != static_cast<size_t>(run.workers)) {
        faults.push_back("the kernel shows " + std::to_string(record.threads.size()) +
                         " threads besides the main one, not " + std::to_string(run.workers));
    }
    int wrong = 0;
    for (size_t i = 0; i < record.threads.size(); ++i) {
        const WorkerView& view = record.threads[i];
        const int worker = static_cast<int>(i) + 1;
        const int cpu = RotationCpu(static_cast<int>(i), FirstCpus(GuestCpus));
        std::vector<int> allowed;
        std::string fault;
        if (!ReadCpuList(view.cpusAllowed, &allowed) || allowed != std::vector<int>{cpu}) {
            fault += " Cpus_allowed_list " + view.cpusAllowed;
        }
        if (view.processor != cpu) {
            fault += " last ran on CPU " + std::to_string(view.processor);
        }
        if (view.policy != SCHED_RR || view.rtPriority != 1) {
            fault += " policy " + std::to_string(view.policy) + " priority " +
                     std::to_string(view.rtPriority);
        }
        if (fault.empty()) {
            continue;
        }
        if (++wrong <= ShownWorkers) {
            faults.push_back("worker " + std::to_string(worker) + " (thread " +
                             std::to_string(view.tid) + "), expected alone on CPU " +
                             std::to_string(cpu) + " at SCHED_RR 1:" + fault);
        }
    }
    if (wrong > ShownWorkers) {
        faults.push_back("and " + std::to_string(wrong - ShownWorkers) + " more workers");
    }
    return faults;
}

std::vector<std::string> RunFaults(const GuestRun& run, const RunRecord& record) {
    std::vector<std::string> faults;
    if (!record.arrived) {
        faults.push_back("not every report and worker line arrived within the guest's time");
    }
    if (!record.frozen) {
        faults.push_back("its cgroup was not frozen before the kernel's view was read");
    }
    const std::string mismatch =
        RunOutputMismatch(record.output, Banner + Prompt, ExpectedReports(run), run.workers);
    if (!mismatch.empty()) {
        faults.push_back("output: " + Cut(mismatch));
    }
    if (!record.errors.empty()) {
        faults.push_back("stderr: " + Cut(record.errors));
    }
    for (const std::string& fault : WorkerFaults(run, record)) {
        faults.push_back(fault);
    }
    return faults;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vm-check RECORD-FILE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const GuestRecord record = ReadGuestRecord(text);
    if (!record.refusal.empty()) {
        std::printf("the guest did not run the programs: %s\n", record.refusal.c_str());
        return 1;
    }
    std::printf("guest: CPUs and real-time budget (us): %s\n", record.machine.c_str());
    int failed = 0;
    size_t next = 0;
    for (const GuestRun& run : GuestRuns) {
        if (next >= record.runs.size() || record.runs[next].program != run.program ||
            record.runs[next].workers != run.workers) {
            std::printf("%s, %d workers: FAILED: no record of it from the guest\n", run.program,
                        run.workers);
            ++failed;
            continue;
        }
        const RunRecord& runRecord = record.runs[next++];
        const std::vector<std::string> faults = RunFaults(run, runRecord);
        std::printf("%s, %d workers: %s (launch: %.1f s of guest time)\n", run.program, run.workers,
                    faults.empty() ? "passed" : "FAILED",
                    static_cast<double>(runRecord.arrivedMs) / 1000.0);
        for (const std::string& fault : faults) {
            std::printf("    %s\n", fault.c_str());
        }
        failed += faults.empty() ? 0 : 1;
    }
    if (!record.unreadable.empty()) {
        std::printf("the guest's record cannot be read: %s\n", record.unreadable.c_str());
        ++failed;
    } else if (!record.complete) {
        std::printf("the guest's record ends before its last line\n");
        ++failed;
    }
    return failed == 0 ? 0 : 1;
}
