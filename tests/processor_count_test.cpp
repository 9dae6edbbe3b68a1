/*
 * Runs CountLogicalProcessors against scripted answers of the fake platform and checks its count,
 * the block sizes it asked for, the lengths it offered and that no block stays live. The replaced
 * operators serve the whole program and share file-level state with the test, which resets that
 * state, arms the counting around the single call and disarms it before checking.
 */
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "logical_processors.h"

// The probe allocates its record block with nothrow new[]; these
// replacements count the blocks it takes and gives back, and can refuse.
namespace {
// While false, the operators below act as plain malloc and free, so what GoogleTest and the test
// itself allocate goes unrecorded.
bool Counting = false;
bool RefuseAllocations = false;
// Borrowed from the running test's local vector; set it before Counting, since operator new[] uses
// it unchecked.
std::vector<size_t>* AllocatedSizes = nullptr;
int LiveBlocks = 0;
} // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (Counting) {
        // Refuses before recording, so a refused request leaves neither a size nor a live block:
        // AllocationRefused expects an empty list.
        if (RefuseAllocations) {
            return nullptr;
        }
        bool was = Counting;
        Counting = false; // the vector's own allocation is not the probe's
        AllocatedSizes->push_back(size);
        Counting = was;
        ++LiveBlocks;
    }
    // malloc(0) may return null, which a nothrow caller would read as failure.
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete[](void* block) noexcept {
    // Deleting null is legal and gives no block back, so it must not lower the count.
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

// Lengths are in bytes, R being one record. In CoresCountPackagesDoNot the masks 0x3 and 0xC give
// 2 + 2 = 4 and the package's adds nothing; in TwoRecordsAndTwoBytes the two whole records give 1
// + 2 = 3 and the odd bytes count for nothing. The answer's length decides, not the block's: R in
// a block of 2 * R counts 0x7 alone.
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
        {"OtherErrorAtOnce", true, false, {{FALSE, 87, 0, {}}}, 0, {}},
        {"OtherErrorWithABlockHeld", true, false, {{FALSE, E, R, {}}, {FALSE, 5, R, {}}}, 0, {R}},
        {"AllocationRefused", true, true, {{FALSE, E, R, {}}}, 0, {}},
    };
}

std::string CaseName(const ::testing::TestParamInfo<ProbeCase>& info) {
    return info.param.name;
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
    // For InsufficientBufferAgainAndAgain the offers run 0, R, 2 * R, 3 * R.
    for (size_t call = 1; call < Fake().offeredLengths.size(); ++call) {
        EXPECT_EQ(Fake().offeredLengths[call], c.script[call - 1].length);
        EXPECT_TRUE(Fake().offeredBuffers[call]);
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, Probe, ::testing::ValuesIn(Cases()), CaseName);

TEST(CountMaskBits, CountsOverTheWholeWord) {
    EXPECT_EQ(CountMaskBits(0), 0u);
    EXPECT_EQ(CountMaskBits(1), 1u);
    EXPECT_EQ(CountMaskBits(0xF0), 4u);
    // The top bit alone, which a count stopping short of the word's width would miss.
    EXPECT_EQ(CountMaskBits(ULONG_PTR{1} << (sizeof(ULONG_PTR) * 8 - 1)), 1u);
    EXPECT_EQ(CountMaskBits(~ULONG_PTR{0}), sizeof(ULONG_PTR) * 8);
}

} // namespace
