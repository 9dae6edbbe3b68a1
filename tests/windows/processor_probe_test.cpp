// The processor probe against the real kernel32. Under wine the machine is
// the Linux host, so the host's own list of online CPUs is the judge.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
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
