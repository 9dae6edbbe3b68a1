// SetThreadAffinityMask on the one thread it names.

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "layer_fixtures.h"
#include "place.h"
#include "platform.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

// Bound to the first CPU this process may use, which in a cpuset or a
// container need not be CPU 0.
TEST(Affinity, BindsTheOneThreadAndReturnsItsPreviousMask) {
    const int cpu = ThisPlace().cpus.front();
    if (cpu >= static_cast<int>(sizeof(DWORD_PTR) * 8)) {
        GTEST_SKIP() << "the first CPU this process may use, " << cpu
                     << ", is beyond what a mask can name";
    }
    const DWORD_PTR mask = DWORD_PTR{1} << cpu;
    Sleeper sleeper;
    HANDLE thread = StartSleeper(&sleeper);
    std::string before = Status(sleeper.tid, "Cpus_allowed_list");
    DWORD_PTR previous = SetThreadAffinityMask(thread, mask);
    EXPECT_NE(previous, 0u);
    EXPECT_EQ(Status(sleeper.tid, "Cpus_allowed_list"), std::to_string(cpu));
    // Only that thread: the test's own thread keeps what it had.
    EXPECT_EQ(Status(static_cast<pid_t>(syscall(SYS_gettid)), "Cpus_allowed_list"), before);
    EXPECT_EQ(SetThreadAffinityMask(thread, mask), mask);

    EXPECT_EQ(SetThreadAffinityMask(thread, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    sleeper.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
}

} // namespace
