"""What the benchmark needs installed, and its Release build in build/bench:
the program from the repo root with its tests off, the launcher (the
floors and the steps), the spinner and the Google Benchmark binary."""

import dataclasses
import os
import subprocess

from . import BenchError

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH)
BUILD = os.path.join(ROOT, "build", "bench")


@dataclasses.dataclass
class Build:
    dir: str
    program: str  # the program measured
    rt_off: str  # a kernel root (the layer's kernel_file.h) of Linux 6.1 with the budget off


def need_tools():
    """Installs with apt, when root, whatever the benchmark's group of
    scripts/packages lacks: the one list the test suites share."""
    installer = os.path.join(ROOT, "scripts", "install-packages")
    done = subprocess.run([installer, "bench"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        shown = done.stdout.decode(errors="replace")[-2000:]
        raise BenchError(f"the packages of the bench group in scripts/packages are missing and "
                         f"cannot be installed here (needs root and apt)\n{shown}")


def build(program=None):
    """Configures and builds; the Build, with program as the program
    measured (the tree's when None)."""
    os.makedirs(BUILD, exist_ok=True)
    log = os.path.join(BUILD, "build.log")
    jobs = str(max(1, min(os.cpu_count() or 1, 8)))
    steps = [
        ["cmake", "-S", BENCH, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_C_COMPILER=gcc"],
        ["cmake", "--build", BUILD, "-j", jobs],
    ]
    with open(log, "w") as f:
        for step in steps:
            if subprocess.run(step, stdout=f, stderr=subprocess.STDOUT).returncode != 0:
                with open(log) as g:
                    tail = g.read()[-3000:]
                raise BenchError(f"build failed ({' '.join(step)}):\n{tail}")
    # What the order floor's layer reads in place of the kernel's files: a
    # kernel before 6.12 with sched_rt_runtime_us -1, where nothing holds
    # busy real-time threads back, so that time-critical is nice -20.
    rt_off = os.path.join(BUILD, "kernel-rt-budget-off")
    knobs = os.path.join(rt_off, "proc", "sys", "kernel")
    os.makedirs(knobs, exist_ok=True)
    for name, text in [("osrelease", "6.1.0\n"), ("sched_rt_runtime_us", "-1\n"),
                       ("sched_rt_period_us", "1000000\n")]:
        with open(os.path.join(knobs, name), "w") as f:
            f.write(text)
    tree_program = os.path.join(BUILD, "thread-demo", "thread-demo")
    return Build(BUILD, os.path.abspath(program) if program else tree_program, rt_off)
