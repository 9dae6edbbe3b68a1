// A sandbox: surroundings made for one run of the program, a cgroup (a
// cpuset, a cpu cgroup), a mount namespace showing a fake CPU tree or a
// fake real-time budget, fewer rights, other limits, another user. Each is
// a command put before the program that sets one thing up and execs the
// next, so the program keeps its pid and the test's process group holds it
// all; the place inside is the sandbox's machineCpus and cpus.
//
// The builders are called in the order the commands must run: a cgroup and
// a mount namespace need root's rights, so they come before a command that
// drops them. Each checks that it can be made here; the first that cannot
// says why in unavailable, and the rest do nothing. What a sandbox made
// (cgroups, scratch directories, a CPU tree) is removed when it goes, so
// declare it before the ChildGuard: the program is killed first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_cpu_tree.h"
#include "proc_task.h"

struct Sandbox {
    std::string program;                  // the program, or a copy that another user can reach
    std::vector<std::string> prefix;      // the commands before it
    std::string unavailable;              // why it cannot be made here; "" when it is ready
    std::vector<int> machineCpus;         // the processors the program counts inside
    std::vector<int> cpus;                // the CPUs the program may use inside
    std::vector<int> isolated;            // the CPUs it takes as isolated there
    Priority normal;                      // its main thread's priority of its own
    std::vector<std::string> cgroups;     // made for it, each inside the one before
    std::vector<std::string> scratch;     // directories made for it
    std::unique_ptr<FakeCpuTree> cpuTree; // the CPU tree shown to it, if any

    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
};

// The command line that runs the program in the sandbox (through the
// build's emulator, if it has one).
std::vector<std::string> Command(const Sandbox& box);

// A child of this process's cpuset cgroup holding only the CPUs given.
void InCpuset(Sandbox* box, const std::vector<int>& cpus);

// The CPUs given to the program with taskset, as a user narrows a command
// to some CPUs; they must be among this process's.
void InTaskset(Sandbox* box, const std::vector<int>& cpus);

// A child of this process's cpu cgroup with the real-time runtime given
// (cpu.rt_runtime_us, of the kernel's period). As the kernel makes one it
// has 0, so it refuses real-time even to root, as a container's or a
// service's cgroup does; a small budget lets real-time threads run that
// share of each period. Where the kernel has no real-time group scheduling
// the sandbox is unavailable.
void InCgroupWithRealTimeBudget(Sandbox* box, long long runtimeUs);

// A mount namespace in which /sys/devices/system/cpu is a fake CPU tree
// (FakeCpuTree::Machine) whose online CPUs are the ones given, each a core
// of its own in one package, as on a smaller or a larger machine, or one
// with CPUs taken offline.
void WithCpuTree(Sandbox* box, const std::vector<int>& online);

// The same with CPUs 0..cpus-1 online, but for two files that are not what
// the kernel writes: the "online" list is a FIFO (opened for reading, it
// waits for a writer) and cpu0's topology/core_cpus_list is a link to
// /dev/zero (which never ends). A reader that takes both as missing counts
// the cpuN directories.
void WithOddCpuTree(Sandbox* box, int cpus);

// A mount namespace in which /sys/devices/system/cpu is an empty tmpfs: the
// processors cannot be counted.
void WithoutCpuTree(Sandbox* box);

// A mount namespace in which the kernel looks to the program like Linux 6.1
// (/proc/sys/kernel/osrelease) with its real-time budget off
// (sched_rt_runtime_us -1): nothing would hold busy real-time threads back.
// The real kernel still holds them (tests run only where it does), so
// nothing spins at real-time priority unheld.
void WithRealTimeBudgetOff(Sandbox* box);

// A mount namespace in which /sys/devices/system/cpu/isolated lists the
// CPUs given, as after isolcpus=, and the program is started with the
// affinity the kernel then gives every process: the cpuset's CPUs less
// those.
void WithIsolatedCpus(Sandbox* box, const std::vector<int>& cpus);

// A mount namespace in which the kernel looks like a PREEMPT_RT one: a
// tmpfs over /sys/kernel holds a "realtime" that reads 1 (nothing else the
// program reads is there; the fair server's debugfs directory goes, which
// counts for real-time as it does where debugfs is not mounted).
void WithPreemptRtKernel(Sandbox* box);

// Started under chrt -i 0 or chrt -b 0 (policy SCHED_IDLE or SCHED_BATCH),
// as from a parent or a service (CPUSchedulingPolicy=) in that class.
void UnderPolicy(Sandbox* box, int policy);

// Started with sched_getaffinity denied (EPERM) by a seccomp filter, as
// some container runtimes' profiles deny what they do not know.
void WithoutGetaffinity(Sandbox* box);

// A mount namespace in which each kernel file given reads as its text: a
// scratch copy is mounted over it, whose path is added to shown (in the
// order given), so that a test can watch it being read.
struct ShownFile {
    std::string path;
    std::string text;
};
void WithKernelFiles(Sandbox* box, const std::vector<ShownFile>& files, const std::string& what,
                     std::vector<std::string>* shown = nullptr);

// A resource limit set by prlimit, such as "--nice=30" or "--nproc=3:3".
// Raising a hard limit needs CAP_SYS_RESOURCE, which a container may
// withhold even from root: then the sandbox is unavailable.
void WithLimit(Sandbox* box, const std::string& option);

// An address-space limit (prlimit --as) on the program, so that a reader
// that grows without end fails within it instead of taking the machine's
// memory. Where the program cannot run under it at all (a sanitizer, an
// emulator), nothing is added and the reason is returned; "" once it is set.
// Called before anything that makes a run fail, since it runs the program to
// see.
std::string WithAddressSpaceLimit(Sandbox* box, unsigned long long bytes);

// No CAP_SYS_NICE, not even for root.
void WithoutCapSysNice(Sandbox* box);

// Run as the user (same group id), with no other groups. The program is
// copied first to a scratch directory that user can enter, since the build
// may lie in a checkout closed to others (a home directory of mode 0700).
void AsUser(Sandbox* box, uid_t uid);

// An environment variable set for the program.
void WithEnvironment(Sandbox* box, const std::string& assignment);

// A user id that no process holds: RLIMIT_NPROC counts every thread of
// every process of the real user, so with a user shared with others
// (nobody, say) the room the limit leaves would be left to chance.
uid_t UnusedUserId();

// Runs a command to its end, at most 10 s, with the input; true when it
// exits with status 0. Its stderr goes to *errors.
bool Succeeds(const std::vector<std::string>& argv, const std::string& input, std::string* errors);
