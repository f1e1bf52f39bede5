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
import os
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from support import fakedev  # noqa: E402  (the fake device tree the tests use)

GOAL = 5.0
# Hard limit on the time one child may take, whatever the options say.
CHILD_TIMEOUT = 50.0

# Runs in the child. PARAMS is prepended as a dict literal.
CHILD = """
import json, time, timeit
import serial.tools.list_ports
import tessul

tessul_call = tessul.SerialDiscovery().discover
pyserial_call = serial.tools.list_ports.comports
listed = {"tessul": sorted(m.address for m in tessul_call()),
          "pyserial": sorted(p.device for p in pyserial_call())}
counts = {kind: len(names) for kind, names in listed.items()}
same = listed["tessul"] == listed["pyserial"]

timers = {"tessul": timeit.Timer("f()", globals={"f": tessul_call}),
          "pyserial": timeit.Timer("f()", globals={"f": pyserial_call})}
deadline = time.perf_counter() + PARAMS["budget"]

# Calls per repeat: enough for each repeat of each kind to last about `target` s
# (and at least 4 calls).
numbers = {}
for kind, timer in timers.items():
    number = 1
    while True:
        took = timer.timeit(number)
        if took >= PARAMS["target"] / 8 or number >= 100_000 or time.perf_counter() > deadline:
            break
        number *= 4
    numbers[kind] = max(4, min(1_000_000, round(number * PARAMS["target"] / max(took, 1e-9))))

best = {kind: float("inf") for kind in timers}
repeats = 0
for _ in range(PARAMS["repeat"]):
    for kind, timer in timers.items():  # taking turns: a slow spell hits both alike
        best[kind] = min(best[kind], timer.timeit(numbers[kind]) / numbers[kind])
    repeats += 1
    if time.perf_counter() > deadline:
        break
print(json.dumps({"counts": counts, "same": same, "numbers": numbers, "repeats": repeats,
                  "best": best}))
"""


def build_environment(root, n_ports):
    """A sysfs tree and a /dev directory with n_ports USB serial ports, ttyUSB0...

    pyserial reads the vendor and product ids of a USB port's device (and fails
    without them), so they are written as a real device would have them, along with
    the other attributes it reads; tessul's list-only discovery ignores them."""
    sys_root = root / "sys"
    dev_root = root / "dev"
    dev_root.mkdir()
    tree = fakedev.FakeSysfs(sys_root)
    usb = sys_root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1"
    for i in range(n_ports):
        name = f"ttyUSB{i}"
        tree.add_usb_serial(name, port=i + 1)
        device = usb / f"1-{i + 1}"
        for attr, value in [("idVendor", "0403"), ("idProduct", "6001"),
                            ("bNumInterfaces", " 1"), ("serial", f"A{i:07d}"),
                            ("manufacturer", "FTDI"), ("product", "FT232R USB UART")]:
            (device / attr).write_text(value + "\n")
        (device / f"1-{i + 1}:1.0" / "interface").write_text("FT232R USB UART\n")
        (dev_root / name).touch()
    return sys_root, dev_root


def run_child(sys_root, dev_root, params):
    """Runs the timing code in a child whose /sys and /dev are the fake ones; returns
    its parsed output, or raises RuntimeError."""
    env = dict(os.environ)
    for key in ("TESSUL_WORKER_THREADS", "TESSUL_THREAD_NAME"):
        env.pop(key, None)
    shell = (f"mount --bind {shlex.quote(str(sys_root))} /sys && "
             f"mount --bind {shlex.quote(str(dev_root))} /dev && "
             'exec "$0" -c "$1"')
    code = f"PARAMS = {params!r}\n" + CHILD
    # Run from this script's folder so that the working directory can never shadow the
    # installed module.
    cwd = os.path.dirname(os.path.abspath(__file__))
    try:
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", shell,
             sys.executable, code],
            env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"child took more than {CHILD_TIMEOUT:.0f} s") from None
    if done.returncode != 0:
        raise RuntimeError(f"child failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout)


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

    reason = fakedev.namespaces_available()
    if reason:
        print(f"skipped: the fake device environment is unavailable ({reason})")
        return
    try:
        import serial  # noqa: F401  (checked here for a clear message)
    except ImportError:
        print("skipped: pyserial is not installed in this interpreter "
              "(bash scripts/setup.sh installs it)")
        return

    print(f"interpreter: {sys.executable} (Python {sys.version.split()[0]}), "
          f"pyserial {__import__('serial').VERSION}")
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
