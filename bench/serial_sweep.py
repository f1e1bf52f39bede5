"""Probing sweep over 16 serial ports: tessul against a sequential pyserial loop.

Sixteen simulated instruments (tests/python/support/siminst.py) live in this process on
pseudo-terminal masters; each answers `*IDN?` with `ACME,DMM-<i>` after 100 ms, and
only at 19200 baud, the second of the rates tried (9600, 19200, 38400). A child
process sees a fake device environment (tests/python/support/fakedev.py: a made-up /sys
listing ttyUSB0..15 and a small /dev whose ttyUSBn are bind-mounted onto the ptys,
in a private mount namespace; needs root and unshare) and times there

- tessul's sweep: `SerialDiscovery(probe_command=..., baud_rates=..., timeout_ms=300,
  response_terminator=b"\\r\\n").discover()`, which probes all ports at once;
- a plain sequential pyserial loop doing the same probing port after port;
- one port's probe with tessul (the preferred port alone, the sweep filtered away).

It prints the best wall time of each over a few rounds, the speed-up pyserial loop /
tessul sweep (goal >= 8x) and the ratio sweep / one port's probe (goal <= 1.5x), and
the process's threads right after the sweep and again once idle blocking threads
have had time to retire. The goals are reported, never enforced.

    .venv/bin/python bench/serial_sweep.py [--repeat 3] [--budget 30] [--idle 11]
"""

import argparse
import json
import subprocess
import tempfile
from pathlib import Path

import device_children
from common import (HERE, check_range, child_path, finish_child, serial_environment_ready,
                    usb_serial_sysfs, verdict)
from support import fakedev, runner  # fakedev: the fake device tree the tests use
from support.siminst import Instrument  # the simulated instruments the tests use

N_PORTS = 16
COMMAND = b"*IDN?\n"
TERMINATOR = b"\r\n"
RATES = [9600, 19200, 38400]
ANSWER_RATE = 19200
DELAY = 0.1  # seconds an instrument takes to answer
TIMEOUT_MS = 300
SPEEDUP_GOAL = 8.0
RATIO_GOAL = 1.5
# Hard limit on the child, whatever the options say; the instruments outlive it.
CHILD_TIMEOUT = 55.0

def run_child(sys_root, params):
    """Starts the instruments, runs the timing code in a child that sees them as
    /dev/ttyUSB0..; returns the child's parsed output, or raises RuntimeError. The
    instruments are closed before this returns, whatever happens."""
    instruments = []
    try:
        for i in range(N_PORTS):
            instruments.append(Instrument(f"ACME,DMM-{i}".encode() + TERMINATOR,
                                          rate=ANSWER_RATE, delay=DELAY, command=COMMAND,
                                          lifetime=CHILD_TIMEOUT + 5))
        devices = {f"ttyUSB{i}": inst.path for i, inst in enumerate(instruments)}
        # Run from this script's folder so that the working directory can never shadow
        # the installed module.
        child = fakedev.spawn_argv(sys_root, runner.call(device_children.serial_sweep, **params),
                                   devices=devices, env={"PYTHONPATH": child_path()},
                                   stdin=subprocess.DEVNULL, cwd=HERE)
        out, err = finish_child(child, CHILD_TIMEOUT)
        try:
            result = json.loads(out.splitlines()[-1])
        except (IndexError, ValueError):
            raise RuntimeError(f"child printed no result:\n{out}{err}") from None
    finally:
        for inst in instruments:
            inst.close()
    # What the instruments saw, read once their threads have stopped.
    probes = {}
    for inst in instruments:
        for rate in inst.probes:
            probes[rate] = probes.get(rate, 0) + 1
    result["probes"] = probes
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds (1 to 5); the best time of each is kept")
    parser.add_argument("--budget", type=float, default=30.0,
                        help="seconds of timing rounds (5 to 35)")
    parser.add_argument("--idle", type=float, default=11.0,
                        help="seconds to wait before counting threads again (0 to 12)")
    args = parser.parse_args()
    check_range(parser, "--repeat", args.repeat, 1, 5)
    check_range(parser, "--budget", args.budget, 5, 35, "seconds")
    check_range(parser, "--idle", args.idle, 0, 12, "seconds")

    if not serial_environment_ready(fakedev):
        return
    print(f"{N_PORTS} simulated instruments answering {COMMAND!r} after {DELAY * 1000:.0f} ms, "
          f"only at {ANSWER_RATE} of rates {RATES}; timeout {TIMEOUT_MS} ms per rate")
    params = {"repeat": args.repeat, "budget": args.budget, "idle": args.idle,
              "command": COMMAND.decode("latin-1"), "terminator": TERMINATOR.decode("latin-1"),
              "rates": RATES, "timeout_ms": TIMEOUT_MS}
    with tempfile.TemporaryDirectory(prefix="tessul-bench-") as tmp:
        sys_root = Path(tmp) / "sys"
        usb_serial_sysfs(fakedev, sys_root, N_PORTS)
        try:
            out = run_child(sys_root, params)
        except RuntimeError as e:
            print(f"error: {e}")
            return

    best, times, found = out["best"], out["times"], out["found"]
    print(f"best of {out['rounds']} rounds (wall time per call; all rounds in brackets)")
    rows = [("tessul sweep", "sweep", N_PORTS), ("pyserial loop", "pyserial", N_PORTS),
            ("tessul one port", "single", 1)]
    for label, kind, expected in rows:
        every = ", ".join(f"{t:.3f}" for t in times[kind])
        print(f"  {label:<16}{best[kind]:>8.3f} s   found {len(found[kind]):>2}/{expected}"
              f"   [{every}]")
        if len(found[kind]) != expected:
            print(f"    warning: expected {expected} answering ports; the figures mean little")
    if found["sweep"] != found["pyserial"]:
        print("    warning: the sweep and the pyserial loop found different answers")
    if out["rounds"] < args.repeat:
        print(f"  note: {out['rounds']} rounds within the {args.budget:.0f} s budget")
    if len(out["listed"]) != N_PORTS:
        print(f"  warning: pyserial lists {len(out['listed'])} ports, not {N_PORTS}")

    seen = ", ".join(f"{count} at {rate}" for rate, count in sorted(
        out["probes"].items(), key=lambda item: (item[0] is None, item[0] or 0)))
    print(f"  probes the instruments saw in all: {seen or 'none'}")

    speedup = best["pyserial"] / best["sweep"]
    ratio = best["sweep"] / best["single"]
    th = out["threads"]
    print()
    print(f"speed-up pyserial loop / tessul sweep: {speedup:.1f}x  "
          f"(goal >= {SPEEDUP_GOAL:.0f}x: {verdict(speedup >= SPEEDUP_GOAL)})")
    print(f"sweep / one port's probe:              {ratio:.2f}x  "
          f"(goal <= {RATIO_GOAL}x: {verdict(ratio <= RATIO_GOAL)})")
    print(f"threads after import:           {th['import']['total']:>3} in all, "
          f"{th['import']['workers']:>3} named tessul-worker")
    print(f"threads right after the sweep:  {th['sweep']['total']:>3} in all, "
          f"{th['sweep']['workers']:>3} named tessul-worker")
    later = f"threads {args.idle:.0f} s later:"
    print(f"{later:<32}{th['idle']['total']:>3} in all, "
          f"{th['idle']['workers']:>3} named tessul-worker")
    others = {n: c for n, c in th["sweep"]["names"].items() if n != "tessul-worker"}
    print(f"  (other thread names right after the sweep: {others})")


if __name__ == "__main__":
    main()
