// The one clock of the benchmark's programs: CLOCK_MONOTONIC, which every
// thread of every process reads alike, so that stamps taken by different
// threads compare, and which no change of the wall clock moves.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
