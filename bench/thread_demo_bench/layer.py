"""What the program's platform layer reads of this kernel, asked of the
launcher built on it (launcher facts, a line of named fields): the
benchmark decides what may spin here by the layer's own reading, and keeps
no copy of its rule."""

import os
import subprocess

from . import BenchError


def facts(build, kernel=None):
    """The layer's facts under the kernel root (this kernel's own files
    where kernel is None): {name: text}."""
    argv = [os.path.join(build.dir, "launcher"), "facts"]
    argv += ["--kernel", kernel] if kernel else []
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=10, check=False)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{' '.join(argv)} did not end")
    text = done.stdout.decode(errors="replace")
    if done.returncode != 0:
        raise BenchError(f"{' '.join(argv)} failed with status {done.returncode}: {text}")
    return dict(word.split("=", 1) for word in text.split() if "=" in word)
