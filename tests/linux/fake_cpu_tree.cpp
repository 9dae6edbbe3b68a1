/*
 * Builds a throwaway directory of CPU topology files for a test and deletes it with the object.
 * Cpu and Groups pass their texts to Topology, which adds the newline and the cpuN path, and Write
 * creates missing directories and replaces the file.
 */
#include "fake_cpu_tree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

std::string KernelMask(const std::vector<unsigned>& set, unsigned width) {

    // Rounded up to whole words, so width 40 gives two; a CPU number indexes them directly and
    // must fit.
    std::vector<uint32_t> words((width + 31) / 32);
    for (unsigned cpu : set) {
        words[cpu / 32] |= uint32_t{1} << (cpu % 32);
    }
    std::string text;
    // At width 40, CPUs 0 and 33 give 00000002,00000001.
    for (size_t w = words.size(); w-- > 0;) {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", words[w]);
        text += word + std::string(w > 0 ? "," : "");
    }
    return text;
}

FakeCpuTree::FakeCpuTree() {
    // An array, because mkdtemp fills in the X's in place.
    char name[] = "/tmp/cpu-tree-XXXXXX";
    root = mkdtemp(name);
}

FakeCpuTree::~FakeCpuTree() {
    fs::remove_all(root);
}

void FakeCpuTree::Write(const std::string& relative, const std::string& text) const {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void FakeCpuTree::Cpu(unsigned cpu, const std::string& siblings, const std::string& package) const {
    Topology(cpu, "thread_siblings_list", siblings);
    Topology(cpu, "core_siblings_list", package);
}

void FakeCpuTree::Topology(unsigned cpu, const std::string& name, const std::string& text) const {
    Write("cpu" + std::to_string(cpu) + "/topology/" + name, text + "\n");
}

void FakeCpuTree::Groups(const std::string& name, const std::vector<std::vector<unsigned>>& groups,
                         unsigned width) const {

    auto endsWith = [&name](const std::string& end) {
        return name.size() > end.size() &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    for (size_t g = 0; g < groups.size(); ++g) {
        std::string text;
        if (endsWith("_id")) {
            text = std::to_string(g);
        } else if (endsWith("_list")) {
            // CPUs are listed singly: 0,1,2 rather than 0-2.
            for (unsigned cpu : groups[g]) {
                text += (text.empty() ? "" : ",") + std::to_string(cpu);
            }
        } else {
            text = KernelMask(groups[g], width);
        }
        // A CPU in two groups keeps the later group's text.
        for (unsigned cpu : groups[g]) {
            Topology(cpu, name, text);
        }
    }
}
