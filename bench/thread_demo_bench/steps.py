"""Where the launch's time goes: the launcher, started and given the count
as every subject is (launch.start), with every step of every worker
stamped with the monotonic clock by the thread that takes it, in the
three ways of placing a worker:

    program  the program's order: the main thread starts each worker,
             raises it to time-critical (the layer's real-time class) and
             binds it, and writes its report
    order    the same at nice -20 (the layer with the budget off): the
             order floor
    self     the worker raises and binds itself once it runs: the
             self-binding floor
"""

import os
import time

from . import launch, rounds, subjects
from . import BenchError
from .groups import kill_group

WAYS = ["program", "order", "self"]
# The steps shown, each the time from one of the launcher's stamps to
# another (bench/launcher.cpp names them in its StampFields; they are in
# microseconds from the moment the count was read): from the start call's
# return for every step a worker takes, the start call and the report's
# write as durations. The table and the summary both follow this list.
STEPS = [
    ("start", "thread start call (_beginthread)", "start_begin", "start_end"),
    ("first_run", "new thread first runs, after start", "start_end", "first_run"),
    ("priority", "priority set, after start", "start_end", "priority"),
    ("affinity", "affinity set, after start", "start_end", "affinity"),
    ("on_cpu", "runs on its CPU, after start", "start_end", "on_cpu"),
    ("line", "its line written, after start", "start_end", "line"),
    ("report", "report write", "affinity", "report"),
]
# The launch's whole: by when every worker ran on its CPU and every
# message was written.
ALL = ("all", "all placed and written")


def named(line):
    """A line of the stamps file as {name: value}."""
    return {name: float(value) for name, value in
            (word.split("=", 1) for word in line.split() if "=" in word)}


def stamped(build, way, path):
    mode = "self" if way == "self" else "order"
    kernel = build.rt_off if way == "order" else None
    return subjects.launcher(build, way, way, mode, kernel, stamps=path)


def read_stamps(path, process, timeout=10.0):
    """The stamps once the launcher has written them all. It empties the
    file before it writes its banner, so what launch.start leaves here is
    this run's."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path) as f:
            text = f.read()
        if any(line.startswith("all=") for line in text.splitlines()):
            return text
        if time.monotonic() > deadline or process.poll() is not None:
            raise BenchError(f"launcher {' '.join(process.args[1:])}: no stamps: {text!r}")
        time.sleep(0.005)


def run_way(build, way, n):
    """The stamps of one launch: (total, [{stamp: µs} of each worker])."""
    path = os.path.join(build.dir, f"stamps-{way}.txt")
    process = None
    try:
        process, _ = launch.start(stamped(build, way, path), n)
        text = read_stamps(path, process)
    finally:
        if process is not None:
            kill_group(process)
    lines = [named(line) for line in text.splitlines()]
    rows = [line for line in lines if "worker" in line]
    if len(rows) != n:
        raise BenchError(f"launcher, {way}: {len(rows)} workers stamped of {n}")
    return next(line["all"] for line in lines if "all" in line), rows


def summary(runs):
    """Each step of STEPS as the median over every worker of every run,
    and the median total."""
    rows = [row for _, got in runs for row in got]

    def span(a, b):
        return rounds.median([r[b] - r[a] if r[a] >= 0 and r[b] >= 0 else None for r in rows])

    got = {key: span(begin, end) for key, _, begin, end in STEPS}
    got[ALL[0]] = rounds.median([total for total, _ in runs])
    return got


def measure(build, n, count):
    got = rounds.interleaved(WAYS, count, lambda way: run_way(build, way, n), pause=0.02)
    return {way: summary([one[way] for one in got]) for way in WAYS}
