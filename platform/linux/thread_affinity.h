// Binding threads to CPUs, as Windows binds them to processors.
#pragma once

namespace linux_layer {

// Notes the CPUs the process was given (by taskset, systemd's
// CPUAffinity=, a container's or a cpuset's CPUs), from the calling thread,
// the first time it is called; _beginthread calls it before it starts a
// thread. Windows refuses a thread affinity outside the process's, and so,
// from then on, does the layer.
void RememberProcessCpus();

} // namespace linux_layer
