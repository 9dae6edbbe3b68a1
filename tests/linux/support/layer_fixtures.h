// What the Linux layer's own tests act on: threads of the layer's that
// wait to be let go, the priorities the kernel shows of them, and a kernel
// of the test's own shown to the layer in place of the machine's.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform.h"
#include "proc_task.h"
#include "scheduling_facts.h"

// A thread that reports its kernel id and then waits to be let go.
struct Sleeper {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> release{false};
};
void SleeperBody(void* parameter);

// Waits, at most 5 s, for the sleeper to have run; false if it has not.
bool SleeperRan(Sleeper* sleeper);

// Starts a sleeper and waits for it to run. A start that fails, or a thread
// that never runs, fails the test instead of hanging it.
HANDLE StartSleeper(Sleeper* sleeper);

// A field of this process's thread's status, such as "Cpus_allowed_list".
std::string Status(pid_t tid, const std::string& field);

// The priority of this process's thread as the kernel reports it; a thread
// that cannot be read fails the test.
Priority PriorityOf(pid_t tid);

// The normal class at a nice value; this process runs at nice 0.
Priority AtNice(long nice);
inline const Priority Normal = AtNice(0);
inline const Priority WorkerRealTime{SCHED_RR, 1, 0};
inline const Priority LauncherRealTime{SCHED_RR, 2, 0};

// The calling thread's kernel id.
pid_t Self();

// For as long as the guard lives, the layer reads the kernel's files under
// the directory given (kernel_file.h's root), which the test lays out as
// the kernel's are.
struct ShownKernel {
    explicit ShownKernel(const std::string& root);
    ~ShownKernel();
    ShownKernel(const ShownKernel&) = delete;
    ShownKernel& operator=(const ShownKernel&) = delete;
};

// A kernel of the test's own as the layer reads one, in a scratch
// directory laid out as the kernel's files are: its release, its real-time
// budget and period, its fair server's per-CPU runtimes, whether it is a
// PREEMPT_RT one, its isolated CPUs, and this process's cgroups with the
// mount table that places them. Each path is the file's under the root.
constexpr const char* Missing = nullptr;
inline const char Fifo[] = "(a FIFO)"; // a file's text: a FIFO in its place

struct FakeKernel {
    std::string root;
    std::string release, rtRuntime, rtPeriod, fairServer;
    std::string realtime, isolcpus, isolatedPartitions, cgroupList, mountTable;

    FakeKernel();
    ~FakeKernel();
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    // The file with the text, a FIFO for Fifo, nothing for Missing.
    void Put(const std::string& path, const char* text) const;
    // A kernel that holds real-time back by its budget, and nothing else.
    void Linux61BudgetOn() const;
};

// A file in the place of one the kernel writes, which is not what the
// kernel writes: a FIFO, a directory, a device behind a link, a file longer
// than any the kernel writes (a valid CPU list all the same).
enum class Oddity { AFifo, Directory, LinkToDevZero, LongerThanTheBound };
void PutOddity(const std::filesystem::path& path, Oddity oddity);
// Each of them, with its name for a failure's message.
struct NamedOddity {
    const char* name;
    Oddity oddity;
};
inline const NamedOddity EveryOddity[] = {{"a FIFO", Oddity::AFifo},
                                          {"a directory", Oddity::Directory},
                                          {"a link to /dev/zero", Oddity::LinkToDevZero},
                                          {"longer than the bound", Oddity::LongerThanTheBound}};

// The facts the layer reads from the kernel shown, read on a thread of its
// own, so that a read that blocks (a FIFO opened without O_NONBLOCK) fails
// the test instead of hanging it. False when no answer came within 5 s.
bool FactsWithin5s(const FakeKernel& kernel, linux_layer::SchedulingFacts* facts);
