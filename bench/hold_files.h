// A kernel shown to the platform layer from a directory of the benchmark's
// own instead of the kernel's files: DIR/osrelease, DIR/sched_rt_runtime_us,
// DIR/sched_rt_period_us and DIR/fair_server. A directory that shows Linux
// 6.1 with the budget off (-1) makes the layer give time-critical threads
// nice -20, as it does on such a kernel. The layer's other facts (isolated
// CPUs, PREEMPT_RT, the cgroup's budget) are the kernel's own.
#pragma once

#include <string>

#include "scheduling_facts.h"

// The files in dir; the paths live as long as the process.
inline linux_layer::SchedulingFiles HoldFilesIn(const char* dir) {
    static std::string release;
    static std::string rtRuntime;
    static std::string rtPeriod;
    static std::string fairServer;
    release = std::string(dir) + "/osrelease";
    rtRuntime = std::string(dir) + "/sched_rt_runtime_us";
    rtPeriod = std::string(dir) + "/sched_rt_period_us";
    fairServer = std::string(dir) + "/fair_server";
    linux_layer::SchedulingFiles files = linux_layer::KernelSchedulingFiles;
    files.hold = linux_layer::RealTimeHoldFiles{release.c_str(), rtRuntime.c_str(),
                                                rtPeriod.c_str(), fairServer.c_str()};
    return files;
}
