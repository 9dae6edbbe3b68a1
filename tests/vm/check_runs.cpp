// The host's side of the VM suites: lists a suite's guests for
// tests/vm/run-vm, and judges the record a guest wrote to its result
// channel (run-vm keeps it in a file), run by run of the guest's row,
// against the tests' own texts (run_output.h) and what the guest's kernel
// showed of each worker (guest_expectations.h):
// - the reports exactly and in order, each worker's line once, nothing else;
// - each worker alone on its CPU (Cpus_allowed_list) and last run there, or,
//   refused, on the CPUs it was started with, at the class and priority
//   that place gives;
// - a test binary ended with 0, its tests passed and none skipped;
// - where the row says so, no stall, hung task or lockup in the kernel's log.
// A plain program, not a GoogleTest binary: the guest's record is the
// whole of its input, and one run of the machine serves every check, so
// there is nothing for a test runner to pick or repeat.
//
//   vm-check --guests SUITE    a line per guest: name, package, -smp, -m,
//                              files, boot line (tab-separated)
//   vm-check GUEST RECORD      exit 0 when every run is as expected, else 1
//   vm-check --figures GUEST RECORD
//                              the benchmark's figures of a guest, unjudged

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_list.h"
#include "guest_expectations.h"
#include "guest_record.h"
#include "guest_runs.h"
#include "run_output.h"

namespace {

// Long texts (a whole run's output after a mismatch) are cut to this.
constexpr size_t ShownChars = 400;
constexpr int ShownWorkers = 8;
constexpr int ShownLines = 8;

// What the kernel writes when work it owes does not get a CPU: an RCU
// stall (self-detected, of other CPUs, expedited or of its tasks' flavour)
// or a starved grace-period thread, a task blocked past
// hung_task_timeout_secs, a soft or hard lockup, a workqueue lockup.
const char* const KernelComplaints[] = {
    "detected stall",   "detected expedited stall",
    "kthread starved",  "blocked for more than",
    "soft lockup",      "hard LOCKUP",
    "workqueue lockup",
};

std::string Cut(const std::string& text) {
    return text.size() <= ShownChars ? text : text.substr(0, ShownChars) + "...";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// What is wrong with the kernel's view of the workers; empty when nothing.
std::vector<std::string> WorkerFaults(const std::vector<WorkerExpectation>& expected,
                                      const RunRecord& record) {
    std::vector<std::string> faults;
    if (record.threads.size() != expected.size()) {
        faults.push_back("the kernel shows " + std::to_string(record.threads.size()) +
                         " threads besides the main one, not " + std::to_string(expected.size()));
    }
    int wrong = 0;
    for (size_t i = 0; i < record.threads.size() && i < expected.size(); ++i) {
        const WorkerView& view = record.threads[i];
        const WorkerExpectation& its = expected[i];
        const Priority seen{view.policy, view.rtPriority, view.nice};
        std::vector<int> allowed;
        std::string fault;
        if (!ReadCpuList(view.cpusAllowed, &allowed) || allowed != its.allowed) {
            fault += " Cpus_allowed_list " + view.cpusAllowed;
        }
        if (std::set<int>(its.allowed.begin(), its.allowed.end()).count(view.processor) == 0) {
            fault += " last ran on CPU " + std::to_string(view.processor);
        }
        if (!(seen == its.priority)) {
            fault += " " + Describe(seen);
        }
        if (!fault.empty() && ++wrong <= ShownWorkers) {
            faults.push_back("worker " + std::to_string(i + 1) + " (thread " +
                             std::to_string(view.tid) + "), expected on CPUs " +
                             CpuList(its.allowed) + " at " + Describe(its.priority) + ":" + fault);
        }
    }
    if (wrong > ShownWorkers) {
        faults.push_back("and " + std::to_string(wrong - ShownWorkers) + " more workers");
    }
    return faults;
}

std::vector<std::string> WorkersRunFaults(const Guest& guest, const GuestRun& run,
                                          const GuestFacts& facts, const RunRecord& record) {
    std::vector<std::string> faults;
    if (!record.arrived) {
        faults.push_back("not every report and worker line arrived within the guest's time");
    } else if (record.spunMs < run.spinMs) {
        faults.push_back("the workers spun " + std::to_string(record.spunMs) + " ms, not " +
                         std::to_string(run.spinMs));
    }
    if (!record.frozen) {
        faults.push_back("its cgroup was not frozen before the kernel's view was read");
    }
    const bool peer = run.spinners != SpinnerClass::None;
    const std::vector<WorkerExpectation> expected =
        peer ? ExpectedSpinners(run) : ExpectedWorkers(guest, run, facts);
    std::vector<std::string> reports;
    for (const WorkerExpectation& worker : expected) {
        if (!peer) {
            reports.push_back(worker.report);
        }
    }
    const std::string mismatch =
        RunOutputMismatch(record.output, peer ? "" : Banner + Prompt, reports, run.workers);
    if (!mismatch.empty()) {
        faults.push_back("output: " + Cut(mismatch));
    }
    if (!record.errors.empty()) {
        faults.push_back("stderr: " + Cut(record.errors));
    }
    for (const std::string& fault : WorkerFaults(expected, record)) {
        faults.push_back(fault);
    }
    return faults;
}

// A GoogleTest binary's run: ended by itself with 0, some test passed, and
// none skipped (the guest has all that the tests ask of a machine). Shown:
// each failure's message, and the tests that failed or skipped.
std::vector<std::string> TestsRunFaults(const RunRecord& record) {
    std::vector<std::string> faults;
    if (record.exitCode != 0) {
        faults.push_back("exit status " + std::to_string(record.exitCode) +
                         " (-1: killed at the guest's time limit)");
    }
    bool passed = false;
    bool inFailure = false;
    for (const std::string& line : Lines(record.output)) {
        passed = passed || (line.rfind("[  PASSED  ] ", 0) == 0 && line != "[  PASSED  ] 0 tests.");
        const bool verdict =
            line.rfind("[  FAILED  ] ", 0) == 0 || line.rfind("[  SKIPPED ] ", 0) == 0;
        inFailure =
            line.find(": Failure") != std::string::npos || (inFailure && line.rfind("[", 0) != 0);
        if ((inFailure || verdict) && faults.size() < ShownLines * 2) {
            faults.push_back(line);
        }
    }
    if (!passed) {
        faults.push_back("no test passed" +
                         (record.errors.empty() ? "" : ": stderr: " + Cut(record.errors)));
    }
    return faults;
}

std::vector<std::string> KernelLogFaults(const GuestRecord& record) {
    if (!record.hasKernelLog) {
        return {"the record holds no kernel log"};
    }
    std::vector<std::string> faults;
    for (const std::string& line : Lines(record.kernelLog)) {
        for (const char* complaint : KernelComplaints) {
            if (line.find(complaint) != std::string::npos && faults.size() < ShownLines) {
                faults.push_back(line);
                break;
            }
        }
    }
    return faults;
}

void Show(const std::string& what, const std::vector<std::string>& faults) {
    std::printf("%s: %s\n", what.c_str(), faults.empty() ? "passed" : "FAILED");
    for (const std::string& fault : faults) {
        std::printf("    %s\n", fault.c_str());
    }
}

int ListGuests(const std::string& suite) {
    for (const Guest& guest : Guests()) {
        if (suite != guest.suite) {
            continue;
        }
        std::set<std::string> files;
        std::string fileList;
        for (const GuestRun& run : guest.runs) {
            for (const char* file : {run.file, run.hogCpus[0] != '\0' ? SpinnerFile : run.file}) {
                if (files.insert(file).second) {
                    fileList += (fileList.empty() ? "" : ",") + std::string(file);
                }
            }
        }
        const std::string bootCpus =
            guest.bootCpus > 0 ? " maxcpus=" + std::to_string(guest.bootCpus) : "";
        std::printf("%s\t%s\t%d,sockets=%d,cores=%d,threads=%d\t%s\t%s\t%s%s\n", guest.name,
                    guest.package, guest.cpus, guest.packages, guest.coresPerPackage,
                    guest.threadsPerCore, guest.memory, fileList.c_str(), guest.bootLine,
                    bootCpus.c_str());
    }
    return 0;
}

GuestRecord ReadRecordFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    return ReadGuestRecord(text);
}

const char* SpinnerWord(SpinnerClass kind) {
    switch (kind) {
    case SpinnerClass::RoundRobin:
        return "rr";
    case SpinnerClass::TopNice:
        return "nice";
    case SpinnerClass::None:
        break;
    }
    return "none";
}

// For the benchmark: what the guest was, each run as the table and the
// record give it with its figures as the guest wrote them, and what the
// kernel's log complained of, as lines of named fields (a complaint's
// line as the kernel wrote it). Nothing is judged here.
int PrintFigures(const Guest& guest, const std::string& path) {
    const GuestRecord record = ReadRecordFile(path);
    std::printf("guest name=%s package=%s cpus=%d release=%s realtime=%s isolated=%s "
                "nohz_full=%s complete=%d refusal=%s\n",
                guest.name, guest.package, guest.cpus, FieldWord(FactOf(record, "release")).c_str(),
                FieldWord(FactOf(record, "realtime")).c_str(),
                FieldWord(FactOf(record, "isolated")).c_str(),
                FieldWord(FactOf(record, "nohz_full")).c_str(), record.complete ? 1 : 0,
                FieldWord(record.refusal).c_str());
    for (const RunRecord& run : record.runs) {
        const GuestRun* row = nullptr;
        for (const GuestRun& each : guest.runs) {
            row = run.name == each.name ? &each : row;
        }
        std::printf("run name=%s file=%s workers=%d arrived=%d arrived_ms=%lld spun_ms=%lld "
                    "frozen=%d hog_cpus=%s spinners=%s\n",
                    run.name.c_str(), row != nullptr ? row->file : "-", run.workers,
                    run.arrived ? 1 : 0, run.arrivedMs, run.spunMs, run.frozen ? 1 : 0,
                    FieldWord(row != nullptr ? row->hogCpus : "").c_str(),
                    SpinnerWord(row != nullptr ? row->spinners : SpinnerClass::None));
        std::fputs(run.figures.c_str(), stdout);
    }
    const std::vector<std::string> complaints = KernelLogFaults(record);
    std::printf("log kept=%d complaints=%zu\n", record.hasKernelLog ? 1 : 0,
                record.hasKernelLog ? complaints.size() : 0);
    for (const std::string& line : record.hasKernelLog ? complaints : std::vector<std::string>{}) {
        std::printf("complaint %s\n", line.c_str());
    }
    return 0;
}

int Check(const Guest& guest, const std::string& path) {
    const GuestRecord record = ReadRecordFile(path);
    if (!record.refusal.empty()) {
        std::printf("%s: the guest did not run the programs: %s\n", guest.name,
                    record.refusal.c_str());
        return 1;
    }
    std::printf("%s: CPUs, real-time budget (us): %s\n", guest.name, record.machine.c_str());
    for (const KernelFact& fact : record.facts) {
        std::printf("    %s: %s\n", fact.first.c_str(), fact.second.c_str());
    }
    GuestFacts facts{};
    std::string missing;
    int failed = 0;
    if (!ReadGuestFacts(record, &facts, &missing)) {
        std::printf("%s: FAILED: the record's facts cannot be read:%s\n", guest.name,
                    missing.c_str());
        ++failed;
    }
    size_t next = 0;
    for (const GuestRun& run : guest.runs) {
        const std::string what = std::string(guest.name) + " " + run.name;
        if (next >= record.runs.size() || record.runs[next].name != run.name ||
            record.runs[next].workers != run.workers) {
            Show(what, {"no record of it from the guest"});
            ++failed;
            continue;
        }
        const RunRecord& runRecord = record.runs[next++];
        const std::vector<std::string> faults =
            run.testFilter != nullptr ? TestsRunFaults(runRecord)
                                      : WorkersRunFaults(guest, run, facts, runRecord);
        char times[96] = "";
        if (run.testFilter == nullptr) {
            std::snprintf(times, sizeof times, " (launch %.1f s, spin %.1f s of guest time)",
                          static_cast<double>(runRecord.arrivedMs) / 1000.0,
                          static_cast<double>(runRecord.spunMs) / 1000.0);
        }
        Show(what + times, faults);
        for (const std::string& note : Lines(runRecord.notes)) {
            std::printf("    (%s)\n", note.c_str());
        }
        failed += faults.empty() ? 0 : 1;
    }
    if (guest.judgeKernelLog) {
        const std::vector<std::string> faults = KernelLogFaults(record);
        Show(std::string(guest.name) + " kernel log (stalls, hung tasks, lockups)", faults);
        failed += faults.empty() ? 0 : 1;
    }
    if (!record.unreadable.empty()) {
        std::printf("%s: the guest's record cannot be read: %s\n", guest.name,
                    record.unreadable.c_str());
        ++failed;
    } else if (!record.complete) {
        std::printf("%s: the guest's record ends before its last line\n", guest.name);
        ++failed;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--guests") {
        return ListGuests(argv[2]);
    }
    const bool figures = argc == 4 && std::string(argv[1]) == "--figures";
    const Guest* guest = argc == 3 || figures ? GuestNamed(argv[argc - 2]) : nullptr;
    if (guest == nullptr) {
        std::fprintf(stderr, "usage: vm-check --guests SUITE | vm-check [--figures] GUEST "
                             "RECORD-FILE\n");
        return 2;
    }
    return figures ? PrintFigures(*guest, argv[3]) : Check(*guest, argv[2]);
}
