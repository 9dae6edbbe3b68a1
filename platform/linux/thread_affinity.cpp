// SetThreadAffinityMask and SetThreadGroupAffinity on sched_setaffinity.
//
// A processor group is a run of the mask's width: CPU k is bit k % width of
// group k / width, as the layer's processor records lay the groups out. The
// kernel's CPU sets are sized for the CPU named (CPU_ALLOC), so any CPU it
// has can be bound, beyond glibc's fixed 1,024 too.

#include "thread_affinity.h"

#include <cerrno>
#include <cstddef>

#include <pthread.h>
#include <sched.h>

#include "platform.h"
#include "scheduling_facts.h"
#include "thread_priority.h"
#include "thread_slots.h"

namespace linux_layer {

namespace {

// A CPU set of the kernel's own kind, as large as it was made.
struct CpuAllocation {
    cpu_set_t* set;
    size_t size;   // in bytes, as the calls take it
    unsigned cpus; // the CPUs it can hold
};

bool Allocate(unsigned cpus, CpuAllocation* allocation) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
        return false;
    }
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    *allocation = CpuAllocation{set, size, cpus};
    return true;
}

bool Holds(const CpuAllocation& allocation, unsigned cpu) {
    return cpu < allocation.cpus && CPU_ISSET_S(cpu, allocation.size, allocation.set);
}

// The CPUs a thread (or, with thread null, the calling one) may run on. The
// kernel refuses a set smaller than its own count of CPU ids with EINVAL,
// so the set grows until it is taken. Returns 0 or the error.
int ReadCpus(const pthread_t* thread, CpuAllocation* cpus) {
    for (unsigned count = 1024; count <= (1u << 20); count *= 2) {
        if (!Allocate(count, cpus)) {
            return ENOMEM;
        }
        const int error = thread != nullptr
                              ? pthread_getaffinity_np(*thread, cpus->size, cpus->set)
                              : (sched_getaffinity(0, cpus->size, cpus->set) == 0 ? 0 : errno);
        if (error == 0) {
            return 0;
        }
        CPU_FREE(cpus->set);
        if (error != EINVAL) {
            return error;
        }
    }
    return EINVAL;
}

// Whether a set holds exactly the CPUs of another, less those of a third.
bool IsLessThe(const CpuAllocation& set, const CpuAllocation& all, const CpuSet& less) {
    const unsigned most = set.cpus > all.cpus ? set.cpus : all.cpus;
    for (unsigned cpu = 0; cpu < most; ++cpu) {
        if (Holds(set, cpu) != (Holds(all, cpu) && !HasCpu(less, cpu))) {
            return false;
        }
    }
    return true;
}

bool HoldsAnyOf(const CpuAllocation& set, const CpuSet& cpus) {
    for (unsigned cpu : EachCpu{cpus}) {
        if (Holds(set, cpu)) {
            return true;
        }
    }
    return false;
}

// The CPUs the kernel lets a thread of this process have, which its
// cpuset decides: asked on a thread of its own, since sched_setaffinity
// takes what a cpuset allows of the CPUs asked and gives that.
struct AllowedQuestion {
    unsigned cpus;
    CpuAllocation allowed;
    int error;
};

void* AskAllowed(void* parameter) {
    AllowedQuestion* question = static_cast<AllowedQuestion*>(parameter);
    CpuAllocation every;
    if (!Allocate(question->cpus, &every)) {
        question->error = ENOMEM;
        return nullptr;
    }
    for (unsigned cpu = 0; cpu < every.cpus; ++cpu) {
        CPU_SET_S(cpu, every.size, every.set);
    }
    question->error = sched_setaffinity(0, every.size, every.set) == 0 ? 0 : errno;
    CPU_FREE(every.set);
    if (question->error == 0) {
        question->error = ReadCpus(nullptr, &question->allowed);
    }
    return nullptr;
}

bool CpusAllowed(unsigned cpus, CpuAllocation* allowed) {
    AllowedQuestion question{cpus, {}, 0};
    pthread_t asker;
    if (pthread_create(&asker, nullptr, AskAllowed, &question) != 0) {
        return false;
    }
    pthread_join(asker, nullptr);
    *allowed = question.allowed;
    return question.error == 0;
}

pthread_once_t ProcessCpusOnce = PTHREAD_ONCE_INIT;
bool ProcessCpusKnown = false;
CpuAllocation ProcessCpus;

// The kernel starts init, and so every process nobody places elsewhere, on
// the CPUs its cpuset allows less those of isolcpus=, which are kept for
// what is put there on purpose: this program, on a machine set up for it.
// So where the process has exactly that affinity, the isolated CPUs are its
// own, as they are to a process that asks for them. Any other affinity was
// chosen by somebody (taskset, a parent) and stands.
void TakeIsolatedCpus() {
    const CpuSet& isolcpus = KernelSchedulingFacts().isolcpus;
    if (CountCpus(isolcpus) == 0) {
        return;
    }
    CpuAllocation allowed;
    if (!CpusAllowed(ProcessCpus.cpus, &allowed)) {
        return;
    }
    if (IsLessThe(ProcessCpus, allowed, isolcpus) && HoldsAnyOf(allowed, isolcpus)) {
        CPU_FREE(ProcessCpus.set);
        ProcessCpus = allowed;
    } else {
        CPU_FREE(allowed.set);
    }
}

void ReadProcessCpus() {
    ProcessCpusKnown = ReadCpus(nullptr, &ProcessCpus) == 0;
    if (ProcessCpusKnown) {
        TakeIsolatedCpus();
    }
}

// Binds the thread to the CPUs of the mask in the group. Returns 0 or the
// error, with the thread's previous CPUs in *previous (for the caller to
// free) on success; its set is null where they could not be read (a
// seccomp filter that denies sched_getaffinity), which does not keep the
// thread from being bound.
int Bind(HANDLE handle, WORD group, KAFFINITY mask, CpuAllocation* previous) {
    // A handle has come from _beginthread, which has read them; this only
    // orders the reading before the use.
    RememberProcessCpus();
    pthread_t thread;
    int error = LockThreadOf(handle, &thread);
    if (error != 0) {
        return error;
    }
    const unsigned first = static_cast<unsigned>(group) * AffinityMaskBits;
    CpuAllocation wanted;
    if (!Allocate(first + AffinityMaskBits, &wanted)) {
        UnlockThread();
        return ENOMEM;
    }
    for (unsigned bit = 0; bit < AffinityMaskBits; ++bit) {
        if ((mask >> bit & 1) == 0) {
            continue;
        }
        // Windows refuses a thread affinity outside the process's with
        // ERROR_INVALID_PARAMETER; a cpuset refuses one outside its CPUs
        // with EINVAL.
        if (ProcessCpusKnown && !Holds(ProcessCpus, first + bit)) {
            error = EINVAL;
        }
        CPU_SET_S(first + bit, wanted.size, wanted.set);
    }
    if (error == 0 && ReadCpus(&thread, previous) != 0) {
        previous->set = nullptr;
    }
    if (error == 0) {
        // An empty set is refused by the kernel with EINVAL, as Windows
        // refuses mask 0.
        error = pthread_setaffinity_np(thread, wanted.size, wanted.set);
        if (error != 0) {
            CPU_FREE(previous->set);
        } else {
            ClassAfterBinding(handle, group, mask);
        }
    }
    UnlockThread();
    CPU_FREE(wanted.set);
    return error;
}

// The previous CPUs as Windows gives them: the mask of one group, the
// lowest that has any of them; none where they are not known.
GROUP_AFFINITY AsGroupAffinity(const CpuAllocation& cpus) {
    GROUP_AFFINITY affinity{};
    for (unsigned cpu = 0; cpus.set != nullptr && cpu < cpus.cpus; ++cpu) {
        if (!Holds(cpus, cpu)) {
            continue;
        }
        const WORD group = static_cast<WORD>(cpu / AffinityMaskBits);
        if (affinity.Mask != 0 && group != affinity.Group) {
            break;
        }
        affinity.Group = group;
        affinity.Mask |= KAFFINITY{1} << (cpu % AffinityMaskBits);
    }
    return affinity;
}

} // namespace

void RememberProcessCpus() {
    pthread_once(&ProcessCpusOnce, ReadProcessCpus);
}

} // namespace linux_layer

using namespace linux_layer;

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    CpuAllocation previous;
    const int error = Bind(thread, 0, mask, &previous);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return 0;
    }
    const GROUP_AFFINITY before = AsGroupAffinity(previous);
    CPU_FREE(previous.set);
    // The caller takes zero for a refusal; a thread that was allowed only
    // CPUs beyond group 0, or whose CPUs could not be read, still succeeded.
    return before.Group == 0 && before.Mask != 0 ? before.Mask : mask;
}

BOOL SetThreadGroupAffinity(HANDLE thread, const GROUP_AFFINITY* groupAffinity,
                            PGROUP_AFFINITY previousGroupAffinity) {
    // Windows refuses an affinity with anything in its Reserved words.
    if (groupAffinity == nullptr || groupAffinity->Reserved[0] != 0 ||
        groupAffinity->Reserved[1] != 0 || groupAffinity->Reserved[2] != 0) {
        SetLastError(EINVAL);
        return FALSE;
    }
    CpuAllocation previous;
    const int error = Bind(thread, groupAffinity->Group, groupAffinity->Mask, &previous);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    if (previousGroupAffinity != nullptr) {
        *previousGroupAffinity = AsGroupAffinity(previous);
    }
    CPU_FREE(previous.set);
    return TRUE;
}
