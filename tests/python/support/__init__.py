"""Helpers shared by the Python tests, the benchmarks and the examples: fake device trees,
simulated instruments, loopback peers, scenario children and the one way to run a child."""

from pathlib import Path

# The folder that holds this package: a child started with it on PYTHONPATH can
# `import support`.
TESTS = Path(__file__).resolve().parent.parent
REPO = TESTS.parent.parent
