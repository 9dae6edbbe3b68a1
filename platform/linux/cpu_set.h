// Sets of CPUs by number, and the kernel's two ways of writing them.
#pragma once

#include <cstdint>

namespace linux_layer {

// The most CPUs the layer reads. No Linux architecture can be built for
// more (CONFIG_NR_CPUS reaches 8,192 at most, on x86 and powerpc); CPUs
// numbered beyond are left out, as the kernel would never show them.
constexpr unsigned KernelCpuLimit = 8192;

// CPUs by number, below KernelCpuLimit.
struct CpuSet {
    uint64_t words[KernelCpuLimit / 64];
};

bool HasCpu(const CpuSet& set, unsigned cpu);
void AddCpu(CpuSet* set, unsigned cpu);
bool SameCpus(const CpuSet& a, const CpuSet& b);
unsigned CountCpus(const CpuSet& set);

// The lowest CPU of the set from `from` on, or KernelCpuLimit where there
// is none.
unsigned NextCpu(const CpuSet& set, unsigned from);

// Every CPU of a set, lowest first: for (unsigned cpu : EachCpu{set}).
struct CpuIterator {
    const CpuSet* set;
    unsigned cpu;
    unsigned operator*() const { return cpu; }
    CpuIterator& operator++() {
        cpu = NextCpu(*set, cpu + 1);
        return *this;
    }
    bool operator!=(const CpuIterator& other) const { return cpu != other.cpu; }
};
struct EachCpu {
    const CpuSet& set;
    CpuIterator begin() const { return CpuIterator{&set, NextCpu(set, 0)}; }
    CpuIterator end() const { return CpuIterator{&set, KernelCpuLimit}; }
};

// Parses an unsigned decimal number of any length, in 64 bits in every
// build, saturating at UINT64_MAX, so that a number too large for the word
// never wraps round to a small one (in 32 bits 4294967300 would be 4);
// returns where it ends, or null where text does not begin with a digit.
const char* ParseNumber(const char* text, uint64_t* value);

// Parses a kernel CPU list ("0-3,8,10-11\n"). False when the text is not a
// CPU list.
bool ParseCpuList(const char* text, CpuSet* cpus);

// Parses a kernel CPU mask ("ff,ffffffff\n": 32-bit hex words, most
// significant first). False when the text is not one.
bool ParseCpuMask(const char* text, CpuSet* cpus);

} // namespace linux_layer
