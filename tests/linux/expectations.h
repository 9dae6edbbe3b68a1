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
Priority OnItsCpu(const Priority& ordinary, int k, int machineCpus, const std::vector<int>& cpus,
                  const std::vector<int>& isolated);

// The CPU the program's rotation gives worker k (from 0) on a machine of
// machineCpus processors: k modulo the count, or CPU 0 when the count is 0.
int RotationCpu(int k, int machineCpus);

// The mask a success report shows for the CPU: its bit within its group
// (a run of AffinityMaskBits CPUs: 64, or 32 in the 32-bit builds), as the
// signed machine word. On a machine of up to 64 CPUs, in a 64-bit build,
// that is bit cpu itself.
long long ReportedMask(int cpu);
// The same for a program whose machine word is groupBits wide (32 or 64),
// whatever this build's is: a group's last CPU is the word's sign bit.
long long MaskInGroup(int cpu, int groupBits);

// The report the program writes for worker k (from 0) of a run whose
// processor count is machineCpus, in a process that may use the cpus: the
// rotation's CPU, bound when the process may use it and refused with
// EINVAL (22) when not. With a count of 0 every worker is given CPU 0.
std::string ExpectedReport(int k, int machineCpus, const std::vector<int>& cpus);
std::vector<std::string> ExpectedReports(int workers, int machineCpus = MachineCpus(),
                                         const std::vector<int>& cpus = ProgramCpus());

// The CPUs worker k may run on afterwards: its CPU when bound, else every
// CPU the process may use; and those of all the workers together.
std::vector<int> ExpectedCpus(int k, int machineCpus, const std::vector<int>& cpus);
std::vector<int> WorkersCpus(int workers, int machineCpus, const std::vector<int>& cpus);
