"""The interleaved rounds that every repeated measurement runs in: each
round measures every subject once, back to back, in an order that rotates
from round to round, so that a slow spell of the shared machine falls on
all of them alike and a ratio taken within one round compares like with
like."""

import statistics
import time


def rotated(names, round_number):
    shift = round_number % len(names)
    return names[shift:] + names[:shift]


def interleaved(names, count, measure, pause=0.05):
    """count rounds of measure(name) over the names; one dict a round."""
    rounds = []
    for round_number in range(count):
        got = {}
        for name in rotated(list(names), round_number):
            got[name] = measure(name)
            time.sleep(pause)
        rounds.append(got)
    return rounds


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def percentile(values, fraction):
    """The nearest-rank percentile: the smallest value with at least that
    fraction of the values at or below it."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, -(-len(ordered) * fraction // 1))
    return ordered[int(rank) - 1]
