// GetModuleHandleW and GetProcAddress over the layer's own table.

#include <cerrno>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

// Looks up a module by name, then functions through the handle it gave, pairing each kind of hit
// with misses.
TEST(Modules, TheQueryIsFoundByNameAndOnlyThere) {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    ASSERT_NE(kernel, nullptr);
    // Case and the .DLL suffix make no difference: both spellings give the same handle.
    EXPECT_EQ(GetModuleHandleW(L"KERNEL32.DLL"), kernel);
    EXPECT_EQ(GetModuleHandleW(L"user32"), nullptr);
    // A mere prefix of the name is no match.
    EXPECT_EQ(GetModuleHandleW(L"kernel3"), nullptr);
    EXPECT_NE(GetProcAddress(kernel, "GetLogicalProcessorInformation"), nullptr);
    EXPECT_NE(GetProcAddress(kernel, "GetLogicalProcessorInformationEx"), nullptr);
    EXPECT_NE(GetProcAddress(kernel, "SetThreadGroupAffinity"), nullptr);
    EXPECT_EQ(GetProcAddress(kernel, "GetNumaNodeProcessorMaskEx"), nullptr);
    // The error is an errno value, read before another failing lookup can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_EQ(GetProcAddress(nullptr, "GetLogicalProcessorInformation"), nullptr);
}

} // namespace
