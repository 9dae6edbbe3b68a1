// The processor query's work, with the sysfs CPU directory as a parameter
// so that tests can run it on small fixture trees.
#pragma once

#include "platform.h"

// Parses a kernel CPU list ("0-3,8,10-11\n") into a mask of the CPUs that a
// machine word can name; CPUs beyond it are left out. False when the text
// is not a CPU list.
bool ParseCpuList(const char* text, DWORD_PTR* cpus);

// Parses a kernel CPU mask ("ff,ffffffff\n": 32-bit hex words, most
// significant first) into the same mask. False when the text is not one.
bool ParseCpuMask(const char* text, DWORD_PTR* cpus);

// GetLogicalProcessorInformation over the CPU directory cpuRoot (normally
// /sys/devices/system/cpu).
BOOL SysfsLogicalProcessorInformation(const char* cpuRoot,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                      PDWORD returnedLength);
