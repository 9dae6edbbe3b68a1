#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "fake_platform.h"
#include "logical_processors.h"

// The probe allocates its record block with nothrow new[]; these
// replacements count the blocks it takes and gives back, and can refuse.
namespace {
bool Counting = false;
bool RefuseAllocations = false;
std::vector<size_t>* AllocatedSizes = nullptr;
int LiveBlocks = 0;
} // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (Counting) {
        if (RefuseAllocations) {
            return nullptr;
        }
        bool was = Counting;
        Counting = false; // the vector's own allocation is not the probe's
        AllocatedSizes->push_back(size);
        Counting = was;
        ++LiveBlocks;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete[](void* block) noexcept {
    if (Counting && block != nullptr) {
        --LiveBlocks;
    }
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    operator delete[](block);
}

namespace {

const DWORD R = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);

SYSTEM_LOGICAL_PROCESSOR_INFORMATION Core(ULONG_PTR mask) {
    return FakeRecord(RelationProcessorCore, mask);
}
SYSTEM_LOGICAL_PROCESSOR_INFORMATION PackageOf(ULONG_PTR mask) {
    return FakeRecord(RelationProcessorPackage, mask);
}

struct ProbeCase {
    const char* name;
    bool hasQuery;
    bool refuseAllocation;
    std::vector<FakeQueryStep> script;
    uint32_t count;
    std::vector<size_t> allocations; // the sizes of the blocks taken, in order
};

std::vector<ProbeCase> Cases() {
    const DWORD E = ERROR_INSUFFICIENT_BUFFER;
    return {
        {"QueryAbsent", false, false, {{FALSE, 5, 0, {}}}, 0, {}},
        {"CoresCountPackagesDoNot",
         true,
         false,
         {{FALSE, E, 3 * R, {}}, {TRUE, 0, 3 * R, {Core(0x3), Core(0xC), PackageOf(0xF)}}},
         4,
         {3 * R}},
        {"LengthOfOneRecordLessOneByte",
         true,
         false,
         {{FALSE, E, R, {}}, {TRUE, 0, R - 1, {Core(0x1)}}},
         0,
         {R}},
        {"LengthOfExactlyOneRecord",
         true,
         false,
         {{FALSE, E, 2 * R, {}}, {TRUE, 0, R, {Core(0x7), Core(0x1)}}},
         3,
         {2 * R}},
        {"TwoRecordsAndTwoBytes",
         true,
         false,
         {{FALSE, E, 2 * R + 2, {}}, {TRUE, 0, 2 * R + 2, {Core(0x1), Core(0x6)}}},
         3,
         {2 * R + 2}},
        {"InsufficientBufferAgainAndAgain",
         true,
         false,
         {{FALSE, E, R, {}},
          {FALSE, E, 2 * R, {}},
          {FALSE, E, 3 * R, {}},
          {TRUE, 0, 3 * R, {Core(0x1), Core(0x2), Core(0x4)}}},
         3,
         {R, 2 * R, 3 * R}},
        // The core records' processors are summed: one that two records
        // name (no Windows writes that) counts twice.
        {"ProcessorsNamedTwiceCountTwice",
         true,
         false,
         {{FALSE, E, 2 * R, {}}, {TRUE, 0, 2 * R, {Core(0x3), Core(0x6)}}},
         4,
         {2 * R}},
        {"OtherErrorAtOnce", true, false, {{FALSE, 87, 0, {}}}, 0, {}},
        {"OtherErrorWithABlockHeld", true, false, {{FALSE, E, R, {}}, {FALSE, 5, R, {}}}, 0, {R}},
        {"AllocationRefused", true, true, {{FALSE, E, R, {}}}, 0, {}},
    };
}

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, CountsCoreRecordsAndReleasesTheBlock) {
    const ProbeCase& c = GetParam();
    ResetFakePlatform(0);
    Fake().hasQuery = c.hasQuery;
    Fake().queryScript = c.script;
    std::vector<size_t> sizes;
    AllocatedSizes = &sizes;
    LiveBlocks = 0;
    RefuseAllocations = c.refuseAllocation;
    Counting = true;
    uint32_t count = CountLogicalProcessors();
    Counting = false;
    RefuseAllocations = false;

    EXPECT_EQ(count, c.count);
    EXPECT_EQ(sizes, c.allocations);
    EXPECT_EQ(LiveBlocks, 0) << "a record block was left allocated";
    if (!c.hasQuery) {
        EXPECT_EQ(Fake().queryCalls, 0u);
        return;
    }
    // Each call offers exactly the length the previous one asked for, and
    // the first offers no buffer at all.
    ASSERT_FALSE(Fake().offeredLengths.empty());
    EXPECT_EQ(Fake().offeredLengths[0], 0u);
    EXPECT_FALSE(Fake().offeredBuffers[0]);
    for (size_t call = 1; call < Fake().offeredLengths.size(); ++call) {
        EXPECT_EQ(Fake().offeredLengths[call], c.script[call - 1].length);
        EXPECT_TRUE(Fake().offeredBuffers[call]);
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, Probe, ::testing::ValuesIn(Cases()), CaseName<ProbeCase>);

TEST(CountMaskBits, CountsOverTheWholeWord) {
    EXPECT_EQ(CountMaskBits(0), 0u);
    EXPECT_EQ(CountMaskBits(1), 1u);
    EXPECT_EQ(CountMaskBits(0xF0), 4u);
    EXPECT_EQ(CountMaskBits(ULONG_PTR{1} << (sizeof(ULONG_PTR) * 8 - 1)), 1u);
    EXPECT_EQ(CountMaskBits(~ULONG_PTR{0}), sizeof(ULONG_PTR) * 8);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// The variable-size records, where the platform has their query.

std::vector<unsigned char> CoreOf(WORD group, KAFFINITY mask) {
    return FakeCoreRecord({FakeGroupMask(group, mask)});
}

// A core record whose Size is given, whatever its masks take.
std::vector<unsigned char> WithSize(std::vector<unsigned char> record, DWORD size) {
    std::memcpy(record.data() + 4, &size, sizeof size);
    return record;
}

// A core record claiming more masks than its Size holds.
std::vector<unsigned char> WithGroupCount(std::vector<unsigned char> record, WORD count) {
    constexpr size_t At = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) +
                          offsetof(PROCESSOR_RELATIONSHIP, GroupCount);
    std::memcpy(record.data() + At, &count, sizeof count);
    return record;
}

DWORD Length(const std::vector<unsigned char>& bytes) {
    return static_cast<DWORD>(bytes.size());
}

struct ExProbeCase {
    const char* name;
    std::vector<FakeExStep> cores;
    std::vector<FakeExStep> groups;
    uint32_t count;
    std::vector<size_t> allocations;
};

std::vector<ExProbeCase> ExCases() {
    const DWORD E = ERROR_INSUFFICIENT_BUFFER;
    const std::vector<unsigned char> twoGroups = FakeGroupRecord({2, 3});
    const std::vector<unsigned char> fiveCores =
        Joined({CoreOf(0, 1), CoreOf(0, 2), CoreOf(1, 1), CoreOf(1, 2), CoreOf(1, 4)});
    const std::vector<unsigned char> one = CoreOf(0, 1);
    // Windows under WOW64 gives a 32-bit program the masks of processors 32
    // to 63 folded onto bits 0 to 31: each (group, bit) counts once.
    std::vector<std::vector<unsigned char>> folded;
    for (unsigned k = 0; k < 64; ++k) {
        folded.push_back(CoreOf(0, KAFFINITY{1} << (k % 32)));
    }
    const std::vector<unsigned char> foldedCores = Joined(folded);
    const std::vector<unsigned char> partial = Joined({one, CoreOf(1, 1)});
    const std::vector<unsigned char> zeroSize = Joined({one, WithSize(CoreOf(0, 2), 0), one});
    const std::vector<unsigned char> tooMany = Joined({one, WithGroupCount(CoreOf(0, 2), 2)});
    const std::vector<unsigned char> twoMasks =
        FakeCoreRecord({FakeGroupMask(0, 3), FakeGroupMask(1, 4)});
    const std::vector<unsigned char> noGroup = FakeGroupRecord({});
    return {
        {"GroupsOfUnequalSizes",
         FakeExAnswer(fiveCores),
         FakeExAnswer(twoGroups),
         5,
         {Length(fiveCores), Length(twoGroups)}},
        {"ACoreInTwoGroups",
         FakeExAnswer(twoMasks),
         FakeExAnswer(twoGroups),
         3,
         {Length(twoMasks), Length(twoGroups)}},
        {"FoldedMasksCountOnce",
         FakeExAnswer(foldedCores),
         FakeExAnswer(FakeGroupRecord({64})),
         32,
         {Length(foldedCores), Length(FakeGroupRecord({64}))}},
        // Only whole records within the returned length.
        {"APartialRecordAtTheEnd",
         {{FALSE, E, Length(partial), {}}, {TRUE, 0, Length(partial) - 1, partial}},
         FakeExAnswer(twoGroups),
         1,
         {Length(partial), Length(twoGroups)}},
        // A size of 0 would never move on, and masks past the size are not
        // the record's: either ends the walk.
        {"ARecordOfSizeZeroEndsTheWalk",
         FakeExAnswer(zeroSize),
         FakeExAnswer(twoGroups),
         1,
         {Length(zeroSize), Length(twoGroups)}},
        {"MasksPastTheSizeEndTheWalk",
         FakeExAnswer(tooMany),
         FakeExAnswer(twoGroups),
         1,
         {Length(tooMany), Length(twoGroups)}},
        {"InsufficientBufferTwice",
         {{FALSE, E, 8, {}},
          {FALSE, E, Length(fiveCores), {}},
          {TRUE, 0, Length(fiveCores), fiveCores}},
         FakeExAnswer(twoGroups),
         5,
         {8, Length(fiveCores), Length(twoGroups)}},
        // Any other failure of either query, and a group block without a
        // group record, give 0.
        {"CoreQueryFails", {{FALSE, 87, 0, {}}}, FakeExAnswer(twoGroups), 0, {}},
        {"GroupQueryFailsWithABlockHeld",
         FakeExAnswer(fiveCores),
         {{FALSE, E, 8, {}}, {FALSE, 31, 8, {}}},
         0,
         {Length(fiveCores), 8}},
        {"NoGroupRecord",
         FakeExAnswer(fiveCores),
         FakeExAnswer(fiveCores),
         0,
         {Length(fiveCores), Length(fiveCores)}},
        // A group record that holds no group lays nothing out: the probe
        // fails, and placement gives every worker processor 0.
        {"AGroupRecordOfNoGroup",
         FakeExAnswer(fiveCores),
         FakeExAnswer(noGroup),
         0,
         {Length(fiveCores), Length(noGroup)}},
    };
}

class ExProbe : public ::testing::TestWithParam<ExProbeCase> {};

TEST_P(ExProbe, LaysOutTheGroupsAndCountsTheirProcessors) {
    const ExProbeCase& c = GetParam();
    ResetFakePlatform(0);
    Fake().hasExQuery = true;
    Fake().coreScript = c.cores;
    Fake().groupScript = c.groups;
    std::vector<size_t> sizes;
    AllocatedSizes = &sizes;
    LiveBlocks = 0;
    Counting = true;
    const ProcessorProbe probe = ProbeLogicalProcessors();
    Counting = false;

    EXPECT_EQ(probe.layout.count, c.count);
    EXPECT_EQ(probe.query, c.count > 0 ? VariableSizeRecords : NoProcessorQuery);
    EXPECT_EQ(sizes, c.allocations);
    EXPECT_EQ(LiveBlocks, 0) << "a record block was left allocated";
    EXPECT_EQ(Fake().queryCalls, 0u) << "the fixed-size query is not asked beside it";
    // The core records first, then the group record, each offered first no
    // buffer and then the length the call before asked for.
    ASSERT_FALSE(Fake().exKinds.empty());
    EXPECT_EQ(Fake().exKinds[0], RelationProcessorCore);
    EXPECT_EQ(Fake().exOfferedLengths[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(Queries, ExProbe, ::testing::ValuesIn(ExCases()), CaseName<ExProbeCase>);

} // namespace
