// The processor records built from sysfs, on small fixture trees and on
// the machine itself.

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logical_processors.h"
#include "platform.h"
#include "sysfs_topology.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned WordBits = sizeof(DWORD_PTR) * CHAR_BIT;

DWORD_PTR Bits(unsigned first, unsigned last) {
    DWORD_PTR mask = 0;
    for (unsigned cpu = first; cpu <= last && cpu < WordBits; ++cpu) {
        mask |= DWORD_PTR{1} << cpu;
    }
    return mask;
}

// A CPU directory tree like /sys/devices/system/cpu, made for one test.
struct FakeCpuTree {
    fs::path root;

    FakeCpuTree() {
        char name[] = "/tmp/cpu-tree-XXXXXX";
        root = mkdtemp(name);
    }
    ~FakeCpuTree() { fs::remove_all(root); }

    void Write(const std::string& relative, const std::string& text) const {
        fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    void Cpu(unsigned cpu, const std::string& siblings, const std::string& package) const {
        std::string dir = "cpu" + std::to_string(cpu) + "/topology/";
        Write(dir + "thread_siblings_list", siblings + "\n");
        Write(dir + "core_siblings_list", package + "\n");
    }
};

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

Records Query(const fs::path& root) {
    Records result{FALSE, 0, {}, {}};
    DWORD length = 0;
    if (SysfsLogicalProcessorInformation(root.c_str(), nullptr, &length)) {
        return result;
    }
    result.error = GetLastError();
    if (result.error != ERROR_INSUFFICIENT_BUFFER) {
        return result;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(
        length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    result.ok = SysfsLogicalProcessorInformation(root.c_str(), records.data(), &length);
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
    Records records = Query(tree.root);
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
    Records records = Query(tree.root);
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
    Records records = Query(tree.root);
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
    Records records = Query(tree.root);
    ASSERT_TRUE(records.ok) << records.error;
    EXPECT_EQ(records.cores, cores);
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{wanted}));
    EXPECT_EQ(records.Count(), WordBits / 2);
}

TEST(SysfsRecords, ACpuWithoutTopologyCountsAsACoreOfItsOwn) {
    FakeCpuTree tree;
    tree.Write("online", "0-2\n");
    tree.Cpu(0, "0-1", "0-1");
    tree.Cpu(1, "0-1", "0-1");
    tree.Write("cpu2/online", "1\n"); // no topology directory
    Records records = Query(tree.root);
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
    EXPECT_EQ(Query(tree.root).cores, (std::vector<DWORD_PTR>{0x1, 0x2, 0x4, 0x8}));
    tree.Write("online", "0,2-3\n");
    EXPECT_EQ(Query(tree.root).cores, (std::vector<DWORD_PTR>{0x1, 0x4, 0x8}));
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
    tree.Write("cpufreq/policy0/scaling_governor", "performance\n");
    tree.Write("cpuidle/current_driver", "intel_idle\n");
    Records records = Query(tree.root);
    ASSERT_TRUE(records.ok) << records.error;
    EXPECT_EQ(records.cores, (std::vector<DWORD_PTR>{0x1, 0xA, 0x800}));
    EXPECT_EQ(records.packages, (std::vector<DWORD_PTR>{0x80B}));
    EXPECT_EQ(records.Count(), 4u);
}

// Only a missing list is made up for, and only where there are cpuN
// directories to make it from.
TEST(SysfsRecords, WithoutCpusToCountTheQueryFailsWithTheKernelsError) {
    FakeCpuTree empty;
    Records records = Query(empty.root);
    EXPECT_FALSE(records.ok);
    EXPECT_EQ(records.error, static_cast<DWORD>(ENOENT));

    records = Query(empty.root / "absent");
    EXPECT_FALSE(records.ok);
    EXPECT_EQ(records.error, static_cast<DWORD>(ENOENT));

    FakeCpuTree unreadable;
    unreadable.Write("online/stale", "");
    unreadable.Cpu(0, "0", "0");
    records = Query(unreadable.root);
    EXPECT_FALSE(records.ok);
    EXPECT_EQ(records.error, static_cast<DWORD>(EISDIR));
}

TEST(SysfsRecords, AShortBufferGetsTheLengthNeeded) {
    FakeCpuTree tree;
    tree.Write("online", "0-1\n");
    tree.Cpu(0, "0", "0-1");
    tree.Cpu(1, "1", "0-1");
    const DWORD needed = 3 * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION records[3];
    DWORD length = needed - 1;
    EXPECT_FALSE(SysfsLogicalProcessorInformation(tree.root.c_str(), records, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, needed);
    length = needed;
    EXPECT_TRUE(SysfsLogicalProcessorInformation(tree.root.c_str(), records, &length));
    EXPECT_EQ(length, needed);
}

struct CpuListCase {
    const char* text;
    bool ok;
    DWORD_PTR cpus;
};

TEST(ParseCpuList, ReadsTheKernelsListFormat) {
    const CpuListCase cases[] = {
        {"0-3,8,10-11\n", true, 0xD0F},
        {"5", true, 0x20},
        {"\n", true, 0},
        {"0-4095\n", true, ~DWORD_PTR{0}},
        {"64-70\n", true, WordBits > 64 ? Bits(64, 70) : 0},
        {"0-1,", false, 0},
        {"a", false, 0},
        {"3-1", false, 0},
        {"1 2", false, 0},
    };
    for (const CpuListCase& c : cases) {
        DWORD_PTR cpus = 12345;
        EXPECT_EQ(ParseCpuList(c.text, &cpus), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(cpus, c.cpus) << c.text;
        }
    }
}

// Not sysconf(_SC_NPROCESSORS_ONLN): glibc counts the process's own
// affinity there, and the query describes the machine.
TEST(RealMachine, CountEqualsTheOnlineCpusTheWordCanName) {
    std::ifstream file("/sys/devices/system/cpu/online");
    std::string online;
    std::getline(file, online);
    DWORD_PTR cpus = 0;
    ASSERT_TRUE(ParseCpuList(online.c_str(), &cpus)) << online;
    EXPECT_EQ(CountLogicalProcessors(), CountMaskBits(cpus));
}

} // namespace
