"""A subject's stdout, read as it arrives, without blocking."""

import os
import select
import time


class Output:
    """Everything a subject wrote to its stdout, with when each part came."""

    def __init__(self, process):
        self.fd = process.stdout.fileno()
        os.set_blocking(self.fd, False)
        self.data = b""
        self.closed = False
        self.arrivals = []  # (perf_counter, length of data) after each read

    def read_once(self, left):
        ready, _, _ = select.select([self.fd], [], [], left)
        if not ready:
            return
        try:
            chunk = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        if not chunk:
            self.closed = True
        self.data += chunk
        self.arrivals.append((time.perf_counter(), len(self.data)))

    def wait_for(self, done, timeout):
        """Reads until done(data) holds; False when the time runs out or
        the subject closed its output first."""
        deadline = time.perf_counter() + timeout
        while not done(self.data):
            left = deadline - time.perf_counter()
            if left <= 0 or self.closed:
                return False
            self.read_once(left)
        return True

    def first_after(self, length, start):
        """When the first byte past length came, from start."""
        return next(t for t, got in self.arrivals if got > length) - start
