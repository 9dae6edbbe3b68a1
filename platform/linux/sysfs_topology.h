// The machine's CPU topology as the kernel's sysfs shows it, under the
// layer's kernel root (kernel_file.h), where tests show small fixture
// trees.
#pragma once

#include <vector>

#include "cpu_set.h"

namespace linux_layer {

// The cores and packages of the online CPUs, each in the order of its
// lowest CPU, and the highest CPU the kernel could bring online.
struct Topology {
    std::vector<CpuSet> cores;
    std::vector<CpuSet> packages;
    unsigned highestPossible;
};

// The topology of /sys/devices/system/cpu; false with errno set where its
// CPUs cannot be learned.
bool ReadSysfsTopology(Topology* topology);

} // namespace linux_layer
