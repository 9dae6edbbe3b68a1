// The kernel's CPU list format ("0-3,8,10-11", as sysfs and /proc write
// it), read and written by the tests' own code: the platform layer has a
// reader of its own, and an expectation must not share the code it judges.
#pragma once

#include <string>
#include <vector>

// The CPUs of the list in its order, or false when the text is not one. A
// line feed may end it, as the kernel's files do.
bool ReadCpuList(const std::string& text, std::vector<int>* cpus);

// The list of the CPUs, lowest first, with runs as ranges: "4-7", "1,3".
std::string CpuList(const std::vector<int>& cpus);
