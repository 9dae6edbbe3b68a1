// The processor probe against the real kernel32. Under wine the machine is
// the Linux host, so the host's own list of online CPUs is the judge.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "logical_processors.h"

namespace {

// Wine shows the host's root as drive Z:.
const char* const OnlineList = "Z:\\sys\\devices\\system\\cpu\\online";

// Counts the CPUs of a kernel CPU list such as "0-3,8,10-11\n". False if
// the text is not one.
bool CountCpuList(const char* list, uint32_t* count) {
    uint32_t total = 0;
    const char* at = list;
    for (;;) {
        char* end = nullptr;
        const unsigned long first = std::strtoul(at, &end, 10);
        if (end == at) {
            return false;
        }
        unsigned long last = first;
        at = end;
        if (*at == '-') {
            ++at;
            last = std::strtoul(at, &end, 10);
            if (end == at || last < first) {
                return false;
            }
            at = end;
        }
        total += static_cast<uint32_t>(last - first + 1);
        if (*at != ',') {
            *count = total;
            return *at == '\0' || *at == '\n';
        }
        ++at;
    }
}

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
    uint32_t host = 0;
    ASSERT_TRUE(CountCpuList(text, &host)) << OnlineList << " holds: " << text;

    // A processor mask is one machine word, so a 32-bit process sees at
    // most 32 processors and a 64-bit one at most 64.
    const uint32_t maskBits = static_cast<uint32_t>(sizeof(ULONG_PTR) * CHAR_BIT);
    EXPECT_EQ(CountLogicalProcessors(), std::min(host, maskBits)) << OnlineList << ": " << text;
}

} // namespace
