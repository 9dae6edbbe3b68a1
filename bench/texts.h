// The program's texts for the benchmark's C++ programs, which write the
// same bytes as the program so that a launch reads the same output from
// each. (The report's spelling, "asigning", is the program's own.)
#pragma once

#include <cstddef>
#include <cstdio>

constexpr const char BannerText[] = "\t Thread Demo\n";

// "i Thread is Running!", the line each worker writes once it runs.
inline int FormatRunning(char* text, size_t size, long number) {
    return std::snprintf(text, size, "%ld Thread is Running!\n", number);
}

// The report of a binding that the kernel accepted: the mask as the signed
// machine word, as the 64-bit program shows it.
inline int FormatPlaced(char* text, size_t size, unsigned long cpu, long long mask) {
    return std::snprintf(text, size,
                         "Successfully assigned the dedicated logical processor 'CPU %lu' with "
                         "affinity mask (%lld) to the data acquisition thread.",
                         cpu, mask);
}

// The report of a binding that was refused, with the error code; it ends
// its line.
inline int FormatRefused(char* text, size_t size, unsigned long cpu, unsigned long error) {
    return std::snprintf(text, size,
                         "Error asigning a dedicated logical processor 'CPU %lu' to the data "
                         "acquisition thread. Error code: %lu\n",
                         cpu, error);
}
