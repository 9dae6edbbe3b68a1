// The processor probe against the real kernel32. Under wine the machine is
// the Linux host, so the host's own list of online CPUs is the judge.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_list.h"
#include "logical_processors.h"

namespace {

// Wine shows the host's root as drive Z:.
const char* const OnlineList = "Z:\\sys\\devices\\system\\cpu\\online";

TEST(ProcessorProbe, CountsTheHostsOnlineCpusUpToTheMaskWidth) {
    FILE* online = std::fopen(OnlineList, "r");
    if (online == nullptr) {
        GTEST_SKIP() << OnlineList
                     << " cannot be opened: not under wine on Linux, so there is no "
                        "independent count to compare with";
    }
    char text[4096] = {};
    const bool read = std::fgets(text, sizeof text, online) != nullptr;
    std::fclose(online);
    ASSERT_TRUE(read) << OnlineList << " is empty";
    std::vector<int> cpus;
    ASSERT_TRUE(ReadCpuList(text, &cpus)) << OnlineList << " holds: " << text;
    const uint32_t host = static_cast<uint32_t>(cpus.size());

    // A processor mask is one machine word, so a 32-bit process sees at
    // most 32 processors and a 64-bit one at most 64.
    const uint32_t maskBits = static_cast<uint32_t>(sizeof(ULONG_PTR) * CHAR_BIT);
    EXPECT_EQ(CountLogicalProcessors(), std::min(host, maskBits)) << OnlineList << ": " << text;
}

} // namespace

namespace {

// Windows' (here wine's) variable-size records are found by name, walked
// by the core, and give the same count as the fixed-size ones on a machine
// of one group. Their core records hold one group mask each: 44 bytes in a
// 32-bit process and 48 in a 64-bit one.
TEST(ProcessorProbe, TheVariableSizeRecordsAreFoundWalkedAndAgreeWithTheFixedSizeOnes) {
    const ProcessorProbe probe = ProbeLogicalProcessors();
    ASSERT_EQ(probe.query, VariableSizeRecords)
        << "GetLogicalProcessorInformationEx was not found, or its records did not lay out";
    const ProcessorProbe fixed = ProbeFixedSizeRecords();
    ASSERT_EQ(fixed.query, FixedSizeRecords);
    EXPECT_GT(probe.layout.count, 0u);
    EXPECT_EQ(probe.layout.count, fixed.layout.count);
    EXPECT_EQ(probe.layout.groupCount, 1u);

    DWORD length = 0;
    ASSERT_FALSE(GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length));
    ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<unsigned char> block(length);
    ASSERT_TRUE(GetLogicalProcessorInformationEx(
        RelationProcessorCore,
        reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(block.data()), &length));
    ASSERT_GE(length, 8u);
    DWORD size = 0;
    std::memcpy(&size, block.data() + 4, sizeof size);
    EXPECT_EQ(size, sizeof(void*) == 4 ? 44u : 48u);
}

} // namespace
