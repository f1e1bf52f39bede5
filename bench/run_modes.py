"""What each run mode adds around the same discovery: tessul.SerialDiscovery's
discover() against discover_streaming(callback) and `await discover_async()`.

Uses a list-only SerialDiscovery (no probe command), which lists this machine's
serial ports from sysfs without opening any. Times each mode timeit-style (best of
several repeats of many calls, the modes taking turns, garbage collector off) and
prints the time per call and the ratio against discover(). Results are only
printed, never checked.

    .venv/bin/python bench/run_modes.py [--repeat 7] [--target 0.3] [--budget 40]
"""

import argparse
import asyncio
import gc
import time

import tessul
from common import calibrated_best, interpreter


def noop(match):
    pass


class AsyncTimer:
    """Times `await discover_async()` on one event loop kept across repeats, so that
    creating and closing a loop is not part of the figure."""

    def __init__(self, discovery, loop):
        self.discovery = discovery
        self.loop = loop

    async def _batch(self, number):
        discover_async = self.discovery.discover_async
        for _ in range(number):
            await discover_async()

    def timeit(self, number):
        enabled = gc.isenabled()
        gc.disable()
        try:
            t0 = time.perf_counter()
            self.loop.run_until_complete(self._batch(number))
            return time.perf_counter() - t0
        finally:
            if enabled:
                gc.enable()


class CallTimer:
    """timeit.Timer's timeit(number) for a plain call, without compiling a
    statement: the loop and the garbage-collector handling are the same as
    AsyncTimer's."""

    def __init__(self, fn, *args):
        self.fn = fn
        self.args = args

    def timeit(self, number):
        fn, args = self.fn, self.args
        enabled = gc.isenabled()
        gc.disable()
        try:
            t0 = time.perf_counter()
            for _ in range(number):
                fn(*args)
            return time.perf_counter() - t0
        finally:
            if enabled:
                gc.enable()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="repeats; the best is kept")
    parser.add_argument("--target", type=float, default=0.3,
                        help="seconds each repeat of each mode should last")
    parser.add_argument("--budget", type=float, default=40.0,
                        help="stop repeating after this many seconds")
    args = parser.parse_args()

    d = tessul.SerialDiscovery()
    loop = asyncio.new_event_loop()
    try:
        # The first calls build the runtimes (the asyncio bridge has its own).
        ports = [m.address for m in d.discover()]
        streamed = [m.address for m in d.discover_streaming(noop)]
        async def once():
            # discover_async() must be called with the loop running.
            return await d.discover_async()

        awaited = [m.address for m in loop.run_until_complete(once())]
        if not ports == streamed == awaited:
            print("warning: the modes list different ports; the comparison means little")

        modes = {
            "discover()": CallTimer(d.discover),
            "discover_streaming(cb)": CallTimer(d.discover_streaming, noop),
            "await discover_async()": AsyncTimer(d, loop),
        }
        numbers, best, repeats = calibrated_best(modes, args.target, args.repeat, args.budget)
    finally:
        loop.close()

    print(f"interpreter: {interpreter()}")
    print(f"ports listed on this machine: {len(ports)}"
          + (f" ({', '.join(ports[:4])}{', ...' if len(ports) > 4 else ''})" if ports else ""))
    print(f"best of {repeats} repeats (asked for {args.repeat}), each about "
          f"{args.target:.2f} s per mode; time per call")
    print(f"{'mode':<26}{'per call':>12}{'calls/repeat':>14}{'vs discover()':>15}"
          f"{'extra':>12}")
    base = best["discover()"]
    for name in modes:
        t, number = best[name], numbers[name]
        print(f"{name:<26}{t * 1e6:>9.1f} us{number:>14}{t / base:>15.2f}"
              f"{(t - base) * 1e6:>+9.1f} us")


if __name__ == "__main__":
    main()
