// CPU directory trees like /sys/devices/system/cpu, made for one test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A set of CPUs as a kernel of `width` CPUs writes it in a mask file: 32-bit
// hex words, most significant first.
std::string KernelMask(const std::vector<unsigned>& set, unsigned width);

// A tree in a scratch directory of its own, removed with it.
struct FakeCpuTree {
    std::filesystem::path root;

    FakeCpuTree();
    ~FakeCpuTree();
    FakeCpuTree(const FakeCpuTree&) = delete;
    FakeCpuTree& operator=(const FakeCpuTree&) = delete;

    void Write(const std::string& relative, const std::string& text) const;
    // The CPU's thread_siblings_list and core_siblings_list.
    void Cpu(unsigned cpu, const std::string& siblings, const std::string& package) const;
    void Topology(unsigned cpu, const std::string& name, const std::string& text) const;
    // For each CPU of each group, the file `name` naming its group in that
    // file's form: a list for the *_list files, the group's number for the
    // *_id files, a mask for the others.
    void Groups(const std::string& name, const std::vector<std::vector<unsigned>>& groups,
                unsigned width) const;
};
