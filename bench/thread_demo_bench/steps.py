"""Where the launch time goes: launch_steps starts N workers on the
program's own platform layer in one of three ways and has every step of
every worker stamped with the monotonic clock by the thread that takes it.

    program  the program's order: the main thread starts each worker,
             raises it to time-critical (the layer's real-time class) and
             binds it, and writes its report
    order    the same at nice -20 (the layer with the budget off)
    self     the worker raises and binds itself once it runs
"""

import os
import re

from . import rounds
from . import BenchError
from .groups import kill_group, spawn
from .output import Output

WAYS = ["program", "order", "self"]
LINE = re.compile(r"worker (\d+) cpu (\d+) first_cpu (-?\d+) ([-\d. ]+)\n")
ALL = re.compile(r"\nall ([\d.]+)\n")
# Columns of a worker's line, in microseconds from the launch's begin.
COLUMNS = ["start_begin", "start_end", "first_run", "priority", "affinity", "on_cpu", "line",
           "report"]


def run_way(build, way, n):
    """The stamps of one launch: (total, [columns of each worker])."""
    argv = [os.path.join(build.dir, "launch_steps"), way, str(n)]
    if way == "order":
        argv.append(build.rt_off)
    process = spawn(argv, stdout=True)
    output = Output(process)
    finished = output.wait_for(lambda data: ALL.search(data.decode(errors="replace")), 10.0)
    kill_group(process)
    text = output.data.decode(errors="replace")
    if not finished:
        raise BenchError(f"launch_steps {way}: no result: {text!r}")
    rows = [[float(x) for x in m.group(4).split()] for m in LINE.finditer(text)]
    if len(rows) != n:
        raise BenchError(f"launch_steps {way}: {len(rows)} workers reported of {n}")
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
