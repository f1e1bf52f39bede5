"""USB discovery: tessul's device list against pyudev's, and hot-plug latency.

Runs in children that see a fake USB environment (tests/python/support/fakeusb.py): a
made-up sysfs USB tree bind-mounted over /sys, in private mount and network
namespaces (needs root and unshare), where kernel-style uevents are sent to the
child's own uevent group, never the host's.

- list: `tessul.UsbDiscovery().discover()` against pyudev's
  `Context().list_devices(subsystem="usb", DEVTYPE="usb_device")` reading the same
  six attributes of each device, over 64 listed devices, timeit-style; prints the
  time per call and the speed-up pyudev/tessul (goal >= 3x, reported, never
  enforced). pyudev is installed into the running virtual environment with pip when
  missing (--no-install to skip that); without it this part prints a skip line.
- hotplug: the time from sending a device's "add" uevent to `on_added` being called
  in a running `UsbDiscovery.watch`, and from its "remove" uevent to `on_removed`,
  over --events plug/unplug cycles; prints median, p90, p99 and max (goal: median
  add latency < 5 ms, reported, never enforced).

    .venv/bin/python bench/usb.py [--only list,hotplug] [--devices 64] [--repeat 7]
                                  [--target 0.3] [--events 200] [--no-install]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import device_children
from common import child_path, finish_child, interpreter
from support import fakeusb, runner  # fakeusb: the fake USB environment the tests use

LIST_GOAL = 3.0
LATENCY_GOAL_MS = 5.0
# Hard limit on the time one child may take, whatever the options say.
CHILD_TIMEOUT = 50.0

def build_tree(root, n_devices):
    """n_devices listed usb_devices: root hubs of buses 1, 2, ... each followed by up
    to 15 devices on its ports, with their interfaces, as fakeusb lays them out."""
    tree = fakeusb.FakeUsbTree(root)
    made = 0
    bus = 1
    while made < n_devices:
        tree.add_root_hub(bus)
        made += 1
        for port in range(1, 16):
            if made >= n_devices:
                break
            i = made
            tree.add_device(f"{bus}-{port}", 0x303A if i % 2 else 0x0403, 0x1000 + i,
                            manufacturer="Espressif" if i % 2 else "FTDI",
                            product=f"Device {i}", serial=f"S{i:05d}" if i % 3 else None,
                            interfaces=(2, 10) if i % 2 else (0xFF,))
            made += 1
        bus += 1
    return tree


def run_child(sys_root, function, params):
    """Runs a function of device_children in a child of the fake USB environment;
    returns its parsed last line, or raises RuntimeError."""
    child = runner.spawn(runner.call(function, **params), sys_root=sys_root, private_net=True,
                         env={**fakeusb.usb_env(), "PYTHONPATH": child_path()}, cwd="/",
                         stdin=subprocess.DEVNULL)
    out, _ = finish_child(child, CHILD_TIMEOUT)
    return json.loads(out.splitlines()[-1])


def ensure_pyudev(install):
    """None when pyudev can be imported (installing it into the running virtual
    environment first if allowed), else why not."""
    probe = [sys.executable, "-c", "import pyudev"]
    if subprocess.run(probe, capture_output=True, timeout=30).returncode == 0:
        return None
    if not install:
        return "pyudev is not installed (--no-install given)"
    if sys.prefix == sys.base_prefix:
        return "pyudev is not installed and this interpreter is not a virtual environment"
    print("installing pyudev into the virtual environment for this benchmark ...")
    try:
        done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "pyudev"],
                              capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired:
        return "pip install pyudev took more than 180 s"
    if done.returncode != 0 or subprocess.run(probe, capture_output=True,
                                              timeout=30).returncode != 0:
        lines = (done.stderr or done.stdout).strip().splitlines()
        return "pip install pyudev failed: " + (lines[-1] if lines else "no output")
    return None


def bench_list(args):
    print(f"== list: {args.devices} listed devices, best of up to {args.repeat} repeats, "
          f"each about {args.target:.2f} s per library; time per call")
    reason = ensure_pyudev(not args.no_install)
    if reason:
        print(f"skipped: {reason}")
        return None
    with tempfile.TemporaryDirectory(prefix="tessul-bench-") as tmp:
        root = Path(tmp) / "sys"
        build_tree(root, args.devices)
        params = {"repeat": args.repeat, "target": args.target, "budget": args.budget}
        try:
            out = run_child(root, device_children.list_usb, params)
        except RuntimeError as e:
            print(f"error: {e}")
            return None
    counts, best = out["counts"], out["best"]
    t_us, p_us = best["tessul"] * 1e6, best["pyudev"] * 1e6
    speedup = p_us / t_us
    met = speedup >= LIST_GOAL
    print(f"pyudev {out['pyudev']}")
    print(f"{'devices':>7}{'listed (tessul/pyudev)':>24}{'tessul':>12}{'pyudev':>12}"
          f"{'speed-up':>10}  goal")
    listed = f"{counts['tessul']}/{counts['pyudev']}"
    print(f"{args.devices:>7}{listed:>24}{t_us:>9.1f} us{p_us:>9.1f} us{speedup:>9.1f}x"
          f"  >= {LIST_GOAL:.0f}x {'met' if met else 'NOT met'}")
    if counts["tessul"] != args.devices or counts["pyudev"] != args.devices or not out["same"]:
        print(f"        warning: expected the same {args.devices} devices from both; the "
              "comparison means little")
    if out["repeats"] < args.repeat:
        print(f"        note: {out['repeats']} repeats within the time budget")
    return (f"list: speed-up {speedup:.1f}x, goal >= {LIST_GOAL:.0f}x "
            f"{'met' if met else 'not met'} (calls per repeat: tessul "
            f"{out['numbers']['tessul']}, pyudev {out['numbers']['pyudev']})")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1)))]


def bench_hotplug(args):
    print(f"== hotplug: {args.events} plug/unplug cycles after {args.warmup} warm-up "
          "cycles; uevent sent -> callback")
    with tempfile.TemporaryDirectory(prefix="tessul-bench-") as tmp:
        root = Path(tmp) / "sys"
        fakeusb.FakeUsbTree(root).add_root_hub(1)
        params = {"events": args.events, "warmup": args.warmup, "budget": args.budget}
        try:
            out = run_child(root, device_children.hotplug, params)
        except RuntimeError as e:
            print(f"error: {e}")
            return None
    if out["failure"]:
        print(f"error: {out['failure'][0]}")
    if not out["adds"]:
        return None
    print(f"{'event':>8}{'n':>6}{'median':>10}{'p90':>10}{'p99':>10}{'max':>10}")
    rows = {}
    for kind, values in (("add", out["adds"]), ("remove", out["removes"])):
        ms = [v * 1e3 for v in values]
        rows[kind] = (statistics.median(ms), percentile(ms, 99))
        print(f"{kind:>8}{len(ms):>6}{statistics.median(ms):>7.3f} ms{percentile(ms, 90):>7.3f} ms"
              f"{percentile(ms, 99):>7.3f} ms{max(ms):>7.3f} ms")
    if len(out["adds"]) < args.events:
        print(f"        note: {len(out['adds'])} cycles within the time budget")
    median, p99 = rows["add"]
    met = median < LATENCY_GOAL_MS
    return (f"hotplug: add latency median {median:.3f} ms, p99 {p99:.3f} ms, goal median "
            f"< {LATENCY_GOAL_MS:.0f} ms {'met' if met else 'not met'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="list,hotplug",
                        help="comma-separated parts to run: list, hotplug")
    parser.add_argument("--devices", type=int, default=64,
                        help="listed devices of the list part (1 to 500)")
    parser.add_argument("--repeat", type=int, default=7, help="repeats; the best is kept")
    parser.add_argument("--target", type=float, default=0.3,
                        help="seconds each repeat of each library should last")
    parser.add_argument("--events", type=int, default=200,
                        help="timed plug/unplug cycles of the hotplug part")
    parser.add_argument("--warmup", type=int, default=10, help="untimed cycles first")
    parser.add_argument("--budget", type=float, default=30.0,
                        help="seconds of timing allowed to each part")
    parser.add_argument("--no-install", action="store_true",
                        help="do not pip-install pyudev when it is missing")
    args = parser.parse_args()
    parts = [p.strip() for p in args.only.split(",") if p.strip()]
    if not set(parts) <= {"list", "hotplug"} or not parts:
        parser.error("--only takes list and/or hotplug")
    if not 1 <= args.devices <= 500:
        parser.error("--devices takes a count from 1 to 500")
    args.budget = min(args.budget, CHILD_TIMEOUT - 15)

    reason = fakeusb.namespaces_available()
    if reason:
        print(f"skipped: the fake USB environment is unavailable ({reason})")
        return
    print(f"interpreter: {interpreter()}")
    verdicts = []
    for part in parts:
        verdict = bench_list(args) if part == "list" else bench_hotplug(args)
        if verdict:
            verdicts.append(verdict)
        print()
    for line in verdicts:
        print(line)


if __name__ == "__main__":
    main()
