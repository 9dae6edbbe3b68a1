// _beginthread and WaitForSingleObject: the layer's handles, the waits,
// and the threads a lifted caller starts.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "layer_fixtures.h"
#include "place.h"
#include "platform.h"
#include "thread_priority.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

int NotAThread = 0;

TEST(Handles, AnythingButAStartedThreadIsRefusedWithESRCH) {
    const HANDLE notThreads[] = {reinterpret_cast<HANDLE>(FailedThreadStart), nullptr,
                                 reinterpret_cast<HANDLE>(uintptr_t{0x1}),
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

void Nothing(void*) {}

TEST(Wait, ReturnsWhenTheThreadEndsAndTimesOutWhileItRuns) {
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A thread handle stays valid after the thread has ended.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    // But the thread is gone: nothing can be set on it, and nothing that
    // has since taken its place is touched.
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));
    EXPECT_FALSE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ESRCH));

    uintptr_t quick = _beginthread(Nothing, 64 * 1024, nullptr);
    ASSERT_NE(quick, FailedThreadStart);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(quick), 5000), WAIT_OBJECT_0);
}

// A caller in SCHED_IDLE or SCHED_BATCH that lifts itself to give real-time
// priority still starts threads, in its own class: the thread attributes
// cannot carry those classes.
TEST(Lift, AnIdleOrBatchCallerStartsThreadsInItsOwnClassWhileLifted) {
    SKIP_UNLESS(NeedRealTime(LauncherRealTime.rtPriority));
    FakeKernel kernel;
    kernel.Linux61BudgetOn();
    SchedulingFacts facts{};
    ASSERT_TRUE(FactsWithin5s(kernel, &facts));
    for (int policy : {SCHED_IDLE, SCHED_BATCH}) {
        // On a thread of its own, whose class and lift end with it.
        std::thread caller([&] {
            sched_param normal{};
            ASSERT_EQ(sched_setscheduler(0, policy, &normal), 0) << std::strerror(errno);
            Sleeper first;
            HANDLE firstThread = StartSleeper(&first);
            EXPECT_TRUE(SetThreadPriorityUnder(firstThread, THREAD_PRIORITY_TIME_CRITICAL, facts));
            EXPECT_EQ(PriorityOf(Self()), LauncherRealTime);
            Sleeper second;
            HANDLE secondThread = StartSleeper(&second);
            ASSERT_NE(reinterpret_cast<uintptr_t>(secondThread), FailedThreadStart)
                << "errno " << GetLastError();
            EXPECT_EQ(PriorityOf(second.tid), (Priority{policy, 0, 0}));
            first.release = true;
            second.release = true;
            EXPECT_EQ(WaitForSingleObject(firstThread, 5000), WAIT_OBJECT_0);
            EXPECT_EQ(PriorityOf(Self()), (Priority{policy, 0, 0})) << "the wait ends the lift";
            EXPECT_EQ(WaitForSingleObject(secondThread, 5000), WAIT_OBJECT_0);
        });
        caller.join();
    }
}

} // namespace
