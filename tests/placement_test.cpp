#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "placement.h"
#include "platform.h"

namespace {

std::string Success(unsigned cpu, const std::string& mask) {
    return "Successfully assigned the dedicated logical processor 'CPU " + std::to_string(cpu) +
           "' with affinity mask (" + mask + ") to the data acquisition thread.";
}

std::string Refusal(unsigned cpu, DWORD code) {
    return "Error asigning a dedicated logical processor 'CPU " + std::to_string(cpu) +
           "' to the data acquisition thread. Error code: " + std::to_string(code) + "\n";
}

// Bit 31 as the build's machine word shows it when read as signed.
const std::string Bit31 = sizeof(DWORD_PTR) == 4 ? "-2147483648" : "2147483648";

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
        thirtyTwo += Success(cpu, cpu == 31 ? Bit31 : std::to_string(mask));
    }
    return {
        {"FourProcessorsSixWorkersWrap",
         4,
         6,
         {},
         {1, 2, 4, 8, 1, 2},
         Success(0, "1") + Success(1, "2") + Success(2, "4") + Success(3, "8") + Success(0, "1") +
             Success(1, "2")},
        {"NoCountGivesEveryoneProcessorZero",
         0,
         3,
         {},
         {1, 1, 1},
         Success(0, "1") + Success(0, "1") + Success(0, "1")},
        {"OneProcessor", 1, 2, {}, {1, 1}, Success(0, "1") + Success(0, "1")},
        {"ThirtyTwoProcessorsReachBit31", 32, 32, {}, thirtyTwoMasks, thirtyTwo},
        {"RefusalReportsCodeAndNextIsPlaced",
         4,
         4,
         {4},
         {1, 2, 4, 8},
         Success(0, "1") + Success(1, "2") + Refusal(2, 22) + Success(3, "8")},
        {"RefusalsInARowEachEndTheirLine",
         2,
         3,
         {1, 2},
         {1, 2, 1},
         Refusal(0, 22) + Refusal(1, 22) + Refusal(0, 22)},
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
