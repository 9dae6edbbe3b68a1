#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// Reads whatever is ready on the child's stdout (at most outputLimit bytes)
// and stderr, waiting at most waitMs for something to come.
void Pump(ChildProcess* child, int waitMs, size_t outputLimit = 65536) {
    pollfd fds[2] = {{child->output, POLLIN, 0}, {child->errors, POLLIN, 0}};
    if (child->output < 0 && child->errors < 0) {
        if (waitMs > 0) {
            usleep(static_cast<useconds_t>(waitMs) * 1000);
        }
        return;
    }
    if (poll(fds, 2, waitMs) <= 0) {
        return;
    }
    int* ends[2] = {&child->output, &child->errors};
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

bool Reap(ChildProcess* child, int options) {
    if (child->exited || child->pid < 0) {
        return child->exited;
    }
    int status = 0;
    pid_t done = waitpid(child->pid, &status, options);
    if (done == child->pid) {
        child->exited = true;
        child->status = status;
    }
    return child->exited;
}

} // namespace

namespace {

bool Spawn(const std::vector<std::string>& argv, ChildProcess* child, const ChildOutput& output,
           bool session) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    if (output.pipeSize > 0 && fcntl(out[0], F_SETPIPE_SZ, output.pipeSize) < 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (output.file.empty()) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, output.file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that the whole of it can be killed, and the
    // default SIGPIPE whatever the test runner has set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, static_cast<short>((session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                        POSIX_SPAWN_SETSIGDEF));
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    int error = posix_spawnp(&child->pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (error != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        child->pid = -1;
        return false;
    }
    // The test's end of stdin does not block, so WriteInput can read the
    // child's output while the child has not yet taken all its input.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    child->input = in[1];
    child->output = out[0];
    child->errors = err[0];
    if (!output.file.empty()) {
        CloseFd(&child->output);
    }
    return true;
}

} // namespace

bool StartChild(const std::vector<std::string>& argv, ChildProcess* child) {
    return Spawn(argv, child, ChildOutput{}, false);
}

bool StartChild(const std::vector<std::string>& argv, ChildProcess* child,
                const ChildOutput& output) {
    return Spawn(argv, child, output, false);
}

bool StartInSession(const std::vector<std::string>& argv, ChildProcess* child) {
    return Spawn(argv, child, ChildOutput{}, true);
}

void WriteInput(ChildProcess* child, const std::string& text) {
    long long deadline = NowMs() + 30000;
    size_t written = 0;
    while (child->input >= 0 && written < text.size() && NowMs() < deadline) {
        ssize_t n = write(child->input, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The pipe is full: the child is still busy with what it has.
            pollfd writable = {child->input, POLLOUT, 0};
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
}

void CloseInput(ChildProcess* child) {
    CloseFd(&child->input);
}

void CloseOutput(ChildProcess* child) {
    CloseFd(&child->output);
}

bool ReadUntil(ChildProcess* child, bool (*done)(const std::string&, const void*),
               const void* context, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    while (!done(child->outputText, context)) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        if (child->output < 0 && Reap(child, WNOHANG)) {
            return done(child->outputText, context);
        }
        Pump(child, static_cast<int>(left < 50 ? left : 50));
    }
    return true;
}

bool ReadSlowlyUntil(ChildProcess* child, size_t chunk, int pauseMs,
                     bool (*done)(const std::string&, const void*), const void* context,
                     int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    while (!done(child->outputText, context)) {
        if (NowMs() >= deadline) {
            return false;
        }
        if (child->output < 0 && Reap(child, WNOHANG)) {
            return done(child->outputText, context);
        }
        Pump(child, 50, chunk);
        usleep(static_cast<useconds_t>(pauseMs) * 1000);
    }
    return true;
}

void ReadFor(ChildProcess* child, int milliseconds) {
    long long deadline = NowMs() + milliseconds;
    for (long long left = milliseconds; left > 0; left = deadline - NowMs()) {
        Pump(child, static_cast<int>(left < 50 ? left : 50));
    }
}

bool WaitForExit(ChildProcess* child, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    while (!Reap(child, WNOHANG)) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            return false;
        }
        Pump(child, static_cast<int>(left < 20 ? left : 20));
    }
    // Take what is still in the pipes.
    while (child->output >= 0 || child->errors >= 0) {
        Pump(child, 100);
        if (NowMs() > deadline + 1000) {
            break;
        }
    }
    return true;
}

void KillChild(ChildProcess* child) {
    if (child->pid > 0 && !child->exited) {
        kill(-child->pid, SIGKILL);
        kill(child->pid, SIGKILL);
        Reap(child, 0);
    }
    // Whatever else the group held (a wrapper's child, say) goes too.
    if (child->pid > 0) {
        kill(-child->pid, SIGKILL);
    }
    CloseFd(&child->input);
    CloseFd(&child->output);
    CloseFd(&child->errors);
}

std::vector<pid_t> ThreadIds(pid_t pid) {
    std::vector<pid_t> tids;
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return tids;
    }
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            tids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
        }
    }
    closedir(dir);
    std::sort(tids.begin(), tids.end());
    // The main thread's id is the process id; put it first.
    for (size_t i = 0; i < tids.size(); ++i) {
        if (tids[i] == pid) {
            std::swap(tids[0], tids[i]);
        }
    }
    return tids;
}

std::vector<pid_t> WorkerThreadIds(pid_t pid) {
    std::vector<pid_t> all = ThreadIds(pid);
    if (all.size() <= 1 + RuntimeThreads) {
        return {};
    }
    // By start time, and by id among those started in the same tick: ids
    // are handed out in increasing order until they wrap at pid_max.
    std::vector<std::pair<unsigned long long, pid_t>> others;
    for (size_t i = 1; i < all.size(); ++i) {
        TaskStat stat{};
        others.emplace_back(ReadTaskStat(pid, all[i], &stat) ? stat.startTime : 0, all[i]);
    }
    std::sort(others.begin(), others.end());
    std::vector<pid_t> workers;
    for (size_t i = RuntimeThreads; i < others.size(); ++i) {
        workers.push_back(others[i].second);
    }
    return workers;
}

bool HasSanitizerReport(const std::string& errors) {
    return errors.find("Sanitizer") != std::string::npos ||
           errors.find("runtime error:") != std::string::npos;
}

bool AllArrived(const std::string& output, const void* context) {
    const Expected* expected = static_cast<const Expected*>(context);
    return Occurrences(output, "to the data acquisition thread") >= expected->reports &&
           Occurrences(output, " Thread is Running!\n") >= expected->workers;
}
