"""The children of serial_list.py, serial_sweep.py and usb.py, run by `runner.call` in a
fake device environment (a made-up /sys, and a /dev of its own): each prints its
result as its last line, as JSON."""

import collections
import json
import os
import threading
import time
import timeit

from common import calibrated_best


def _compare_calls(calls, rows, target, repeat, budget, **extra):
    """Lists once with each of `calls` (name: function), compares what `rows` (name:
    function of that list, to sorted rows) makes of them, then times the calls taking
    turns (`calibrated_best`). Prints the counts, whether the rows agree, the calls per
    repeat, the repeats and the best time per call, with `extra`."""
    listed = {kind: rows[kind](call()) for kind, call in calls.items()}
    counts = {kind: len(found) for kind, found in listed.items()}
    first, second = listed.values()
    timers = {kind: timeit.Timer("f()", globals={"f": call}) for kind, call in calls.items()}
    numbers, best, repeats = calibrated_best(timers, target, repeat, budget)
    print(json.dumps({"counts": counts, "same": first == second, "numbers": numbers,
                      "repeats": repeats, "best": best, **extra}))


# ---------------------------------------------------------------- serial_list.py


def list_serial(target, repeat, budget):
    """List-only tessul against pyserial's comports()."""
    import serial.tools.list_ports
    import tessul
    _compare_calls(
        {"tessul": tessul.SerialDiscovery().discover,
         "pyserial": serial.tools.list_ports.comports},
        {"tessul": lambda found: sorted(m.address for m in found),
         "pyserial": lambda found: sorted(p.device for p in found)},
        target, repeat, budget)


# ---------------------------------------------------------------- usb.py


def list_usb(target, repeat, budget):
    """tessul's USB listing against pyudev's, reading the same attributes."""
    import pyudev
    import tessul

    def tessul_call():
        return tessul.UsbDiscovery().discover()

    def pyudev_call():
        out = []
        for device in pyudev.Context().list_devices(subsystem="usb", DEVTYPE="usb_device"):
            a = device.attributes
            vid, pid, cls = a.get("idVendor"), a.get("idProduct"), a.get("bDeviceClass")
            if vid is None or pid is None:
                continue
            strings = [a.get(k) for k in ("manufacturer", "product", "serial")]
            out.append((int(vid, 16), int(pid, 16), int(cls, 16) if cls is not None else 0,
                        *[s.decode("utf-8", "replace") if s is not None else None
                          for s in strings]))
        return out

    _compare_calls(
        {"tessul": tessul_call, "pyudev": pyudev_call},
        {"tessul": lambda found: sorted((m.vendor_id, m.product_id,
                                         m.info.get("serial_number")) for m in found),
         "pyudev": lambda found: sorted((d[0], d[1], d[5]) for d in found)},
        target, repeat, budget, pyudev=pyudev.__version__)


def hotplug(events, warmup, budget):
    """The main thread runs the watch; a driver thread plugs and unplugs one device per
    cycle and times each uevent from just before it is sent to the callback."""
    import tessul
    from support import fakeusb

    tree = fakeusb.FakeUsbTree("/sys")
    token = tessul.CancellationToken()
    arrived = threading.Event()
    stamp = [0.0]
    failure = []

    def on_added(m):
        stamp[0] = time.perf_counter()
        arrived.set()

    on_removed = on_added
    device = dict(name="1-1", vid=0x303A, pid=0x1001, manufacturer="Espressif",
                  product="USB JTAG/serial debug unit", interfaces=(2, 10, 0xFF))

    def cycle(serial, seq):
        # The device's own add uevent first (timed), then those of its interfaces and
        # the binds, as the kernel sends them.
        tree.add_device(**device, serial=serial)
        payloads = tree.plug_uevents("1-1", seq)
        arrived.clear()
        sent = time.perf_counter()
        fakeusb.send_uevents(payloads[:1])
        if not arrived.wait(5):
            raise TimeoutError("no on_added within 5 s")
        added = stamp[0] - sent
        fakeusb.send_uevents(payloads[1:])
        # The interfaces' unbind and remove first, then the device's unbind, then its
        # remove (timed).
        payloads = tree.unplug_uevents("1-1", seq + 50)
        tree.remove_device("1-1")
        fakeusb.send_uevents(payloads[:-1])
        arrived.clear()
        sent = time.perf_counter()
        fakeusb.send_uevents(payloads[-1:])
        if not arrived.wait(5):
            raise TimeoutError("no on_removed within 5 s")
        return added, stamp[0] - sent

    def driver():
        try:
            fakeusb.wait_for_listener()
            for i in range(warmup):
                cycle(f"W{i}", 100 * i)
            for i in range(events):
                a, r = cycle(f"E{i}", 100 * (warmup + i))
                adds.append(a)
                removes.append(r)
                if time.perf_counter() > deadline:
                    break
        except Exception as e:
            failure.append(f"{type(e).__name__}: {e}")
        finally:
            token.cancel()

    adds, removes = [], []
    deadline = time.perf_counter() + budget
    threading.Thread(target=driver, daemon=True).start()
    tessul.UsbDiscovery(cancellation_token=token).watch(on_added, on_removed, None)
    print(json.dumps({"adds": adds, "removes": removes, "failure": failure}))


# ---------------------------------------------------------------- serial_sweep.py


def _threads():
    names = collections.Counter()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:  # the thread ended meanwhile
            pass
    return {"total": sum(names.values()), "workers": names["tessul-worker"],
            "names": dict(names)}


def serial_sweep(command, terminator, rates, timeout_ms, repeat, budget, idle):
    """tessul's concurrent probe of every port, tessul probing one port and a
    sequential pyserial loop, taking turns for `repeat` rounds (while `budget` seconds
    allow); then the threads left after `idle` seconds. `command` and `terminator` are
    latin-1 text."""
    import serial
    import serial.tools.list_ports
    import tessul

    command, terminator = command.encode("latin-1"), terminator.encode("latin-1")
    timeout = timeout_ms / 1000
    sweeper = tessul.SerialDiscovery(probe_command=command, baud_rates=rates,
                                     timeout_ms=timeout_ms, response_terminator=terminator)
    single = tessul.SerialDiscovery(probe_command=command, baud_rates=rates,
                                    timeout_ms=timeout_ms, response_terminator=terminator,
                                    preferred_port="/dev/ttyUSB0",
                                    port_filter="no port has this name")

    def tessul_sweep():
        return {m.address: m.response for m in sweeper.discover()}

    def tessul_single():
        return {m.address: m.response for m in single.discover()}

    def pyserial_loop():
        found = {}
        for info in serial.tools.list_ports.comports():
            with serial.Serial(info.device, rates[0], timeout=timeout,
                               write_timeout=timeout) as port:
                for rate in rates:
                    port.baudrate = rate
                    port.reset_input_buffer()
                    port.write(command)
                    answer = port.read_until(terminator)
                    if answer:
                        found[info.device] = answer
                        break
        return found

    kinds = {"pyserial": pyserial_loop, "single": tessul_single, "sweep": tessul_sweep}
    best = {kind: float("inf") for kind in kinds}
    times = {kind: [] for kind in kinds}
    found = {}
    at_import = _threads()
    started = time.perf_counter()
    rounds = 0
    after_sweep = None
    while rounds < repeat:
        # A round starts only if one as long as the slowest so far still fits the budget.
        spent = time.perf_counter() - started
        if rounds and spent + spent / rounds > budget:
            break
        for kind, call in kinds.items():  # taking turns; the sweep comes last
            t0 = time.perf_counter()
            result = call()
            took = time.perf_counter() - t0
            times[kind].append(took)
            best[kind] = min(best[kind], took)
            found[kind] = sorted((a, r.decode(errors="replace")) for a, r in result.items())
        after_sweep = _threads()  # right after this round's sweep
        rounds += 1

    # Idle blocking threads retire after 10 s without work: wait a little longer.
    idle_until = time.monotonic() + idle
    while time.monotonic() < idle_until:
        time.sleep(min(1.0, max(0.0, idle_until - time.monotonic())))
    after_idle = _threads()
    print(json.dumps({"best": best, "times": times, "found": found, "rounds": rounds,
                      "threads": {"import": at_import, "sweep": after_sweep,
                                  "idle": after_idle},
                      "listed": [p.device for p in serial.tools.list_ports.comports()]}))
