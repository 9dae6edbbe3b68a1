#include "thread_cpus.h"

#include <cerrno>
#include <cstddef>

#include <sched.h>

namespace linux_layer {

namespace {

// The kernel's set for every CPU the layer knows: CPU_ALLOC sizes it at
// run time, beyond glibc's fixed 1,024, and no kernel has more CPU ids
// than KernelCpuLimit, so the kernel takes it whole.
struct KernelSet {
    cpu_set_t* set;
    size_t size; // in bytes, as the calls take it
};

bool Allocate(KernelSet* kernel) {
    kernel->set = CPU_ALLOC(KernelCpuLimit);
    kernel->size = CPU_ALLOC_SIZE(KernelCpuLimit);
    if (kernel->set == nullptr) {
        return false;
    }
    CPU_ZERO_S(kernel->size, kernel->set);
    return true;
}

} // namespace

int GetThreadCpus(const pthread_t* thread, CpuSet* cpus) {
    KernelSet kernel;
    if (!Allocate(&kernel)) {
        return ENOMEM;
    }
    const int error = thread != nullptr
                          ? pthread_getaffinity_np(*thread, kernel.size, kernel.set)
                          : (sched_getaffinity(0, kernel.size, kernel.set) == 0 ? 0 : errno);
    if (error == 0) {
        *cpus = CpuSet{};
        for (unsigned cpu = 0; cpu < KernelCpuLimit; ++cpu) {
            if (CPU_ISSET_S(cpu, kernel.size, kernel.set)) {
                AddCpu(cpus, cpu);
            }
        }
    }
    CPU_FREE(kernel.set);
    return error;
}

int SetThreadCpus(const pthread_t* thread, const CpuSet& cpus) {
    KernelSet kernel;
    if (!Allocate(&kernel)) {
        return ENOMEM;
    }
    for (unsigned cpu : EachCpu{cpus}) {
        CPU_SET_S(cpu, kernel.size, kernel.set);
    }
    const int error = thread != nullptr
                          ? pthread_setaffinity_np(*thread, kernel.size, kernel.set)
                          : (sched_setaffinity(0, kernel.size, kernel.set) == 0 ? 0 : errno);
    CPU_FREE(kernel.set);
    return error;
}

} // namespace linux_layer
