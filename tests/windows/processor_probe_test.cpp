// The processor probe against the real kernel32. Under wine the machine is
// the Linux host, so the host's own list of online CPUs is the judge.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_list.h"
#include "logical_processors.h"

namespace {

// Wine shows the host's root as drive Z:.
const char* const OnlineList = "Z:\\sys\\devices\\system\\cpu\\online";

// A processor mask is one machine word, so a group holds at most 32
// processors in a 32-bit process and 64 in a 64-bit one.
constexpr size_t MaskBits = sizeof(ULONG_PTR) * CHAR_BIT;

// The host's list of online CPUs; false where it cannot be opened: not
// under wine on Linux.
bool ReadHostOnlineList(std::string* text) {
    FILE* online = std::fopen(OnlineList, "r");
    if (online == nullptr) {
        return false;
    }
    char line[4096] = {};
    if (std::fgets(line, sizeof line, online) != nullptr) {
        *text = line;
    }
    std::fclose(online);
    return true;
}

// Why the host cannot be compared with, where it has more online CPUs
// (read into *host) than the word has bits; "" where it can, or where it
// cannot be read. Wine 8 then describes it only in part, and not the same
// way twice: its processor records skip every CPU above the word's width,
// and for a host of 160 CPUs (a fake sysfs in a mount namespace) its
// fixed-size records gave a 64-bit process 33 processors and its
// variable-size ones 16, in one group. The linux-vm suite holds the Linux
// layer's probe to such a machine.
std::string HostBeyondTheWord(std::vector<int>* host) {
    std::string text;
    if (!ReadHostOnlineList(&text) || !ReadCpuList(text, host) || host->size() <= MaskBits) {
        return "";
    }
    return "the host has " + std::to_string(host->size()) + " online CPUs, more than the " +
           std::to_string(MaskBits) + " bits of the word, and wine describes such a host only " +
           "in part";
}

TEST(ProcessorProbe, CountsTheHostsOnlineCpus) {
    std::string text;
    if (!ReadHostOnlineList(&text)) {
        GTEST_SKIP() << OnlineList
                     << " cannot be opened: not under wine on Linux, so there is no "
                        "independent count to compare with";
    }
    std::vector<int> cpus;
    ASSERT_TRUE(ReadCpuList(text, &cpus)) << OnlineList << " holds: " << text;
    if (const std::string partial = HostBeyondTheWord(&cpus); !partial.empty()) {
        GTEST_SKIP() << partial;
    }
    EXPECT_EQ(CountLogicalProcessors(), static_cast<uint32_t>(cpus.size()))
        << OnlineList << ": " << text;
}

// Windows' (here wine's) variable-size records are found by name, walked
// by the core, and give the same count as the fixed-size ones on a machine
// of one group. Their core records hold one group mask each: 44 bytes in a
// 32-bit process and 48 in a 64-bit one.
TEST(ProcessorProbe, TheVariableSizeRecordsAreFoundWalkedAndAgreeWithTheFixedSizeOnes) {
    std::vector<int> host;
    if (const std::string partial = HostBeyondTheWord(&host); !partial.empty()) {
        GTEST_SKIP() << partial;
    }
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
