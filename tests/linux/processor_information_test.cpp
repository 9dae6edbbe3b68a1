// The variable-size processor records built from sysfs: every CPU of a
// machine of more than one group, in both word widths, on fixture trees,
// read back by the core's own walk.

#include <climits>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "cpu_list.h"
#include "fake_cpu_tree.h"
#include "layer_fixtures.h"
#include "platform.h"
#include "processor_records.h"

namespace {

// A record read back: its kind and the CPUs it names, each as group * width
// + bit, as the layer lays the groups out.
struct ReadRecord {
    LOGICAL_PROCESSOR_RELATIONSHIP kind;
    DWORD size;
    std::set<unsigned> cpus;
    std::vector<unsigned> widths;       // a group record's
    std::vector<KAFFINITY> activeMasks; // a group record's
};

struct ExAnswer {
    BOOL ok;
    DWORD error;
    std::vector<unsigned char> block;
    std::vector<ReadRecord> records;
};

template <typename Field>
Field At(const std::vector<unsigned char>& block, size_t offset) {
    Field field;
    std::memcpy(&field, block.data() + offset, sizeof field);
    return field;
}

ExAnswer QueryEx(const FakeCpuTree& tree, LOGICAL_PROCESSOR_RELATIONSHIP kind) {
    ShownKernel shown(tree.kernelRoot);
    ExAnswer answer{FALSE, 0, {}, {}};
    DWORD length = 0;
    if (GetLogicalProcessorInformationEx(kind, nullptr, &length)) {
        answer.ok = TRUE;
        return answer;
    }
    answer.error = GetLastError();
    if (answer.error != ERROR_INSUFFICIENT_BUFFER) {
        return answer;
    }
    answer.block.resize(length);
    answer.ok = GetLogicalProcessorInformationEx(
        kind, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(answer.block.data()),
        &length);
    EXPECT_EQ(length, answer.block.size());
    constexpr size_t Header = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
    for (size_t at = 0; at + Header <= answer.block.size();) {
        ReadRecord record{At<LOGICAL_PROCESSOR_RELATIONSHIP>(answer.block, at),
                          At<DWORD>(answer.block, at + 4),
                          {},
                          {},
                          {}};
        if (record.size < Header || at + record.size > answer.block.size()) {
            ADD_FAILURE() << "a record of size " << record.size << " at " << at;
            break;
        }
        if (record.kind == RelationGroup) {
            const WORD groups = At<WORD>(
                answer.block, at + Header + offsetof(GROUP_RELATIONSHIP, ActiveGroupCount));
            for (WORD g = 0; g < groups; ++g) {
                const size_t info = at + Header + offsetof(GROUP_RELATIONSHIP, GroupInfo) +
                                    g * sizeof(PROCESSOR_GROUP_INFO);
                const auto group = At<PROCESSOR_GROUP_INFO>(answer.block, info);
                record.widths.push_back(group.MaximumProcessorCount);
                record.activeMasks.push_back(group.ActiveProcessorMask);
            }
        } else {
            const WORD masks =
                At<WORD>(answer.block, at + Header + offsetof(PROCESSOR_RELATIONSHIP, GroupCount));
            for (WORD m = 0; m < masks; ++m) {
                const auto mask = At<GROUP_AFFINITY>(
                    answer.block, at + Header + offsetof(PROCESSOR_RELATIONSHIP, GroupMask) +
                                      m * sizeof(GROUP_AFFINITY));
                EXPECT_EQ(mask.Reserved[0] | mask.Reserved[1] | mask.Reserved[2], 0);
                for (unsigned bit = 0; bit < AffinityMaskBits; ++bit) {
                    if ((mask.Mask >> bit & 1) != 0) {
                        record.cpus.insert(mask.Group * AffinityMaskBits + bit);
                    }
                }
            }
            EXPECT_EQ(record.size, offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) +
                                       offsetof(PROCESSOR_RELATIONSHIP, GroupMask) +
                                       (masks > 0 ? masks : 1) * sizeof(GROUP_AFFINITY));
        }
        answer.records.push_back(record);
        at += record.size;
    }
    return answer;
}

std::vector<std::set<unsigned>> CpusOf(const ExAnswer& answer,
                                       LOGICAL_PROCESSOR_RELATIONSHIP kind) {
    std::vector<std::set<unsigned>> sets;
    for (const ReadRecord& record : answer.records) {
        if (record.kind == kind) {
            sets.push_back(record.cpus);
        }
    }
    return sets;
}

std::set<unsigned> Range(unsigned first, unsigned last) {
    std::set<unsigned> cpus;
    for (unsigned cpu = first; cpu <= last; ++cpu) {
        cpus.insert(cpu);
    }
    return cpus;
}

std::string List(unsigned first, unsigned last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

// The group widths of a machine whose possible CPUs end at highest: runs
// of the word's width, the last one shorter.
std::vector<unsigned> WidthsUpTo(unsigned highest) {
    std::vector<unsigned> widths;
    for (unsigned first = 0; first <= highest; first += AffinityMaskBits) {
        widths.push_back(highest + 1 - first < AffinityMaskBits ? highest + 1 - first
                                                                : AffinityMaskBits);
    }
    return widths;
}

// The group record and the core records, walked by the core as the probe
// walks them.
ProcessorLayout LaidOut(const FakeCpuTree& tree) {
    ExAnswer groups = QueryEx(tree, RelationGroup);
    ExAnswer cores = QueryEx(tree, RelationProcessorCore);
    ProcessorLayout layout{};
    EXPECT_TRUE(LayOutVariableSizeRecords(
        groups.block.data(), static_cast<DWORD>(groups.block.size()), cores.block.data(),
        static_cast<DWORD>(cores.block.size()), &layout));
    return layout;
}

// The machine of the test VM: two packages of 40 cores with two hardware
// threads each, the siblings numbered next to each other.
TEST(ProcessorGroups, A160CpuMachineIsDescribedWholeInEitherWord) {
    FakeCpuTree tree;
    tree.Write("online", "0-159\n");
    tree.Write("possible", "0-159\n");
    for (unsigned cpu = 0; cpu < 160; ++cpu) {
        const unsigned pair = cpu & ~1u;
        tree.Cpu(cpu, List(pair, pair + 1), cpu < 80 ? "0-79" : "80-159");
    }
    ExAnswer all = QueryEx(tree, RelationAll);
    ASSERT_TRUE(all.ok) << all.error;
    const std::vector<std::set<unsigned>> cores = CpusOf(all, RelationProcessorCore);
    ASSERT_EQ(cores.size(), 80u);
    for (unsigned core = 0; core < 80; ++core) {
        EXPECT_EQ(cores[core], (std::set<unsigned>{2 * core, 2 * core + 1})) << "core " << core;
    }
    EXPECT_EQ(CpusOf(all, RelationProcessorPackage),
              (std::vector<std::set<unsigned>>{Range(0, 79), Range(80, 159)}));
    ASSERT_EQ(CpusOf(all, RelationGroup).size(), 1u);
    const ReadRecord& group = all.records.back();
    EXPECT_EQ(group.widths, WidthsUpTo(159));

    const ProcessorLayout layout = LaidOut(tree);
    EXPECT_EQ(layout.count, 160u);
    EXPECT_EQ(std::vector<unsigned>(layout.groupWidths, layout.groupWidths + layout.groupCount),
              WidthsUpTo(159));
}

// Siblings numbered half the machine apart, as on many two-socket servers,
// fall in different groups: the core record names both groups. An offline
// CPU below 64 leaves its sibling a core alone and its bit out of its
// group's active mask, and the groups still start where they would.
TEST(ProcessorGroups, ACoreAcrossTwoGroupsAndAnOfflineCpuBelow64) {
    FakeCpuTree tree;
    tree.Write("online", "0-9,11-127\n");
    tree.Write("possible", "0-127\n");
    for (unsigned cpu = 0; cpu < 128; ++cpu) {
        const unsigned low = cpu % 64;
        tree.Cpu(cpu, std::to_string(low) + "," + std::to_string(low + 64),
                 low < 32 ? "0-31,64-95" : "32-63,96-127");
    }
    ExAnswer cores = QueryEx(tree, RelationProcessorCore);
    ASSERT_TRUE(cores.ok) << cores.error;
    std::vector<std::set<unsigned>> expected;
    for (unsigned low = 0; low < 64; ++low) {
        if (low != 10) {
            expected.push_back({low, low + 64});
        }
    }
    expected.push_back({74});
    EXPECT_EQ(CpusOf(cores, RelationProcessorCore), expected);

    ExAnswer groups = QueryEx(tree, RelationGroup);
    ASSERT_EQ(groups.records.size(), 1u);
    EXPECT_EQ(groups.records[0].widths, WidthsUpTo(127));
    const KAFFINITY full = ~KAFFINITY{0};
    std::vector<KAFFINITY> active(WidthsUpTo(127).size(), full);
    active[0] &= ~(KAFFINITY{1} << 10);
    EXPECT_EQ(groups.records[0].activeMasks, active);

    const ProcessorLayout layout = LaidOut(tree);
    EXPECT_EQ(layout.count, 127u);
    EXPECT_EQ(layout.groupCount, 128 / AffinityMaskBits);
}

// The groups reach the highest possible CPU, online or not, so that a CPU
// brought online later keeps its number; a group with nothing online is
// still laid out.
TEST(ProcessorGroups, GroupsReachTheHighestPossibleCpu) {
    FakeCpuTree tree;
    tree.Write("online", "0-69\n");
    tree.Write("possible", "0-199\n");
    for (unsigned cpu = 0; cpu < 70; ++cpu) {
        tree.Cpu(cpu, std::to_string(cpu), "0-69");
    }
    ExAnswer groups = QueryEx(tree, RelationGroup);
    ASSERT_TRUE(groups.ok) << groups.error;
    ASSERT_EQ(groups.records.size(), 1u);
    EXPECT_EQ(groups.records[0].widths, WidthsUpTo(199));
    const std::vector<KAFFINITY>& active = groups.records[0].activeMasks;
    unsigned online = 0;
    for (KAFFINITY mask : active) {
        for (; mask != 0; mask &= mask - 1) {
            ++online;
        }
    }
    EXPECT_EQ(online, 70u);
    EXPECT_EQ(active.back(), 0u) << "the last group has no CPU online";
    EXPECT_EQ(LaidOut(tree).count, 70u);

    // Without a "possible" list, the groups end at the highest online CPU.
    FakeCpuTree noPossible;
    noPossible.Write("online", "0-69\n");
    EXPECT_EQ(QueryEx(noPossible, RelationGroup).records.at(0).widths, WidthsUpTo(69));
}

// Each kind alone, all of them together, and the kinds the layer has no
// records of, which give none.
TEST(ProcessorGroups, EachKindOfRecordIsGivenAsAsked) {
    FakeCpuTree tree;
    tree.Write("online", "0-3\n");
    for (unsigned cpu = 0; cpu < 4; ++cpu) {
        tree.Cpu(cpu, cpu < 2 ? "0-1" : "2-3", "0-3");
    }
    const struct {
        LOGICAL_PROCESSOR_RELATIONSHIP kind;
        size_t cores, packages, groups;
    } cases[] = {{RelationProcessorCore, 2, 0, 0}, {RelationProcessorPackage, 0, 1, 0},
                 {RelationGroup, 0, 0, 1},         {RelationAll, 2, 1, 1},
                 {RelationCache, 0, 0, 0},         {RelationNumaNode, 0, 0, 0}};
    for (const auto& c : cases) {
        ExAnswer answer = QueryEx(tree, c.kind);
        EXPECT_TRUE(answer.ok) << c.kind;
        EXPECT_EQ(CpusOf(answer, RelationProcessorCore).size(), c.cores) << c.kind;
        EXPECT_EQ(CpusOf(answer, RelationProcessorPackage).size(), c.packages) << c.kind;
        EXPECT_EQ(CpusOf(answer, RelationGroup).size(), c.groups) << c.kind;
    }
    // A buffer one byte short gets the length needed.
    ExAnswer all = QueryEx(tree, RelationAll);
    DWORD length = static_cast<DWORD>(all.block.size() - 1);
    ShownKernel shown(tree.kernelRoot);
    EXPECT_FALSE(GetLogicalProcessorInformationEx(
        RelationAll, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(all.block.data()),
        &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, all.block.size());
}

// The fixed-size query's records of the tree, as the core lays them out.
ProcessorLayout FixedSizeLayout(const FakeCpuTree& tree) {
    ShownKernel shown(tree.kernelRoot);
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(
        length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    EXPECT_TRUE(GetLogicalProcessorInformation(records.data(), &length));
    return LayOutFixedSizeRecords(reinterpret_cast<const unsigned char*>(records.data()), length);
}

// The fixed-size query keeps describing group 0 alone, as on Windows.
TEST(ProcessorGroups, TheFixedSizeQueryDescribesGroupZeroOnly) {
    FakeCpuTree tree;
    tree.Write("online", "0-159\n");
    for (unsigned cpu = 0; cpu < 160; ++cpu) {
        tree.Cpu(cpu, std::to_string(cpu), "0-159");
    }
    EXPECT_EQ(FixedSizeLayout(tree).count, AffinityMaskBits);
}

// Online CPUs with holes, as real machines have them: a CPU taken offline,
// hardware threads switched off where the siblings are numbered side by
// side (here the sibling lists still name the offline threads, which count
// no more for that), and the sparse numbering of a machine whose 32 CPUs
// are 0-15 and 88-103 of 176 possible, four threads a core (one of hwloc's
// real trees), whose second half lies in other groups than the first in
// either word.
struct HoleCase {
    const char* name;
    std::string online;
    std::string possible;
    unsigned threadsPerCore; // a core's threads, numbered side by side
};

void PrintTo(const HoleCase& c, std::ostream* out) {
    *out << c.name;
}

class OnlineCpusWithHoles : public ::testing::TestWithParam<HoleCase> {};

// Through the layer's records, each query's layout holds the online CPUs
// and no other, in order: placement's k-th processor is the k-th online CPU,
// numbered as the kernel numbers it, at its bit in its group of the word's
// width; the fixed-size records hold group 0's alone.
TEST_P(OnlineCpusWithHoles, TheLayoutsHoldTheOnlineCpusAsTheKernelNumbersThem) {
    const HoleCase& c = GetParam();
    std::vector<int> online;
    ASSERT_TRUE(ReadCpuList(c.online, &online));
    FakeCpuTree tree;
    tree.Write("online", c.online + "\n");
    tree.Write("possible", c.possible + "\n");
    for (int cpu : online) {
        const unsigned first = static_cast<unsigned>(cpu) / c.threadsPerCore * c.threadsPerCore;
        tree.Cpu(static_cast<unsigned>(cpu), List(first, first + c.threadsPerCore - 1), c.online);
    }

    const ProcessorLayout layout = LaidOut(tree);
    ASSERT_EQ(layout.count, online.size());
    for (uint32_t k = 0; k < layout.count; ++k) {
        ProcessorPlace place{};
        ASSERT_TRUE(LocateProcessor(layout, k, &place)) << "processor " << k;
        const unsigned cpu = static_cast<unsigned>(online[k]);
        EXPECT_EQ(place.number, cpu) << "processor " << k;
        EXPECT_EQ(place.group, cpu / AffinityMaskBits) << "CPU " << cpu;
        EXPECT_EQ(place.bit, cpu % AffinityMaskBits) << "CPU " << cpu;
    }

    const ProcessorLayout fixed = FixedSizeLayout(tree);
    std::vector<int> groupZero;
    for (int cpu : online) {
        if (static_cast<unsigned>(cpu) < AffinityMaskBits) {
            groupZero.push_back(cpu);
        }
    }
    ASSERT_EQ(fixed.count, groupZero.size());
    for (uint32_t k = 0; k < fixed.count; ++k) {
        ProcessorPlace place{};
        ASSERT_TRUE(LocateProcessor(fixed, k, &place));
        EXPECT_EQ(place.number, static_cast<unsigned>(groupZero[k])) << "fixed-size, " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Holes, OnlineCpusWithHoles,
                         ::testing::Values(HoleCase{"ACpuOffline", "0,2-3", "0-3", 1},
                                           HoleCase{"SmtOffSiblingsSideBySide", "0,2,4,6", "0-7",
                                                    2},
                                           HoleCase{"SparseNumbering", "0-15,88-103", "0-175", 4}),
                         CaseName<HoleCase>);

} // namespace
