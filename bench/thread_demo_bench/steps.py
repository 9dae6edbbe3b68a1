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
import re
import time

from . import launch, rounds, subjects
from . import BenchError
from .groups import kill_group

WAYS = ["program", "order", "self"]
LINE = re.compile(r"^worker (\d+) cpu (\d+) first_cpu (-?\d+) ([-\d. ]+)$", re.M)
ALL = re.compile(r"^all ([\d.]+)\n", re.M)
# Columns of a worker's line, in microseconds from the moment the count
# was read.
COLUMNS = ["start_begin", "start_end", "first_run", "priority", "affinity", "on_cpu", "line",
           "report"]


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
        if ALL.search(text):
            return text
        if time.monotonic() > deadline or process.poll() is not None:
            raise BenchError(f"launcher {' '.join(process.args[1:])}: no stamps: {text!r}")
        time.sleep(0.005)


def run_way(build, way, n):
    """The stamps of one launch: (total, [columns of each worker])."""
    path = os.path.join(build.dir, f"stamps-{way}.txt")
    process = None
    try:
        process, _ = launch.start(stamped(build, way, path), n)
        text = read_stamps(path, process)
    finally:
        if process is not None:
            kill_group(process)
    rows = [[float(x) for x in m.group(4).split()] for m in LINE.finditer(text)]
    if len(rows) != n:
        raise BenchError(f"launcher, {way}: {len(rows)} workers stamped of {n}")
    return float(ALL.search(text).group(1)), rows


def summary(runs):
    """Each step as the median time since the worker's start call
    returned, but for the start itself and the report, which are
    durations; and the median total."""
    rows = [row for _, got in runs for row in got]
    at = {name: i for i, name in enumerate(COLUMNS)}

    def span(a, b):
        return rounds.median([r[at[b]] - r[at[a]] if r[at[a]] >= 0 and r[at[b]] >= 0 else None
                              for r in rows])

    return {
        "start": span("start_begin", "start_end"),
        "first_run": span("start_end", "first_run"),
        "priority": span("start_end", "priority"),
        "affinity": span("start_end", "affinity"),
        "on_cpu": span("start_end", "on_cpu"),
        "line": span("start_end", "line"),
        "report": span("affinity", "report"),
        "all": rounds.median([total for total, _ in runs]),
    }


def measure(build, n, count):
    got = rounds.interleaved(WAYS, count, lambda way: run_way(build, way, n), pause=0.02)
    return {way: summary([one[way] for one in got]) for way in WAYS}
