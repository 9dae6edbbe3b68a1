"""What the probe and one placement cost, on the program's own core and
platform layer (probe_bench): the probe on a cold start, as every launch
pays it, in fresh processes, and the calls repeated under Google
Benchmark."""

import json
import os
import subprocess

from . import rounds
from . import BenchError
from .groups import kill_group, spawn
from .output import Output


def run_probe_bench(argv, timeout):
    process = spawn(argv, stdout=True)
    output = Output(process)
    try:
        output.wait_for(lambda _: False, timeout)
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{' '.join(argv)} did not end")
    finally:
        kill_group(process)
    if process.returncode != 0 or not output.closed:
        raise BenchError(f"{' '.join(argv)} failed with status {process.returncode}")
    return output.data.decode()


def cold(build, count):
    """A fresh process's first CountLogicalProcessors and its second, in µs,
    the medians over count processes."""
    exe = os.path.join(build.dir, "probe_bench")
    first, second = [], []
    for _ in range(count):
        words = run_probe_bench([exe, "--cold"], 10.0).split()
        first.append(float(words[1]) / 1e3)
        second.append(float(words[3]) / 1e3)
    return {"first": rounds.median(first), "second": rounds.median(second), "runs": count}


def repeated(build, smoke):
    """The Google Benchmark medians in µs; None for a benchmark skipped."""
    argv = [os.path.join(build.dir, "probe_bench"), "--benchmark_format=json"]
    if smoke:
        argv += ["--benchmark_min_time=0.01"]
    else:
        argv += ["--benchmark_min_time=0.1", "--benchmark_repetitions=5",
                 "--benchmark_report_aggregates_only=true"]
    results = {}
    for entry in json.loads(run_probe_bench(argv, 300.0))["benchmarks"]:
        name = entry["run_name"].replace("BM_", "")
        if entry.get("error_occurred"):
            results[name] = None
        elif smoke or entry.get("aggregate_name") == "median":
            unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[entry["time_unit"]]
            results[name] = entry["real_time"] * unit
    return results
