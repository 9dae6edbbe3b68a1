"""The one failure the benchmark reports as its own."""


class BenchError(Exception):
    """The benchmark itself broke: a build, a subject or a parse failed."""
