/*
 * Lays out a scratch directory as the kernel's CPU files and removes it with the object. The
 * constructor sets root last, so an empty root tells every later write that there is no tree. All
 * files go through Write; Topology adds the CPU's directory and the closing newline, and Cpu,
 * Groups and Machine are built on these two. A failed write comes back as false through each of
 * them.
 */
#include "fake_cpu_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cpu_list.h"

namespace fs = std::filesystem;

std::string KernelMask(const std::vector<unsigned>& set, unsigned width) {
    // Rounds up to whole words, so 33 CPUs take two. Each CPU in the set indexes this vector
    // directly and so must be below width.
    std::vector<uint32_t> words((width + 31) / 32);
    for (unsigned cpu : set) {
        words[cpu / 32] |= uint32_t{1} << (cpu % 32);
    }
    std::string text;
    // Counts down from the top word; the test comes before the decrement, so the unsigned index is
    // never used after wrapping. CPUs 0 and 33 with a width of 40 give "00000002,00000001".
    for (size_t w = words.size(); w-- > 0;) {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", words[w]);
        text += word + std::string(w > 0 ? "," : "");
    }
    return text;
}

FakeCpuTree::FakeCpuTree() {
    char name[] = "/tmp/cpu-tree-XXXXXX";
    std::error_code error;
    // mkdtemp writes the final name into the array and makes the directory for its owner alone,
    // hence the chmod to 0755.
    if (mkdtemp(name) != nullptr) {
        kernelRoot = name;
        chmod(name, 0755);
        const fs::path tree = kernelRoot / "sys/devices/system/cpu";
        fs::create_directories(tree, error);
        // The umask may have narrowed the modes of the directories just made, so each is opened up
        // from the tree upwards, stopping at kernelRoot, which is already done.
        for (fs::path dir = tree; !error && dir != kernelRoot; dir = dir.parent_path()) {
            chmod(dir.c_str(), 0755);
        }
        // kernelRoot stays set even when this fails, so the destructor still removes a half-made
        // tree.
        if (!error) {
            root = tree;
        }
    }
}

FakeCpuTree::~FakeCpuTree() {
    if (!kernelRoot.empty()) {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(kernelRoot, ignored);
    }
}

bool FakeCpuTree::Write(const std::string& relative, const std::string& text) const {
    if (root.empty()) {
        return false;
    }
    const fs::path path = root / relative;
    std::error_code error;
    // Directories that already exist are no error, and opening the file truncates it, so a test
    // can write over a file that Machine made.
    fs::create_directories(path.parent_path(), error);
    std::ofstream file(path);
    file << text;
    return !error && static_cast<bool>(file);
}

bool FakeCpuTree::Cpu(unsigned cpu, const std::string& siblings, const std::string& package) const {
    return Topology(cpu, "thread_siblings_list", siblings) &&
           Topology(cpu, "core_siblings_list", package);
}

bool FakeCpuTree::Topology(unsigned cpu, const std::string& name, const std::string& text) const {
    return Write("cpu" + std::to_string(cpu) + "/topology/" + name, text + "\n");
}

bool FakeCpuTree::Groups(const std::string& name, const std::vector<std::vector<unsigned>>& groups,
                         unsigned width) const {
    // The name must be longer than the ending, so a bare "_id" does not match and would get a
    // mask.
    auto endsWith = [&name](const std::string& end) {
        return name.size() > end.size() &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    bool written = true;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::string text;
        if (endsWith("_id")) {
            text = std::to_string(g);
        } else if (endsWith("_list")) {
            text = CpuList(std::vector<int>(groups[g].begin(), groups[g].end()));
        } else {
            text = KernelMask(groups[g], width);
        }
        for (unsigned cpu : groups[g]) {
            // Topology stands on the left so that the remaining files are still written after one
            // fails; Machine stops at the first failure instead.
            written = Topology(cpu, name, text) && written;
        }
    }
    return written;
}

bool FakeCpuTree::Machine(const std::vector<int>& online) const {
    // Relies on the order, lowest first: back() is the highest CPU. Online CPUs 0 and 2 give 3
    // CPUs, with 1 offline and an online mask of 00000005. An empty list gives 0, so both loops
    // over CPUs are skipped and only the tree-wide files are written.
    const unsigned cpus = online.empty() ? 0 : static_cast<unsigned>(online.back()) + 1;
    std::vector<int> numbers;
    std::vector<int> offline;
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
        numbers.push_back(static_cast<int>(cpu));
        if (std::find(online.begin(), online.end(), static_cast<int>(cpu)) == online.end()) {
            offline.push_back(static_cast<int>(cpu));
        }
    }
    const std::vector<unsigned> set(online.begin(), online.end());
    const std::string all = CpuList(online);
    const std::string allMask = KernelMask(set, cpus);
    bool written = Write("online", all + "\n") && Write("possible", CpuList(numbers) + "\n") &&
                   Write("present", CpuList(numbers) + "\n") &&
                   Write("offline", CpuList(offline) + "\n") && Write("kernel_max", "8191\n");
    for (int number : offline) {
        written = written && Write("cpu" + std::to_string(number) + "/online", "0\n");
    }
    for (unsigned cpu : set) {
        if (!written) {
            break;
        }
        const std::string own = KernelMask({cpu}, cpus);
        const std::string id = std::to_string(cpu);
        // A core of its own means that each CPU is its own only sibling, in the lists here and in
        // the masks below.
        for (const char* list : {"thread_siblings_list", "core_cpus_list", "cluster_cpus_list"}) {
            written = written && Topology(cpu, list, id);
        }
        for (const char* mask : {"thread_siblings", "core_cpus", "cluster_cpus"}) {
            written = written && Topology(cpu, mask, own);
        }
        // One package and one die hold the whole machine, so these files are the same for every
        // online CPU and leave out the offline ones.
        for (const char* list : {"core_siblings_list", "package_cpus_list", "die_cpus_list"}) {
            written = written && Topology(cpu, list, all);
        }
        for (const char* mask : {"core_siblings", "package_cpus", "die_cpus"}) {
            written = written && Topology(cpu, mask, allMask);
        }
        // CPU 0 has no online file, as on most machines: it cannot be
        // taken offline.
        written = written && Topology(cpu, "core_id", id) && Topology(cpu, "cluster_id", id) &&
                  Topology(cpu, "physical_package_id", "0") && Topology(cpu, "die_id", "0") &&
                  (cpu == 0 || Write("cpu" + id + "/online", "1\n"));
    }
    return written;
}
