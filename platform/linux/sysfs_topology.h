// The machine's CPU topology as the kernel's sysfs shows it, with the
// CPU directory as a parameter so that tests can read small fixture trees.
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

// The topology under root (normally /sys/devices/system/cpu); false with
// errno set where its CPUs cannot be learned.
bool ReadSysfsTopology(const char* root, Topology* topology);

} // namespace linux_layer
