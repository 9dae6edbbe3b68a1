"""One launch, timed from the write of the count to the arrival of the last
line the subject owes, and checked: the same bytes as the program writes,
and every worker on its own CPU as the kernel reports it."""

import dataclasses
import os
import time

from . import kernel, rounds, texts
from . import BenchError
from .groups import kill_group, ours, spawn
from .output import Output


@dataclasses.dataclass
class Launch:
    seconds: float  # count written -> every report and line arrived
    first: float  # count written -> first byte back
    rss_before: int  # VmRSS of its process group at the prompt, KiB
    rss_after: int  # the same once every worker runs
    workers: list  # (pid, tid, cpu)
    foreign: int  # another user's real-time threads seen on CPUs 0 to n-1


def check(subject, output, workers, n):
    wrong = subject.difference(output.data, n)
    if wrong is not None:
        raise BenchError(f"{subject.name}: output {wrong}")
    cpus = [cpu for _, _, cpu in workers]
    expected = kernel.worker_cpus(n)
    if None in cpus or sorted(cpus) != expected:
        raise BenchError(f"{subject.name}: workers bound to {cpus}, expected CPUs "
                         f"{kernel.cpu_list_text(expected)}")


def start(subject, n, settle=0.1, timeout=10.0):
    """Starts the subject, waits for its prompt, and times the count's
    write to its stdin up to the arrival of every line it owes. Returns the
    process, left running for the caller to kill, and the launch."""
    process = spawn(subject.argv, stdin=True, stdout=True)
    output = Output(process)
    prompt = texts.PROMPT.encode()
    if not output.wait_for(lambda data: prompt in data, timeout):
        raise BenchError(f"{subject.name}: no prompt: {output.data!r}")
    foreign = kernel.foreign_realtime(set(kernel.worker_cpus(n)), ours())
    rss_before = kernel.group_rss_kib(process.pid)
    # Asleep in its read by now, as it is when a person types the count.
    time.sleep(settle)
    before = len(output.data)
    begin = time.perf_counter()
    os.write(process.stdin.fileno(), b"%d\n" % n)
    if not output.wait_for(subject.done(n), timeout):
        raise BenchError(f"{subject.name}: {n} workers did not all report: {output.data!r}")
    seconds = time.perf_counter() - begin
    rss_after = kernel.group_rss_kib(process.pid)
    workers = kernel.group_workers(process.pid)
    check(subject, output, workers, n)
    first = output.first_after(before, begin)
    return process, Launch(seconds, first, rss_before, rss_after, workers, foreign)


def measure(subject, n):
    """One launch of the subject, which is gone again on return."""
    process = None
    try:
        process, launched = start(subject, n)
    finally:
        if process is not None:
            kill_group(process)
    return launched


def figures(launches, n):
    """The launches of one subject as plain lists, round by round."""
    return {
        "ms": [one.seconds * 1e3 for one in launches],
        "first_ms": [one.first * 1e3 for one in launches],
        "rss_kib": [one.rss_after for one in launches],
        "rss_per_worker_kib": [(one.rss_after - one.rss_before) / n for one in launches],
        "foreign": [one.foreign for one in launches],
    }


def over_counts(subjects_for, counts, count):
    """For each worker count n, count interleaved rounds of every subject
    of subjects_for(n): {n: {name: figures}}, index i of every list from
    round i."""
    table = {}
    for n in counts:
        by_name = {subject.name: subject for subject in subjects_for(n)}
        got = rounds.interleaved(list(by_name), count, lambda name: measure(by_name[name], n))
        table[n] = {name: figures([one[name] for one in got], n) for name in by_name}
    return table
