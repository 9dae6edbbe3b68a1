/*
 * Grows a list of wrapper commands in box->prefix, one builder call at a time, and keeps the box's
 * record of CPUs, isolation and priority in step with what the program will meet behind them. The
 * field unavailable is the shared gate: a builder that finds it set returns at once, so the first
 * reason survives. Many builders run the prefix so far with a harmless command, which tries the
 * earlier wrappers again as well. Command then joins prefix and program, and the destructor
 * removes the cgroups and scratch directories that the builders recorded.
 */
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "child_runner_linux.h"
#include "cpu_list.h"
#include "expectations.h"
#include "place.h"

namespace {

namespace fs = std::filesystem;

// A file that is missing and one that is empty both give "". Trailing newlines go, so that a value
// compares equal to plain text: "950000\n" reads as "950000".
std::string ReadValue(const std::string& path) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// One write, as cgroup files want; false with errno set when refused.
bool WriteWhole(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may change errno, and the callers put strerror(errno) in their messages.
    int error = errno;
    close(fd);
    errno = error;
    return written;
}

bool WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

// Takes first by value and returns the longer copy, so a caller can try a longer prefix without
// changing the box's own.
std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// Runs the sandbox's commands so far followed by argv; where that fails the
// sandbox is unavailable, for the reason what, with the failure's stderr.
void Probe(Sandbox* box, const std::vector<std::string>& argv, const std::string& what) {
    std::string errors;
    if (!Succeeds(Then(box->prefix, argv), "", &errors)) {
        box->unavailable = what + (errors.empty() ? "" : ": " + errors);
    }
}

std::string MakeScratch(Sandbox* box) {
    // A writable array, since mkdtemp replaces the X's in place. The directory it makes has mode
    // 0700, which AsUser has to widen.
    char name[] = "/tmp/thread-demo-test.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        box->unavailable =
            std::string("cannot make a scratch directory in /tmp: ") + std::strerror(errno);
        return "";
    }
    box->scratch.push_back(name);
    return name;
}

// A cgroup's name is this, the test's pid, "-" and a counter. RemoveStaleCgroups reads the pid
// back out of it, so the two must change together.
const char CgroupPrefix[] = "thread-demo-test-";

// Removes the cgroup once it is empty. The killed program's threads leave
// it as the kernel tears them down, so an rmdir may meet EBUSY for a
// moment after the reap.
void RemoveCgroup(const std::string& dir) {
    // At most 200 tries 10 ms apart, about 2 s, then it gives up silently; a later run can still
    // remove the leftover as a stale one. A cgroup that is already gone counts as removed.
    for (int tries = 0; tries < 200; ++tries) {
        if (rmdir(dir.c_str()) == 0 || errno == ENOENT) {
            return;
        }
        usleep(10000);
    }
}

// Cgroups that earlier runs left behind (a crash, say) carry the pid of a
// test process that is gone; they are empty and are removed.
void RemoveStaleCgroups(const std::string& parent) {
    DIR* dir = opendir(parent.c_str());
    if (dir == nullptr) {
        return;
    }
    // sizeof counts the terminating NUL, which is not part of a directory's name.
    const size_t prefix = sizeof CgroupPrefix - 1;
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix, CgroupPrefix) != 0) {
            continue;
        }
        // atoi stops at the "-" before the counter: "thread-demo-test-4321-2" gives 4321, and a
        // name with no number gives 0.
        pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + prefix));
        // Signal 0 sends nothing and just asks whether the process exists. ESRCH alone means it is
        // gone; EPERM means that it lives under another user, so its cgroup stays. Pids of 0 or
        // less are kept out because kill takes them as process groups.
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            RemoveCgroup(parent + "/" + name);
        }
    }
    closedir(dir);
}

// A new child of the parent cgroup, which the program joins first thing.
std::string MakeCgroup(Sandbox* box, const std::string& parent, const std::string& kind) {
    if (parent.empty()) {
        box->unavailable = "no " + kind + " controller mounted for this process (neither a " +
                           "cgroup v1 hierarchy of it nor a cgroup2 tree offering it; here: " +
                           FlavourName(ThisPlace().flavour) + ")";
        return "";
    }
    RemoveStaleCgroups(parent);
    // Keeps the names apart when one test process makes several cgroups, in one sandbox or in
    // many.
    static int made = 0;
    const std::string dir =
        parent + "/" + CgroupPrefix + std::to_string(getpid()) + "-" + std::to_string(++made);
    if (mkdir(dir.c_str(), 0755) != 0) {
        box->unavailable = "cannot create a " + kind + " cgroup in " + parent + ": " +
                           std::strerror(errno) + (ThisPlace().root ? "" : " (not root)");
        return "";
    }
    // Recorded as soon as the directory exists, so the destructor removes it even if a later step
    // makes the sandbox unavailable.
    box->cgroups.push_back(dir);
    // The argument after the script is $0, here the cgroup.procs file, and the commands that
    // follow are "$@". The shell writes its own pid and then execs, so the program keeps that pid
    // and its membership. With && a refused join ends the run instead of starting the program
    // outside the cgroup.
    box->prefix =
        Then(box->prefix, {"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", dir + "/cgroup.procs"});
    return dir;
}

// A mount namespace of the program's own in which the command has run.
void InMountNamespace(Sandbox* box, const std::string& command, const std::string& argument,
                      const std::string& what) {
    if (!ThisPlace().capSysAdmin) {
        box->unavailable = "no CAP_SYS_ADMIN: cannot make a mount namespace to " + what;
        return;
    }
    // Private propagation keeps the mounts from reaching the rest of the system, and they vanish
    // with the last process in the namespace. The command sees the argument as "$0". Each run of
    // the prefix makes a new namespace and mounts again, so the probe's mounts are not those the
    // program gets.
    box->prefix = Then(box->prefix, {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     command + " && exec \"$@\"", argument});
    Probe(box, {"true"}, "cannot make a mount namespace to " + what);
}

} // namespace

// Starts as the plain surroundings: no prefix, and unavailable empty, which means ready. The
// builders then change these values as they add commands.
Sandbox::Sandbox()
    : program(ProgramPath()), machineCpus(MachineCpus()), cpus(ProgramCpus()),
      isolated(ThisPlace().isolated), normal(NormalHere()) {}

Sandbox::~Sandbox() {
    // rmdir refuses a cgroup that still has children, so removal runs from the last made back to
    // the first.
    for (auto cgroup = cgroups.rbegin(); cgroup != cgroups.rend(); ++cgroup) {
        RemoveCgroup(*cgroup);
    }
    for (const std::string& dir : scratch) {
        // The overload with an error code does not throw on a filesystem error; an exception
        // leaving a destructor would end the test process.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

namespace {

// Whether the CPUs are all among those the box offers; where not, the box
// is unavailable and says which.
bool WithinTheBoxsCpus(Sandbox* box, const std::vector<int>& cpus, const std::string& what) {
    // Compares with box->cpus, which earlier builders may have narrowed, not with the whole
    // machine: after a cpuset of CPUs 0 and 1, a taskset of CPU 2 is refused here.
    for (int cpu : cpus) {
        if (std::find(box->cpus.begin(), box->cpus.end(), cpu) == box->cpus.end()) {
            box->unavailable = what + " " + CpuList(cpus) + " are not all among the CPUs " +
                               CpuList(box->cpus) + " that this process may use";
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> Command(const Sandbox& box) {
    return ProgramCommand(box.prefix, box.program);
}

void InCpuset(Sandbox* box, const std::vector<int>& cpus) {
    if (!box->unavailable.empty()) {
        return;
    }
    if (!WithinTheBoxsCpus(box, cpus, "the cpuset's CPUs")) {
        return;
    }
    const Place& place = ThisPlace();
    const std::string parent = place.cpusetCgroup;
    // In cgroup v2 a child has cpuset files once its parent lists the controller in
    // cgroup.subtree_control, so this must come before the child is made. It is written just where
    // it is not listed yet; v1 has no such file. An empty parent is left for MakeCgroup to report.
    if (place.cpusetV2 && !parent.empty() &&
        ReadValue(parent + "/cgroup.subtree_control").find("cpuset") == std::string::npos &&
        !WriteWhole(parent + "/cgroup.subtree_control", "+cpuset")) {
        box->unavailable = "cannot offer the cpuset controller to the children of " + parent +
                           ": " + std::strerror(errno);
        return;
    }
    const std::string dir = MakeCgroup(box, parent, "cpuset");
    if (dir.empty()) {
        return;
    }
    // A v1 cpuset takes no task until it has memory nodes; its parent's do.
    const std::string mems =
        ReadValue(parent + (place.cpusetV2 ? "/cpuset.mems.effective" : "/cpuset.mems"));
    // Filled while the cgroup is still empty: the program joins it later, when the prefix runs.
    // The nodes come from the effective file under v2, since a v2 group's own cpuset.mems may be
    // empty when it just inherits.
    if (!WriteWhole(dir + "/cpuset.cpus", CpuList(cpus)) ||
        !WriteWhole(dir + "/cpuset.mems", mems)) {
        box->unavailable = "the cpuset does not take the CPUs " + CpuList(cpus) +
                           " and the memory nodes " + mems + ": " + std::strerror(errno);
        return;
    }
    // Set after both writes have been taken, so that later builders check against the narrower
    // set.
    box->cpus = cpus;
}

void InTaskset(Sandbox* box, const std::vector<int>& cpus) {
    if (!box->unavailable.empty()) {
        return;
    }
    if (!WithinTheBoxsCpus(box, cpus, "the CPUs given with taskset")) {
        return;
    }
    // Added without a probe of its own; a later builder that probes runs this taskset too.
    box->prefix = Then(box->prefix, {"taskset", "-c", CpuList(cpus)});
    box->cpus = ProgramCpus(cpus);
}

void InCgroupWithRealTimeBudget(Sandbox* box, long long runtimeUs) {
    if (!box->unavailable.empty()) {
        return;
    }
    const std::string dir = MakeCgroup(box, ThisPlace().cpuCgroup, "cpu");
    if (dir.empty()) {
        return;
    }
    // Both sides are compared as text, and the write is skipped when they agree: a new cgroup that
    // reads "0" needs none for a budget of 0.
    const std::string runtime = ReadValue(dir + "/cpu.rt_runtime_us");
    const std::string wanted = std::to_string(runtimeUs);
    if (runtime.empty()) {
        box->unavailable = std::string("no real-time group scheduling here (no ") +
                           "cpu.rt_runtime_us; " + FlavourName(ThisPlace().flavour) +
                           "): a cgroup has no real-time budget of its own";
    } else if (runtime != wanted && !WriteWhole(dir + "/cpu.rt_runtime_us", wanted)) {
        box->unavailable = "cannot set the real-time runtime of " + dir + " to " + wanted +
                           " us: " + std::strerror(errno);
    }
}

namespace {

// A fake CPU tree of a whole machine with the given CPUs online, kept as
// long as the sandbox; nullptr, with the sandbox unavailable, where it
// cannot be written.
const FakeCpuTree* MakeCpuTree(Sandbox* box, const std::vector<int>& online) {
    // The box owns the tree and the pointer returned is borrowed. A second call destroys the tree
    // made by the first, so the pointer is good until then or until the box goes.
    box->cpuTree = std::make_unique<FakeCpuTree>();
    if (!box->cpuTree->Machine(online)) {
        box->unavailable = "cannot write a CPU tree of the CPUs " + CpuList(online) + " in " +
                           (box->cpuTree->root.empty() ? "/tmp" : box->cpuTree->root.string());
        return nullptr;
    }
    return box->cpuTree.get();
}

void MountCpuTree(Sandbox* box, const std::string& tree, const std::vector<int>& online,
                  const std::string& what) {
    InMountNamespace(box, "mount --bind \"$0\" /sys/devices/system/cpu", tree,
                     "show " + what + " of the CPUs " + CpuList(online) +
                         " over /sys/devices/system/cpu");
    // Just the count of processors changes. The mount alters what the program reads, not the CPUs
    // the kernel lets it run on, so box->cpus stays as it was.
    box->machineCpus = online;
}

} // namespace

void WithCpuTree(Sandbox* box, const std::vector<int>& online) {
    if (!box->unavailable.empty()) {
        return;
    }
    if (const FakeCpuTree* tree = MakeCpuTree(box, online)) {
        MountCpuTree(box, tree->root.string(), online, "a CPU tree");
    }
}

void WithOddCpuTree(Sandbox* box, int cpus) {
    if (!box->unavailable.empty()) {
        return;
    }
    const std::vector<int> cpuNumbers = FirstCpus(cpus);
    // An ordinary tree is written first and two of its files are replaced before it is mounted, so
    // the rest of it reads as in WithCpuTree.
    const FakeCpuTree* made = MakeCpuTree(box, cpuNumbers);
    if (made == nullptr) {
        return;
    }
    const std::string tree = made->root.string();
    const std::string online = tree + "/online";
    const std::string cores = tree + "/cpu0/topology/core_cpus_list";
    // mkfifo and symlink fail with EEXIST on a name in use, so each old file is unlinked first.
    // The chain stops at the first failure, which leaves errno from that step for the message.
    if (unlink(online.c_str()) != 0 || mkfifo(online.c_str(), 0644) != 0 ||
        unlink(cores.c_str()) != 0 || symlink("/dev/zero", cores.c_str()) != 0) {
        box->unavailable = "cannot put a FIFO and a link to /dev/zero in the CPU tree " + tree +
                           ": " + std::strerror(errno);
        return;
    }
    MountCpuTree(box, tree, cpuNumbers, "a CPU tree with a FIFO and a link to /dev/zero");
}

void WithoutCpuTree(Sandbox* box) {
    if (!box->unavailable.empty()) {
        return;
    }
    // Nothing from outside is shown here, so the argument is the mount point itself, not a source
    // directory as in MountCpuTree.
    InMountNamespace(box, "mount -t tmpfs none \"$0\"", "/sys/devices/system/cpu",
                     "hide /sys/devices/system/cpu under an empty tmpfs");
    box->machineCpus = {};
}

void WithKernelFiles(Sandbox* box, const std::vector<ShownFile>& files, const std::string& what,
                     std::vector<std::string>* shown) {
    if (!box->unavailable.empty()) {
        return;
    }
    // One directory holds all the copies, named by their index, so two kernel files with the same
    // last name do not collide.
    const std::string scratch = MakeScratch(box);
    if (scratch.empty()) {
        return;
    }
    std::string mounts;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string copy = scratch + "/" + std::to_string(i);
        if (!WriteFile(copy, files[i].text)) {
            box->unavailable = "cannot write " + copy;
            return;
        }
        // Two files give: mount --bind "$0/0" first && mount --bind "$0/1" second, with $0 the
        // scratch directory. The list must hold at least one file, since the script would
        // otherwise begin with &&. The path stands unquoted in the script, so it must be a plain
        // one without blanks.
        mounts += (i > 0 ? " && " : "") + std::string("mount --bind \"$0/") + std::to_string(i) +
                  "\" " + files[i].path;
        if (shown != nullptr) {
            // A bind mount shows the same inode, so a watch on the copy outside sees the reads
            // made inside the namespace.
            shown->push_back(copy);
        }
    }
    InMountNamespace(box, mounts, scratch, what);
}

// Has no check of unavailable of its own, since WithKernelFiles makes it before doing anything.
void WithRealTimeBudgetOff(Sandbox* box) {
    // From 6.12 a budget of -1 no longer switches anything off (the fair
    // server holds real-time threads back), so the release says 6.1 too.
    WithKernelFiles(box,
                    {{"/proc/sys/kernel/osrelease", "6.1.0\n"},
                     {"/proc/sys/kernel/sched_rt_runtime_us", "-1\n"}},
                    "show Linux 6.1 with a real-time budget of -1");
}

void WithIsolatedCpus(Sandbox* box, const std::vector<int>& cpus) {
    if (!box->unavailable.empty()) {
        return;
    }
    const std::vector<int>& allowed = ThisPlace().cpusetCpus;
    std::vector<int> others;
    for (int cpu : allowed) {
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) {
            others.push_back(cpu);
        }
    }
    // The sizes add up just when each CPU given is allowed and given once. With 0-3 allowed, {2,3}
    // leaves {0,1} and 2 + 2 = 4 passes; {3,4} leaves {0,1,2} and 3 + 2 = 5 is refused. Giving all
    // four leaves no CPU to start on and is refused too.
    if (others.size() + cpus.size() != allowed.size() || others.empty()) {
        box->unavailable = "the CPUs " + CpuList(cpus) +
                           " are not all among those this process's cpuset allows, " +
                           CpuList(allowed) + ", or leave none beside them";
        return;
    }
    WithKernelFiles(box, {{"/sys/devices/system/cpu/isolated", CpuList(cpus) + "\n"}},
                    "show CPUs " + CpuList(cpus) + " as isolated");
    // Asked again because WithKernelFiles may just have failed; the record must not claim isolated
    // CPUs that are not shown.
    if (box->unavailable.empty()) {
        box->prefix = Then(box->prefix, {"taskset", "-c", CpuList(others)});
        // The whole cpuset, not just the others: taskset sets the starting affinity, and a process
        // may widen its own again to any CPU its cpuset allows.
        box->cpus = allowed;
        box->isolated = cpus;
    }
}

void WithPreemptRtKernel(Sandbox* box) {
    if (!box->unavailable.empty()) {
        return;
    }
    // The tmpfs must be in place before the echo, which then writes to it and not to the real
    // /sys/kernel.
    InMountNamespace(box, "mount -t tmpfs none \"$0\" && echo 1 > \"$0/realtime\"", "/sys/kernel",
                     "show a PREEMPT_RT kernel's /sys/kernel/realtime");
}

void UnderPolicy(Sandbox* box, int policy) {
    if (!box->unavailable.empty()) {
        return;
    }
    // Any policy but SCHED_IDLE gets -b, so the caller must pass SCHED_IDLE or SCHED_BATCH. Both
    // classes accept no static priority but 0.
    box->prefix = Then(box->prefix, {"chrt", policy == SCHED_IDLE ? "-i" : "-b", "0"});
    // The program now starts in this class, so its normal priority changes with it; chrt as used
    // here leaves the nice value alone.
    box->normal = Priority{policy, 0, ThisPlace().nice};
    Probe(box, {"true"}, "chrt cannot start a command in that class here");
}

void WithoutGetaffinity(Sandbox* box) {
    if (!box->unavailable.empty()) {
        return;
    }
    if (UnderEmulator) {
        // qemu-user refuses a program's own seccomp filters, so that the
        // program cannot deny qemu the calls it needs.
        box->unavailable = "under the emulator a program cannot install a seccomp filter";
        return;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their runtimes read every new thread's attributes, and glibc's
    // pthread_getattr_np reads the thread's CPUs: denied, they stop there
    // (ThreadSanitizer with a failed CHECK of pthread_getattr_np).
    box->unavailable = "a sanitizer's runtime cannot start a thread without sched_getaffinity";
    return;
#endif
    // A seccomp filter stays in force across exec, so it reaches the program, and also any command
    // that a later builder adds behind it.
    box->prefix = Then(box->prefix, {DenyGetaffinityPath()});
    Probe(box, {"true"}, "cannot deny sched_getaffinity with a seccomp filter here");
    // Not knowing its CPUs, the program refuses no binding of its own, and
    // the kernel takes any CPU the cpuset allows: under a taskset that does
    // not start at CPU 0 its first workers go to CPUs 0 and 1, and bind.
    box->cpus = ThisPlace().cpusetCpus;
}

// Unlike the other builders it does not mark the box unavailable when the limit fails: the box
// stays as it was and usable without the limit, and the caller decides what the returned reason
// means.
std::string WithAddressSpaceLimit(Sandbox* box, unsigned long long bytes) {
    if (!box->unavailable.empty()) {
        return box->unavailable;
    }
    // Tried on a copy of the prefix, which replaces the box's own once the program has run under
    // it.
    const std::vector<std::string> limited =
        Then(box->prefix, {"prlimit", "--as=" + std::to_string(bytes)});
    // The program itself must run under it: a sanitizer's shadow memory or
    // an emulator's reservation of the guest's address space do not fit.
    std::string errors;
    if (!Succeeds(ProgramCommand(limited, box->program), "0\n", &errors)) {
        // The shift turns bytes into MiB, so 268435456 is shown as 256. Of the program's stderr
        // just the first line is kept.
        return "the program does not run under an address-space limit of " +
               std::to_string(bytes >> 20) + " MiB here" +
               (errors.empty() ? "" : ": " + errors.substr(0, errors.find('\n')));
    }
    box->prefix = limited;
    return "";
}

void WithLimit(Sandbox* box, const std::string& option) {
    if (!box->unavailable.empty()) {
        return;
    }
    box->prefix = Then(box->prefix, {"prlimit", option});
    // Tried at once, so that a refused limit shows as an unavailable sandbox and not as a failure
    // of the program.
    Probe(box, {"true"},
          "prlimit " + option + " is refused here (raising a hard limit needs " +
              "CAP_SYS_RESOURCE" +
              (ThisPlace().capSysResource ? "" : ", which this process lacks") + ")");
}

void WithoutCapSysNice(Sandbox* box) {
    // Where the process lacks it already there is nothing to drop, and
    // without CAP_SETPCAP setpriv could not drop it from the bounding set.
    if (!box->unavailable.empty() || !ThisPlace().capSysNice) {
        return;
    }
    // Both sets matter for root: on exec it regains what is in its inheritable or its bounding
    // set, so a capability left in either would come back.
    box->prefix =
        Then(box->prefix, {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"});
    Probe(box, {"true"}, "setpriv cannot drop CAP_SYS_NICE");
}

void AsUser(Sandbox* box, uid_t uid) {
    if (!box->unavailable.empty()) {
        return;
    }
    if (!ThisPlace().root) {
        box->unavailable = "not root: cannot run the program as another user";
        return;
    }
    const std::string scratch = MakeScratch(box);
    if (scratch.empty()) {
        return;
    }
    const std::string copy = scratch + "/" + fs::path(box->program).filename().string();
    std::error_code error;
    fs::copy_file(box->program, copy, error);
    // The scratch directory is closed to other users as made, so it and the copy are opened for
    // reading and entering or running.
    if (error || chmod(scratch.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
        box->unavailable =
            "cannot copy the program to " + scratch + (error ? ": " + error.message() : "");
        return;
    }
    // From here on the box runs the copy, in Command and in later builders alike.
    box->program = copy;
    const std::string id = std::to_string(uid);
    box->prefix =
        Then(box->prefix, {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    // Runs test as the new user, behind the whole prefix, so it also fails when a directory on the
    // way to the copy is closed to that user.
    Probe(box, {"test", "-x", copy},
          "user " + id + " cannot run the copy of the program in " + scratch +
              " (is /tmp mounted noexec or closed to others?)");
}

void WithEnvironment(Sandbox* box, const std::string& assignment) {
    if (box->unavailable.empty()) {
        // Commands added after this one inherit the variable as well, and a later assignment to
        // the same name wins.
        box->prefix = Then(box->prefix, {"env", assignment});
    }
}

uid_t UnusedUserId() {
    std::vector<uid_t> used;
    DIR* proc = opendir("/proc");
    for (dirent* entry = proc != nullptr ? readdir(proc) : nullptr; entry != nullptr;
         entry = readdir(proc)) {
        // Process directories start with a digit from 1 to 9; the other entries of /proc are
        // passed over. A process that ends before its status is opened adds nothing.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 4, "Uid:") == 0) {
                // The line lists the real, effective, saved and filesystem ids in that order, and
                // stoul stops after the first: "Uid:\t1000\t0" gives 1000.
                used.push_back(static_cast<uid_t>(std::stoul(line.substr(4))));
                break;
            }
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    // Starts between 61000 and 61999 by pid, so test processes running side by side tend to start
    // at different ids: pid 4321 gives 61321. From there it counts up past the ids in use. Without
    // a readable /proc the starting id is returned unchecked.
    uid_t uid = 61000 + static_cast<uid_t>(getpid() % 1000);
    while (std::find(used.begin(), used.end(), uid) != used.end()) {
        ++uid;
    }
    return uid;
}

bool Succeeds(const std::vector<std::string>& argv, const std::string& input, std::string* errors) {
    ChildProcess child;
    // Declared after the child, so it is destroyed first, while the child it points to still
    // exists; this covers each return below.
    ChildGuard guard{&child};
    if (!StartChild(argv, &child)) {
        *errors = "cannot start " + argv[0] + ": " + child.errorText;
        return false;
    }
    WriteInput(&child, input);
    // The end of input lets a command that reads stdin to its end finish instead of waiting until
    // the time is up.
    CloseInput(&child);
    bool ended = WaitForExit(&child, 10000);
    *errors = ended ? child.errorText : "still running after 10 s";
    // *errors is written on success too, so the return value tells the outcome, not whether the
    // text is empty. The pointer must not be null.
    return ended && child.exitCode == 0;
}
