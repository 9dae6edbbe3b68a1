"""Processes in process groups of their own, and their cleanup.

Everything the benchmark starts runs in a group of its own, which is killed
as a whole when its measurement is done, when the benchmark fails, and on
SIGINT, SIGTERM, SIGHUP or the alarm. Each child dies with the benchmark
(PR_SET_PDEATHSIG), and the benchmark is the subreaper of their orphans, so
that a killed group leaves not even a zombie."""

import ctypes
import os
import signal
import subprocess
import sys
import time

from . import BenchError
from .kernel import describe_process, group_members, online_cpus

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
PARENT = os.getpid()
LIBC = ctypes.CDLL(None, use_errno=True)

GROUPS = {}  # pgid -> Popen


def all_cpus():
    return set(online_cpus())


def spawn(argv, cpus=None, stdin=False, stdout=False, session=False, show=False, env=None,
          death=signal.SIGKILL):
    """Starts argv in a process group of its own, bound to cpus (all CPUs
    when None) at the normal policy and nice 0, sent death (SIGKILL) when
    this process dies. The group stays in this session unless session is
    true, which gives it a session of its own and so, where the kernel
    groups the fair scheduler by session (autogroup), a share of the CPU
    of its own. With show, it writes to this process's stdout and stderr;
    env, where given, is its whole environment."""
    wanted = set(cpus) if cpus is not None else all_cpus()

    def prepare():
        LIBC.prctl(PR_SET_PDEATHSIG, death, 0, 0, 0)
        # The parent may have gone between the fork and the prctl.
        if os.getppid() != PARENT:
            os._exit(1)
        if not session:
            os.setpgid(0, 0)
        os.sched_setaffinity(0, wanted)

    process = subprocess.Popen(
        argv,
        stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
        stdout=subprocess.PIPE if stdout else None if show else subprocess.DEVNULL,
        stderr=None if show else subprocess.DEVNULL,
        start_new_session=session,
        preexec_fn=prepare,
        close_fds=True,
        env=env,
    )
    GROUPS[process.pid] = process
    return process


def reap_orphans(members, leader):
    for pid, state, parent in members:
        if state == "Z" and parent == PARENT and pid != leader:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def close_pipes(process):
    for stream in (process.stdin, process.stdout):
        if stream is not None:
            try:
                stream.close()
            except OSError:
                pass


def kill_group(process, timeout=60.0, slow=5.0):
    """Kills the whole group and waits until no member is left, not even a
    zombie: members orphaned by the kill come to this process, the
    subreaper, which reaps them.

    A killed task still has to run to exit, and on a CPU that a real-time
    worker holds, tasks of the normal class (a hog, the kernel's per-CPU
    threads) run only in the time the kernel keeps back for them. On a
    freshly booted machine one kill took more than 5 s. So a slow kill is
    waited for and named on stderr with what was left of it then; only one
    that outlasts timeout fails."""
    pgid = process.pid
    begin = time.monotonic()
    lingering = None
    while True:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=0.02)
        except subprocess.TimeoutExpired:
            pass
        members = group_members(pgid)
        reap_orphans(members, process.pid)
        if process.returncode is not None and not members:
            break
        waited = time.monotonic() - begin
        if lingering is None and waited > slow:
            lingering = left_in(members)
        if waited > timeout:
            raise BenchError(f"process group {pgid} would not end in {timeout:.0f} s: "
                             f"{left_in(members)}")
    if lingering is not None:
        print(f"bench: process group {pgid} took {time.monotonic() - begin:.1f} s to end "
              f"(left after {slow:.0f} s: {lingering})", file=sys.stderr)
    close_pipes(process)
    GROUPS.pop(pgid, None)


def left_in(members):
    return "; ".join(describe_process(pid) for pid, _, _ in members) or "its leader unreaped"


def ours():
    """The process groups of the benchmark's own: every group it started,
    and its own."""
    return set(GROUPS) | {os.getpid()}


def kill_all():
    """Kills every group still running; the groups that would not end."""
    failed = []
    for process in list(GROUPS.values()):
        try:
            kill_group(process)
        except BenchError as error:
            failed.append(str(error))
    return failed


def become_subreaper():
    """Orphans of a killed group (the spinners of a shell that is gone) come
    here to be reaped, not to an init that may leave zombies."""
    LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def on_signal(number, _frame):
    raise SystemExit(128 + number)


def catch_signals():
    # SIGINT too, even where the caller ignores it (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(number, on_signal)


def hold_signals():
    """For the cleanup: no signal may cut it short."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
    signal.alarm(0)
