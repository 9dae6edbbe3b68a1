// The kernel's two ways of writing a set of CPUs, read into a CPU set.

#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cpu_set.h"
#include "platform.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

DWORD_PTR Bits(unsigned first, unsigned last) {
    DWORD_PTR mask = 0;
    for (unsigned cpu = first; cpu <= last && cpu < AffinityMaskBits; ++cpu) {
        mask |= DWORD_PTR{1} << cpu;
    }
    return mask;
}

struct CpuListCase {
    const char* text;
    bool ok;
    DWORD_PTR cpus;
};

// The CPUs of a parsed set that the word can name, as a mask.
DWORD_PTR LowCpus(const CpuSet& set) {
    DWORD_PTR mask = 0;
    for (unsigned cpu = 0; cpu < AffinityMaskBits; ++cpu) {
        mask |= HasCpu(set, cpu) ? DWORD_PTR{1} << cpu : 0;
    }
    return mask;
}

template <size_t N>
void ExpectParses(bool (*parse)(const char*, CpuSet*), const CpuListCase (&cases)[N]) {
    for (const CpuListCase& c : cases) {
        CpuSet cpus{};
        AddCpu(&cpus, 12345 % AffinityMaskBits);
        EXPECT_EQ(parse(c.text, &cpus), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(LowCpus(cpus), c.cpus) << c.text;
        }
    }
}

TEST(ParseCpuList, ReadsTheKernelsListFormat) {
    const CpuListCase cases[] = {
        {"0-3,8,10-11\n", true, 0xD0F},
        {"5", true, 0x20},
        {"\n", true, 0},
        {"0-4095\n", true, ~DWORD_PTR{0}},
        {"64-70\n", true, AffinityMaskBits > 64 ? Bits(64, 70) : 0},
        // Far beyond any CPU in every build: in 32 bits these would wrap
        // round to CPU 4, and in 64 bits the second would.
        {"4294967300\n", true, 0},
        {"18446744073709551620\n", true, 0},
        {"0-1,", false, 0},
        {"a", false, 0},
        {"3-1", false, 0},
        {"1 2", false, 0},
    };
    ExpectParses(ParseCpuList, cases);
}

TEST(ParseCpuMask, ReadsTheKernelsMaskFormat) {
    // A kernel built for 8192 CPUs writes 256 words.
    std::string wide;
    for (int word = 0; word < 255; ++word) {
        wide += "00000000,";
    }
    wide += "00000005\n";
    const CpuListCase cases[] = {
        {"00000000,0000000f\n", true, 0xF},
        {"f", true, 0xF},
        {"03\n", true, 0x3},
        {"0000,00000000,00000001\n", true, 0x1},
        {"ff,ffffffff\n", true, Bits(0, 39)},
        {"80000000,00000000\n", true, Bits(63, 63)},
        {"00000001,00000000,00000000,0000000A\n", true, 0xA},
        {"FFFFFFFF", true, 0xFFFFFFFF},
        {"00000000\n", true, 0},
        {wide.c_str(), true, 0x5},
        {"", false, 0},
        {"\n", false, 0},
        {"0x3", false, 0},
        {"3,", false, 0},
        {",3", false, 0},
        {"1,,2", false, 0},
        {"123456789", false, 0},
        {"3 3", false, 0},
        {"-1", false, 0},
        {"0-3", false, 0},
    };
    ExpectParses(ParseCpuMask, cases);
}

TEST(CpuSet, ReachesTheKernelsLargestCpuAndNoFurther) {
    CpuSet cpus{};
    ASSERT_TRUE(ParseCpuList("0,8191-9000\n", &cpus));
    EXPECT_TRUE(HasCpu(cpus, 0));
    EXPECT_TRUE(HasCpu(cpus, KernelCpuLimit - 1));
    EXPECT_FALSE(HasCpu(cpus, KernelCpuLimit));
    EXPECT_EQ(CountCpus(cpus), 2u);
    unsigned seen = 0;
    for (unsigned cpu : EachCpu{cpus}) {
        EXPECT_TRUE(cpu == 0 || cpu == KernelCpuLimit - 1) << cpu;
        ++seen;
    }
    EXPECT_EQ(seen, 2u);
    // A mask of 300 words names CPUs up to 9,599; those past the limit go.
    std::string wide = "00000001";
    for (int word = 0; word < 299; ++word) {
        wide += ",80000000";
    }
    ASSERT_TRUE(ParseCpuMask(wide.c_str(), &cpus));
    EXPECT_TRUE(HasCpu(cpus, 31));
    EXPECT_TRUE(HasCpu(cpus, 32 * 255 + 31));
    EXPECT_EQ(CountCpus(cpus), KernelCpuLimit / 32);
}

} // namespace
