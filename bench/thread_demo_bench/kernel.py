"""What the kernel reports: process groups, threads and their CPUs,
scheduling counters, memory, the machine, and what this place lets a
process do. It only reads; what it needs to know of the benchmark's own
processes it is given."""

import contextlib
import os
import time

from . import BenchError

CLK_TCK = os.sysconf("SC_CLK_TCK")

RT_RUNTIME = "/proc/sys/kernel/sched_rt_runtime_us"
RT_PERIOD = "/proc/sys/kernel/sched_rt_period_us"
AUTOGROUP = "/proc/sys/kernel/sched_autogroup_enabled"
ONLINE = "/sys/devices/system/cpu/online"
POLICY_NAMES = {0: "normal", 1: "FIFO", 2: "RR", 3: "batch", 5: "idle", 6: "deadline"}


def read_int(path, default=None):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return default


def cpu_list(text):
    """The CPUs of a kernel CPU list ("0,2-3\n"), lowest first; none for a
    text that names none ("", "(null)", as nohz_full reads without the boot
    parameter, or "absent" and "-" from the guests' records)."""
    cpus = set()
    for part in text.strip().split(","):
        if part[:1].isdigit():
            low, _, high = part.partition("-")
            cpus.update(range(int(low), int(high or low) + 1))
    return sorted(cpus)


def cpu_list_text(cpus):
    """The CPUs as the kernel lists them: "0-3,8"."""
    runs = []
    for cpu in sorted(cpus):
        if runs and cpu == runs[-1][1] + 1:
            runs[-1][1] = cpu
        else:
            runs.append([cpu, cpu])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in runs)


def online_cpus():
    """The CPUs that are online, lowest first: the program rotates over
    them, its k-th worker on the k-th, past any hole in their numbers."""
    with open(ONLINE) as f:
        return cpu_list(f.read())


def worker_cpus(n):
    """The CPUs of n workers, the first n online ones, as the program and
    the launcher (given them) place them."""
    return online_cpus()[:n]


def stat_fields(pid, tid=None):
    """The fields of /proc/<pid>/stat (of /proc/<pid>/task/<tid>/stat with
    a tid) after the command name, numbered from the state (index 0 is
    field 3 of proc(5)): the name may hold blanks and parentheses, so it
    ends at the last ")"."""
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    with open(path) as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def group_members(pgid):
    """(pid, state, parent) of every process in the group, zombies too."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = stat_fields(entry)
        except (OSError, ValueError):
            continue
        if int(fields[2]) == pgid:
            members.append((int(entry), fields[0], int(fields[1])))
    return members


def describe_process(pid):
    """One process for a message about a process that would not go: its
    pid, state, where it sleeps in the kernel, its CPU, its parent and its
    name ("1234 R - cpu 0 parent 1230 spinner"); "1234 gone" once it has."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        fields = stat_fields(pid)
        with open(f"/proc/{pid}/wchan") as f:
            wchan = f.read().strip()
    except (OSError, ValueError):
        return f"{pid} gone"
    # A running task's reads "0", and so does any where the kernel hides
    # its symbols.
    wchan = "-" if wchan in ("", "0") else wchan
    return f"{pid} {fields[0]} {wchan} cpu {fields[36]} parent {fields[1]} {name}"


def scheduling_class(pid, tid):
    """The thread's class as ps shows it: "RR 1", "nice -20"."""
    fields = stat_fields(pid, tid)
    nice, rt_priority, policy = int(fields[16]), int(fields[37]), int(fields[38])
    if rt_priority > 0:
        return f"{POLICY_NAMES.get(policy, policy)} {rt_priority}"
    return f"nice {nice}"


PF_KTHREAD = 0x00200000


def foreign_realtime(cpus, ours):
    """Real-time user threads last seen on one of cpus outside the process
    groups ours (another user's job on a shared machine): the kernel's own
    threads do not count."""
    found = 0
    for pid in (entry for entry in os.listdir("/proc") if entry.isdigit()):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                fields = stat_fields(pid, tid)
            except (OSError, ValueError):
                continue
            if (int(fields[38]) in (1, 2) and not int(fields[6]) & PF_KTHREAD
                    and int(fields[2]) not in ours and int(fields[36]) in cpus):
                found += 1
    return found


def single_cpu(tid):
    cpus = os.sched_getaffinity(tid)
    return next(iter(cpus)) if len(cpus) == 1 else None


def group_workers(pgid):
    """(pid, tid, cpu) of every live thread of the process group but the
    leader's first: the worker threads of a program that leads its group,
    and the spinners of a shell that does, alike."""
    workers = []
    for pid, state, _ in sorted(group_members(pgid)):
        if state == "Z":
            continue
        try:
            tids = sorted(int(tid) for tid in os.listdir(f"/proc/{pid}/task"))
        except OSError:
            continue
        for tid in tids:
            if tid == pgid:
                continue
            try:
                workers.append((pid, tid, single_cpu(tid)))
            except OSError:
                pass
    return workers


def group_rss_kib(pgid):
    """VmRSS of every live process of the group, added up (KiB)."""
    total = 0
    for pid, state, _ in group_members(pgid):
        if state != "Z":
            try:
                total += vm_rss_kib(pid)
            except (OSError, BenchError):
                pass
    return total


class Schedstat:
    """/proc/<pid>/task/<tid>/schedstat held open: time on the CPU, time
    waited runnable (run_delay), both in ns, and the slices run. The kernel
    adds a wait to run_delay whole, when the thread is given the CPU back."""

    def __init__(self, pid, tid):
        self.fd = os.open(f"/proc/{pid}/task/{tid}/schedstat", os.O_RDONLY)

    def read(self):
        return tuple(int(x) for x in os.pread(self.fd, 128, 0).split())

    def close(self):
        os.close(self.fd)


def steal_ticks():
    """Per CPU, the clock ticks the hypervisor took from it (/proc/stat)."""
    ticks = {}
    with open("/proc/stat") as f:
        for line in f:
            words = line.split()
            if words[0].startswith("cpu") and words[0] != "cpu":
                ticks[int(words[0][3:])] = int(words[8]) if len(words) > 8 else 0
    return ticks


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError(f"no VmRSS for {pid}")


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    runtime = read_int(RT_RUNTIME, -1)
    period = read_int(RT_PERIOD, 1000000)
    return {
        "autogroup": read_int(AUTOGROUP, 0) == 1,
        "cpu": model,
        "cpus": len(online_cpus()),
        "kernel": os.uname().release,
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
        "root": os.geteuid() == 0,
        "rt_budget": runtime / period if runtime >= 0 else None,
        "rt_runtime_us": runtime,
        "rt_period_us": period,
    }


def realtime_refusal(layer_facts):
    """Why this place gives no real-time spinner, or None when it does: the
    kernel must hold busy real-time threads back, as the platform layer
    reads it (its facts, layer.py), else a real-time spinner can starve the
    kernel's own per-CPU work; and it must accept SCHED_RR here
    (CAP_SYS_NICE or RLIMIT_RTPRIO, and a cgroup with real-time
    runtime)."""
    if layer_facts.get("real_time_held_back") != "1":
        return ("the kernel does not hold busy real-time threads back, as the platform layer "
                "reads it (before Linux 6.12 a sched_rt_runtime_us of -1 or the period, from "
                "6.12 a fair server seen off in debugfs)")
    try:
        os.sched_setscheduler(0, os.SCHED_RR | os.SCHED_RESET_ON_FORK, os.sched_param(1))
    except OSError as error:
        return f"SCHED_RR refused here ({error.strerror})"
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    return None


def nice_refusal():
    """Why nice -20 is not to be had here, or None when it is."""
    before = os.getpriority(os.PRIO_PROCESS, 0)
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -20)
    except OSError as error:
        return f"nice -20 refused ({error.strerror})"
    os.setpriority(os.PRIO_PROCESS, 0, before)
    return None


@contextlib.contextmanager
def sampling_priority(allowed):
    """Above the normal load while sampling, so that a busy process on the
    benchmark's own CPU cannot stretch its samples. SCHED_FIFO only where
    the budget is on and the place allows it; the sampler sleeps between
    reads, and its children start at the normal policy (reset on fork)."""
    if allowed:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(1))
    try:
        yield
    finally:
        if allowed:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
