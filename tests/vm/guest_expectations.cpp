#include "guest_expectations.h"

#include <sched.h>

#include <algorithm>

#include "cpu_list.h"
#include "expectations.h"
#include "run_output.h"

namespace {

bool Holds(const std::vector<int>& cpus, int cpu) {
    return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

// The process's CPUs: those its run names, or, started as from a login,
// every CPU of the guest. There the kernel gives it the CPUs that are not
// isolated, which is the affinity of a process that nobody restricted, so
// the isolated CPUs count as its own too.
std::vector<int> ProcessCpus(const Guest& guest, const GuestRun& run) {
    std::vector<int> cpus;
    if (run.cpus[0] != '\0' && ReadCpuList(run.cpus, &cpus)) {
        return cpus;
    }
    for (int cpu = 0; cpu < guest.cpus; ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus;
}

// Time-critical on the guest's kernel. nice -20 in the normal class: on a
// PREEMPT_RT kernel everywhere (its ktimers/N and rcuc/N threads run at
// SCHED_FIFO 1 and would wait out an RR 1 worker's time slice); on an
// isolated CPU the worker is bound to (nothing else is put there, so the
// real-time budget buys nothing and idles the CPU); and where nothing holds
// busy real-time threads back (the fair server off). Elsewhere SCHED_RR 1.
Priority TimeCritical(const GuestFacts& facts, const GuestRun& run, int cpu, bool bound) {
    if (facts.realtime || run.fairServerOff || (bound && Holds(facts.isolated, cpu))) {
        return Priority{SCHED_OTHER, 0, -20};
    }
    return Priority{SCHED_RR, 1, 0};
}

bool ReadFact(const GuestRecord& record, const char* name, std::vector<int>* cpus,
              std::string* missing) {
    const std::string text = FactOf(record, name);
    if (text.empty()) {
        cpus->clear();
        return true;
    }
    if (text == "absent" || !ReadCpuList(text, cpus)) {
        *missing += std::string(" ") + name + " '" + text + "'";
        return false;
    }
    return true;
}

} // namespace

bool ReadGuestFacts(const GuestRecord& record, GuestFacts* facts, std::string* missing) {
    facts->realtime = FactOf(record, "realtime") == "1";
    const bool isolated = ReadFact(record, "isolated", &facts->isolated, missing);
    const bool login = ReadFact(record, "login-cpus", &facts->loginCpus, missing);
    return isolated && login;
}

std::vector<WorkerExpectation> ExpectedWorkers(const Guest& guest, const GuestRun& run,
                                               const GuestFacts& facts) {
    const std::vector<int> cpus = ProcessCpus(guest, run);
    const std::vector<int> started = run.cpus[0] != '\0' ? cpus : facts.loginCpus;
    std::vector<WorkerExpectation> workers;
    for (int k = 0; k < run.workers; ++k) {
        const int cpu = RotationCpu(k, FirstCpus(guest.cpus));
        const bool bound = Holds(cpus, cpu);
        workers.push_back(WorkerExpectation{
            cpu,
            bound ? SuccessReport(cpu, MaskInGroup(cpu, run.maskBits)) : RefusalReport(cpu, 22),
            bound ? std::vector<int>{cpu} : started,
            TimeCritical(facts, run, cpu, bound),
        });
    }
    return workers;
}

std::vector<WorkerExpectation> ExpectedSpinners(const GuestRun& run) {
    const Priority priority = run.spinners == SpinnerClass::RoundRobin
                                  ? Priority{SCHED_RR, 1, 0}
                                  : Priority{SCHED_OTHER, 0, -20};
    std::vector<WorkerExpectation> spinners;
    for (int cpu = 0; cpu < run.workers; ++cpu) {
        spinners.push_back(WorkerExpectation{cpu, "", {cpu}, priority});
    }
    return spinners;
}
