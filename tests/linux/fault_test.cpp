// The real program under faults that the kernel really makes: thread
// starts refused under RLIMIT_NPROC, bindings refused outside a cpuset, the
// processor query finding no topology, and stdout as a slow pipe, a file and
// a pipe whose reader has gone.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "place.h"

namespace {

const std::string Program = THREAD_DEMO_PROGRAM;

bool PromptArrived(const std::string& output, const void*) {
    return output.find(Prompt) != std::string::npos;
}

// Runs a command to its end; true when it exits with status 0. Its stderr
// goes to *errors.
bool Succeeds(const std::vector<std::string>& argv, const std::string& input, std::string* errors) {
    ChildProcess child;
    ChildGuard guard{&child};
    if (!StartChild(argv, &child)) {
        *errors = "cannot start " + argv[0];
        return false;
    }
    WriteInput(&child, input);
    CloseInput(&child);
    bool ended = WaitForExit(&child, 10000);
    *errors = child.errorText;
    return ended && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
}

// ---------------------------------------------------------------------------
// Thread starts refused by the kernel.

// The real user id of a process, from its status.
bool ProcessUserId(const char* pid, uid_t* uid) {
    std::ifstream file(std::string("/proc/") + pid + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, 4, "Uid:") == 0) {
            *uid = static_cast<uid_t>(std::stoul(line.substr(4)));
            return true;
        }
    }
    return false;
}

// A user id that no process holds. RLIMIT_NPROC counts every thread of
// every process of the real user, so with a user shared with others
// (nobody, say) the room the limit leaves would be left to chance.
uid_t UnusedUserId() {
    std::vector<uid_t> used;
    DIR* proc = opendir("/proc");
    for (dirent* entry = proc != nullptr ? readdir(proc) : nullptr; entry != nullptr;
         entry = readdir(proc)) {
        uid_t uid = 0;
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' &&
            ProcessUserId(entry->d_name, &uid)) {
            used.push_back(uid);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    uid_t uid = 61000 + static_cast<uid_t>(getpid() % 1000);
    while (std::find(used.begin(), used.end(), uid) != used.end()) {
        ++uid;
    }
    return uid;
}

std::vector<std::string> AsUser(uid_t uid) {
    std::string id = std::to_string(uid);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// The reports of a run whose worker k+1 is placed when placed[k] holds and
// otherwise refused with the code, the CPUs taken in rotation over cpus.
std::vector<std::string> Reports(const std::vector<bool>& placed, int cpus, unsigned long code) {
    std::vector<std::string> reports;
    for (size_t k = 0; k < placed.size(); ++k) {
        int cpu = static_cast<int>(k % static_cast<size_t>(cpus));
        reports.push_back(placed[k] ? SuccessReport(cpu, 1LL << cpu) : RefusalReport(cpu, code));
    }
    return reports;
}

std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces) {
        all += piece;
    }
    return all;
}

struct StartLimitCase {
    const char* name;
    int startable; // worker threads RLIMIT_NPROC leaves room for
    int requested;
};

class ThreadStartsRefused : public ::testing::TestWithParam<StartLimitCase> {};

// Under RLIMIT_NPROC a user of its own may hold the main thread, the
// sanitizer runtime's threads and the startable workers; pthread_create
// refuses the rest with EAGAIN. A worker that could not start has the
// failure handle, which the platform layer refuses (ESRCH, 3) before it
// reaches the kernel, so its report carries 3 and names the next CPU of the
// rotation all the same.
TEST_P(ThreadStartsRefused, EveryWorkerIsReportedAndTheStartedOnesRun) {
    const StartLimitCase& c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: the program cannot be run as a user of its own, whose "
                        "RLIMIT_NPROC holds only its own threads";
    }
    const int cpus = MachineCpus();
    if (cpus < 1) {
        GTEST_SKIP() << "the online CPUs are not numbered 0..n-1: the rotation is unknown";
    }
    SKIP_UNLESS(NeedSpinners(c.startable));
    const uid_t uid = UnusedUserId();
    std::string errors;
    if (!Succeeds(Then(AsUser(uid), {Program}), "0\n", &errors)) {
        GTEST_SKIP() << "the program cannot be run as user " << uid
                     << " (is its directory closed to other users?): " << errors;
    }
    std::vector<std::string> argv = AsUser(uid);
#if defined(__SANITIZE_ADDRESS__)
    if (c.startable == 0) {
        // At exit LeakSanitizer stops the world from a thread of its own,
        // which the limit refuses too, and it then reports a fatal error.
        // Every other exit of the program is leak-checked elsewhere.
        const char* options = std::getenv("ASAN_OPTIONS");
        argv.insert(argv.begin(),
                    {"env", std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                                ":detect_leaks=0"});
    }
#endif
    const size_t limit = 1 + SanitizerRuntimeThreads + static_cast<size_t>(c.startable);
    argv = Then(argv, {"prlimit", "--nproc=" + std::to_string(limit) + ":" + std::to_string(limit),
                       Program});

    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(argv, &child));
    WriteInput(&child, std::to_string(c.requested) + "\n");
    std::vector<bool> placed(static_cast<size_t>(c.requested), false);
    std::fill_n(placed.begin(), c.startable, true);
    const std::vector<std::string> reports = Reports(placed, cpus, 3);

    if (c.startable == 0) {
        ASSERT_TRUE(WaitForExit(&child, 10000)) << child.outputText;
        ASSERT_TRUE(WIFEXITED(child.status)) << child.errorText;
        EXPECT_EQ(WEXITSTATUS(child.status), 1);
        EXPECT_EQ(child.outputText, Banner + Prompt + Joined(reports));
        EXPECT_EQ(child.errorText, NoWorkerStarted);
        return;
    }
    Expected expected{reports.size(), static_cast<size_t>(c.startable)};
    ASSERT_TRUE(ReadUntil(&child, AllArrived, &expected, 10000))
        << child.outputText << child.errorText;
    ReadFor(&child, 300);
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while a worker ran";
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt, reports, c.startable), "");
    EXPECT_EQ(WorkerThreadIds(child.pid).size(), static_cast<size_t>(c.startable));
    EXPECT_EQ(child.errorText, "");
}

std::string StartLimitName(const ::testing::TestParamInfo<StartLimitCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ThreadLimit, ThreadStartsRefused,
                         ::testing::Values(StartLimitCase{"OneOfThreeStarts", 1, 3},
                                           StartLimitCase{"NoneOfTwoStarts", 0, 2}),
                         StartLimitName);

// ---------------------------------------------------------------------------
// Bindings refused by the kernel: the program in a cpuset of one CPU.

bool HasWord(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string each; words >> each;) {
        if (each == word) {
            return true;
        }
    }
    return false;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A cgroup file's value, without its line feed.
std::string ReadValue(const std::string& path) {
    std::string text = ReadFile(path);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

bool WriteWhole(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// Where the cpuset controller can be used: its own cgroup v1 hierarchy, or
// a cgroup2 hierarchy that offers it to its children.
struct CpusetHierarchy {
    std::string root;
    bool v2 = false;
};

bool FindCpusetHierarchy(CpusetHierarchy* found) {
    std::ifstream mounts("/proc/self/mounts");
    std::vector<std::string> v2Roots;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, point, type, options;
        fields >> device >> point >> type >> options;
        std::replace(options.begin(), options.end(), ',', ' ');
        if (type == "cgroup" && HasWord(options, "cpuset")) {
            *found = CpusetHierarchy{point, false};
            return true;
        }
        if (type == "cgroup2" && HasWord(ReadValue(point + "/cgroup.controllers"), "cpuset")) {
            v2Roots.push_back(point);
        }
    }
    for (const std::string& root : v2Roots) {
        if (HasWord(ReadValue(root + "/cgroup.subtree_control"), "cpuset") ||
            WriteWhole(root + "/cgroup.subtree_control", "+cpuset")) {
            *found = CpusetHierarchy{root, true};
            return true;
        }
    }
    return false;
}

const char CgroupPrefix[] = "thread-demo-fault-";

// Removes the cgroup once it is empty. The killed program's threads leave
// it as the kernel tears them down, so an rmdir may meet EBUSY for a
// moment after the reap.
void RemoveCgroup(const std::string& dir) {
    for (int tries = 0; tries < 200; ++tries) {
        if (rmdir(dir.c_str()) == 0 || errno == ENOENT) {
            return;
        }
        usleep(10000);
    }
}

// The cpuset for one test; removed when the test ends, however it ends.
// Declared before the ChildGuard, so that the child's process group is
// killed first.
struct CgroupGuard {
    std::string dir;
    ~CgroupGuard() {
        if (!dir.empty()) {
            RemoveCgroup(dir);
        }
    }
};

// Cgroups that earlier runs of this test left behind (a crash, say) carry
// the pid of a test process that is gone; they are empty and are removed.
void RemoveStaleCgroups(const std::string& root) {
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        return;
    }
    const size_t prefix = sizeof CgroupPrefix - 1;
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix, CgroupPrefix) != 0) {
            continue;
        }
        pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + prefix));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            RemoveCgroup(root + "/" + name);
        }
    }
    closedir(dir);
}

// The processor count comes from sysfs and describes the machine, so in a
// cpuset of CPU 1 alone the worker placed on CPU 0 is refused by
// sched_setaffinity with EINVAL (22) and the worker after it, on CPU 1, is
// placed. The cpuset holds every thread of the program on CPU 1, and
// without CAP_SYS_NICE they stay at normal priority, so the two busy
// workers share one CPU at normal priority on a machine of any size.
TEST(AffinityRefused, WorkersOutsideTheCpusetGetTheKernelsCode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot create a cgroup";
    }
    if (MachineCpus() < 2) {
        GTEST_SKIP() << "fewer than two CPUs numbered from 0: no CPU 1 for the cpuset";
    }
    CpusetHierarchy hierarchy;
    if (!FindCpusetHierarchy(&hierarchy)) {
        GTEST_SKIP() << "no cgroup hierarchy offers the cpuset controller (neither cgroup v1's "
                        "cpuset nor a cgroup2 tree with cpuset enabled)";
    }
    RemoveStaleCgroups(hierarchy.root);
    CgroupGuard cgroup;
    const std::string dir = hierarchy.root + "/" + CgroupPrefix + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot create the cgroup " << dir << ": " << std::strerror(errno);
    }
    cgroup.dir = dir;
    const std::string mems = hierarchy.v2 ? ReadValue(hierarchy.root + "/cpuset.mems.effective")
                                          : ReadValue(hierarchy.root + "/cpuset.mems");
    if (!WriteWhole(dir + "/cpuset.cpus", "1") || !WriteWhole(dir + "/cpuset.mems", mems)) {
        GTEST_SKIP() << "the cpuset does not take CPU 1 and the memory nodes " << mems << ": "
                     << std::strerror(errno);
    }
    const std::string tasks = dir + (hierarchy.v2 ? "/cgroup.procs" : "/tasks");

    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild({"sh", "-c", "echo $$ > " + tasks + " && exec \"$@\"", "sh", "setpriv",
                            "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", Program},
                           &child));
    WriteInput(&child, "2\n");
    Expected expected{2, 2};
    ASSERT_TRUE(ReadUntil(&child, AllArrived, &expected, 10000))
        << child.outputText << child.errorText;
    const std::vector<std::string> reports = Reports({false, true}, MachineCpus(), 22);
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt, reports, 2), "");

    std::vector<pid_t> tids = ThreadIds(child.pid);
    ASSERT_EQ(tids.size(), 3 + SanitizerRuntimeThreads);
    for (pid_t tid : tids) {
        EXPECT_EQ(TaskStatusField(child.pid, tid, "Cpus_allowed_list"), "1") << "thread " << tid;
    }
    ReadFor(&child, 200);
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its workers ran";
    EXPECT_EQ(child.errorText, "");
}

// ---------------------------------------------------------------------------
// The processor query failing: a mount namespace in which the CPU
// directory of sysfs is an empty tmpfs.

// With no "online" list the query fails, the count is 0 and the rotation
// never leaves CPU 0. As in the cpuset test, the workers are held at normal
// priority, here with both on CPU 0, so two of them are safe anywhere.
TEST(ProbeFailing, EveryWorkerGoesToCpuZero) {
    const std::vector<std::string> unshare = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount -t tmpfs none /sys/devices/system/cpu && exec \"$@\"",
        "sh"};
    std::string errors;
    if (!Succeeds(Then(unshare, {"true"}), "", &errors)) {
        GTEST_SKIP() << "cannot mount over /sys/devices/system/cpu in a mount namespace of "
                        "its own (needs CAP_SYS_ADMIN and unshare): "
                     << errors;
    }
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild(
        Then(unshare, {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", Program}),
        &child));
    WriteInput(&child, "2\n");
    Expected expected{2, 2};
    ASSERT_TRUE(ReadUntil(&child, AllArrived, &expected, 10000))
        << child.outputText << child.errorText;
    EXPECT_EQ(RunOutputMismatch(child.outputText, Banner + Prompt,
                                {SuccessReport(0, 1), SuccessReport(0, 1)}, 2),
              "");
    std::vector<pid_t> workers = WorkerThreadIds(child.pid);
    ASSERT_EQ(workers.size(), 2u);
    for (pid_t tid : workers) {
        EXPECT_EQ(TaskStatusField(child.pid, tid, "Cpus_allowed_list"), "0") << "thread " << tid;
    }
    ReadFor(&child, 200);
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its workers ran";
    EXPECT_EQ(child.errorText, "");
}

// ---------------------------------------------------------------------------
// Standard output as a file, as a slow pipe and as a pipe with no reader.

// A directory of the test's own for output files, removed at the end.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char name[] = "/tmp/thread-demo-fault.XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~ScratchDir() {
        if (!path.empty()) {
            unlink((path + "/stdout").c_str());
            rmdir(path.c_str());
        }
    }
};

// Every message is one write on unbuffered stdout, so a file holds each
// report and worker line whole as soon as it is written, while the program
// still runs (a buffered stream would hold them back for good, since the
// program never ends by itself).
TEST(OutputToAFile, EveryMessageIsThereWhileTheProgramRuns) {
    SKIP_UNLESS(NeedSpinners(1));
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string file = scratch.path + "/stdout";
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild({Program}, &child, ChildOutput{file, 0}));
    WriteInput(&child, "many\n1\n");
    const std::string head = Banner + Prompt + Prompt;
    std::string text;
    std::string mismatch = "nothing read";
    for (int tries = 0; tries < 500 && !mismatch.empty(); ++tries) {
        ReadFor(&child, 20); // stderr, still a pipe
        text = ReadFile(file);
        mismatch = RunOutputMismatch(text, head, ExpectedReports(1), 1);
    }
    EXPECT_EQ(mismatch, "");
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its worker ran";
    EXPECT_EQ(child.errorText, NotANumber);
}

struct OutputDone {
    std::string head;
    Expected expected;
};

bool HeadAndAllArrived(const std::string& output, const void* context) {
    const OutputDone* done = static_cast<const OutputDone*>(context);
    return output.size() >= done->head.size() && AllArrived(output, &done->expected);
}

// A pipe of one page, read 64 bytes at a time: the prompts fill it long
// before the count is read, so the reports and the worker lines are
// written while the pipe is full, from two threads at once. Each is one
// write of less than PIPE_BUF, which the kernel puts into the pipe whole,
// so nothing is lost and no message is cut into by another.
TEST(OutputToASlowPipe, EveryMessageArrivesWholeAndInOrder) {
    SKIP_UNLESS(NeedSpinners(1));
    const int workers = SpinnersAllowed(2);
    const int refusals = 400;
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild({Program}, &child, ChildOutput{"", 4096}));
    WriteInput(&child, Repeat("x\n", refusals) + std::to_string(workers) + "\n");
    OutputDone done{Banner + Repeat(Prompt, refusals + 1),
                    Expected{static_cast<size_t>(workers), static_cast<size_t>(workers)}};
    ASSERT_TRUE(ReadSlowlyUntil(&child, 64, 1, HeadAndAllArrived, &done, 30000))
        << child.outputText.substr(0, 200);
    EXPECT_EQ(RunOutputMismatch(child.outputText, done.head, ExpectedReports(workers), workers),
              "");
    ReadFor(&child, 100);
    EXPECT_EQ(child.errorText, Repeat(NotANumber, refusals));
    EXPECT_FALSE(WaitForExit(&child, 0)) << "the program ended while its workers ran";
}

struct ReaderGoneCase {
    const char* name;
    bool afterPrompt; // close once the first prompt has arrived, else at once
    std::string input;
    int workers; // workers the input asks for
};

class OutputReaderGone : public ::testing::TestWithParam<ReaderGoneCase> {};

// The next write after the reader has gone raises SIGPIPE, whose default
// action ends the whole process, workers and all; nothing waits on the
// pipe.
TEST_P(OutputReaderGone, TheProgramEndsBySigpipe) {
    const ReaderGoneCase& c = GetParam();
    SKIP_UNLESS(NeedSpinners(c.workers));
    ChildProcess child;
    ChildGuard guard{&child};
    ASSERT_TRUE(StartChild({Program}, &child));
    if (c.afterPrompt) {
        ASSERT_TRUE(ReadUntil(&child, PromptArrived, nullptr, 10000)) << child.outputText;
    }
    CloseOutput(&child);
    WriteInput(&child, c.input);
    ASSERT_TRUE(WaitForExit(&child, 10000)) << "still running with no reader on stdout";
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << child.errorText;
    EXPECT_EQ(WTERMSIG(child.status), SIGPIPE);
    EXPECT_FALSE(HasSanitizerReport(child.errorText)) << child.errorText;
}

std::string ReaderGoneName(const ::testing::TestParamInfo<ReaderGoneCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ClosedPipe, OutputReaderGone,
                         // In the dialogue the refusal is followed by a new prompt, a write to
                         // stdout whether or not the first one went out before the close.
                         ::testing::Values(ReaderGoneCase{"DuringTheDialogue", false, "x\nx\n0\n",
                                                          0},
                                           ReaderGoneCase{"AsTheWorkerStarts", true, "1\n", 1}),
                         ReaderGoneName);

} // namespace
