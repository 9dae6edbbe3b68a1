// The CPUs the process was given (by taskset, systemd's CPUAffinity=, a
// container's or a cpuset's CPUs), which Windows keeps a thread's affinity
// within, and so does the layer.
#pragma once

#include "cpu_set.h"

namespace linux_layer {

// Notes them, from the calling thread, the first time it is called;
// _beginthread calls it before it starts a thread, so that no thread of the
// process has changed its own yet.
void RememberProcessCpus();

// Whether the process may have every CPU of the set: true where its CPUs
// could not be learned (a seccomp filter that denies sched_getaffinity),
// where the layer refuses nothing of its own and the kernel's answer
// stands.
bool ProcessHas(const CpuSet& cpus);

} // namespace linux_layer
