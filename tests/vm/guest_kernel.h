// What the guest's side of the VM suites reads and sets of its kernel: the
// machine it was given, the facts that decide the program's behaviour
// there, its log, and the fair server's switch.
#pragma once

#include <string>
#include <vector>

#include "guest_record.h"
#include "guest_runs.h"

std::string ReadText(const std::string& path);
// A kernel file's text without its line feed.
std::string ReadLine(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);

// "" when the machine is the one the guest's row asks qemu for, else what
// differs (qemu quietly gives less than it was asked: only 42 CPUs come up
// in its default memory, and its default CPU model shows no hardware-thread
// siblings), or what keeps the runs from meaning anything.
std::string MachineRefusal(const Guest& guest);

// The real-time budget (sched_rt_runtime_us) where it is what holds busy
// real-time threads back, before 6.12; from 6.12 the fair server does, and
// there the budget is never read: each access to sched_rt_runtime_us or
// sched_rt_period_us rebuilds the scheduling domains on Debian's 6.12
// kernels, and after that the kernel refuses to switch any CPU's fair
// server off (EBUSY), as a fair-server run must. "" where it is not read.
std::string HoldingBudget();

// The kernel's release, whether it is PREEMPT_RT, the isolated CPUs as
// sysfs and the root cgroup list them, the CPUs of init and of a login
// (loginCpus, this process's own at its start), the fair server, and the
// kernel's stall and lockup detectors.
std::vector<KernelFact> KernelFacts(const std::vector<int>& loginCpus);

// The kernel's log as dmesg shows it.
std::string KernelLog();

// Every CPU's fair-server runtime written 0 where the kernel takes it, the
// texts before in *saved to be put back; returns what it refused, a line
// each (see HoldingBudget).
struct SavedSetting {
    std::string path;
    std::string text;
};
std::string SwitchFairServerOff(std::vector<SavedSetting>* saved);
// The fair server given to every CPU that has none, with CPU 0's runtime:
// from 6.12 the kernel sets it up only for the CPUs online at boot, so a
// CPU brought online later has a runtime of 0, which is the fair server
// off. Returns what it refused, a line each.
std::string GiveFairServerToEveryCpu();
std::string PutBack(const std::vector<SavedSetting>& saved);
