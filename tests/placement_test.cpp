#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "placement.h"
#include "platform.h"
#include "run_output.h"

namespace {

// Bit 31 as the build's machine word shows it when read as signed.
const long long Bit31 = sizeof(DWORD_PTR) == 4 ? -2147483648LL : 2147483648LL;

struct PlacementCase {
    const char* name;
    unsigned processors;
    int workers;
    std::vector<DWORD_PTR> refused; // masks the platform refuses, with code 22
    std::vector<DWORD_PTR> masks;   // the masks applied, in worker order
    std::string reports;            // everything written, byte for byte
};

std::vector<PlacementCase> Cases() {
    std::string thirtyTwo;
    std::vector<DWORD_PTR> thirtyTwoMasks;
    for (unsigned cpu = 0; cpu < 32; ++cpu) {
        DWORD_PTR mask = DWORD_PTR{1} << cpu;
        thirtyTwoMasks.push_back(mask);
        thirtyTwo +=
            SuccessReport(static_cast<int>(cpu), cpu == 31 ? Bit31 : static_cast<long long>(mask));
    }
    return {
        {"FourProcessorsSixWorkersWrap",
         4,
         6,
         {},
         {1, 2, 4, 8, 1, 2},
         SuccessReport(0, 1) + SuccessReport(1, 2) + SuccessReport(2, 4) + SuccessReport(3, 8) +
             SuccessReport(0, 1) + SuccessReport(1, 2)},
        {"NoCountGivesEveryoneProcessorZero",
         0,
         3,
         {},
         {1, 1, 1},
         SuccessReport(0, 1) + SuccessReport(0, 1) + SuccessReport(0, 1)},
        {"OneProcessor", 1, 2, {}, {1, 1}, SuccessReport(0, 1) + SuccessReport(0, 1)},
        {"ThirtyTwoProcessorsReachBit31", 32, 32, {}, thirtyTwoMasks, thirtyTwo},
        {"RefusalReportsCodeAndNextIsPlaced",
         4,
         4,
         {4},
         {1, 2, 4, 8},
         SuccessReport(0, 1) + SuccessReport(1, 2) + RefusalReport(2, 22) + SuccessReport(3, 8)},
        {"RefusalsInARowEachEndTheirLine",
         2,
         3,
         {1, 2},
         {1, 2, 1},
         RefusalReport(0, 22) + RefusalReport(1, 22) + RefusalReport(0, 22)},
    };
}

std::string CaseName(const ::testing::TestParamInfo<PlacementCase>& info) {
    return info.param.name;
}

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, MasksFollowTheProcessorsAndEachIsReported) {
    const PlacementCase& c = GetParam();
    ResetFakePlatform(c.processors);
    Fake().refusedMasks = c.refused;
    Fake().refusalError = 22;
    FILE* reports = std::tmpfile();
    BeginPlacement(reports);
    std::vector<HANDLE> handles;
    for (int i = 0; i < c.workers; ++i) {
        handles.push_back(reinterpret_cast<HANDLE>(uintptr_t{0x100} + static_cast<uintptr_t>(i)));
        AssignDedicatedProcessor(handles.back());
    }

    ASSERT_EQ(Fake().affinityCalls.size(), c.masks.size());
    for (size_t i = 0; i < c.masks.size(); ++i) {
        EXPECT_EQ(Fake().affinityCalls[i].mask, c.masks[i]) << "worker " << i + 1;
        EXPECT_EQ(Fake().affinityCalls[i].thread, handles[i]);
    }
    EXPECT_EQ(Fake().priorities, std::vector<int>(static_cast<size_t>(c.workers), 15));

    std::string written(4096, '\0');
    std::rewind(reports);
    written.resize(std::fread(written.data(), 1, written.size(), reports));
    EXPECT_EQ(written, c.reports);
    std::fclose(reports);
}

INSTANTIATE_TEST_SUITE_P(Rotation, Placement, ::testing::ValuesIn(Cases()), CaseName);

TEST(Placement, TheFailedStartHandleIsPlacedLikeAnyOther) {
    ResetFakePlatform(2);
    FILE* reports = std::tmpfile();
    BeginPlacement(reports);
    HANDLE failed = reinterpret_cast<HANDLE>(FailedThreadStart);
    AssignDedicatedProcessor(failed);
    ASSERT_EQ(Fake().affinityCalls.size(), 1u);
    EXPECT_EQ(Fake().affinityCalls[0].thread, failed);
    std::fclose(reports);
}

TEST(NextProcessorIndex, WrapsAfterTheLastAndStaysAtZeroWithoutACount) {
    EXPECT_EQ(NextProcessorIndex(0, 4), 1u);
    EXPECT_EQ(NextProcessorIndex(2, 4), 3u);
    EXPECT_EQ(NextProcessorIndex(3, 4), 0u);
    EXPECT_EQ(NextProcessorIndex(0, 1), 0u);
    EXPECT_EQ(NextProcessorIndex(0, 0), 0u);
    EXPECT_EQ(NextProcessorIndex(0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
}

} // namespace
