// What the program must do here, worked out from what the place offers
// (place.h) and never from what the program says: the priority each worker
// gets, the report the program writes for it, and the CPUs it may run on
// afterwards. The tests hold what the kernel shows against these.
#pragma once

#include <string>
#include <vector>

#include "place.h"
#include "proc_task.h"

// What a time-critical worker gets from the kernel here: SCHED_RR 1 where
// real-time is allowed, else nice -20 with CAP_SYS_NICE, else the strongest
// nice value RLIMIT_NICE allows (no weaker than the inherited one).
Priority TimeCriticalHere();
// The same where the kernel refuses real-time, with the nice limit given.
Priority TimeCriticalWithoutRealTime(bool capSysNice, unsigned long long niceLimit);
// A thread at its normal priority: SCHED_OTHER with the nice value that
// this process, and so the program, has.
Priority NormalHere();

// What worker k gets where a worker on an ordinary CPU gets `ordinary`:
// bound to an isolated CPU, a time-critical worker is in the normal class,
// at the top the place allows, instead of real-time.
Priority OnItsCpu(const Priority& ordinary, int k, const std::vector<int>& machineCpus,
                  const std::vector<int>& cpus, const std::vector<int>& isolated);

// The CPU the program's rotation gives worker k (from 0) on a machine whose
// processors are machineCpus (its online CPUs, lowest first): the k-th of
// them, wrapping after the last, or CPU 0 when there are none.
int RotationCpu(int k, const std::vector<int>& machineCpus);
// CPUs 0 to count - 1: a machine of that many CPUs without a hole.
std::vector<int> FirstCpus(int count);

// The mask a success report shows for the CPU: its bit within its group
// (a run of AffinityMaskBits CPUs: 64, or 32 in the 32-bit builds), as the
// signed machine word. On a machine of up to 64 CPUs, in a 64-bit build,
// that is bit cpu itself.
long long ReportedMask(int cpu);
// The same for a program whose machine word is groupBits wide (32 or 64),
// whatever this build's is: a group's last CPU is the word's sign bit.
long long MaskInGroup(int cpu, int groupBits);

// The report the program writes for worker k (from 0) of a run on a
// machine whose processors are machineCpus, in a process that may use the
// cpus: the rotation's CPU, bound when the process may use it and refused
// with EINVAL (22) when not. Without processors every worker is given CPU 0.
std::string ExpectedReport(int k, const std::vector<int>& machineCpus,
                           const std::vector<int>& cpus);
std::vector<std::string> ExpectedReports(int workers,
                                         const std::vector<int>& machineCpus = MachineCpus(),
                                         const std::vector<int>& cpus = ProgramCpus());

// The CPUs worker k may run on afterwards: its CPU when bound, else every
// CPU the process may use; and those of all the workers together.
std::vector<int> ExpectedCpus(int k, const std::vector<int>& machineCpus,
                              const std::vector<int>& cpus);
std::vector<int> WorkersCpus(int workers, const std::vector<int>& machineCpus,
                             const std::vector<int>& cpus);
