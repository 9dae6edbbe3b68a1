// The end-to-end contract on Linux: the child in a process group of its
// own (a session of its own when asked), driven through pipes, and always
// killed whole at the end, so that its busy workers and whatever a wrapper
// started never outlive the test.

#include "child_runner.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_runner_linux.h"

extern char** environ;

struct ChildHandles {
    int input = -1;  // the write end of the child's stdin
    int output = -1; // the read end of its stdout, until that ends
    int errors = -1; // the read end of its stderr, until that ends
};

namespace {

// The emulator's words, each a string literal followed by a comma, from the
// build; a list that ends in nullptr, so that it is a constant however many
// words there are.
constexpr const char* EmulatorWords[] = {THREAD_DEMO_EMULATOR nullptr};

// The tests are built with the program's flags, so they know its runtime.
#if defined(__SANITIZE_THREAD__)
constexpr size_t SanitizerThreads = 1;
#else
constexpr size_t SanitizerThreads = 0;
#endif

// qemu-user's RCU thread, which it starts in every process before the
// program's main, so that it has the main thread's CPUs. Each of the
// program's own threads is one kernel thread, as natively. (Seen in
// qemu 7.2's qemu-aarch64, qemu-arm and qemu-i386.)
constexpr size_t EmulatorThreads = EmulatorWords[0] != nullptr ? 1 : 0;

} // namespace

const size_t RuntimeThreads = SanitizerThreads + EmulatorThreads;
const bool UnderEmulator = EmulatorWords[0] != nullptr;

std::vector<std::string> ProgramCommand(std::vector<std::string> wrapper) {
    return ProgramCommand(std::move(wrapper), THREAD_DEMO_PROGRAM);
}

std::vector<std::string> ProgramCommand(std::vector<std::string> wrapper,
                                        const std::string& program) {
    for (const char* const* word = EmulatorWords; *word != nullptr; ++word) {
        wrapper.push_back(*word);
    }
    wrapper.push_back(program);
    return wrapper;
}

std::string ProgramPath() {
    return THREAD_DEMO_PROGRAM;
}

std::string DenyGetaffinityPath() {
    return THREAD_DEMO_DENY_GETAFFINITY;
}

pid_t ProcessId(const ChildProcess& child) {
    return static_cast<pid_t>(child.pid);
}

namespace {

long long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// A child that was never started, or that StopChild has closed, has no
// pipes left.
ChildHandles NoHandles;

ChildHandles* HandlesOf(ChildProcess* child) {
    return child->handles != nullptr ? child->handles : &NoHandles;
}

// Reads whatever is ready on the child's stdout (at most outputLimit bytes)
// and stderr, waiting at most waitMs for something to come.
void Pump(ChildProcess* child, int waitMs, size_t outputLimit = 65536) {
    ChildHandles* h = HandlesOf(child);
    pollfd fds[2] = {{h->output, POLLIN, 0}, {h->errors, POLLIN, 0}};
    if (h->output < 0 && h->errors < 0) {
        if (waitMs > 0) {
            usleep(static_cast<useconds_t>(waitMs) * 1000);
        }
        return;
    }
    if (poll(fds, 2, waitMs) <= 0) {
        return;
    }
    int* ends[2] = {&h->output, &h->errors};
    std::string* texts[2] = {&child->outputText, &child->errorText};
    for (int i = 0; i < 2; ++i) {
        if (*ends[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[65536];
        size_t want = i == 0 && outputLimit < sizeof buffer ? outputLimit : sizeof buffer;
        ssize_t got = read(*ends[i], buffer, want);
        if (got > 0) {
            texts[i]->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            CloseFd(ends[i]);
        }
    }
}

// Takes the child's end once it has ended: its exit code when it exited by
// itself, the signal when one ended it.
bool Reap(ChildProcess* child, int options) {
    if (child->exited || child->pid < 0) {
        return child->exited;
    }
    int status = 0;
    if (waitpid(ProcessId(*child), &status, options) == ProcessId(*child)) {
        child->exited = true;
        if (WIFEXITED(status)) {
            child->exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            child->signal = WTERMSIG(status);
        }
    }
    return child->exited;
}

bool Failed(ChildProcess* child, const char* what, int error) {
    child->errorText += std::string(what) + " failed: " + std::strerror(error);
    return false;
}

} // namespace

bool StartChild(const std::vector<std::string>& argv, ChildProcess* child,
                const ChildOptions& options) {
    if (argv.empty()) {
        return Failed(child, "StartChild with no command", EINVAL);
    }
    // Input written to a child that has died fails instead of ending the
    // test run; the child gets the default SIGPIPE below.
    signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) {
            CloseFd(fd);
        }
    };
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        closeAll();
        return Failed(child, "pipe2", error);
    }
    if (options.pipeSize > 0 && fcntl(out[0], F_SETPIPE_SZ, options.pipeSize) < 0) {
        const int error = errno;
        closeAll();
        return Failed(child, "F_SETPIPE_SZ", error);
    }
    // The child's end and ours are two open files of one pipe: O_NONBLOCK on
    // the child's leaves ours as it is.
    if (options.outputNonBlocking &&
        fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK) != 0) {
        const int error = errno;
        closeAll();
        return Failed(child, "O_NONBLOCK", error);
    }
    // A terminal whose other side is gone before the child starts: every
    // write to it fails with EIO. O_NOCTTY: it becomes nobody's controlling
    // terminal, so its hangup sends no SIGHUP.
    int terminal = -1;
    if (options.outputFault == StreamFault::HungUpTerminal) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0
                               ? ptsname(master)
                               : nullptr;
        terminal = name != nullptr ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
        const int error = errno;
        if (master >= 0) {
            close(master);
        }
        if (terminal < 0) {
            closeAll();
            return Failed(child, "opening a terminal", error);
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.inputFault == StreamFault::Closed) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else if (!options.inputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, options.inputFile.c_str(), O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    if (options.outputFault == StreamFault::Closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else if (terminal >= 0) {
        posix_spawn_file_actions_adddup2(&actions, terminal, 1);
    } else if (!options.outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // No reader from the start: the child's first write meets a pipe with
    // no read end.
    if (options.outputFault == StreamFault::NoReader) {
        CloseFd(&out[0]);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that the whole of it can be killed, and the
    // default SIGPIPE whatever the test runner has set (unless it is to be
    // ignored: then the child inherits this process's SIG_IGN, set above).
    // A session of its own is such a group too; with autogroup it is also
    // scheduled as a group of its own, as a process started with setsid
    // from another terminal is.
    sigset_t defaults;
    sigemptyset(&defaults);
    if (!options.ignoreSigpipe) {
        sigaddset(&defaults, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes,
        static_cast<short>((options.ownSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                           POSIX_SPAWN_SETSIGDEF));
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    CloseFd(&in[0]);
    CloseFd(&out[1]);
    CloseFd(&err[1]);
    CloseFd(&terminal);
    if (error != 0) {
        closeAll();
        return Failed(child, ("starting " + argv[0]).c_str(), error);
    }
    child->pid = pid;
    child->handles = new ChildHandles;
    // The test's end of stdin does not block, so WriteInput can read the
    // child's output while the child has not yet taken all its input.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    child->handles->input = in[1];
    child->handles->output = out[0];
    child->handles->errors = err[0];
    if (!options.outputFile.empty() || options.outputFault != StreamFault::None) {
        CloseFd(&child->handles->output);
    }
    if (!options.inputFile.empty() || options.inputFault != StreamFault::None) {
        CloseFd(&child->handles->input);
    }
    return true;
}

bool WriteInput(ChildProcess* child, const std::string& text) {
    // Gives up after 30 s, as a child that takes no input at all would
    // otherwise hold the test for good.
    const long long deadline = NowMs() + 30000;
    int* input = &HandlesOf(child)->input;
    size_t written = 0;
    while (*input >= 0 && written < text.size() && NowMs() < deadline) {
        ssize_t n = write(*input, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The pipe is full: the child is still busy with what it has.
            pollfd writable = {*input, POLLOUT, 0};
            if (poll(&writable, 1, 0) <= 0) {
                Pump(child, 10);
            }
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    return written == text.size();
}

void CloseInput(ChildProcess* child) {
    CloseFd(&HandlesOf(child)->input);
}

void CloseOutput(ChildProcess* child) {
    CloseFd(&HandlesOf(child)->output);
}

namespace {

// Reads until done holds, stdout has ended and the child is gone, or the
// time is up; each read takes at most chunk bytes of stdout, with a pause
// of pauseMs after it when that is not 0.
bool ReadUntilDone(ChildProcess* child, const OutputDone& done, int timeoutMs, size_t chunk,
                   int pauseMs) {
    const long long deadline = NowMs() + timeoutMs;
    while (!done(child->outputText)) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        if (HandlesOf(child)->output < 0 && Reap(child, WNOHANG)) {
            return done(child->outputText);
        }
        if (pauseMs == 0) {
            Pump(child, static_cast<int>(left < 50 ? left : 50), chunk);
        } else {
            Pump(child, 50, chunk);
            usleep(static_cast<useconds_t>(pauseMs) * 1000);
        }
    }
    return true;
}

} // namespace

bool ReadUntil(ChildProcess* child, const OutputDone& done, int timeoutMs) {
    return ReadUntilDone(child, done, timeoutMs, 65536, 0);
}

bool ReadSlowlyUntil(ChildProcess* child, size_t chunk, int pauseMs, const OutputDone& done,
                     int timeoutMs) {
    return ReadUntilDone(child, done, timeoutMs, chunk, pauseMs);
}

void ReadFor(ChildProcess* child, int timeMs) {
    const long long deadline = NowMs() + timeMs;
    for (long long left = timeMs; left > 0; left = deadline - NowMs()) {
        Pump(child, static_cast<int>(left < 50 ? left : 50));
    }
}

bool WaitForExit(ChildProcess* child, int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    while (!Reap(child, WNOHANG)) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        Pump(child, static_cast<int>(left < 20 ? left : 20));
    }
    // Take what is still in the pipes.
    ChildHandles* h = HandlesOf(child);
    while (h->output >= 0 || h->errors >= 0) {
        Pump(child, 100);
        if (NowMs() > deadline + 1000) {
            break;
        }
    }
    return true;
}

bool IsRunning(ChildProcess* child) {
    return child->pid > 0 && !Reap(child, WNOHANG);
}

void StopChild(ChildProcess* child) {
    if (child->pid > 0 && !child->exited) {
        kill(-ProcessId(*child), SIGKILL);
        kill(ProcessId(*child), SIGKILL);
        Reap(child, 0);
    }
    // Whatever else the group held (a wrapper's child, say) goes too.
    if (child->pid > 0) {
        kill(-ProcessId(*child), SIGKILL);
    }
    if (child->handles != nullptr) {
        CloseFd(&child->handles->input);
        CloseFd(&child->handles->output);
        CloseFd(&child->handles->errors);
        delete child->handles;
        child->handles = nullptr;
    }
}

bool HasSanitizerReport(const std::string& errors) {
    return errors.find("Sanitizer") != std::string::npos ||
           errors.find("runtime error:") != std::string::npos;
}
