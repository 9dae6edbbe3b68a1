"""What the benchmark needs installed, and its Release build in build/bench:
the program from the repo root with its tests off, the floors, the
spinner, the step probe and the Google Benchmark binary."""

import dataclasses
import glob
import os
import shutil
import subprocess

from .errors import BenchError

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH)
BUILD = os.path.join(ROOT, "build", "bench")

# (command, Debian package); libbenchmark-dev is found by its CMake files.
TOOLS = [("cmake", "cmake"), ("g++", "g++"), ("make", "make"), ("taskset", "util-linux"),
         ("chrt", "util-linux")]


@dataclasses.dataclass
class Build:
    dir: str
    program: str  # the program measured
    rt_off: str  # a file that holds -1, the budget-off value of sched_rt_runtime_us


def missing_packages():
    missing = []
    for tool, package in TOOLS:
        if shutil.which(tool) is None and package not in missing:
            missing.append(package)
    if not glob.glob("/usr/lib/*/cmake/benchmark") and not glob.glob("/usr/lib/cmake/benchmark"):
        missing.append("libbenchmark-dev")
    return missing


def need_tools():
    """Installs with apt-get, when root, whatever the run needs and lacks."""
    missing = missing_packages()
    if not missing:
        return
    if os.geteuid() != 0:
        raise BenchError(f"missing {' '.join(missing)}; install them (apt-get) and retry")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    command = ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing
    if subprocess.run(command, env=env, capture_output=True).returncode != 0:
        # The package lists may be missing or stale.
        subprocess.run(["apt-get", "update", "-q"], env=env, capture_output=True)
        if subprocess.run(command, env=env, capture_output=True).returncode != 0:
            raise BenchError(f"apt-get could not install {' '.join(missing)}")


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
    rt_off = os.path.join(BUILD, "rt-runtime-off")
    with open(rt_off, "w") as f:
        f.write("-1\n")
    tree_program = os.path.join(BUILD, "thread-demo", "thread-demo")
    return Build(BUILD, os.path.abspath(program) if program else tree_program, rt_off)
