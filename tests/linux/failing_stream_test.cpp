// The count dialogue and the message output on streams that fail: output
// over the kernel's own descriptors that fail (a full device, a pipe
// without reader, a file at its size limit) or would block (a full pipe
// that does not block).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "count_reader.h"
#include "message.h"
#include "run_output.h"

namespace {

std::string Written(FILE* stream) {
    std::rewind(stream);
    std::string text;
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

int LargestAsked = 0;
int32_t Limit250() {
    ++LargestAsked;
    return 250;
}

// A stream over the kernel's own descriptor, unbuffered as the program's
// stdout is.
FILE* Unbuffered(FILE* stream) {
    if (stream != nullptr) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    return stream;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t got = read(fd, buffer, sizeof buffer); got > 0;
         got = read(fd, buffer, sizeof buffer)) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// A prompt that cannot be written is not answered: nothing is read, and the
// processors are not counted.
TEST(PromptThatFails, NothingIsRead) {
    FILE* input = std::tmpfile();
    std::fputs("3\n", input);
    std::rewind(input);
    FILE* output = Unbuffered(std::fopen("/dev/full", "w"));
    ASSERT_NE(output, nullptr) << "/dev/full: " << std::strerror(errno);
    FILE* errors = std::tmpfile();
    int32_t count = 12345;
    LargestAsked = 0;
    EXPECT_FALSE(AskThreadCount(input, output, errors, Limit250, &count));
    EXPECT_EQ(std::ftell(input), 0) << "the answer was read";
    EXPECT_EQ(LargestAsked, 0);
    // The program's one note of a failed output: the only failure of an
    // output in this binary, since it is said once per process.
    EXPECT_EQ(Written(errors), OutputFailed(std::strerror(ENOSPC)));

    // Once: a later failure, of whatever output, is silent.
    EXPECT_FALSE(WriteOutput(output, errors, "x"));
    EXPECT_EQ(Written(errors), OutputFailed(std::strerror(ENOSPC)));
    std::fclose(input);
    std::fclose(output);
    std::fclose(errors);
}

// A non-blocking pipe that is full: the write waits until the reader has
// read, and the message then goes in whole, after what was there.
TEST(WriteText, AWriteThatWouldBlockWaitsForRoom) {
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string fill(static_cast<size_t>(fcntl(pipeEnds[1], F_GETPIPE_SZ)), '.');
    ASSERT_EQ(write(pipeEnds[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    FILE* stream = Unbuffered(fdopen(pipeEnds[1], "w"));
    ASSERT_NE(stream, nullptr);
    std::string arrived;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        arrived = ReadAll(pipeEnds[0]); // the fill: room for the message
        for (int tries = 0; arrived.size() < fill.size() + 10 && tries < 500; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            arrived += ReadAll(pipeEnds[0]);
        }
    });
    EXPECT_TRUE(WriteText(stream, "0123456789"));
    reader.join();
    EXPECT_EQ(arrived, fill + "0123456789");
    std::fclose(stream);
    close(pipeEnds[0]);
}

// What the kernel's refusals leave: the writer's false with errno, and what
// had gone out before.
TEST(WriteText, AFailedWriteGivesTheKernelsReason) {
    FILE* full = Unbuffered(std::fopen("/dev/full", "w"));
    ASSERT_NE(full, nullptr);
    errno = 0;
    EXPECT_FALSE(WriteText(full, "0123456789"));
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(full);

    // No reader, with SIGPIPE ignored, as a shell's trap '' PIPE leaves it.
    signal(SIGPIPE, SIG_IGN);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    close(pipeEnds[0]);
    FILE* noReader = Unbuffered(fdopen(pipeEnds[1], "w"));
    ASSERT_NE(noReader, nullptr);
    errno = 0;
    EXPECT_FALSE(WriteText(noReader, "0123456789"));
    EXPECT_EQ(errno, EPIPE);
    std::fclose(noReader);
}

// A write cut short by the file size limit: the first part goes out, the
// rest fails with EFBIG (SIGXFSZ ignored, as its default would end the
// test), and the writer says so.
TEST(WriteText, AMessageCutShortFailsWhereItWasCut) {
    char name[] = "/tmp/thread-demo-write.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    FILE* stream = Unbuffered(fdopen(fd, "w"));
    ASSERT_NE(stream, nullptr);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 4;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    const bool written = WriteText(stream, "0123456789");
    const int error = errno;
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EFBIG);
    std::fclose(stream);
    std::ifstream file(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "0123");
    unlink(name);
}

} // namespace
