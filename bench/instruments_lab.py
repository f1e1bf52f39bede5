"""`tessul instruments` on the lab of ten simulated LAN instruments (tests/python/
support/instlab.py: three instrument namespaces on a /24 bridge, avahi-daemon in one),
beside the baseline `lxi discover -t 1` (lxi-tools: a VXI-11 broadcast GETPORT and one
second of listening) on the same lab. Prints the median of each and their ratio, and
the instruments and VISA names each found. Needs root, avahi-daemon and lxi."""

from __future__ import annotations

import argparse
import contextlib
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path


from support import instlab, runner


def timed(lab, argv, env=None):
    started = time.monotonic()
    done = runner.run(argv, netns=lab.pc, timeout=120, stdin=runner.DEVNULL, env=env)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stderr}")
    return seconds, done


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--table", action="store_true", help="also print one run's table")
    args = parser.parse_args()
    with contextlib.ExitStack() as stack, tempfile.TemporaryDirectory() as tmp:
        lab = instlab.InstrumentLab(stack.callback, Path(tmp))
        instlab.ten_instruments(lab)
        ours, theirs = [], []
        for _ in range(args.repeat):
            seconds, done = timed(lab, [sys.executable, "-m", "tessul_cli", "instruments",
                                        "--subnet", instlab.SUBNET, "--json", "-q"])
            ours.append(seconds)
            rows = [json.loads(line) for line in done.stdout.splitlines()]
            found = [r for r in rows if r["kind"] == "instrument"]
            # lxi is not built with the sanitizers a sanitized run would preload.
            seconds, lxi = timed(lab, ["lxi", "discover", "-t", "1"], env={"LD_PRELOAD": None})
            theirs.append(seconds)
        names = sum(len(r["resources"]) for r in found)
        lxi_found = lxi.stdout.count("Found \"")
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"tessul instruments: {a:.2f} s median of {args.repeat}, {len(found)} instruments, "
              f"{names} ways to open them")
        print(f"lxi discover -t 1:  {b:.2f} s median of {args.repeat}, {lxi_found} instruments "
              "(VXI-11 broadcast only)")
        print(f"ratio: {a / b:.2f}")
        if args.table:
            _, done = timed(lab, [sys.executable, "-m", "tessul_cli", "instruments",
                                  "--subnet", instlab.SUBNET])
            print(done.stdout + done.stderr)


if __name__ == "__main__":
    main()
