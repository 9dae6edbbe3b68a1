// The last-error code, one for each thread.

#include <cerrno>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

// Hands the code out through parameter, since GetLastError answers only for the calling thread.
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
    ASSERT_NE(started, FailedThreadStart);
    // The thread writes to theirs on this stack, so it must end before the value is read.
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(theirs, static_cast<DWORD>(ESRCH));
    // Were the code shared, the other thread's ESRCH would have replaced ENOENT here.
    EXPECT_EQ(GetLastError(), mine);
}

} // namespace
