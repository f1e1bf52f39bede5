"""List-only serial discovery: tessul against pyserial's comports().

Runs both in a child process that sees a fake device environment: a made-up sysfs
tree bind-mounted over /sys and a directory of empty files named like the ports
bind-mounted over /dev, in a private mount namespace (needs root and unshare). Times
`tessul.SerialDiscovery().discover()` (list-only: no port is opened) and
`serial.tools.list_ports.comports()` with 0 and with 32 listed ports, timeit-style
(best of several repeats of many calls, the two taking turns), and prints the time
per call and the speed-up pyserial/tessul. The goal tracked (speed-up >= 5x) is
reported, never enforced.

    .venv/bin/python bench/serial_list.py [--ports 0 32] [--repeat 7] [--target 0.3]
"""

import argparse
import json
import shlex
import subprocess
import tempfile
import time
from pathlib import Path

import device_children
from common import HERE, child_env, finish_child, serial_environment_ready, usb_serial_sysfs
from support import fakedev, runner  # fakedev: the fake device tree the tests use

GOAL = 5.0
# Hard limit on the time one child may take, whatever the options say.
CHILD_TIMEOUT = 50.0

def build_environment(root, n_ports):
    """A sysfs tree and a /dev directory with n_ports USB serial ports, ttyUSB0...

    pyserial reads the vendor and product ids of a USB port's device (and fails
    without them), so they are written as a real device would have them, along with
    the other attributes it reads; tessul's list-only discovery ignores them."""
    sys_root = root / "sys"
    dev_root = root / "dev"
    dev_root.mkdir()
    usb_serial_sysfs(fakedev, sys_root, n_ports)
    for i in range(n_ports):
        (dev_root / f"ttyUSB{i}").touch()
    return sys_root, dev_root


def run_child(sys_root, dev_root, params):
    """Runs the timing code in a child whose /sys and /dev are the fake ones; returns
    its parsed output, or raises RuntimeError."""
    shell = (f"mount --bind {shlex.quote(str(sys_root))} /sys && "
             f"mount --bind {shlex.quote(str(dev_root))} /dev && "
             'exec "$@"')
    # Run from this script's folder so that the working directory can never shadow the
    # installed module.
    child = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", shell, "sh",
         *runner.call(device_children.list_serial, **params)],
        env=child_env(), cwd=HERE, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    out, _ = finish_child(child, CHILD_TIMEOUT)
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ports", type=int, nargs="+", default=[0, 32],
                        help="listed ports of each fake environment (0 to 200)")
    parser.add_argument("--repeat", type=int, default=7, help="repeats; the best is kept")
    parser.add_argument("--target", type=float, default=0.3,
                        help="seconds each repeat of each library should last")
    parser.add_argument("--budget", type=float, default=40.0,
                        help="seconds of timing shared by all environments")
    args = parser.parse_args()
    if any(not 0 <= n <= 200 for n in args.ports):
        parser.error("--ports takes counts from 0 to 200")

    if not serial_environment_ready(fakedev):
        return
    print(f"best of up to {args.repeat} repeats, each about {args.target:.2f} s "
          "per library; time per call")
    print(f"{'ports':>5}{'listed (tessul/pyserial)':>26}{'tessul':>12}{'pyserial':>12}"
          f"{'speed-up':>10}  goal")
    verdicts = []
    start = time.perf_counter()
    for k, n_ports in enumerate(args.ports):
        # Each environment gets an equal share of what is left of the budget.
        left = args.budget - (time.perf_counter() - start)
        share = max(1.0, min(left / (len(args.ports) - k), CHILD_TIMEOUT - 10))
        with tempfile.TemporaryDirectory(prefix="tessul-bench-") as tmp:
            sys_root, dev_root = build_environment(Path(tmp), n_ports)
            try:
                out = run_child(sys_root, dev_root, {"repeat": args.repeat,
                                                     "target": args.target,
                                                     "budget": share})
            except RuntimeError as e:
                print(f"{n_ports:>5}  error: {e}")
                continue
        counts, best = out["counts"], out["best"]
        t_us, p_us = best["tessul"] * 1e6, best["pyserial"] * 1e6
        speedup = p_us / t_us
        met = speedup >= GOAL
        listed = f"{counts['tessul']}/{counts['pyserial']}"
        print(f"{n_ports:>5}{listed:>26}{t_us:>9.1f} us{p_us:>9.1f} us{speedup:>9.1f}x"
              f"  >= {GOAL:.0f}x {'met' if met else 'NOT met'}")
        if counts["tessul"] != n_ports or counts["pyserial"] != n_ports or not out["same"]:
            print(f"      warning: expected the same {n_ports} ports from both; the "
                  "comparison means little")
        if out["repeats"] < args.repeat:
            print(f"      note: {out['repeats']} repeats within the time budget")
        verdicts.append(f"{n_ports} ports: speed-up {speedup:.1f}x, goal >= {GOAL:.0f}x "
                        f"{'met' if met else 'not met'} (calls per repeat: tessul "
                        f"{out['numbers']['tessul']}, pyserial {out['numbers']['pyserial']})")
    print()
    for line in verdicts:
        print(line)


if __name__ == "__main__":
    main()
