// Checking what a run of the program wrote, on every platform.
#pragma once

#include <string>
#include <vector>

// Checks that output is head followed by exactly the given reports in
// order, with the workers' lines 1..workers (each once, in any order) only
// between or around whole reports, never inside one. Returns "" when it
// holds, else what is wrong.
std::string RunOutputMismatch(const std::string& output, const std::string& head,
                              const std::vector<std::string>& reports, int workers,
                              const std::string& lineEnd = "\n");
