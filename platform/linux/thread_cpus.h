// A thread's CPUs as the kernel holds them, through the kernel's own CPU
// set, which is made from the layer's CpuSet only here, at the call.
#pragma once

#include <pthread.h>

#include "cpu_set.h"

namespace linux_layer {

// The CPUs the thread (null: the calling one) may run on. Returns 0 or the
// kernel's error.
int GetThreadCpus(const pthread_t* thread, CpuSet* cpus);

// Binds the thread (null: the calling one) to the CPUs. The kernel refuses
// an empty set, and one with no CPU its cpuset allows, with EINVAL; where
// the cpuset allows only some, it takes those. Returns 0 or the error.
int SetThreadCpus(const pthread_t* thread, const CpuSet& cpus);

} // namespace linux_layer
