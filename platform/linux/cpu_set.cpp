/*
 * Keeps CPU sets as bitmaps, CPU n at bit n % 64 of word n / 64, and converts them to and from
 * processor-group masks and, one way, from the kernel's list and mask texts. The parsers and
 * GroupMaskCpus set bits through AddCpu, which ignores numbers from KernelCpuLimit on, so they
 * stay inside the array. Both parsers fill a local set and store it only on success, so refused
 * text leaves the caller's set as it was.
 */
#include "cpu_set.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "kernel_file.h"

namespace linux_layer {

bool HasCpu(const CpuSet& set, unsigned cpu) {
    // The limit is tested first, so a CPU beyond it reads as absent and no word past the array is
    // touched.
    return cpu < KernelCpuLimit && (set.words[cpu / 64] >> (cpu % 64) & 1) != 0;
}

void AddCpu(CpuSet* set, unsigned cpu) {
    if (cpu < KernelCpuLimit) {
        set->words[cpu / 64] |= uint64_t{1} << (cpu % 64);
    }
}

bool SameCpus(const CpuSet& a, const CpuSet& b) {
    return std::memcmp(a.words, b.words, sizeof a.words) == 0;
}

unsigned NextCpu(const CpuSet& set, unsigned from) {
    for (unsigned word = from / 64; word < KernelCpuLimit / 64; ++word) {
        uint64_t bits = set.words[word];
        if (word == from / 64) {
            // Clears the bits below from in its own word only: from 70 starts in word 1 and drops
            // bits 0 to 5, CPUs 64 to 69.
            bits &= ~uint64_t{0} << (from % 64);
        }
        if (bits != 0) {
            return word * 64 + static_cast<unsigned>(std::countr_zero(bits));
        }
    }
    return KernelCpuLimit;
}

void AddCpus(CpuSet* set, const CpuSet& more) {
    for (size_t w = 0; w < KernelCpuLimit / 64; ++w) {
        set->words[w] |= more.words[w];
    }
}

void KeepCpus(CpuSet* set, const CpuSet& only) {
    for (size_t w = 0; w < KernelCpuLimit / 64; ++w) {
        set->words[w] &= only.words[w];
    }
}

void DropCpus(CpuSet* set, const CpuSet& less) {
    for (size_t w = 0; w < KernelCpuLimit / 64; ++w) {
        set->words[w] &= ~less.words[w];
    }
}

bool Overlap(const CpuSet& a, const CpuSet& b) {
    for (size_t w = 0; w < KernelCpuLimit / 64; ++w) {
        if ((a.words[w] & b.words[w]) != 0) {
            return true;
        }
    }
    return false;
}

unsigned GroupCpu(unsigned group, unsigned bit) {
    return group * AffinityMaskBits + bit;
}

unsigned CpuGroup(unsigned cpu) {
    return cpu / AffinityMaskBits;
}

// A group is a run of the mask's width, which divides the set's 64-bit
// words.
KAFFINITY GroupMask(const CpuSet& set, unsigned group) {
    const unsigned first = GroupCpu(group, 0);
    if (first >= KernelCpuLimit) {
        return 0;
    }
    // The cast cuts off the groups above: with 32-bit masks, group 3 starts at CPU 96, the upper
    // half of word 1.
    return static_cast<KAFFINITY>(set.words[first / 64] >> (first % 64));
}

CpuSet GroupMaskCpus(unsigned group, KAFFINITY mask) {
    CpuSet cpus{};
    for (unsigned bit = 0; bit < AffinityMaskBits; ++bit) {
        if ((mask >> bit & 1) != 0) {
            AddCpu(&cpus, GroupCpu(group, bit));
        }
    }
    return cpus;
}

unsigned CountCpus(const CpuSet& set) {
    unsigned cpus = 0;
    for (uint64_t word : set.words) {
        cpus += static_cast<unsigned>(std::popcount(word));
    }
    return cpus;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// Empty text or a lone line feed is a valid list and gives the empty set.
bool ParseCpuList(const char* text, CpuSet* cpus) {
    CpuSet set{};
    const char* at = text;
    while (*at != '\0' && *at != '\n') {
        uint64_t first = 0;
        uint64_t last = 0;
        at = ParseNumber(at, &first);
        if (at == nullptr) {
            return false;
        }
        last = first;
        if (*at == '-') {
            at = ParseNumber(at + 1, &last);
            if (at == nullptr || last < first) {
                return false;
            }
        }
        // The limit also ends the loop when ParseNumber saturated last at UINT64_MAX, where cpu <=
        // last would hold forever.
        for (uint64_t cpu = first; cpu <= last && cpu < KernelCpuLimit; ++cpu) {
            AddCpu(&set, static_cast<unsigned>(cpu));
        }
        if (*at == ',') {
            ++at;
            // A comma must be followed by another number; without this check "0-3," would pass.
            if (*at == '\0' || *at == '\n') {
                return false;
            }
        } else if (*at != '\0' && *at != '\n') {
            return false;
        }
    }
    *cpus = set;
    return true;
}

bool ParseCpuMask(const char* text, CpuSet* cpus) {
    // The words are written most significant first, so a word's place is
    // known only once they are counted: first check the text and count.
    size_t words = 0;
    const char* at = text;
    for (;;) {
        const char* start = at;
        while (HexDigit(*at) >= 0) {
            ++at;
        }
        // Refuses an empty word, and one of more than eight digits, which would overflow the 32
        // bits below.
        if (at == start || at - start > 8) {
            return false;
        }
        ++words;
        if (*at != ',') {
            break;
        }
        ++at;
    }
    if (*at != '\0' && *at != '\n') {
        return false;
    }
    CpuSet set{};
    at = text;
    // The step in the loop header skips the comma. "ff,ffffffff" has two words: ff is word 1, CPUs
    // 32 to 39, and ffffffff is word 0, CPUs 0 to 31.
    for (size_t word = words; word-- > 0; ++at) {
        uint32_t bits = 0;
        for (; HexDigit(*at) >= 0; ++at) {
            bits = bits << 4 | static_cast<uint32_t>(HexDigit(*at));
        }
        for (unsigned bit = 0; bit < 32; ++bit) {
            if ((bits >> bit & 1) != 0 && word < KernelCpuLimit / 32) {
                AddCpu(&set, static_cast<unsigned>(word * 32 + bit));
            }
        }
    }
    *cpus = set;
    return true;
}

} // namespace linux_layer
