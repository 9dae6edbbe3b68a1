"""How well each worker holds its CPU: alone, and against busy processes of
normal priority pinned to the workers' CPUs, started in the benchmark's own
session, each in a session of its own (a busy job of another terminal, a
cron job, a service), and on every CPU from one other session.

Every figure comes from the kernel's schedstat of each worker thread,
sampled every millisecond: the share of the CPU is its time on the CPU over
the time that passed, run_delay the time it waited runnable, and the
longest stall the longer of the largest wait the kernel added to run_delay
between two samples (it adds each wait whole when the thread runs again)
and the longest gap in the growth of its time on the CPU (Track). Beside
them, the share of the workers' CPUs that the hypervisor took (steal in
/proc/stat), which no scheduling class gets back."""

import contextlib
import os
import signal
import time

from . import kernel, launch
from . import BenchError
from .groups import all_cpus, kill_group, ours, spawn

ROWS = [
    ("alone", "alone"),
    ("same", "busy process, same session"),
    ("sessions", "busy process per other session"),
    ("machine", "busy load, every CPU, another session"),
]

HOG_SCRIPT = """
spinner=$1 lifetime=$2
shift 2
for k in "$@"; do
    taskset -c "$k" "$spinner" "$lifetime" &
done
wait
"""


def wait_for_hogs(groups, cpus, timeout=5.0):
    """The hogs as (pid, tid, cpu) once one runs on each of cpus: the
    workers of the shells' groups, as a subject's are (a shell's child
    that has not yet become a spinner has no CPU of its own yet)."""
    deadline = time.monotonic() + timeout
    while True:
        hogs = [hog for group in groups for hog in kernel.group_workers(group.pid)]
        bound = [cpu for _, _, cpu in hogs]
        if None not in bound and sorted(bound) == sorted(cpus):
            return hogs
        if time.monotonic() > deadline or any(g.poll() is not None for g in groups):
            raise BenchError(f"the busy processes did not start on CPUs {sorted(cpus)}")
        time.sleep(0.01)


def start_load(build, row, worker_cpus, lifetime):
    """The row's busy processes at nice 0: (their groups, the hogs)."""
    if row == "alone":
        return [], []
    argv = ["/bin/sh", "-c", HOG_SCRIPT, "hogs", os.path.join(build.dir, "spinner"), str(lifetime)]
    if row == "sessions":
        groups = [spawn(argv + [str(k)], session=True) for k in worker_cpus]
        cpus = worker_cpus
    else:
        cpus = sorted(all_cpus()) if row == "machine" else worker_cpus
        groups = [spawn(argv + [str(k) for k in cpus], session=row == "machine")]
    try:
        return groups, wait_for_hogs(groups, cpus)
    except BenchError:
        for group in groups:
            kill_group(group)
        raise


class Track:
    """One task's samples. The kernel adds to a running thread's time on
    the CPU at each tick and when it leaves the CPU, so its growth comes in
    steps; between two samples at which it grew, the time that passed less
    the growth is time the thread did not run: waiting, throttled, or
    stolen by the hypervisor (which run_delay does not count), whatever
    the sampler's own pauses. A wait still going on at the end shows as
    the time since the last growth."""

    def __init__(self, pid, tid, now):
        self.clock = kernel.Schedstat(pid, tid)
        self.first = self.last = self.grown = self.clock.read()
        self.grew_at = now
        self.longest = 0.0

    def add(self, now):
        got = self.clock.read()
        # One slice begun since the last sample: its wait is exact.
        if got[2] - self.last[2] <= 1:
            self.longest = max(self.longest, (got[1] - self.last[1]) / 1e9)
        if got[0] != self.grown[0]:
            missed = (now - self.grew_at) - (got[0] - self.grown[0]) / 1e9
            self.longest = max(self.longest, missed)
            self.grown, self.grew_at = got, now
        self.last = got

    def figures(self, now, elapsed):
        """(share, run_delay a second, longest stall in s)."""
        share = (self.last[0] - self.first[0]) / 1e9 / elapsed
        delay = (self.last[1] - self.first[1]) / 1e9 / elapsed
        return share, delay, max(self.longest, now - self.grew_at)


def sample(tasks, window, interval=0.001):
    """(share, run_delay a second, longest stall in s) of each task, the
    share of each CPU that the hypervisor took meanwhile, and the
    sampler's own longest pause."""
    steal = kernel.steal_ticks()
    begin = time.monotonic()
    tracks = [Track(pid, tid, begin) for pid, tid in tasks]
    try:
        now, pause = begin, 0.0
        while now - begin < window:
            time.sleep(interval)
            pause, now = max(pause, time.monotonic() - now), time.monotonic()
            for track in tracks:
                track.add(now)
        stolen = kernel.steal_ticks()
        figures = [track.figures(now, now - begin) for track in tracks]
    finally:
        for track in tracks:
            track.clock.close()
    ticks = (now - begin) * kernel.CLK_TCK
    return figures, {cpu: (stolen[cpu] - steal.get(cpu, 0)) / ticks for cpu in stolen}, pause


@contextlib.contextmanager
def stopped(pids):
    """The processes stopped (SIGSTOP) for the block and continued after
    it, whatever the block does; one that is gone is left out."""

    def send(number):
        for pid in pids:
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass

    send(signal.SIGSTOP)
    try:
        yield
    finally:
        send(signal.SIGCONT)


def measure_row(build, row, workers, settings):
    """The worst worker's share (of the time that passed, and of the time
    the hypervisor left its CPU) and run_delay, the longest stall of any,
    and the greediest hog's share, over one window."""
    cpus = [cpu for _, _, cpu in workers]
    groups, hogs = start_load(build, row, cpus, settings.lifetime)
    try:
        time.sleep(0.2 if groups else 0.05)
        on_workers = [(pid, tid) for pid, tid, cpu in hogs if cpu in cpus]
        foreign = kernel.foreign_realtime(cpus, ours())
        with kernel.sampling_priority(settings.lift_sampler):
            got, steal, pause = sample([(pid, tid) for pid, tid, _ in workers] + on_workers,
                                       settings.window)
        foreign = max(foreign, kernel.foreign_realtime(cpus, ours()))
        if any(group.poll() is not None for group in groups):
            raise BenchError("the busy processes ended early")
    finally:
        # A killed hog has to run to exit, which on a real-time worker's
        # CPU waits for the kernel's share for normal work (kill_group):
        # the workers step aside.
        with stopped({pid for pid, _, _ in workers} if groups else ()):
            for group in groups:
                kill_group(group)
    mine, theirs = got[:len(workers)], got[len(workers):]
    left = [1 - steal[cpu] for cpu in cpus]
    return {
        "held": min(share for share, _, _ in mine),
        "held_unstolen": min(share / max(rest, 0.01) for (share, _, _), rest in zip(mine, left)),
        "delay": max(delay for _, delay, _ in mine),
        "stall": max(stall for _, _, stall in mine),
        "hog": max((share for share, _, _ in theirs), default=None),
        "steal": max(steal[cpu] for cpu in cpus),
        "pause": pause,
        "foreign": foreign,
    }


def measure(build, subject, n, settings):
    """One launch of the subject and every row against it."""
    process = None
    try:
        process, launched = launch.start(subject, n)
        workers = launched.workers
        classes = sorted({kernel.scheduling_class(pid, tid) for pid, tid, _ in workers})
        rows = {row: measure_row(build, row, workers, settings) for row, _ in ROWS}
    finally:
        if process is not None:
            kill_group(process)
    return {"classes": classes, "rows": rows}


def collect(rounds, names):
    """Per subject and row, the figures of every round in lists."""
    table = {}
    for name in names:
        entry = {"classes": sorted({c for got in rounds for c in got[name]["classes"]})}
        for row, _ in ROWS:
            figures = [got[name]["rows"][row] for got in rounds]
            entry[row] = {key: [f[key] for f in figures] for key in figures[0]}
        table[name] = entry
    return table
