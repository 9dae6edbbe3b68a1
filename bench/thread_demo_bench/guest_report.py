"""The tables of the guests' figures (guests.py): the hold of every subject
in every place of every kernel with the targets on an isolated nohz_full
CPU, the waits of the kernel's own threads and the kernel's log over the
long run, and the launch of 159 workers against 15."""

from . import guests
from .report import table, verdict
from .rounds import median


def kernel_of(guest):
    facts = guest.facts
    return f"{facts.get('release', '?')}"


def percent(value):
    return "-" if value != value else f"{value * 100:.2f}%"


def rate(value):
    return "-" if value != value else f"{value:.2f}"


def hold_table(found):
    rows = []
    for guest in found:
        holds = guests.hold_figures(guest)
        rows.append([kernel_of(guest)] + [""] * 6)
        for place, place_label in guests.PLACES:
            for subject, label in guests.SUBJECTS:
                got = holds.get(subject, {}).get(place)
                if got is None:
                    continue
                rows.append([f"  {place_label}" if subject == "program" else "", label,
                             ",".join(str(cpu) for cpu in got["cpus"]),
                             " / ".join(got["classes"]), percent(got["held"]),
                             rate(got["switches"]), rate(got["timer"])])
        rows.append(None)
    seconds = [got["seconds"] for guest in found
               for places in guests.hold_figures(guest).values() for got in places.values()]
    window = f"{min(seconds):.0f} s" if seconds else "-"
    table(f"GUESTS, HOLD: each subject in a window of its own ({window} of guest time), the "
          "worst worker of each place; under TCG the counts are exact, the times approximate",
          ["kernel / place", "subject", "CPUs", "class", "held", "involuntary/s", "timer irq/s"],
          rows[:-1])


def hold_targets(found):
    """The targets on an isolated nohz_full CPU, each with its verdict."""
    rows = []
    judged = {}
    for guest in found:
        holds = guests.hold_figures(guest)
        got = holds.get("program", {}).get("nohz_full")
        chrt = holds.get("chrt", {}).get("nohz_full")
        if got is None:
            continue
        release = kernel_of(guest)
        checks = [
            (f">= {guests.TARGET_HELD * 100:.1f}% held", percent(got["held"]),
             got["held"] >= guests.TARGET_HELD),
            (f"<= {guests.TARGET_SWITCHES:g} involuntary switch/s", rate(got["switches"]),
             got["switches"] <= guests.TARGET_SWITCHES),
            (f"<= {guests.TARGET_TIMER:g} timer interrupts/s", rate(got["timer"]),
             got["timer"] <= guests.TARGET_TIMER),
        ]
        # The issue measured the chrt peer there at 72 % on 6.1.
        if guest.name == "bench-6.1" and chrt is not None:
            checks.append(("ahead of the chrt -r 1 peer",
                           f"{percent(got['held'])} against {percent(chrt['held'])}",
                           got["held"] > chrt["held"]))
        for target, figure, ok in checks:
            rows.append([release, target, figure, verdict(ok, False)])
            judged[(guest.name, target)] = ok
        rows.append(None)
    table("GUESTS, TARGETS: the program's worker on an isolated nohz_full CPU",
          ["kernel", "target", "figure", "verdict"], rows[:-1])
    return judged


def waits_table(found):
    rows = []
    for guest in found:
        waits = guests.wait_figures(guest)
        if not waits:
            continue
        realtime = [t for t in waits if t["realtime"]]
        normal = [t for t in waits if not t["realtime"]]
        rows.append([kernel_of(guest), "", "", "", "", "", ""])
        # Those that never waited (migration/N, irq_work/N, idle_inject/N,
        # ...) in one line, by the part of their names before the CPU.
        idle = [t for t in realtime if t["waits"] == 0]
        realtime = [t for t in realtime if t["waits"] > 0]
        if idle:
            kinds = sorted({t["name"].split("/")[0] for t in idle})
            rows.append([f"  {len(idle)} that never waited: {', '.join(kinds)}", "", "",
                         "0 ms", "0", f"<= {guests.TARGET_WAIT_MS:g} ms", verdict(True, False)])
        for thread in realtime:
            ok = thread["wait_max_ms"] <= guests.TARGET_WAIT_MS
            rows.append([f"  {thread['name']}", thread["cpu"], thread["class"],
                         f"{thread['wait_max_ms']:.3f} ms", str(thread["waits"]),
                         f"<= {guests.TARGET_WAIT_MS:g} ms", verdict(ok, False)])
        if normal:
            worst = max(normal, key=lambda t: t["wait_max_ms"])
            rows.append([f"  (normal class, the longest: {worst['name']})", worst["cpu"],
                         worst["class"], f"{worst['wait_max_ms']:.3f} ms", str(worst["waits"]),
                         "", ""])
        complaints = int(guest.log.get("complaints", "0"))
        log = ("no log" if guest.log.get("kept") != "1" else
               "clean" if complaints == 0 else f"{complaints} complaints")
        rows.append(["  the kernel's log: RCU stalls, hung tasks, lockups", "", "", log, "",
                     "none", verdict(guest.log.get("kept") == "1" and complaints == 0, False)])
        rows.extend([[f"    {line[:100]}", "", "", "", "", "", ""]
                     for line in guest.complaints])
        rows.append(None)
    if rows:
        table("GUESTS, KERNEL THREADS of the workers' CPUs at SCHED_FIFO/RR over the long run: "
              "each one's longest wait runnable and its count of waits",
              ["kernel / thread", "CPU", "class", "longest wait", "waits", "target",
               "verdict"], rows[:-1])


def launch_table(found, compared):
    rows = []
    few, many = guests.LAUNCH_COUNTS
    goal = many / few
    labels = {"tree": "the tree's program",
              "compared": compared or "the tree's program again (no --compare given)"}

    def ratio(rounds):
        return median([b / a for a, b in zip(rounds.get(few, []), rounds.get(many, []))])

    for guest in found:
        calls = guests.launch_calls(guest)
        for program, counts in guests.launch_figures(guest).items():
            reads = calls.get(program, {})
            times_ratio, read_ratio = ratio(counts), ratio(reads)
            rows.append([kernel_of(guest), labels.get(program, program),
                         " ".join(f"{ms / 1000:.1f}" for ms in counts.get(few, [])),
                         " ".join(f"{ms / 1000:.1f}" for ms in counts.get(many, [])),
                         f"{times_ratio:.1f}", f"<= {goal:.1f}",
                         verdict(times_ratio <= goal, False),
                         f"{median(reads.get(few, [])):.0f}", f"{median(reads.get(many, [])):.0f}",
                         f"{read_ratio:.1f}", verdict(read_ratio <= goal, False)])
        rows.append(None)
    if rows:
        table(f"GUESTS, LAUNCH in the 160-CPU machine: count written -> every report and "
              f"worker line, s of guest time, each round; ratio {many}/{few}, median of "
              f"the rounds'; and the read calls of the program up to then (/proc/PID/io "
              f"syscr), an exact count, medians", ["kernel", "program", f"{few} workers",
                                                    f"{many} workers", "ratio", "goal", "verdict",
                                                    f"reads, {few}", f"reads, {many}",
                                                    "ratio", "verdict"], rows[:-1])


def print_guests(results, compared):
    for suite, got in results.items():
        print(f"\n{suite}: run-vm status {got['status']}, {len(got['guests'])} records read")
    hold = results.get(guests.HOLD, {}).get("guests", [])
    if hold:
        hold_table(hold)
        hold_targets(hold)
        waits_table(hold)
    launch = results.get(guests.LAUNCH, {}).get("guests", [])
    if launch:
        launch_table(launch, compared)
