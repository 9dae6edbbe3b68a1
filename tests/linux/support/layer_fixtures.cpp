/*
 * Gives tests parked threads, readings of their priorities, and a scratch directory tree that
 * takes the place of the kernel's files. A sleeper publishes its thread id and then polls its
 * release flag, so the two atomics are all that a test and its thread share. FakeKernel sets up
 * the paths, Put fills them in, and ShownKernel points the layer at the root. FactsWithin5s joins
 * these with a reading on another thread and a limit on the wait.
 */
#include "layer_fixtures.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>

#include <gtest/gtest.h>

#include "kernel_file.h"

// The id is stored before the loop because SleeperRan takes a nonzero tid as the sign that the
// thread runs. The Sleeper must outlive the thread, which reads release until it is true.
void SleeperBody(void* parameter) {
    Sleeper* sleeper = static_cast<Sleeper*>(parameter);
    sleeper->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!sleeper->release.load()) {
        usleep(1000);
    }
}

bool SleeperRan(Sleeper* sleeper) {
    for (int waited = 0; sleeper->tid.load() == 0 && waited < 5000; ++waited) {
        usleep(1000);
    }
    return sleeper->tid.load() != 0;
}

HANDLE StartSleeper(Sleeper* sleeper) {
    uintptr_t started = _beginthread(SleeperBody, 0, sleeper);
    EXPECT_NE(started, FailedThreadStart) << "errno " << GetLastError();
    if (started != FailedThreadStart) {
        EXPECT_TRUE(SleeperRan(sleeper)) << "the thread did not run within 5 s";
    }
    return reinterpret_cast<HANDLE>(started);
}

std::string Status(pid_t tid, const std::string& field) {
    return TaskStatusField(getpid(), tid, field);
}

Priority PriorityOf(pid_t tid) {
    const Priority priority = ThreadPriority(getpid(), tid);
    EXPECT_NE(priority.policy, -1) << "no stat of thread " << tid;
    return priority;
}

Priority AtNice(long nice) {
    return Priority{SCHED_OTHER, 0, nice};
}

pid_t Self() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace {

// Every root shown, kept for the life of the test process: a reader on a
// thread of its own (one bounded in time, in case it blocks) may still
// hold one after its test has gone on.
std::list<std::string> ShownRoots;

} // namespace

// The layer is given a pointer into the stored copy, not into the caller's string. A std::list
// doesn't move its elements as it grows, so pointers handed out earlier stay valid.
ShownKernel::ShownKernel(const std::string& root) {
    ShownRoots.push_back(root);
    linux_layer::UseKernelRoot(ShownRoots.back().c_str());
}

ShownKernel::~ShownKernel() {
    linux_layer::UseKernelRoot("");
}

FakeKernel::FakeKernel() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/thread-demo-kernel.XXXXXX";
    root = mkdtemp(name) != nullptr ? name : "";
    EXPECT_FALSE(root.empty()) << "mkdtemp: " << std::strerror(errno);
    release = root + "/proc/sys/kernel/osrelease";
    rtRuntime = root + "/proc/sys/kernel/sched_rt_runtime_us";
    rtPeriod = root + "/proc/sys/kernel/sched_rt_period_us";
    fairServer = root + "/sys/kernel/debug/sched/fair_server";
    realtime = root + "/sys/kernel/realtime";
    isolcpus = root + "/sys/devices/system/cpu/isolated";
    isolatedPartitions = root + "/sys/fs/cgroup/cpuset.cpus.isolated";
    cgroupList = root + "/proc/self/cgroup";
    mountTable = root + "/proc/self/mountinfo";
}

// The error_code overload reports a failed removal without throwing, which a destructor must not
// do.
FakeKernel::~FakeKernel() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void FakeKernel::Put(const std::string& path, const char* text) const {
    if (text == Missing) {
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Fifo is recognised by its address and not by its characters, so callers must pass the
    // constant itself.
    if (text == Fifo) {
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
        return;
    }
    std::ofstream(path) << text;
}

void FakeKernel::Linux61BudgetOn() const {
    Put(release, "6.1.0-18-amd64\n");
    Put(rtRuntime, "950000\n");
    Put(rtPeriod, "1000000\n");
}

void PutOddity(const std::filesystem::path& path, Oddity oddity) {
    std::filesystem::create_directories(path.parent_path());
    switch (oddity) {
    case Oddity::AFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
        break;
    case Oddity::Directory:
        // The entry inside keeps the directory from being empty, so a plain remove or rmdir would
        // fail on it.
        std::filesystem::create_directories(path / "stale");
        break;
    case Oddity::LinkToDevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Oddity::LongerThanTheBound:
        // KernelFileLimit zeros and a newline make the file one byte longer than the limit.
        std::ofstream(path) << std::string(linux_layer::KernelFileLimit, '0') << "\n";
        break;
    }
}

namespace {

void RunFacts(void* parameter) {
    linux_layer::ReadSchedulingFacts(static_cast<linux_layer::SchedulingFacts*>(parameter));
}

} // namespace

// The caller's facts are written only after the wait has seen the thread end, so on false they
// keep their old values.
bool FactsWithin5s(const FakeKernel& kernel, linux_layer::SchedulingFacts* facts) {
    static linux_layer::SchedulingFacts read; // outlives an answer that never comes
    ShownKernel shown(kernel.root);
    uintptr_t started = _beginthread(RunFacts, 0, &read);
    if (started == FailedThreadStart ||
        WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000) != WAIT_OBJECT_0) {
        return false;
    }
    *facts = read;
    return true;
}
