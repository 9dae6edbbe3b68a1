"""The thread-demo benchmark's driver, behind bench/run.

    groups    processes in groups of their own, and their cleanup
    kernel    what the kernel reports: /proc, the place, the machine; it
              only reads, and starts nothing
    texts     the program's texts, the one copy the output is judged by
    subjects  the programs measured: the program, the floors, the peers
    launch    one launch timed from the count to the last line
    rounds    the interleaved rounds every measurement runs in
    hold      how well each worker holds its CPU, under four loads
    steps     the launch step by step (the launcher's stamps)
    probes    the probe and placement costs (probe_bench)
    build     the tools and the Release build in build/bench
    report    the tables
    cli       the command line, the shared setup, run and compare

BenchError, below, is the one failure the benchmark reports as its own.
"""


class BenchError(Exception):
    """The benchmark itself broke: a build, a subject or a parse failed.
    The one failure the benchmark reports as its own."""
