// Sets of CPUs by number, the processor groups they fall in, and the
// kernel's two ways of writing them. The layer's one kind of CPU set: the
// kernel's own (cpu_set_t, sized at run time) is made from one only at a
// system call (thread_cpus.h).
#pragma once

#include <cstdint>

#include "platform.h"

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

// The union, the intersection and the difference, into *set.
void AddCpus(CpuSet* set, const CpuSet& more);
void KeepCpus(CpuSet* set, const CpuSet& only);
void DropCpus(CpuSet* set, const CpuSet& less);
// Whether the two have a CPU in common.
bool Overlap(const CpuSet& a, const CpuSet& b);

// Processor groups are runs of the mask's width: CPU k is bit k % width of
// group k / width, so that 'CPU k' is the kernel's CPU k in every build.
// The CPU of a group's bit, the group of a CPU; the CPUs of a set in a group, as its mask; and
// the CPUs of a group's mask.
unsigned GroupCpu(unsigned group, unsigned bit);
unsigned CpuGroup(unsigned cpu);
KAFFINITY GroupMask(const CpuSet& set, unsigned group);
CpuSet GroupMaskCpus(unsigned group, KAFFINITY mask);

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

// Parses a kernel CPU list ("0-3,8,10-11\n"). False when the text is not a
// CPU list.
bool ParseCpuList(const char* text, CpuSet* cpus);

// Parses a kernel CPU mask ("ff,ffffffff\n": 32-bit hex words, most
// significant first). False when the text is not one.
bool ParseCpuMask(const char* text, CpuSet* cpus);

} // namespace linux_layer
