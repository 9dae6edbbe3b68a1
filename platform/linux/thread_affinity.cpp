// SetThreadAffinityMask and SetThreadGroupAffinity on sched_setaffinity.
//
// A processor group is a run of the mask's width (cpu_set.h), as the
// layer's processor records lay the groups out, and any CPU the kernel has
// can be bound, beyond glibc's fixed 1,024 too.

#include <cerrno>

#include <pthread.h>

#include "cpu_set.h"
#include "platform.h"
#include "process_cpus.h"
#include "thread_cpus.h"
#include "thread_priority.h"
#include "thread_slots.h"

using namespace linux_layer;

namespace {

// Binds the thread to the CPUs of the mask in the group. Returns 0 or the
// error, with the thread's previous CPUs in *previous on success, and
// *previousKnown false where they could not be read (a seccomp filter that
// denies sched_getaffinity), which does not keep the thread from being
// bound.
int Bind(HANDLE handle, WORD group, KAFFINITY mask, CpuSet* previous, bool* previousKnown) {
    pthread_t thread;
    int error = LockThreadOf(handle, &thread);
    if (error != 0) {
        return error;
    }
    const CpuSet wanted = GroupMaskCpus(group, mask);
    // Windows refuses a thread affinity outside the process's with
    // ERROR_INVALID_PARAMETER; a cpuset refuses one outside its CPUs
    // with EINVAL.
    if (!ProcessHas(wanted)) {
        error = EINVAL;
    }
    if (error == 0) {
        *previousKnown = GetThreadCpus(&thread, previous) == 0;
        // An empty set is refused by the kernel with EINVAL, as Windows
        // refuses mask 0.
        error = SetThreadCpus(&thread, wanted);
    }
    if (error == 0) {
        ClassAfterBinding(handle, group, mask);
    }
    UnlockThread();
    return error;
}

// The previous CPUs as Windows gives them: the mask of one group, the
// lowest that has any of them; none where they are not known.
GROUP_AFFINITY AsGroupAffinity(const CpuSet& cpus, bool known) {
    GROUP_AFFINITY affinity{};
    const unsigned first = known ? NextCpu(cpus, 0) : KernelCpuLimit;
    if (first < KernelCpuLimit) {
        affinity.Group = static_cast<WORD>(CpuGroup(first));
        affinity.Mask = GroupMask(cpus, affinity.Group);
    }
    return affinity;
}

} // namespace

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    CpuSet previous{};
    bool known = false;
    const int error = Bind(thread, 0, mask, &previous, &known);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return 0;
    }
    const GROUP_AFFINITY before = AsGroupAffinity(previous, known);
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
    CpuSet previous{};
    bool known = false;
    const int error = Bind(thread, groupAffinity->Group, groupAffinity->Mask, &previous, &known);
    if (error != 0) {
        SetLastError(static_cast<DWORD>(error));
        return FALSE;
    }
    if (previousGroupAffinity != nullptr) {
        *previousGroupAffinity = AsGroupAffinity(previous, known);
    }
    return TRUE;
}
