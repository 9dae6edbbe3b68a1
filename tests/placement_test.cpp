#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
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
    std::vector<DWORD_PTR> refused;     // masks the platform refuses, with code 22
    std::vector<DWORD_PTR> masks;       // the masks applied, in worker order
    std::string reports;                // everything written, byte for byte
    std::vector<unsigned> offline = {}; // processors among them the records leave out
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
    // A whole word of processors but processor 1, CPU 2 refused: the
    // rotation goes past the hole to the word's top bit, and then wraps.
    const unsigned word = AffinityMaskBits;
    std::vector<DWORD_PTR> pastAHoleMasks;
    std::string pastAHole;
    for (unsigned cpu = 0; cpu <= word; ++cpu) {
        if (cpu == 1) {
            continue;
        }
        const DWORD_PTR mask = DWORD_PTR{1} << (cpu % word);
        pastAHoleMasks.push_back(mask);
        pastAHole += cpu == 2 ? RefusalReport(2, 22)
                              : SuccessReport(static_cast<int>(cpu % word),
                                              static_cast<long long>(static_cast<intptr_t>(mask)));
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
        // Processor 1 taken offline: the three that are there take turns,
        // each reported by its own number.
        {"AnOfflineProcessorIsLeftOut",
         4,
         4,
         {},
         {1, 4, 8, 1},
         SuccessReport(0, 1) + SuccessReport(2, 4) + SuccessReport(3, 8) + SuccessReport(0, 1),
         {1}},
        {"PastAHoleTheTopBitIsReached",
         word,
         static_cast<int>(word),
         {4},
         pastAHoleMasks,
         pastAHole,
         {1}},
    };
}

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, MasksFollowTheProcessorsAndEachIsReported) {
    const PlacementCase& c = GetParam();
    ResetFakePlatform(c.processors, c.offline);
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

    std::string written(1 << 16, '\0');
    std::rewind(reports);
    written.resize(std::fread(written.data(), 1, written.size(), reports));
    EXPECT_EQ(written, c.reports);
    std::fclose(reports);
}

INSTANTIATE_TEST_SUITE_P(Rotation, Placement, ::testing::ValuesIn(Cases()),
                         CaseName<PlacementCase>);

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

namespace {

// ---------------------------------------------------------------------------
// Machines of processor groups: the groups laid end to end, each as wide as
// the most processors it can hold, at most the mask's width.

// The processors of a machine of groups of these widths, in the order the
// rotation takes them: each group's from bit 0 up, the widths cut to the
// mask's width as the core cuts them, the processors numbered in offline
// left out; each with its number over the machine.
struct GroupBit {
    WORD group;
    unsigned bit;
    unsigned number;
};

std::vector<GroupBit> ProcessorsOf(const std::vector<unsigned>& widths,
                                   const std::vector<unsigned>& offline) {
    std::vector<GroupBit> processors;
    unsigned first = 0;
    for (size_t group = 0; group < widths.size(); ++group) {
        const unsigned width = std::min(widths[group], AffinityMaskBits);
        for (unsigned bit = 0; bit < width; ++bit) {
            if (std::find(offline.begin(), offline.end(), first + bit) == offline.end()) {
                processors.push_back(GroupBit{static_cast<WORD>(group), bit, first + bit});
            }
        }
        first += width;
    }
    return processors;
}

long long Signed(KAFFINITY mask) {
    return static_cast<long long>(static_cast<intptr_t>(mask));
}

std::string Placed(const std::vector<HANDLE>& handles, FILE* reports, unsigned workers) {
    BeginPlacement(reports);
    for (unsigned i = 0; i < workers; ++i) {
        AssignDedicatedProcessor(handles[i]);
    }
    std::string written(1 << 16, '\0');
    std::rewind(reports);
    written.resize(std::fread(written.data(), 1, written.size(), reports));
    return written;
}

std::vector<HANDLE> Handles(unsigned workers) {
    std::vector<HANDLE> handles;
    for (unsigned i = 0; i < workers; ++i) {
        handles.push_back(reinterpret_cast<HANDLE>(uintptr_t{0x100} + i));
    }
    return handles;
}

struct GroupsCase {
    const char* name;
    std::vector<unsigned> widths;
    std::vector<unsigned> offline = {}; // numbered over the machine
};

class GroupPlacement : public ::testing::TestWithParam<GroupsCase> {};

// Every worker is bound in its processor's group, and its report names the
// processor by its number over the whole machine and shows its bit in the
// group; the rotation goes over the processors that are there, past any
// that are not, and wraps after the last group.
TEST_P(GroupPlacement, EachProcessorIsBoundInItsGroup) {
    const GroupsCase& c = GetParam();
    ResetFakePlatformWithGroups(c.widths, c.offline);
    const std::vector<GroupBit> processors = ProcessorsOf(c.widths, c.offline);
    const unsigned total = static_cast<unsigned>(processors.size());
    const unsigned workers = total + 2;
    const std::vector<HANDLE> handles = Handles(workers);
    FILE* reports = std::tmpfile();
    const std::string written = Placed(handles, reports, workers);
    std::fclose(reports);

    EXPECT_TRUE(Fake().affinityCalls.empty()) << "several groups take the group call alone";
    ASSERT_EQ(Fake().groupAffinityCalls.size(), workers);
    std::string expected;
    for (unsigned k = 0; k < workers; ++k) {
        const GroupBit& processor = processors[k % total];
        const KAFFINITY mask = KAFFINITY{1} << processor.bit;
        const FakeGroupAffinityCall& call = Fake().groupAffinityCalls[k];
        EXPECT_EQ(call.thread, handles[k]);
        EXPECT_EQ(call.group, processor.group) << "worker " << k + 1;
        EXPECT_EQ(call.mask, mask) << "worker " << k + 1;
        expected += SuccessReport(static_cast<int>(processor.number), Signed(mask));
    }
    EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(Groups, GroupPlacement,
                         ::testing::Values(GroupsCase{"TwoOf48", {48, 48}},
                                           GroupsCase{"Unequal", {64, 64, 32}},
                                           GroupsCase{"ManySmall", {4, 2, 6}},
                                           // Holes: one across the end of a group, a
                                           // group with none of its processors there, and
                                           // groups of the word's width without processor 0
                                           // and without the second of the next group.
                                           GroupsCase{"AHoleAcrossTwoGroups", {4, 4, 4}, {3, 4}},
                                           GroupsCase{"AGroupWithNoneThere", {2, 3, 2}, {2, 3, 4}},
                                           GroupsCase{"HolesInGroupsOfTheWordsWidth",
                                                      {AffinityMaskBits, AffinityMaskBits},
                                                      {0, AffinityMaskBits + 1}}),
                         CaseName<GroupsCase>);

// A machine of one group, told by the variable-size records, is placed as
// one without groups: SetThreadAffinityMask with bit k, call for call, over
// every bit of the word, the last shown as the signed word.
TEST(GroupPlacement, OneGroupOfTheWordsWidthIsPlacedByMaskAlone) {
    ResetFakePlatformWithGroups({AffinityMaskBits});
    const unsigned workers = AffinityMaskBits + 1;
    FILE* reports = std::tmpfile();
    const std::string written = Placed(Handles(workers), reports, workers);
    std::fclose(reports);
    EXPECT_TRUE(Fake().groupAffinityCalls.empty());
    ASSERT_EQ(Fake().affinityCalls.size(), workers);
    std::string expected;
    for (unsigned k = 0; k < workers; ++k) {
        const DWORD_PTR mask = DWORD_PTR{1} << (k % AffinityMaskBits);
        EXPECT_EQ(Fake().affinityCalls[k].mask, mask) << "worker " << k + 1;
        expected += SuccessReport(static_cast<int>(k % AffinityMaskBits), Signed(mask));
    }
    EXPECT_EQ(written, expected);
    const long long top = Signed(KAFFINITY{1} << (AffinityMaskBits - 1));
    EXPECT_EQ(top, sizeof(KAFFINITY) == 4 ? -2147483648LL : INT64_MIN);
}

// Without SetThreadGroupAffinity, group 0 is bound as a machine without
// groups, and every processor outside it gets the refusal with the code
// that the failed lookup left; a refused group binding reports its own
// code, and the next worker is still placed.
TEST(GroupPlacement, AMissingOrRefusedGroupBindingIsReportedWithItsCode) {
    const std::vector<unsigned> widths = {2, 2};
    ResetFakePlatformWithGroups(widths);
    Fake().hasGroupAffinity = false;
    FILE* reports = std::tmpfile();
    std::string written = Placed(Handles(5), reports, 5);
    std::fclose(reports);
    EXPECT_EQ(written, SuccessReport(0, 1) + SuccessReport(1, 2) +
                           RefusalReport(2, FakeLookupError) + RefusalReport(3, FakeLookupError) +
                           SuccessReport(0, 1));
    ASSERT_EQ(Fake().affinityCalls.size(), 3u);

    ResetFakePlatformWithGroups(widths);
    Fake().refusedGroupAffinities = {{1, 1, 87}};
    reports = std::tmpfile();
    written = Placed(Handles(4), reports, 4);
    std::fclose(reports);
    EXPECT_EQ(written, SuccessReport(0, 1) + SuccessReport(1, 2) + RefusalReport(2, 87) +
                           SuccessReport(3, 2));
}

} // namespace
