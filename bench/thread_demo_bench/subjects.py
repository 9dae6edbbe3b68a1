"""The subjects, each started the same way: the program, the launcher as
the two floors (and as the stamped launches of the steps), and the peers,
what a user would do without the program (a shell loop of pinned
spinners). Every subject leads a process group of its own, and its workers
are the threads of that group but the leader's first (kernel.group_workers):
the worker threads of the program and of the launcher, and the peers'
spinners, alike."""

import dataclasses
import os

from . import kernel, texts
from .kernel import online_cpus

# A user's way to the same: one pinned spinner per worker, each started by
# taskset and the given command (chrt -r 1, nice -n -20) after the same
# prompt, on the CPUs given in the order the program takes them (the
# online ones).
PEER_SCRIPT = """
prompt=$1 spinner=$2 lifetime=$3 cpus=$4
shift 4
printf '%s' "$prompt"
read n
k=0
for cpu in $cpus; do
    [ "$k" -lt "$n" ] || break
    taskset -c "$cpu" "$@" "$spinner" "$lifetime" "$((k + 1))" &
    k=$((k + 1))
done
wait
"""


@dataclasses.dataclass
class Subject:
    name: str
    label: str
    argv: list
    head: str  # what it writes before the count is given
    reports: bool  # writes a placement report for each worker
    refusal: str = None  # why it cannot run here, or None

    def done(self, n):
        """Whether the output holds every message owed for n workers."""
        def owed(data):
            reports, lines = texts.counts(data)
            return lines >= n and (reports >= n or not self.reports)

        return owed

    def difference(self, data, n):
        return texts.difference(data, self.head,
                                texts.placed_messages(kernel.worker_cpus(n), self.reports))


def program(path, name="program"):
    return Subject(name, name, [path], texts.BANNER + texts.PROMPT, True)


def launcher(build, name, label, mode, kernel=None, stamps=None):
    """The launcher (bench/launcher.cpp) in mode "order" or "self", shown
    the kernel directory kernel in place of this one's files, writing its
    stamps to the file stamps."""
    argv = [os.path.join(build.dir, "launcher"), mode, "--cpus",
            ",".join(str(cpu) for cpu in online_cpus())]
    argv += ["--kernel", kernel] if kernel else []
    argv += ["--stamps", stamps] if stamps else []
    return Subject(name, label, argv, texts.BANNER + texts.PROMPT, True)


def floors(build):
    """The order floor, which keeps the program's order at nice -20 (the
    real layer shown a kernel whose real-time budget is off), and the
    self-binding floor, whose workers place themselves."""
    return [
        launcher(build, "order", "floor, program's order, nice -20", "order", build.rt_off),
        launcher(build, "self", "floor, self-binding", "self"),
    ]


def peer(build, name, wrapper, lifetime, refusal):
    spinner = os.path.join(build.dir, "spinner")
    cpus = " ".join(str(cpu) for cpu in online_cpus())
    argv = ["/bin/sh", "-c", PEER_SCRIPT, "peer", texts.PROMPT, spinner, str(lifetime), cpus]
    return Subject(name, f"taskset + {' '.join(wrapper)}", argv + wrapper, texts.PROMPT,
                   False, refusal)


def peers(build, lifetime, place):
    return [
        peer(build, "chrt", ["chrt", "-r", "1"], lifetime, place["realtime_refusal"]),
        peer(build, "nice", ["nice", "-n", "-20"], lifetime, place["nice_refusal"]),
    ]
