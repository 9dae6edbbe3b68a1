// Reading the kernel's small files under the layer's kernel root: whole,
// bounded, without waiting, and their numbers.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_cpu_tree.h"
#include "kernel_file.h"
#include "layer_fixtures.h"
#include "platform.h"

namespace {

// The layer under test, its own names beside the Windows ones.
using namespace linux_layer;

namespace fs = std::filesystem;

// A file's text as the layer reads it under the tree's kernel root, or
// "(error N)"; on a thread of its own, so that a read that blocks fails
// the test after 5 s instead of hanging it.
struct ReadRun {
    std::string path;
    std::string text;
};

void RunRead(void* parameter) {
    ReadRun* run = static_cast<ReadRun*>(parameter);
    char* text = ReadKernelFile("%s", run->path.c_str());
    run->text = text != nullptr ? text : "(error " + std::to_string(errno) + ")";
    std::free(text);
}

std::string ReadWithin5s(const FakeCpuTree& tree, const std::string& path) {
    static ReadRun run; // outlives a read that never returns
    run = ReadRun{path, "(no answer within 5 s)"};
    ShownKernel shown(tree.kernelRoot.string());
    uintptr_t started = _beginthread(RunRead, 0, &run);
    if (started == FailedThreadStart ||
        WaitForSingleObject(reinterpret_cast<HANDLE>(started), 5000) != WAIT_OBJECT_0) {
        return "(no answer within 5 s)";
    }
    return run.text;
}

constexpr char File[] = "/sys/devices/system/cpu/online";

TEST(KernelFile, IsReadWholeUnderTheRoot) {
    FakeCpuTree tree;
    tree.Write("online", "0-3\n");
    EXPECT_EQ(ReadWithin5s(tree, File), "0-3\n");
    // Several pages, as a long CPU list is.
    const std::string list = std::string(3 * 4096 + 7, '1') + "\n";
    tree.Write("online", list);
    EXPECT_EQ(ReadWithin5s(tree, File), list);
    // As long as the bound, and no longer, is still the kernel's.
    const std::string bound = std::string(KernelFileLimit - 1, '0') + "\n";
    tree.Write("online", bound);
    EXPECT_EQ(ReadWithin5s(tree, File), bound);
    EXPECT_EQ(ReadWithin5s(tree, "/sys/devices/system/cpu/absent"),
              "(error " + std::to_string(ENOENT) + ")");
}

// Anything but a regular file the kernel could have written reads as
// missing, so that the callers' fallbacks for a missing file apply: it
// neither blocks the reader nor fills its memory.
TEST(KernelFile, WhatTheKernelDoesNotWriteReadsAsMissing) {
    for (const NamedOddity& odd : EveryOddity) {
        FakeCpuTree tree;
        PutOddity(tree.root / "online", odd.oddity);
        EXPECT_EQ(ReadWithin5s(tree, File), "(error " + std::to_string(ENOENT) + ")") << odd.name;
    }
}

TEST(KernelFile, NumbersAreReadAsTheKernelWritesThem) {
    const struct {
        const char* text;
        bool number;
        long long value;
    } cases[] = {
        {"950000\n", true, 950000},
        {"-1\n", true, -1},
        {"0", true, 0},
        {"12 \n", true, 12},
        {"9223372036854775807\n", true, LLONG_MAX},
        {"9223372036854775808\n", false, 0},
        {"1x\n", false, 0},
        {"x\n", false, 0},
        {"-\n", false, 0},
        {"\n", false, 0},
        {"", false, 0},
    };
    FakeCpuTree tree;
    ShownKernel shown(tree.kernelRoot.string());
    for (const auto& c : cases) {
        tree.Write("number", c.text);
        long long value = 0;
        EXPECT_EQ(ReadKernelNumber(&value, "/sys/devices/system/cpu/%s", "number"), c.number)
            << '"' << c.text << '"';
        if (c.number) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
    long long value = 0;
    EXPECT_FALSE(ReadKernelNumber(&value, "/sys/devices/system/cpu/absent"));
}

// The digits' reader, for every number the layer reads, saturates in
// every word far above any number the kernel writes.
TEST(ParseNumber, ReadsSixtyFourBitsAndSaturatesBeyond) {
    const struct {
        const char* text;
        uint64_t value;
        size_t length; // the digits read
    } cases[] = {
        {"0", 0, 1},
        {"007,", 7, 3},
        {"4294967296", uint64_t{1} << 32, 10},
        {"18446744073709551614", UINT64_MAX - 1, 20},
        {"18446744073709551615", UINT64_MAX, 20},
        {"18446744073709551616", UINT64_MAX, 20},
        {"99999999999999999999999999\n", UINT64_MAX, 26},
    };
    for (const auto& c : cases) {
        uint64_t value = 12345;
        const char* end = ParseNumber(c.text, &value);
        ASSERT_NE(end, nullptr) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.length) << c.text;
    }
    uint64_t value = 12345;
    EXPECT_EQ(ParseNumber("-1", &value), nullptr);
    EXPECT_EQ(ParseNumber("", &value), nullptr);
    EXPECT_EQ(value, 12345u);
}

// A path that does not fit is no file, not a shorter one.
TEST(KernelFile, APathTooLongIsRefused) {
    char path[32];
    EXPECT_TRUE(KernelPath(path, sizeof path, "/proc/%s", "sys"));
    EXPECT_STREQ(path, "/proc/sys");
    errno = 0;
    EXPECT_FALSE(KernelPath(path, sizeof path, "/proc/sys/kernel/%s", "sched_rt_runtime_us"));
    EXPECT_EQ(errno, ENAMETOOLONG);
    const std::string tooLong = "/" + std::string(PATH_MAX, 'x');
    errno = 0;
    EXPECT_EQ(ReadKernelFile("%s", tooLong.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace
