"""The program's texts as it writes them: the one copy on the Python side,
against which the output of the program and of the floors is judged byte
for byte. The report's spelling ("asigning") is the program's own and
stays as it is."""

BANNER = "\t Thread Demo\n"
PROMPT = "Enter the number of threads : "
REPORT_OK = ("Successfully assigned the dedicated logical processor 'CPU {cpu}' with "
             "affinity mask ({mask}) to the data acquisition thread.")
REPORT_ERROR = ("Error asigning a dedicated logical processor 'CPU {cpu}' to the data "
                "acquisition thread. Error code: {code}\n")
RUNNING = "{number} Thread is Running!\n"

# The fixed parts that mark each message in a stream of them.
REPORT_OK_MARK = REPORT_OK.rsplit("}", 1)[1].encode()
REPORT_ERROR_MARK = REPORT_ERROR.split("{", 1)[0].encode()
RUNNING_MARK = RUNNING.split("}", 1)[1].encode()


def mask_text(cpu):
    """The mask as the 64-bit program shows it: the signed machine word."""
    mask = 1 << cpu
    return str(mask - (1 << 64) if mask >= 1 << 63 else mask)


def placed_messages(n, reports=True):
    """The messages of n workers placed on CPUs 0 to n-1, in no order."""
    lines = [RUNNING.format(number=i) for i in range(1, n + 1)]
    if not reports:
        return lines
    return [REPORT_OK.format(cpu=k, mask=mask_text(k)) for k in range(n)] + lines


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
    # Longest first: "1 Thread is Running!" is the tail of "11 Thread...".
    for message in sorted(messages, key=len, reverse=True):
        at = rest.find(message)
        if at < 0:
            return f"lacks {message!r}"
        rest = rest[:at] + rest[at + len(message):]
    return f"has more: {rest!r}" if rest else None
