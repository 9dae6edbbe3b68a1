// The guests of the VM suites (tests/vm/run-vm) and what each runs: one
// table for the three sides, so that they cannot drift apart. run-vm asks
// the host's checker (check_runs.cpp) for a suite's guests and boots each
// as its row says; the guest's side (guest_side.cpp) finds its row by the
// name on its boot line and runs its runs; the checker judges the record
// against the same rows.
#pragma once

#include <span>
#include <string>

// How the benchmark's guests start a spinner (SpinnerFile) of a peer: in
// the class that `chrt -r 1` or `nice -n -20` gives the program it starts.
enum class SpinnerClass { None, RoundRobin, TopNice };

// The benchmark's spinner (bench/spinner.cpp) in the guest: the peers'
// workers and the busy processes beside a worker.
inline constexpr const char* SpinnerFile = "vm-spinner-x86_64";

// One start of a program in the guest: thread-demo, asked for workers; a
// test binary, run to its end with a filter; or, in the benchmark's guests,
// a peer's spinners.
struct GuestRun {
    const char* name; // the run's name in the record, one per guest
    const char* file; // its program in the guest's root: "<target>-<arch>"
    int maskBits;     // the program's machine word, the width of a processor group
    int workers = 0;  // for thread-demo: the count given to it
    // The CPUs it is started on, as taskset -c names them; "" for those the
    // guest's init has, as a program started from a login has.
    const char* cpus = "";
    // Guest time the workers spin once every line has arrived, before the
    // run is frozen: long enough for the kernel's stall detectors to see
    // them (its RCU stall warning comes after 21 s, a soft lockup after 20).
    int spinMs = 0;
    // Guest time every report and worker line may take to arrive; 0 for the
    // guest's side's own bound (guest_side.cpp).
    int arrivalMs = 0;
    // Every CPU's fair server switched off (debugfs' fair_server/cpuN/runtime
    // written 0) for the run, and put back after it.
    bool fairServerOff = false;
    // For a test binary: its --gtest_filter. nullptr for thread-demo.
    const char* testFilter = nullptr;
    // The benchmark's guests (bench/run --guests) beyond this point.
    // With SpinnerFile: a spinner on each of CPUs 0 to workers - 1, started
    // in this class there, as `taskset -c K chrt -r 1` starts one; the
    // peer's workers are the spinners.
    SpinnerClass spinners = SpinnerClass::None;
    // A busy process of another session (nice 0, a session of its own, a
    // spinner) on each of these CPUs once every line has arrived, as
    // taskset -c names them, until the freeze.
    const char* hogCpus = "";
    // Guest time over which each worker's hold is measured, once every line
    // has arrived and the busy processes have started (guest_figures.h).
    int holdMs = 0;
    // The longest waits of the kernel's own threads of the workers' CPUs
    // over the spin, from their schedstats (schedstats=enable on the boot
    // line), counted from the spin's start.
    bool kernelThreadWaits = false;
    // The program's read and write calls up to the arrival (/proc/PID/io),
    // an exact count beside the launch's time, which TCG makes approximate.
    bool countCalls = false;
};

struct Guest {
    const char* name;     // on run-vm's lines and the guest's boot line
    const char* suite;    // the scripts/test-all suite that boots it
    const char* package;  // a Debian kernel package, or a metapackage naming one
    const char* bootLine; // the kernel's command line beyond the console
    // The machine qemu is asked for (-smp, -m): the guest's side refuses to
    // run on any other, since qemu quietly gives less than it was asked.
    int cpus;
    int packages;
    int coresPerPackage;
    int threadsPerCore;
    const char* memory;
    // Where not 0, the kernel brings up only this many CPUs (maxcpus= on its
    // boot line, which ListGuests adds) and the guest's side brings the
    // others online before anything else.
    int bootCpus;
    const char* isolated; // the CPUs the boot line isolates, as the kernel lists them
    bool realtime;        // a PREEMPT_RT kernel: its package says so
    // Whether the kernel's log goes in the record, where a stall, a hung
    // task or a lockup in it is a fault.
    bool judgeKernelLog;
    std::span<const GuestRun> runs;
};

std::span<const Guest> Guests();
// The row of that name, or nullptr.
const Guest* GuestNamed(const std::string& name);

// The guest's name on its boot line: "<GuestNameParameter>=<name>".
extern const char* const GuestNameParameter;
