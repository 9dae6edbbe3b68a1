// kernel32's processor queries, from the kernel's CPU topology, with the
// CPU directory as a parameter so that tests can run them on small fixture
// trees.
#pragma once

#include "platform.h"

namespace linux_layer {

// GetLogicalProcessorInformation over the CPU directory cpuRoot (normally
// /sys/devices/system/cpu): the processors of group 0 alone, as Windows
// describes the group of the thread that asks.
BOOL SysfsLogicalProcessorInformation(const char* cpuRoot,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                      PDWORD returnedLength);

// GetLogicalProcessorInformationEx over cpuRoot: the core, package and
// group records of every CPU (RelationAll gives all three kinds; the kinds
// Linux has no record of here, caches and NUMA nodes, give none). The
// groups are runs of the mask's width, CPU k at bit k % width of group
// k / width, up to the highest possible CPU, so that 'CPU k' is the
// kernel's CPU k in every build.
BOOL SysfsLogicalProcessorInformationEx(const char* cpuRoot,
                                        LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                        PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer,
                                        PDWORD returnedLength);

} // namespace linux_layer
