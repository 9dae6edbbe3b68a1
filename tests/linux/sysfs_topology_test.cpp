// The processor records built from sysfs, on small fixture trees and on
// the machine itself.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_set.h"
#include "fake_cpu_tree.h"
#include "kernel_file.h"
#include "layer_fixtures.h"
#include "logical_processors.h"
#include "platform.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

namespace fs = std::filesystem;

constexpr unsigned WordBits = sizeof(DWORD_PTR) * CHAR_BIT;

DWORD_PTR Bits(unsigned first, unsigned last) {
    DWORD_PTR mask = 0;
    for (unsigned cpu = first; cpu <= last && cpu < WordBits; ++cpu) {
        mask |= DWORD_PTR{1} << cpu;
    }
    return mask;
}

// The CPUs of the set that the word can name.
DWORD_PTR Cpus(std::initializer_list<unsigned> set) {
    DWORD_PTR mask = 0;
    for (unsigned cpu : set) {
        mask |= Bits(cpu, cpu);
    }
    return mask;
}

struct Records {
    BOOL ok;
    DWORD error;
    std::vector<DWORD_PTR> cores;
    std::vector<DWORD_PTR> packages;

    // The logical processors, as the program counts them.
    uint32_t Count() const {
        uint32_t count = 0;
        for (DWORD_PTR core : cores) {
            count += CountMaskBits(core);
        }
        return count;
    }
};

// The records of the tree, shown to the layer as its kernel's.
Records Query(const FakeCpuTree& tree) {
    ShownKernel shown(tree.kernelRoot);
    Records result{FALSE, 0, {}, {}};
    DWORD length = 0;
    if (GetLogicalProcessorInformation(nullptr, &length)) {
        return result;
    }
    result.error = GetLastError();
    if (result.error != ERROR_INSUFFICIENT_BUFFER) {
        return result;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(
        length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    result.ok = GetLogicalProcessorInformation(records.data(), &length);
    if (!result.ok) {
        result.error = GetLastError();
    }
    for (const auto& record : records) {
        if (record.Relationship == RelationProcessorCore) {
            result.cores.push_back(record.ProcessorMask);
        } else if (record.Relationship == RelationProcessorPackage) {
            result.packages.push_back(record.ProcessorMask);
        }
    }
    return result;
}

TEST(SysfsRecords, TwoWaySmtGivesOneCoreRecordPerSiblingPair) {
    FakeCpuTree tree;
    tree.Write("online", "0-3\n");
    tree.Cpu(0, "0,2", "0-3");
    tree.Cpu(1, "1,3", "0-3");
    tree.Cpu(2, "0,2", "0-3");
    tree.Cpu(3, "1,3", "0-3");
    Records records = Query(tree);
    ASSERT_TRUE(records.ok);
    EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x5, 0xA}));
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0xF}));
}

TEST(SysfsRecords, AnOfflineCpuIsLeftOutThoughItsDirectoryStays) {
    FakeCpuTree tree;
    tree.Write("online", "0-1,3\n");
    for (unsigned cpu = 0; cpu < 4; ++cpu) {
        // The kernel lists only online CPUs, but a stale list must not
        // bring the offline one back.
        tree.Cpu(cpu, std::to_string(cpu), "0-3");
    }
    Records records = Query(tree);
    ASSERT_TRUE(records.ok);
    EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x1, 0x2, 0x8}));
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0xB}));
}

TEST(SysfsRecords, SeventyTwoCpusReportOnlyThoseTheWordCanName) {
    FakeCpuTree tree;
    tree.Write("online", "0-71\n");
    for (unsigned cpu = 0; cpu < 72; ++cpu) {
        tree.Cpu(cpu, std::to_string(cpu), cpu < 36 ? "0-35" : "36-71");
    }
    Records records = Query(tree);
    ASSERT_TRUE(records.ok);
    ASSERT_EQ(records.cores.size(), WordBits);
    for (unsigned cpu = 0; cpu < WordBits; ++cpu) {
        EXPECT_EQ(records.cores[cpu], DWORD_PTR{1} << cpu);
    }
    // A 32-bit word ends inside the first package, so the second has no
    // CPU left to report.
    const std::vector<DWORD_PTR> packages = WordBits > 36
                                                ? std::vector<DWORD_PTR>{Bits(0, 35), Bits(36, 71)}
                                                : std::vector<DWORD_PTR>{Bits(0, 35)};
    EXPECT_EQ(records.packages, packages);
}

// A list of many single CPUs is longer than a page, and the kernel writes
// it whole; cut short, the list would end inside a number or after a comma.
TEST(SysfsRecords, ListsLongerThanAPageAreReadWhole) {
    FakeCpuTree tree;
    std::string evens;
    for (unsigned cpu = 0; cpu < 8192; cpu += 2) {
        evens += (cpu == 0 ? "" : ",") + std::to_string(cpu);
    }
    ASSERT_GT(evens.size(), 4096u);
    tree.Write("online", evens + "\n");
    DWORD_PTR wanted = 0;
    std::vector<DWORD_PTR> cores;
    for (unsigned cpu = 0; cpu < WordBits; cpu += 2) {
        tree.Cpu(cpu, std::to_string(cpu), evens);
        wanted |= DWORD_PTR{1} << cpu;
        cores.push_back(DWORD_PTR{1} << cpu);
    }
    Records records = Query(tree);
    ASSERT_TRUE(records.ok) << records.error;
    EXPECT_EQ(records.cores, cores);
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{wanted}));
    EXPECT_EQ(records.Count(), WordBits / 2);
}

// Older 2.6 kernels write the groups as hex masks only. Forty CPUs take
// two mask words, and SMT pairs (n, n + 20) straddle them, so a 32-bit
// build keeps only the lower CPU of the pairs from 12 up.
TEST(SysfsRecords, MaskFilesGroupTheCpusWhereThereAreNoLists) {
    FakeCpuTree tree;
    tree.Write("online", "0-39\n");
    std::vector<std::vector<unsigned>> pairs;
    std::vector<DWORD_PTR> cores;
    for (unsigned n = 0; n < 20; ++n) {
        pairs.push_back({n, n + 20});
        cores.push_back(Cpus({n, n + 20}));
    }
    std::vector<std::vector<unsigned>> packages(2);
    for (unsigned cpu = 0; cpu < 40; ++cpu) {
        packages[cpu % 20 / 10].push_back(cpu);
    }
    tree.Groups("thread_siblings", pairs, 40);
    tree.Groups("core_siblings", packages, 40);
    Records records = Query(tree);
    ASSERT_TRUE(records.ok) << records.error;
    EXPECT_EQ(records.cores, cores);
    EXPECT_EQ(records.packages,
              (std::vector<DWORD_PTR>{Bits(0, 9) | Bits(20, 29), Bits(10, 19) | Bits(30, 39)}));
    EXPECT_EQ(records.Count(), std::min(40u, WordBits));
}

// Without any group file, CPUs with the same package and core ids are one
// core: core ids repeat in each package. The kernel writes -1 for a package
// it does not know, and such CPUs are not put together by their core ids.
// An id is read in 64 bits in every build: 2^32 is not package 0.
TEST(SysfsRecords, IdsGroupTheCpusWhereThereAreNoGroupFiles) {
    FakeCpuTree tree;
    tree.Write("online", "0-11\n");
    const char* const packages[] = {"0", "0", "1",  "1",  "0",          "0",
                                    "1", "1", "-1", "-1", "4294967296", "4294967296"};
    const char* const cores[] = {"0", "1", "0", "1", "0", "1", "0", "1", "0", "0", "0", "0"};
    for (unsigned cpu = 0; cpu < 12; ++cpu) {
        tree.Topology(cpu, "physical_package_id", packages[cpu]);
        tree.Topology(cpu, "core_id", cores[cpu]);
    }
    Records records = Query(tree);
    ASSERT_TRUE(records.ok) << records.error;
    EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x11, 0x22, 0x44, 0x88, 0x100, 0x200, 0xC00}));
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0x33, 0xCC, 0x300, 0xC00}));
    EXPECT_EQ(records.Count(), 12u);
}

// Where a tree has more than one source for a group, the better one is
// read: the newer name before the older, a list before a mask. Each case
// gives the preferred file one grouping and the other file another.
struct PreferenceCase {
    const char* preferred;
    const char* other;
    bool package; // the files group packages, not cores
};

TEST(SysfsRecords, TheBetterSourceOfAGroupWins) {
    const PreferenceCase cases[] = {
        {"core_cpus_list", "thread_siblings_list", false},
        {"thread_siblings_list", "core_cpus", false},
        {"core_cpus", "thread_siblings", false},
        {"thread_siblings", "core_id", false},
        {"package_cpus_list", "core_siblings_list", true},
        {"core_siblings_list", "package_cpus", true},
        {"package_cpus", "core_siblings", true},
        {"core_siblings", "physical_package_id", true},
    };
    const std::vector<std::vector<unsigned>> wanted = {{0, 1}, {2, 3}};
    const std::vector<std::vector<unsigned>> unwanted = {{0, 2}, {1, 3}};
    // The other kind of group has no file: each CPU is a core of its own,
    // or all four share package 0, known by its id as core ids need.
    const std::vector<DWORD_PTR> pairs = {0x3, 0xC};
    const std::vector<DWORD_PTR> singles = {0x1, 0x2, 0x4, 0x8};
    const std::vector<DWORD_PTR> all = {0xF};
    for (const PreferenceCase& c : cases) {
        FakeCpuTree tree;
        tree.Write("online", "0-3\n");
        tree.Groups(c.preferred, wanted, 4);
        tree.Groups(c.other, unwanted, 4);
        if (!c.package) {
            tree.Groups("physical_package_id", {{0, 1, 2, 3}}, 4);
        }
        Records records = Query(tree);
        ASSERT_TRUE(records.ok) << c.preferred;
        EXPECT_EQ(records.cores, c.package ? singles : pairs) << c.preferred;
        EXPECT_EQ(records.packages, c.package ? pairs : all) << c.preferred;
        EXPECT_EQ(records.Count(), 4u) << c.preferred;
    }
}

// A group file whose text is neither list nor mask, or that leaves out its
// own CPU, is passed over as if missing: the next source is read, and
// without one the CPU stands alone.
TEST(SysfsRecords, AGroupFileOfOtherTextIsPassedOver) {
    const char* const texts[] = {"",   "zz",        "0x3",       "3,", ",3",  "3,,0",
                                 "-1", "123456789", "00000003 ", "4",  "0-1,"};
    for (const char* text : texts) {
        FakeCpuTree alone;
        alone.Write("online", "0-1\n");
        FakeCpuTree fallback;
        fallback.Write("online", "0-1\n");
        for (unsigned cpu = 0; cpu < 2; ++cpu) {
            alone.Topology(cpu, "thread_siblings", text);
            alone.Topology(cpu, "core_siblings", text);
            fallback.Topology(cpu, "core_cpus_list", text);
            fallback.Topology(cpu, "thread_siblings", "3");
        }
        Records records = Query(alone);
        ASSERT_TRUE(records.ok) << text;
        EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x1, 0x2})) << text;
        EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0x3})) << text;
        EXPECT_EQ(records.Count(), 2u) << text;

        records = Query(fallback);
        ASSERT_TRUE(records.ok) << text;
        EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x3})) << text;
        EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0x3})) << text;
    }
}

TEST(SysfsRecords, ACpuWithoutTopologyCountsAsACoreOfItsOwn) {
    FakeCpuTree tree;
    tree.Write("online", "0-2\n");
    tree.Cpu(0, "0-1", "0-1");
    tree.Cpu(1, "0-1", "0-1");
    tree.Write("cpu2/online", "1\n"); // no topology directory
    Records records = Query(tree);
    ASSERT_TRUE(records.ok);
    EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x3, 0x4}));
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0x3, 0x4}));
}

TEST(SysfsRecords, ACpuGoingOfflineIsSeenByTheNextQuery) {
    FakeCpuTree tree;
    tree.Write("online", "0-3\n");
    for (unsigned cpu = 0; cpu < 4; ++cpu) {
        tree.Cpu(cpu, std::to_string(cpu), "0-3");
    }
    EXPECT_EQ(Query(tree).cores, (std::vector<DWORD_PTR>{0x1, 0x2, 0x4, 0x8}));
    tree.Write("online", "0,2-3\n");
    EXPECT_EQ(Query(tree).cores, (std::vector<DWORD_PTR>{0x1, 0x4, 0x8}));
}

// Older kernels have no "online" list: each cpuN directory is a CPU, online
// unless its own "online" file says 0.
TEST(SysfsRecords, WithoutAnOnlineListTheCpuDirectoriesAreTheCpus) {
    FakeCpuTree tree;
    tree.Cpu(0, "0,2", "0-3,11"); // no online file, as cpu0 often has none
    tree.Cpu(1, "1,3", "0-3,11");
    tree.Write("cpu1/online", "1\n");
    tree.Cpu(2, "0,2", "0-3,11");
    tree.Write("cpu2/online", "0\n");
    tree.Cpu(3, "1,3", "0-3,11");
    tree.Write("cpu3/online", ""); // as some gathered trees hold it
    tree.Cpu(11, "11", "0-3,11");
    tree.Write("cpu11/online", "1\n");
    tree.Cpu(70, "70", "70"); // online, but beyond any word
    tree.Write("cpu70/online", "1\n");
    // Beyond any CPU in every build (in 32 bits it would wrap round to 4).
    tree.Write("cpu4294967300/online", "1\n");
    tree.Write("cpufreq/policy0/scaling_governor", "performance\n");
    tree.Write("cpuidle/current_driver", "intel_idle\n");
    Records records = Query(tree);
    ASSERT_TRUE(records.ok) << records.error;
    EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x1, 0xA, 0x800}));
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0x80B}));
    EXPECT_EQ(records.Count(), 4u);
}

// Only a missing list is made up for, and only where there are cpuN
// directories to make it from.
TEST(SysfsRecords, WithoutCpusToCountTheQueryFailsWithTheKernelsError) {
    FakeCpuTree empty;
    Records records = Query(empty);
    EXPECT_FALSE(records.ok);
    EXPECT_EQ(records.error, static_cast<DWORD>(ENOENT));

    fs::remove_all(empty.root);
    records = Query(empty);
    EXPECT_FALSE(records.ok);
    EXPECT_EQ(records.error, static_cast<DWORD>(ENOENT));

    // A list that is there but cannot be read (a link that loops) is the
    // kernel's answer, cpuN directories or not.
    FakeCpuTree unreadable;
    unreadable.Cpu(0, "0", "0");
    fs::create_symlink("online", unreadable.root / "online");
    records = Query(unreadable);
    EXPECT_FALSE(records.ok);
    EXPECT_EQ(records.error, static_cast<DWORD>(ELOOP));
}

// The query, on a thread of its own so that one that blocks fails the test
// after 5 s instead of hanging it.
struct QueryRun {
    const FakeCpuTree* tree;
    Records records;
};

void RunQuery(void* parameter) {
    QueryRun* run = static_cast<QueryRun*>(parameter);
    run->records = Query(*run->tree);
}

Records QueryWithin5s(const FakeCpuTree& tree) {
    static QueryRun run; // outlives a query that never returns
    run = QueryRun{&tree, {}};
    uintptr_t started = _beginthread(RunQuery, 0, &run);
    EXPECT_NE(started, FailedThreadStart);
    if (started == FailedThreadStart ||
        WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the query did not return within 5 s";
        return Records{FALSE, 0, {}, {}};
    }
    return run.records;
}

// Files that are not what the kernel writes read as missing (kernel_file.h),
// so the fallbacks for a missing file decide: for "online", the cpuN
// directories; for a group file, the next source of the group.
TEST(SysfsRecords, FilesThatAreNotTheKernelsAreTakenAsMissing) {
    for (const NamedOddity& odd : EveryOddity) {
        // "online": the cpuN directories are the CPUs.
        FakeCpuTree noList;
        PutOddity(noList.root / "online", odd.oddity);
        noList.Cpu(0, "0-1", "0-1");
        noList.Cpu(1, "0-1", "0-1");
        Records records = QueryWithin5s(noList);
        ASSERT_TRUE(records.ok) << odd.name << ": error " << records.error;
        EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x3})) << odd.name;
        EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0x3})) << odd.name;

        // A topology file: the next source of the group is read.
        FakeCpuTree group;
        group.Write("online", "0-1\n");
        for (unsigned cpu = 0; cpu < 2; ++cpu) {
            PutOddity(group.root / ("cpu" + std::to_string(cpu) + "/topology/core_cpus_list"),
                      odd.oddity);
            group.Topology(cpu, "thread_siblings_list", "0-1");
            group.Topology(cpu, "core_siblings_list", "0-1");
        }
        records = QueryWithin5s(group);
        ASSERT_TRUE(records.ok) << odd.name << ": error " << records.error;
        EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x3})) << odd.name;
    }
}

TEST(SysfsRecords, AShortBufferGetsTheLengthNeeded) {
    FakeCpuTree tree;
    tree.Write("online", "0-1\n");
    tree.Cpu(0, "0", "0-1");
    tree.Cpu(1, "1", "0-1");
    const DWORD needed = 3 * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION records[3];
    DWORD length = needed - 1;
    ShownKernel shown(tree.kernelRoot);
    EXPECT_FALSE(GetLogicalProcessorInformation(records, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, needed);
    length = needed;
    EXPECT_TRUE(GetLogicalProcessorInformation(records, &length));
    EXPECT_EQ(length, needed);
}

// The oracle is each CPU's own online file, read here, not the "online"
// list the query reads. Nor is it sysconf(_SC_NPROCESSORS_ONLN): glibc
// counts the process's own affinity there, and the query describes the
// machine. Every online CPU counts, those beyond the word's width too: the
// probe counts every processor group. (The linux-vm suite runs this on a
// machine of 160 CPUs, in both words.)
TEST(RealMachine, CountEqualsEveryOnlineCpu) {
    const fs::path root = "/sys/devices/system/cpu";
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error) {
        GTEST_SKIP() << "cannot read " << root << ": " << error.message();
    }
    uint32_t online = 0;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename();
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos) {
            continue;
        }
        // A CPU that cannot be taken offline (often cpu0) has no such file.
        std::ifstream file(entry.path() / "online");
        std::string state;
        if (!file || (std::getline(file, state) && state == "1")) {
            ++online;
        }
    }
    ASSERT_GT(online, 0u) << "no online cpuN directory in " << root;
    EXPECT_EQ(CountLogicalProcessors(), online);
}

} // namespace
