"""The tables: launch, launch steps, hold, footprint, probe and placement."""

import os

from .hold import ROWS
from .kernel import cpu_list_text
from .rounds import median, percentile
from .steps import ALL as STEP_ALL, STEPS as STEP_ROWS, WAYS as STEP_WAYS

FLOORS = ("order", "self")
PEERS = ("chrt", "nice")


def table(title, headers, rows):
    """Prints rows under headers; a None row is a rule."""
    cells = [row for row in rows if row is not None]
    widths = [max(len(str(x[i])) for x in cells + [headers]) for i in range(len(headers))]
    rule = "+".join("-" * (w + 2) for w in widths)
    print()
    print(title)
    print(rule)
    print("|".join(f" {h:<{w}} " for h, w in zip(headers, widths)))
    print(rule)
    for row in rows:
        print(rule if row is None else "|".join(f" {str(v):<{w}} " for v, w in zip(row, widths)))
    print(rule)


def verdict(ok, smoke):
    return "" if smoke else ("met" if ok else "MISSED")


def ms(value):
    return f"{value:.3f} ms"


def per_round(mine, theirs):
    """The median of the ratios taken within each round."""
    return median([a / b for a, b in zip(mine, theirs)])


def launch_row(n, name, label, got, floor):
    times = got["ms"]
    ratio = "" if name == "order" else f"{per_round(times, floor):.2f} x order floor"
    return [str(n), label, ms(median(times)), ms(percentile(times, 0.9)), ms(max(times)),
            ms(median(got["first_ms"])), ratio, "", ""]


def program_targets(times, launches, smoke):
    """The launch targets of one build of the program against the floors;
    a miss in a count where another user's real-time threads held one of
    the workers' CPUs in some run says so."""
    order, self_ = launches["order"]["ms"], launches["self"]["ms"]
    over_order = per_round(times, order)
    over_self = per_round(times, self_)
    worst = max(times) / max(order)
    touched = sum(1 for got in launches.values() for seen in got["foreign"] if seen)

    def judged(ok):
        why = f" (others' real-time threads in {touched} runs)" if touched and not ok else ""
        return verdict(ok, smoke) + ("" if smoke else why)

    return [
        ["", "  median", "", "", "", "", f"{over_order:.2f} x order floor", "<= 1.25",
         judged(over_order <= 1.25)],
        ["", "  worst run", "", "", "", "", f"{worst:.2f} x order floor's worst", "<= 2",
         judged(worst <= 2)],
        ["", "  median (reference)", "", "", "", "", f"{over_self:.2f} x self-binding floor",
         "<= 1.25", judged(over_self <= 1.25)],
    ]


def launch_table(r, labels):
    rows = []
    for n, launches in sorted(r["launch"].items(), key=lambda item: int(item[0])):
        floor = launches["order"]["ms"]
        for name, got in launches.items():
            row = launch_row(n, name, labels.get(name, name), got, floor)
            if name in PEERS and "program" in launches:
                ratio = per_round(got["ms"], launches["program"]["ms"])
                row[6:] = [f"{ratio:.1f} x program", ">= 20", verdict(ratio >= 20, r["smoke"])]
            rows.append(row)
            if name not in FLOORS + PEERS:
                rows += program_targets(got["ms"], launches, r["smoke"])
        rows.append(None)
    runs = len(next(iter(r["launch"].values()))["order"]["ms"])
    table(f"LAUNCH: count written -> every report and worker line read; {runs} rounds",
          ["N", "subject", "median", "p90", "worst", "first byte", "per round", "target",
           "verdict"], rows[:-1])
    touched = [f"N = {n}: {sum(1 for got in launches.values() for seen in got['foreign'] if seen)}"
               f" of {sum(len(got['foreign']) for got in launches.values())}"
               for n, launches in sorted(r["launch"].items(), key=lambda item: int(item[0]))]
    print("launches with another user's real-time threads on the workers' CPUs: "
          + ", ".join(touched))


def steps_table(r):
    steps = r["steps"]

    def us(x):
        return "-" if x is None or x != x else f"{x:.0f} us"

    rows = [[label] + [us(steps[way][key]) for way in STEP_WAYS]
            for key, label, *_ in STEP_ROWS + [STEP_ALL]]
    table(f"LAUNCH STEPS: which step makes one order slower than another; N = {r['n']}, "
          f"medians over every worker of {r['step_runs']} runs",
          ["step", "program's order, real-time", "order floor, nice -20", "self-binding floor"],
          rows)


def alone_target(r, holds):
    """Alone, 99 % where the kernel lets a lone real-time thread run on;
    94 % where even the chrt peer alone held less: the budget throttles a
    lone real-time thread too, or (from 6.12) the fair server gave its 5 %
    to normal tasks that others ran on the workers' CPUs."""
    budget = r["machine"]["rt_budget"]
    chrt = holds.get("chrt")
    throttled = budget is not None and budget < 0.99 and (
        chrt is None or median(chrt["alone"]["held"]) < 0.99)
    return (0.94, ">= 94% (99% not shown: chrt alone < 99%)") if throttled else (0.99, ">= 99%")


def hold_judgement(r, holds, row, got):
    """The program's target in one row and whether it held it; where it
    did not and the hypervisor took time from its CPUs, how much."""
    held = median(got["held"])
    least, text = alone_target(r, holds) if row == "alone" else (0.94, ">= 94%")
    ok = held >= least
    if "chrt" in holds:
        ok = ok and held >= median(holds["chrt"][row]["held"]) - 0.01
        text += ", chrt - 1 pt"
    steal = median(got["steal"])
    unstolen = median(got["held_unstolen"])
    why = ""
    if not ok and steal >= 0.005:
        why = f" (steal {steal * 100:.1f}%; {'met' if unstolen >= least else 'missed'} unstolen)"
    return text, verdict(ok, r["smoke"]) + ("" if r["smoke"] else why)


def hold_row(r, holds, name, row, label):
    got = holds[name][row]
    held = median(got["held"])
    hog = median(got["hog"]) if got["hog"][0] is not None else None
    mark = "*" if any(got["foreign"]) else ""
    cells = [label, " / ".join(holds[name]["classes"]), f"{held * 100:.1f}%{mark}",
             f"{median(got['held_unstolen']) * 100:.1f}%",
             f"{median(got['delay']) * 1e3:.1f} ms",
             f"{median(got['stall']) * 1e3:.1f} ms ({max(got['stall']) * 1e3:.0f})",
             "" if hog is None else f"{hog * 100:.1f}%", f"{median(got['steal']) * 100:.1f}%"]
    if name == "program":
        return cells + list(hold_judgement(r, holds, row, got))
    return cells + ["", ""]


def hold_table(r, labels):
    holds = r["hold"]
    rows = []
    for row, title in ROWS:
        rows.append([title.upper(), "", "", "", "", "", "", "", "", ""])
        rows += [hold_row(r, holds, name, row, "  " + labels[name]) for name in holds]
        rows.append(None)
    for name, why in r["hold_skipped"].items():
        rows.append([f"  {labels[name]}: not run", why, "", "", "", "", "", "", "", ""])
    runs = len(holds["program"]["alone"]["held"])
    cells = [got[row] for got in holds.values() for row, _ in ROWS]
    touched = sum(1 for got in cells for seen in got["foreign"] if seen)
    pause = max(p for got in cells for p in got["pause"])
    table(f"HOLD: N = {r['n']} workers on CPUs {cpu_list_text(r['worker_cpus'])}, {runs} runs of "
          f"{r['window']:g} s; worst worker, medians (longest stall: worst run)",
          ["load / subject", "class", "held", "of unstolen", "run_delay/s", "longest stall", "hog",
           "steal", "target", "verdict"], rows if r["hold_skipped"] else rows[:-1])
    print(f"* another user's real-time threads were on the workers' CPUs in {touched} of "
          f"{runs * len(cells)} measurements (they share a CPU with an RR 1 worker in turns); "
          f"the sampler's longest pause {pause * 1e3:.1f} ms")


def footprint_table(r):
    at_n = r["launch"][r["n"]]
    program, floor = at_n["program"], at_n["self"]
    ratio = median(program["rss_kib"]) / median(floor["rss_kib"])
    rows = [
        ["resident once all run", f"{median(program['rss_kib']):.0f} KiB",
         f"{median(floor['rss_kib']):.0f} KiB", f"{ratio:.2f}", "<= 1.25",
         verdict(ratio <= 1.25, r["smoke"])],
        ["resident per worker", f"{median(program['rss_per_worker_kib']):.1f} KiB",
         f"{median(floor['rss_per_worker_kib']):.1f} KiB", "", "", ""],
    ]
    table(f"FOOTPRINT: VmRSS, N = {r['n']}",
          ["figure", "program", "self-binding floor", "program/floor", "target", "verdict"], rows)


def probe_table(r):
    cold, got = r["probe_cold"], r["probe"]

    def us(name):
        value = got.get(name)
        return "skipped" if value is None else f"{value:.2f} us"

    rows = [
        ["CountLogicalProcessors", f"{cold['first']:.1f} us (fresh process, first call; "
         f"median of {cold['runs']})", f"{us('CountLogicalProcessors')} (repeated)"],
        ["AssignDedicatedProcessor", f"{us('AssignDedicatedProcessor_Sleeping')} (sleeping "
         "thread)", f"{us('AssignDedicatedProcessor_Running')} (running thread)"],
        ["SetThreadPriority, time-critical", us("SetThreadPriority"), ""],
        ["SetThreadAffinityMask", f"{us('SetThreadAffinityMask_SameCpu')} (same CPU)",
         f"{us('SetThreadAffinityMask_NextCpu')} (next CPU)"],
        ["SetThreadAffinityMask, running thread", us("MoveRunningThread"), "(CPU 0 <-> 1)"],
    ]
    table("PROBE AND PLACEMENT: the program's core and layer; Google Benchmark medians",
          ["call", "value", "beside"], rows)


def print_run(r, labels):
    info = r["machine"]
    if r["program"] != os.path.join(r["build"], "thread-demo", "thread-demo"):
        print(f"\nprogram measured: {r['program']}")
    budget = info["rt_budget"]
    print(f"\nthread-demo benchmark{' (smoke)' if r['smoke'] else ''}: {info['cpu']}, "
          f"{info['cpus']} CPUs, Linux {info['kernel']}, {info['date']}, autogroup "
          f"{'on' if info['autogroup'] else 'off'}, real-time budget "
          f"{'off' if budget is None else f'{budget * 100:.0f}%'}"
          f"{'' if info['root'] else ', not root'}")
    for note in r["notes"]:
        print(f"note: {note}")
    launch_table(r, labels)
    if r["steps"]:
        steps_table(r)
    hold_table(r, labels)
    footprint_table(r)
    probe_table(r)
