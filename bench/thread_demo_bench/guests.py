"""The figures measured in virtual machines of Debian's own kernels, booted
by the VM suites' machinery (tests/vm/run-vm, with its table of guests in
tests/vm/guest_runs.cpp): the guests of the suite bench-hold, one per
kernel with every kind of CPU on one boot line, where the guest measures
how each worker holds its CPU and how long the kernel's own threads wait;
and those of bench-launch, the 160-CPU machine of linux-vm, where it
times the launch of 159 workers and of 15. The guest writes the kernel's
counts as lines of named fields, which vm-check --figures hands on; this
module reads them by name, works out the figures and judges them.

Under TCG every guest CPU is a host thread and the guest's clock keeps the
host's time however slowly those threads run: the counts (switches,
interrupts, waits) are exact, the times approximate."""

import dataclasses
import os
import signal
import subprocess
import time

from . import BenchError
from .build import ROOT
from .groups import kill_group, spawn
from .kernel import cpu_list

RUN_VM = os.path.join(ROOT, "tests", "vm", "run-vm")
VM_CHECK = os.path.join(ROOT, "build", "linux", "tests", "vm", "vm-check")
RECORDS = os.path.join(ROOT, "build", "vm")

HOLD, LAUNCH = "bench-hold", "bench-launch"
# Host CPUs for each guest: one per guest CPU in the hold's guests, as the
# issue that asked for these figures measured them, so that the host's own
# scheduling of qemu's threads puts off no guest CPU; two for the 160-CPU
# guests, as linux-vm boots them (more make qemu 7.2's boot stall).
HOST_CPUS = {HOLD: "8", LAUNCH: "2"}
# The suites' own bounds (run-vm's VM_TIME_LIMIT), and a margin for the
# builds and the kernels' download.
TIME_LIMIT = {HOLD: 3600, LAUNCH: 3600}
MARGIN = 900

PLACES = [
    ("nohz_full", "isolated, nohz_full"),
    ("isolated", "isolated only"),
    ("alone", "ordinary, nothing else"),
    ("beside", "ordinary, beside a busy process of another session"),
]
SUBJECTS = [("program", "program"), ("chrt", "taskset + chrt -r 1"),
            ("nice", "taskset + nice -n -20")]

# On an isolated nohz_full CPU, on every kernel.
TARGET_HELD = 0.999
TARGET_SWITCHES = 1.0  # involuntary, a second
TARGET_TIMER = 2.0  # local timer interrupts, a second
# The longest wait of a real-time kernel thread of a worker's CPU.
TARGET_WAIT_MS = 10.0
LAUNCH_COUNTS = (15, 159)
POLICIES = {0: "normal", 1: "FIFO", 2: "RR"}


def fields(line):
    """A line of the figures: its kind and its name=value fields; a
    complaint's line is the kernel's own text."""
    kind, _, rest = line.partition(" ")
    if kind == "complaint":
        return kind, {"text": rest}
    return kind, dict(word.split("=", 1) for word in rest.split() if "=" in word)


def class_text(got):
    policy, priority, nice = int(got["policy"]), int(got["rt_priority"]), int(got["nice"])
    return f"{POLICIES.get(policy, policy)} {priority}" if priority > 0 else f"nice {nice}"


@dataclasses.dataclass
class Guest:
    name: str
    facts: dict
    runs: list  # the run lines' fields, in the record's order
    holds: list
    waits: list
    log: dict
    complaints: list
    calls: dict = dataclasses.field(default_factory=dict)  # {run: its /proc/PID/io fields}


def read_figures(name, record):
    """The guest's figures as vm-check --figures hands them on."""
    done = subprocess.run([VM_CHECK, "--figures", name, record], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        raise BenchError(f"vm-check --figures {name}: {done.stdout.decode(errors='replace')}")
    guest = Guest(name, {}, [], [], [], {}, [])
    for line in done.stdout.decode().splitlines():
        kind, got = fields(line)
        {"guest": lambda: guest.facts.update(got), "run": lambda: guest.runs.append(got),
         "hold": lambda: guest.holds.append(got), "wait": lambda: guest.waits.append(got),
         "log": lambda: guest.log.update(got),
         "io": lambda: guest.calls.update({got.get("run"): got}),
         "complaint": lambda: guest.complaints.append(got["text"])}.get(kind, lambda: None)()
    return guest


def place_of(cpu, facts, hogs):
    if cpu in cpu_list(facts.get("isolated", "")):
        return "nohz_full" if cpu in cpu_list(facts.get("nohz_full", "")) else "isolated"
    return "beside" if cpu in hogs else "alone"


def hold_figures(guest):
    """{subject: {place: figures}}: of the place's workers the least held
    (its time run over the time that passed while that time grew), the
    most involuntary switches and timer interrupts a second over the
    whole window, and their CPUs."""
    hogs = {run["name"]: cpu_list(run.get("hog_cpus", "")) for run in guest.runs}
    found = {}
    for got in guest.holds:
        cpu = int(got["cpu"])
        place = place_of(cpu, guest.facts, hogs.get(got["run"], set()))
        seconds = int(got["elapsed_ns"]) / 1e9
        span = int(got["grown_span_ns"])
        found.setdefault(got["run"], {}).setdefault(place, []).append({
            "cpu": cpu,
            "class": class_text(got),
            "held": int(got["grown_run_ns"]) / span if span > 0 else float("nan"),
            "switches": int(got["nonvoluntary"]) / seconds,
            "timer": int(got["local_timer"]) / seconds if int(got["local_timer"]) >= 0
            else float("nan"),
            "seconds": seconds,
        })
    return {run: {place: {
        "cpus": [one["cpu"] for one in workers],
        "classes": sorted({one["class"] for one in workers}),
        "held": min(one["held"] for one in workers),
        "switches": max(one["switches"] for one in workers),
        "timer": max(one["timer"] for one in workers),
        "seconds": min(one["seconds"] for one in workers),
    } for place, workers in places.items()} for run, places in found.items()}


def wait_figures(guest):
    """The kernel threads of the workers' CPUs, real-time ones first, each
    with its longest wait (ms) and its count of waits."""
    threads = []
    for got in guest.waits:
        realtime = int(got["rt_priority"]) > 0
        longest = float(got["wait_max_ms"]) if got["wait_max_ms"] != "-" else float("nan")
        threads.append({"name": got["name"], "cpu": got["cpu"], "class": class_text(got),
                        "realtime": realtime, "wait_max_ms": longest,
                        "waits": int(got["wait_count"]) if got["wait_count"] != "-" else 0})
    return sorted(threads, key=lambda t: (not t["realtime"], -t["wait_max_ms"]))


def by_launch(guest, value):
    """{program: {count: [value(run) of each round]}} over the runs named
    PROGRAM-COUNT-ROUND."""
    table = {}
    for run in guest.runs:
        program, count, _ = run["name"].rsplit("-", 2)
        table.setdefault(program, {}).setdefault(int(count), []).append(value(run))
    return table


def launch_figures(guest):
    """The ms of each launch, from the count written to the last line."""
    return by_launch(guest, lambda run: int(run["arrived_ms"]) if run["arrived"] == "1"
                     else float("nan"))


def launch_calls(guest):
    """The read calls of each launch: the exact count beside the times,
    from the runs' /proc/PID/io at the arrival."""
    def reads(run):
        got = guest.calls.get(run["name"], {})
        return int(got["syscr"]) if "syscr" in got else float("nan")
    return by_launch(guest, reads)


def guest_names(suite):
    done = subprocess.run([VM_CHECK, "--guests", suite], stdout=subprocess.PIPE, check=True)
    return [line.split("\t", 1)[0] for line in done.stdout.decode().splitlines()]


def need_tools():
    """What the VM suites install (their groups of scripts/packages: the
    build of the program and its tests, qemu and a static busybox),
    through the installer the suites use; run-vm says what it lacks
    where it cannot be installed."""
    installer = os.path.join(ROOT, "scripts", "install-packages")
    subprocess.run([installer, "linux", "linux-vm"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


def build_checker():
    log = os.path.join(ROOT, "build", "bench", "guests-build.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    with open(log, "w") as f:
        for step in (["cmake", "--preset", "linux"],
                     ["cmake", "--build", "--preset", "linux", "--target", "vm-check"]):
            if subprocess.run(step, cwd=ROOT, stdout=f, stderr=subprocess.STDOUT).returncode:
                raise BenchError(f"{' '.join(step)} failed; see {log}")


def stop_run_vm(process, timeout=60.0):
    """run-vm ends every qemu it started when it is told to stop (its
    guests' qemu run in sessions of their own, out of its group's reach):
    SIGTERM, time to do so, and only then the group killed."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    kill_group(process)


def boot(suite, names, compared):
    """run-vm for the suite's guests among names (all where names is
    empty), its lines shown as they come; its exit status."""
    chosen = [name for name in guest_names(suite) if not names or name in names]
    if not chosen:
        return None
    # A guest that does not boot this time must not be read from an
    # earlier record.
    for name in chosen:
        record = os.path.join(RECORDS, suite, name, "record")
        if os.path.exists(record):
            os.remove(record)
    env = dict(os.environ, VM_HOST_CPUS=os.environ.get("VM_HOST_CPUS", HOST_CPUS[suite]))
    if compared:
        env["VM_COMPARED_PROGRAM"] = os.path.abspath(compared)
    process = spawn([RUN_VM, suite] + chosen, cpus=os.sched_getaffinity(0), show=True, env=env,
                    death=signal.SIGTERM)
    begin = time.monotonic()
    try:
        status = process.wait()
    finally:
        if process.returncode is None:
            stop_run_vm(process)
        else:
            kill_group(process)
    print(f"bench: {suite}: run-vm ended with status {status} after "
          f"{time.monotonic() - begin:.0f} s")
    return {"status": status, "guests": chosen}


def measure(names, compared):
    """Boots the guests and reads their figures: {suite: {"status", "guests":
    [Guest]}}."""
    need_tools()
    build_checker()
    known = guest_names(HOLD) + guest_names(LAUNCH)
    unknown = [name for name in names if name not in known]
    if unknown:
        raise BenchError(f"no guest of the benchmark is named {', '.join(unknown)} "
                         f"(they are: {', '.join(known)})")
    signal.alarm(sum(TIME_LIMIT.values()) + MARGIN)
    results = {}
    for suite in (HOLD, LAUNCH):
        booted = boot(suite, names, compared)
        if booted is None:
            continue
        read = []
        for name in booted["guests"]:
            record = os.path.join(RECORDS, suite, name, "record")
            if os.path.exists(record):
                read.append(read_figures(name, record))
        results[suite] = {"status": booted["status"], "guests": read}
    return results
