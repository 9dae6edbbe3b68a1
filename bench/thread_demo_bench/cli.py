"""The command line, the setup that run and compare share, and the two."""

import argparse
import dataclasses
import json
import os
import signal
import subprocess
import sys

from . import build, groups, guest_report, guests, hold, kernel, launch, layer, probes, report
from . import rounds, steps, subjects
from . import BenchError


@dataclasses.dataclass
class Settings:
    smoke: bool
    counts: list  # the launch's worker counts
    n: int  # workers in the hold, the steps and the footprint
    launch_rounds: int
    hold_rounds: int
    step_runs: int
    cold_runs: int
    window: float  # seconds of each hold measurement
    lifetime: int  # seconds a spinner lives at most
    lift_sampler: bool


@dataclasses.dataclass
class Setup:
    build: build.Build
    info: dict
    place: dict  # why real-time or nice -20 is not to be had here (None: it is)
    settings: Settings


def settings_for(smoke, cpus, place, launch_rounds=None):
    n = min(cpus - 1, 8)
    counts = sorted({min(k, cpus - 1) for k in (1, 2, 4, 8)})
    return Settings(smoke, [1] if smoke else counts, 1 if smoke else n,
                    launch_rounds or (1 if smoke else 25), 1 if smoke else 5,
                    1 if smoke else 9, 3 if smoke else 21, 0.3 if smoke else 1.0,
                    30 if smoke else 60, place["realtime_refusal"] is None)


def setup(smoke, program=None, launch_rounds=None):
    """Builds, arms the alarm, and keeps this process on the last online
    CPU, which no worker is given, so that it neither takes time from a worker
    nor waits behind one. None where there are not 2 CPUs."""
    online = kernel.online_cpus()
    cpus = len(online)
    if cpus < 2:
        print("bench: needs 2 CPUs or more: one for the workers, one for itself")
        return None
    build.need_tools()
    built = build.build(program)
    # From here on nothing should take long: the alarm ends a run that
    # hangs, and the cleanup kills whatever it started.
    signal.alarm(90 if smoke else 600)
    groups.become_subreaper()
    os.sched_setaffinity(0, {online[-1]})
    info = kernel.machine()
    place = {"realtime_refusal": kernel.realtime_refusal(layer.facts(built)),
             "nice_refusal": kernel.nice_refusal()}
    return Setup(built, info, place, settings_for(smoke, cpus, place, launch_rounds))


def notes(s):
    found = []
    if s.place["realtime_refusal"]:
        found.append(f"no real-time spinner here: {s.place['realtime_refusal']}; the program "
                     "and the floors fall back as the layer does")
    if s.place["nice_refusal"]:
        found.append(f"{s.place['nice_refusal']}: the nice -20 peer is not run")
    return found


def measure_holds(s, floors, peers):
    program = subjects.program(s.build.program)
    self_floor = next(floor for floor in floors if floor.name == "self")
    candidates = [program, self_floor] + peers
    runnable = {subject.name: subject for subject in candidates if subject.refusal is None}
    got = rounds.interleaved(list(runnable), s.settings.hold_rounds,
                             lambda name: hold.measure(s.build, runnable[name], s.settings.n,
                                                       s.settings))
    skipped = {subject.name: subject.refusal for subject in candidates if subject.refusal}
    return hold.collect(got, list(runnable)), skipped


def run(smoke, program):
    s = setup(smoke, program)
    if s is None:
        return 0
    settings = s.settings
    floors = subjects.floors(s.build)
    peers = subjects.peers(s.build, settings.lifetime, s.place)
    chrt = [peer for peer in peers if peer.name == "chrt" and peer.refusal is None]
    everyone = [subjects.program(s.build.program)] + floors

    def at(n):
        return everyone + (chrt if n == settings.n else [])

    results = {"machine": s.info, "program": s.build.program, "build": s.build.dir,
               "n": settings.n, "worker_cpus": kernel.worker_cpus(settings.n), "smoke": smoke,
               "window": settings.window, "step_runs": settings.step_runs, "notes": notes(s)}
    results["launch"] = launch.over_counts(at, settings.counts, settings.launch_rounds)
    results["hold"], results["hold_skipped"] = measure_holds(s, floors, peers)
    cpus = s.info["cpus"]
    results["steps"] = steps.measure(s.build, settings.n, settings.step_runs) \
        if settings.n < cpus else None
    results["probe_cold"] = probes.cold(s.build, settings.cold_runs)
    results["probe"] = probes.repeated(s.build, smoke)
    with open(os.path.join(s.build.dir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    labels = {subject.name: subject.label for subject in everyone + peers}
    report.print_run(results, labels)
    return 0


def compare(paths, rounds_count=40):
    """The launch of the tree's program, of each other build of it and of
    the floors, in the same interleaved rounds: for trying changes of the
    program against each other."""
    s = setup(False, launch_rounds=rounds_count)
    if s is None:
        return 0
    everyone = [subjects.program(s.build.program)]
    everyone += [subjects.program(os.path.abspath(path), name=path) for path in paths]
    everyone += subjects.floors(s.build)
    results = {"smoke": False, "launch": launch.over_counts(
        lambda n: everyone, [s.settings.n], s.settings.launch_rounds)}
    info = s.info
    print(f"\ncompare: {info['cpu']}, {info['cpus']} CPUs, Linux {info['kernel']}, "
          f"{info['date']}")
    report.launch_table(results, {subject.name: subject.label for subject in everyone})
    return 0


def guest_run(names, compared):
    """The figures measured in guests of Debian's kernels (guests.py);
    they go to build/bench/guests.json too."""
    groups.become_subreaper()
    results = guests.measure(names, compared)
    os.makedirs(build.BUILD, exist_ok=True)
    with open(os.path.join(build.BUILD, "guests.json"), "w") as f:
        json.dump({suite: {"status": got["status"],
                           "guests": [dataclasses.asdict(guest) for guest in got["guests"]]}
                   for suite, got in results.items()}, f, indent=1)
    guest_report.print_guests(results, compared)
    return 0 if all(got["status"] == 0 for got in results.values()) else 1


def parse(argv):
    parser = argparse.ArgumentParser(description="Benchmark of thread-demo.")
    parser.add_argument("--smoke", action="store_true",
                        help="N = 1, one run of each, no targets judged")
    parser.add_argument("--program", metavar="PATH",
                        help="measure this build of the program instead of the tree's "
                        "(to try a change against the same references)")
    parser.add_argument("--compare", metavar="PATH", nargs="+",
                        help="only the launch, of the tree's program, of these builds of it "
                        "and of the floors, in interleaved rounds; with --guests, the one "
                        "build whose launch the 160-CPU guests set against the tree's")
    parser.add_argument("--guests", metavar="GUEST", nargs="*",
                        help="the figures of guests of Debian's kernels under qemu (those "
                        "named, else all; tests/vm/run-vm boots them): the hold in every "
                        "place, the kernel threads' waits, the launch on 160 CPUs")
    args = parser.parse_args(argv)
    if args.guests is not None and args.compare and len(args.compare) > 1:
        parser.error("--guests compares one build at most")
    for path in ([args.program] if args.program else []) + (args.compare or []):
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable")
    return args


def causes(error):
    """The error's message and, first, those of the errors it was raised
    while handling: a cleanup that fails in a finally would otherwise hide
    the failure that led to it."""
    chain = []
    while error is not None:
        chain.append(str(error))
        error = error.__context__
    return chain[::-1]


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    groups.catch_signals()
    status = 1
    try:
        if args.guests is not None:
            status = guest_run(args.guests, args.compare[0] if args.compare else None)
        elif args.compare:
            status = compare(args.compare)
        else:
            status = run(args.smoke, args.program)
    except (BenchError, OSError, subprocess.SubprocessError) as error:
        for message in causes(error):
            print(f"bench: {message}", file=sys.stderr)
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        status = 130
    except SystemExit as stop:
        print(f"bench: stopped ({stop.code})", file=sys.stderr)
        status = stop.code if isinstance(stop.code, int) else 1
    finally:
        groups.hold_signals()
        left = groups.kill_all()
        if left:
            print("bench: " + "; ".join(left), file=sys.stderr)
            status = status or 1
    return status
