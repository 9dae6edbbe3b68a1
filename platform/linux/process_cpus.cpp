#include "process_cpus.h"

#include <pthread.h>

#include "scheduling_facts.h"
#include "thread_cpus.h"

namespace linux_layer {

namespace {

pthread_once_t ProcessCpusOnce = PTHREAD_ONCE_INIT;
bool ProcessCpusKnown = false;
CpuSet ProcessCpus;

// The CPUs the kernel lets a thread of this process have, which its
// cpuset decides: asked on a thread of its own, since sched_setaffinity
// takes what a cpuset allows of the CPUs asked and gives that.
struct AllowedQuestion {
    CpuSet allowed;
    int error;
};

void* AskAllowed(void* parameter) {
    AllowedQuestion* question = static_cast<AllowedQuestion*>(parameter);
    CpuSet every{};
    for (unsigned cpu = 0; cpu < KernelCpuLimit; ++cpu) {
        AddCpu(&every, cpu);
    }
    question->error = SetThreadCpus(nullptr, every);
    if (question->error == 0) {
        question->error = GetThreadCpus(nullptr, &question->allowed);
    }
    return nullptr;
}

bool CpusAllowed(CpuSet* allowed) {
    AllowedQuestion question{{}, 0};
    pthread_t asker;
    if (pthread_create(&asker, nullptr, AskAllowed, &question) != 0) {
        return false;
    }
    pthread_join(asker, nullptr);
    *allowed = question.allowed;
    return question.error == 0;
}

// The kernel starts init, and so every process nobody places elsewhere, on
// the CPUs its cpuset allows less those of isolcpus=, which are kept for
// what is put there on purpose: this program, on a machine set up for it.
// So where the process has exactly that affinity, the isolated CPUs are its
// own, as they are to a process that asks for them. Any other affinity was
// chosen by somebody (taskset, a parent) and stands.
void TakeIsolatedCpus() {
    const CpuSet& isolcpus = KernelSchedulingFacts().isolcpus;
    CpuSet allowed;
    if (CountCpus(isolcpus) == 0 || !CpusAllowed(&allowed) || !Overlap(allowed, isolcpus)) {
        return;
    }
    CpuSet byDefault = allowed;
    DropCpus(&byDefault, isolcpus);
    if (SameCpus(ProcessCpus, byDefault)) {
        ProcessCpus = allowed;
    }
}

void ReadProcessCpus() {
    ProcessCpusKnown = GetThreadCpus(nullptr, &ProcessCpus) == 0;
    if (ProcessCpusKnown) {
        TakeIsolatedCpus();
    }
}

} // namespace

void RememberProcessCpus() {
    pthread_once(&ProcessCpusOnce, ReadProcessCpus);
}

bool ProcessHas(const CpuSet& cpus) {
    // A thread has come from _beginthread, which has read them; this only
    // orders the reading before the use.
    RememberProcessCpus();
    if (!ProcessCpusKnown) {
        return true;
    }
    CpuSet outside = cpus;
    DropCpus(&outside, ProcessCpus);
    return CountCpus(outside) == 0;
}

} // namespace linux_layer
