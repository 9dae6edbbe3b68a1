// The run sequence's limit on the count: 250 workers, or as many as the
// machine has processors, learned from placement's count after the first
// answer.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "count_reader.h"
#include "fake_platform.h"
#include "placement.h"
#include "platform.h"
#include "run_output.h"
#include "run_sequence.h"

namespace {

int32_t LearnLimitByPlacement() {
    static FILE* reports = std::tmpfile();
    return ThreadLimitFor(BeginPlacement(reports));
}

// On a machine of 300 processors (ten groups of 30, alike in both word
// widths) 300 workers may be asked for and not one more, and the last of
// them is placed in the last group; on a smaller one the limit stays 250.
TEST(ThreadLimit, AMachineOfMoreThan250ProcessorsTakesThatMany) {
    EXPECT_EQ(ThreadLimitFor(0), 250);
    EXPECT_EQ(ThreadLimitFor(250), 250);
    EXPECT_EQ(ThreadLimitFor(251), 251);
    EXPECT_EQ(ThreadLimitFor(0xFFFFFFFFu), INT32_MAX);

    const std::vector<unsigned> widths(10, 30);
    ResetFakePlatformWithGroups(widths);
    FILE* input = std::tmpfile();
    std::fputs("301\n300\n", input);
    std::rewind(input);
    FILE* output = std::tmpfile();
    FILE* errors = std::tmpfile();
    int32_t count = 0;
    ASSERT_TRUE(AskThreadCount(input, output, errors, LearnLimitByPlacement, &count));
    EXPECT_EQ(count, 300);
    std::string refusals(256, '\0');
    std::rewind(errors);
    refusals.resize(std::fread(refusals.data(), 1, refusals.size(), errors));
    EXPECT_EQ(refusals, TooLargeFor(300));
    std::fclose(input);
    std::fclose(output);
    std::fclose(errors);

    for (int32_t i = 0; i < count; ++i) {
        AssignDedicatedProcessor(
            reinterpret_cast<HANDLE>(uintptr_t{0x100} + static_cast<uintptr_t>(i)));
    }
    ASSERT_EQ(Fake().groupAffinityCalls.size(), 300u);
    EXPECT_EQ(Fake().groupAffinityCalls.back().group, 9);
    EXPECT_EQ(Fake().groupAffinityCalls.back().mask, KAFFINITY{1} << 29);
}

} // namespace
