// The busy loop of every spinning thread of the benchmark's programs: the
// launcher's workers, the spinner (the peers' workers and the busy
// processes) and probe_bench's running thread. It is the program's worker
// loop: each store to the volatile counter is an effect the compiler must
// keep, so the CPU really stays busy, and the counter is the thread's own,
// so no cache line bounces between the spinning threads' CPUs.
#pragma once

#include <cstdint>

// Keeps the calling thread's CPU busy. done, where given, is asked once in a
// million passes (a millisecond or so): often enough to end on time, rarely
// enough that the CPU stays busy with the loop itself. Without done it never
// returns.
inline void Spin(bool (*done)()) {
    volatile uint32_t passes = 0;
    for (;;) {
        for (uint32_t i = 0; i < 1000000; ++i) {
            passes = passes + 1;
        }
        if (done != nullptr && done()) {
            return;
        }
    }
}
