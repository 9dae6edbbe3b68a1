"""The program's texts, read from the core's demo/texts.h, where the
program and the benchmark's C++ programs take them from too: the output of
every subject is judged against them byte for byte, and a change of the
header is a change here. The report's spelling ("asigning") is the
program's own and stays as it is."""

import os
import re

from . import BenchError

HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "demo", "texts.h")

LITERAL = r'"(?:[^"\\\n]|\\.)*"'
# constexpr char Name[] = "..." "...";  or  #define NAME "..." "..."
DEFINITION = re.compile(rf'(?:constexpr char (\w+)\[\] =|#define (\w+))((?:\s*{LITERAL})+)')
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"'}
# A printf conversion of the header's formats: its length modifiers mean
# nothing to Python's % formatting, which takes no "ll".
CONVERSION = re.compile(r"%(?:hh|h|ll|l|z)?([dus])")


def unescaped(literal):
    def one(match):
        if match.group(1) not in ESCAPES:
            raise BenchError(f"{HEADER}: escape \\{match.group(1)} not understood")
        return ESCAPES[match.group(1)]

    return re.sub(r"\\(.)", one, literal[1:-1])


def read_header(path=HEADER):
    """Every text of the header by its name, the formats with Python's
    conversions in place of C's."""
    with open(path) as f:
        # Line continuations of the #defines, and the comments, which may
        # quote a text themselves.
        code = re.sub(r"^\s*//.*$", "", f.read().replace("\\\n", ""), flags=re.M)
    found = {}
    for match in DEFINITION.finditer(code):
        text = "".join(unescaped(one) for one in re.findall(LITERAL, match.group(3)))
        found[match.group(1) or match.group(2)] = CONVERSION.sub(
            lambda c: "%s" if c.group(1) == "s" else "%d", text)
    return found


def need(texts, name):
    if name not in texts:
        raise BenchError(f"{HEADER} has no {name}")
    return texts[name]


TEXTS = read_header()
BANNER = need(TEXTS, "BannerText")
PROMPT = need(TEXTS, "PromptText")
REPORT_OK = need(TEXTS, "SUCCESS_REPORT_FORMAT")  # % (cpu, mask)
REPORT_ERROR = need(TEXTS, "REFUSAL_REPORT_FORMAT")  # % (cpu, code)
RUNNING = need(TEXTS, "WORKER_LINE_FORMAT")  # % number

# The fixed parts that mark each message in a stream of them: what follows
# a report's last field, what comes before a refusal's first, what follows
# a worker's number.
REPORT_OK_MARK = REPORT_OK.rsplit("%d", 1)[1].encode()
REPORT_ERROR_MARK = REPORT_ERROR.split("%d", 1)[0].encode()
RUNNING_MARK = RUNNING.split("%d", 1)[1].encode()


def mask_text(cpu):
    """The mask as the 64-bit program shows it: the CPU's bit in its
    group of 64, as the signed machine word."""
    mask = 1 << (cpu % 64)
    return mask - (1 << 64) if mask >= 1 << 63 else mask


def placed_messages(cpus, reports=True):
    """The messages of workers 1, 2, ... placed on the CPUs given in turn
    (the program's rotation over the online CPUs), in no order."""
    lines = [RUNNING % i for i in range(1, len(cpus) + 1)]
    if not reports:
        return lines
    return [REPORT_OK % (cpu, mask_text(cpu)) for cpu in cpus] + lines


def counts(data):
    """(reports, worker lines) found in the output so far."""
    reports = data.count(REPORT_OK_MARK) + data.count(REPORT_ERROR_MARK)
    return reports, data.count(RUNNING_MARK)


def difference(data, head, messages):
    """None when data is head followed by the messages in any order (each
    written whole), else what differs."""
    text = data.decode(errors="replace")
    if not text.startswith(head):
        return f"does not begin with {head!r}"
    rest = text[len(head):]
    # Longest first: worker 1's line is the tail of worker 11's.
    for message in sorted(messages, key=len, reverse=True):
        at = rest.find(message)
        if at < 0:
            return f"lacks {message!r}"
        rest = rest[:at] + rest[at + len(message):]
    return f"has more: {rest!r}" if rest else None
