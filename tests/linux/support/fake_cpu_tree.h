// A fake CPU tree: a directory laid out like /sys/devices/system/cpu, made
// for one test in a scratch directory of its own, with the files written
// as the kernel writes them. The layer's topology tests read small ones
// as fixtures, and a sandbox (sandbox.h) shows the program a whole one in
// place of the machine's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A set of CPUs as a kernel of `width` CPUs writes it in a mask file: 32-bit
// hex words, most significant first.
std::string KernelMask(const std::vector<unsigned>& set, unsigned width);

// A tree in a scratch directory of its own, readable by every user as
// sysfs is, and removed with it. Each writer returns false where a file
// could not be written (root is empty where no directory could be made).
// The scratch directory is laid out as a whole kernel's files are, the tree
// at sys/devices/system/cpu in it, so that the layer can be shown it as its
// kernel root (kernel_file.h).
struct FakeCpuTree {
    std::filesystem::path kernelRoot; // the scratch directory
    std::filesystem::path root;       // the tree: kernelRoot/sys/devices/system/cpu

    FakeCpuTree();
    ~FakeCpuTree();
    FakeCpuTree(const FakeCpuTree&) = delete;
    FakeCpuTree& operator=(const FakeCpuTree&) = delete;

    bool Write(const std::string& relative, const std::string& text) const;
    // The CPU's thread_siblings_list and core_siblings_list.
    bool Cpu(unsigned cpu, const std::string& siblings, const std::string& package) const;
    bool Topology(unsigned cpu, const std::string& name, const std::string& text) const;
    // For each CPU of each group (lowest first), the file `name` naming its
    // group in that file's form: a list for the *_list files, the group's
    // number for the *_id files, a mask for the others.
    bool Groups(const std::string& name, const std::vector<std::vector<unsigned>>& groups,
                unsigned width) const;
    // A whole machine whose online CPUs are these (lowest first), each a
    // core of its own in one package: every list, mask and id a topology
    // reader may look for, and the lists of the CPUs online, offline,
    // possible and present, the last two from CPU 0 to the highest online.
    // An offline CPU keeps its directory with its online file alone, as
    // the kernel takes an offline CPU's topology away.
    bool Machine(const std::vector<int>& online) const;
};
