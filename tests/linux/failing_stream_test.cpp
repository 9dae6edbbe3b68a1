// The count dialogue and the message output on streams that fail: input
// over functions of the test's own (glibc's fopencookie), so that each read
// can be given the outcome wanted, mid-answer; output over the kernel's own
// descriptors that fail (a full device, a pipe without reader, a file at its
// size limit) or would block (a full pipe that does not block).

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
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "count_reader.h"
#include "message.h"
#include "run_output.h"
#include "text_helpers.h"

namespace {

// What a stream's next reads do: each step hands over its bytes, or fails
// with its error; after the last step the input ends.
struct Step {
    std::string bytes;
    int error; // when not 0, the read fails with it instead
};

// A read that fails and leaves errno at 0, as nothing forbids a stream's
// functions to.
constexpr int NoReason = -1;

struct Script {
    std::vector<Step> steps;
    size_t next = 0;
    int readCalls = 0;
};

ssize_t ScriptedRead(void* cookie, char* buffer, size_t size) {
    Script* script = static_cast<Script*>(cookie);
    ++script->readCalls;
    if (script->next == script->steps.size()) {
        return 0;
    }
    Step& step = script->steps[script->next];
    if (step.error != 0) {
        ++script->next;
        errno = step.error == NoReason ? 0 : step.error;
        return -1;
    }
    const size_t n = std::min(size, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty()) {
        ++script->next;
    }
    return static_cast<ssize_t>(n);
}

FILE* Scripted(Script* script, const char* mode) {
    return fopencookie(script, mode, {ScriptedRead, nullptr, nullptr, nullptr});
}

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

struct ReadFaultCase {
    const char* name;
    std::vector<Step> input;
    std::string refusals; // the reasons said before the end, as the dialogue's
                          // table spells them
    bool counted;
    int32_t count;
    int error; // the reason said at the end; 0: none
};

class InputThatFails : public ::testing::TestWithParam<ReadFaultCase> {};

TEST_P(InputThatFails, IsSaidWithItsReasonAndIsNoEndOfInput) {
    const ReadFaultCase& c = GetParam();
    Script script{c.input};
    FILE* input = Scripted(&script, "r");
    ASSERT_NE(input, nullptr);
    FILE* output = std::tmpfile();
    FILE* errors = std::tmpfile();
    int32_t count = 12345;
    EXPECT_EQ(AskThreadCount(input, output, errors, Limit250, &count), c.counted);
    if (c.counted) {
        EXPECT_EQ(count, c.count);
    }
    std::string reasons;
    for (char refusal : c.refusals) {
        reasons += refusal == 'n' ? NotANumber : TooLarge;
    }
    EXPECT_EQ(Written(output), Repeat(Prompt, c.refusals.size() + 1));
    EXPECT_EQ(Written(errors),
              reasons + (c.error != 0 ? InputFailed(std::strerror(c.error)) : std::string()));
    std::fclose(input);
    std::fclose(output);
    std::fclose(errors);
}

void PrintTo(const ReadFaultCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Dialogue, InputThatFails,
    ::testing::Values(
        ReadFaultCase{"AtOnce", {{"", EIO}}, "", false, 0, EIO},
        // A failure is a failure even when it gives no reason: EIO, not
        // the end of input.
        ReadFaultCase{"WithoutAReason", {{"", NoReason}}, "", false, 0, EIO},
        // Digits that the input failed after need not be all of the number.
        ReadFaultCase{"AfterDigits", {{"12", 0}, {"", EIO}}, "", false, 0, EIO},
        ReadFaultCase{"AfterASign", {{"-", 0}, {"", EBADF}}, "", false, 0, EBADF},
        ReadFaultCase{"AfterBlankLines", {{"\n\n  ", 0}, {"", EISDIR}}, "", false, 0, EISDIR},
        // Within a refused line: the rest cannot be dropped, so nothing is
        // asked again.
        ReadFaultCase{"WithinAWord", {{"ab", 0}, {"", EIO}}, "", false, 0, EIO},
        ReadFaultCase{"WithinATooLargeLine", {{"999 threads", 0}, {"", EIO}}, "", false, 0, EIO},
        ReadFaultCase{"AfterARefusedLine", {{"abc\n", 0}, {"", EIO}}, "n", false, 0, EIO},
        // A read that would block, or that a signal interrupts, is waited
        // out and tried again.
        ReadFaultCase{"WouldBlockFirst", {{"", EAGAIN}, {"", EAGAIN}, {"3\n", 0}}, "", true, 3, 0},
        ReadFaultCase{
            "InterruptedInTheNumber", {{"1", 0}, {"", EINTR}, {"7\n", 0}}, "", true, 17, 0},
        ReadFaultCase{
            "WouldBlockInARefusedLine", {{"a", 0}, {"", EAGAIN}, {"b\n2\n", 0}}, "n", true, 2, 0}),
    CaseName<ReadFaultCase>);

// A terminal gives an end (Ctrl-D) and then more: the reader takes the end
// and does not read again.
TEST(InputThatFails, IsNotReadAgainAfterItsEnd) {
    Script script{{}};
    FILE* input = Scripted(&script, "r");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(ReadCountAnswer(input).kind, CountAnswerEnd);
    EXPECT_EQ(script.readCalls, 1);
    std::fclose(input);
}

TEST(ReadCountAnswer, AFailedReadCarriesItsReason) {
    Script script{{{"4", 0}, {"", ENXIO}}};
    FILE* input = Scripted(&script, "r");
    ASSERT_NE(input, nullptr);
    const CountAnswer answer = ReadCountAnswer(input);
    EXPECT_EQ(answer.kind, CountAnswerReadFailed);
    EXPECT_EQ(answer.error, ENXIO);
    std::fclose(input);
}

// A stream over the kernel's own descriptor, unbuffered as the program's
// stdout is. (glibc's streams over functions take short and failed writes
// otherwise than over a descriptor, so the writes are tried on real ones.)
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
