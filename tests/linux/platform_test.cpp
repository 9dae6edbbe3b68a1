// The Linux thread services: handles, affinity, priority and waiting.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

const HANDLE FailedStart = reinterpret_cast<HANDLE>(~uintptr_t{0});
int NotAThread = 0;

// A thread that reports its kernel id and then waits to be let go.
struct Sleeper {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> release{false};
};

void SleeperBody(void* parameter) {
    Sleeper* sleeper = static_cast<Sleeper*>(parameter);
    sleeper->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!sleeper->release.load()) {
        usleep(1000);
    }
}

HANDLE StartSleeper(Sleeper* sleeper) {
    uintptr_t started = _beginthread(SleeperBody, 0, sleeper);
    EXPECT_NE(started, ~uintptr_t{0});
    while (sleeper->tid.load() == 0) {
        usleep(1000);
    }
    return reinterpret_cast<HANDLE>(started);
}

std::string Status(pid_t tid, const std::string& field) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return "";
}

long Nice(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string value;
    for (int field = 3; field <= 19; ++field) {
        fields >> value;
    }
    return std::stol(value);
}

TEST(Handles, AnythingButAStartedThreadIsRefusedWithESRCH) {
    const HANDLE notThreads[] = {FailedStart, nullptr, reinterpret_cast<HANDLE>(uintptr_t{0x1}),
                                 reinterpret_cast<HANDLE>(uintptr_t{0x1000 + 4000}),
                                 reinterpret_cast<HANDLE>(&NotAThread)};
    for (HANDLE handle : notThreads) {
        EXPECT_EQ(SetThreadAffinityMask(handle, 1), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
        EXPECT_FALSE(SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
        EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
    }
}

TEST(Affinity, BindsTheOneThreadAndReturnsItsPreviousMask) {
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    std::string before = Status(sleeper.tid, "Cpus_allowed_list");
    DWORD_PTR previous = SetThreadAffinityMask(thread, 1);
    EXPECT_NE(previous, 0u);
    EXPECT_EQ(Status(sleeper.tid, "Cpus_allowed_list"), "0");
    // Only that thread: the test's own thread keeps what it had.
    EXPECT_EQ(Status(static_cast<pid_t>(syscall(SYS_gettid)), "Cpus_allowed_list"), before);
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), DWORD_PTR{1});

    EXPECT_EQ(SetThreadAffinityMask(thread, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

TEST(Priority, TimeCriticalIsTheStrongestNiceValue) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: nice -20 needs CAP_SYS_NICE";
    }
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(Nice(sleeper.tid), -20);
    EXPECT_EQ(Nice(static_cast<pid_t>(syscall(SYS_gettid))), 0) << "only that thread";
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(Nice(sleeper.tid), 0);
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

void Nothing(void*) {}

TEST(Priority, AskedBeforeTheThreadRunsIsAppliedWhenItStarts) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: nice -20 needs CAP_SYS_NICE";
    }
    Sleeper sleeper;
    uintptr_t started = _beginthread(SleeperBody, 0, &sleeper);
    ASSERT_NE(started, ~uintptr_t{0});
    HANDLE thread = reinterpret_cast<HANDLE>(started);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    while (sleeper.tid.load() == 0) {
        usleep(1000);
    }
    EXPECT_EQ(Nice(sleeper.tid), -20);
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

TEST(Wait, ReturnsWhenTheThreadEndsAndTimesOutWhileItRuns) {
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A thread handle stays valid after the thread has ended.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);

    uintptr_t quick = _beginthread(Nothing, 64 * 1024, nullptr);
    ASSERT_NE(quick, ~uintptr_t{0});
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(quick), 5000), WAIT_OBJECT_0);
}

TEST(Modules, TheQueryIsFoundByNameAndOnlyThere) {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"KERNEL32.DLL"), kernel);
    EXPECT_EQ(GetModuleHandleW(L"user32"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"kernel3"), nullptr);
    EXPECT_NE(GetProcAddress(kernel, "GetLogicalProcessorInformation"), nullptr);
    EXPECT_EQ(GetProcAddress(kernel, "GetLogicalProcessorInformationEx"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_EQ(GetProcAddress(nullptr, "GetLogicalProcessorInformation"), nullptr);
}

void FailThenRecord(void* parameter) {
    SetThreadAffinityMask(nullptr, 1); // fails with ESRCH on this thread
    *static_cast<DWORD*>(parameter) = GetLastError();
}

TEST(LastError, BelongsToTheThreadThatFailed) {
    EXPECT_EQ(GetModuleHandleW(L"user32"), nullptr);
    DWORD mine = GetLastError();
    ASSERT_EQ(mine, static_cast<DWORD>(ENOENT));
    DWORD theirs = 0;
    uintptr_t started = _beginthread(FailThenRecord, 0, &theirs);
    ASSERT_NE(started, ~uintptr_t{0});
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(theirs, static_cast<DWORD>(ESRCH));
    EXPECT_EQ(GetLastError(), mine);
}

} // namespace
