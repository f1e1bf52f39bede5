"""The children of the fault scenarios (fault_scenarios.py): each runs in a process of
its own, started with `runner.call`, often in private namespaces where /sys, /dev or the
network interfaces are made up, and prints the Row of its repeated runs as its last
line of output."""

from __future__ import annotations

import asyncio
import os
import resource
import select
import socket
import sys
import threading
import time

import tessul
from support import fakeusb, runner
from support.reliability import repeat

# Scheduling slack on a loaded two-core machine, added to every time bound.
SLACK = 1.5


class FaultFailed(AssertionError):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise FaultFailed(what)


def _squeeze(leave: int) -> list[int]:
    """Opens descriptors until none is free, then closes `leave` of them again."""
    held = []
    while True:
        try:
            held.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
        except OSError:
            break
    for _ in range(min(leave, len(held))):
        os.close(held.pop())
    return held


def serial_sweep(name: str, runs: int, warmup: int, settle: float) -> None:
    """Serial sweeps over ttyUSB0..3 of a made-up /sys and /dev: one hang-up after part
    of an answer, one before any byte, one port that never goes quiet (its burst is cut
    off), one ordinary instrument."""
    timeout_ms = 400
    d = tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[9600], timeout_ms=timeout_ms,
                               response_terminator=b"\n")

    def once(i):
        started = time.monotonic()
        found = d.discover() if i % 2 == 0 else d.discover_streaming(lambda m: None)
        elapsed = time.monotonic() - started
        got = {m.address: m.response for m in found}
        check(sorted(got) == ["/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB3"], f"found {sorted(got)}")
        check(got["/dev/ttyUSB0"] == b"PART", f"hung-up port answered {got['/dev/ttyUSB0']!r}")
        check(got["/dev/ttyUSB3"] == b"FINE\n", f"instrument answered {got['/dev/ttyUSB3']!r}")
        check(b"0123" in got["/dev/ttyUSB2"], f"streaming port answered {got['/dev/ttyUSB2'][:40]!r}")
        # every probe ends by itself within the read time-out and the burst cut-off,
        # before the guard of time-out + 1 s
        check(elapsed < timeout_ms / 1000 + 1.0 + SLACK, f"took {elapsed:.2f} s")

    # Idle threads of the blocking pool retire after 10 s: both counts are taken once the
    # ones the last run used have gone.
    print(repeat(name, runs, once, warmup=warmup, settle=settle).to_json())


def usb_churner(target: str, parked: str, links: list[str]) -> None:
    """Moves a prepared device directory into the tree and out again, with its links in
    /sys/bus/usb/devices, as fast as it can (each move is one rename, as a device's
    sysfs directory appears and goes at once), until its stdin closes or 10 minutes
    pass; prints the number of cycles."""
    names = [os.path.basename(link) for link in links]
    cycles = 0
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if select.select([sys.stdin], [], [], 0)[0]:
            break
        os.rename(parked, target)
        for link, name in zip(links, names):
            rel = os.path.relpath(target, "/sys/devices")
            dest = "/sys/devices/" + rel + ("" if ":" not in name else "/" + name)
            os.symlink(dest, link)
        time.sleep(0.0002 * (cycles % 5))  # present for a moment of varying length
        for link in links:
            os.unlink(link)
        os.rename(target, parked)
        time.sleep(0.0002 * (cycles % 3))
        cycles += 1
    print(cycles)


def usb_churn(name: str, runs: int, warmup: int, listings: int) -> None:
    """Listings of a fake USB tree while one device keeps coming and going (usb_churner):
    the stable device is always listed, the churned one whole or not at all."""
    tree = fakeusb.FakeUsbTree("/sys")
    tree.add_device("1-1", 0x1234, 0x0001, manufacturer="Stable", product="Keeper", serial="S1")
    stable = {m.address: m.info for m in tessul.UsbDiscovery().discover()}
    tree.add_device("1-2", 0x1234, 0x0002, manufacturer="Churn", product="Flicker", serial="C2",
                    interfaces=(0xFF, 0x02))
    full = {m.address: m.info for m in tessul.UsbDiscovery().discover()}
    (churn_address,) = set(full) - set(stable)
    # take the device out of the tree, parked where a listing never looks
    links = [str(tree.root / "bus" / "usb" / "devices" / n) for n in ("1-2", "1-2:1.0", "1-2:1.1")]
    for link in links:
        os.unlink(link)
    target = str(tree.path("1-2"))
    parked = "/sys/.parked-1-2"
    os.rename(target, parked)
    check(sorted(m.address for m in tessul.UsbDiscovery().discover()) == sorted(stable), "parking")
    churner = runner.spawn(runner.call(usb_churner, target=target, parked=parked, links=links),
                           stdin=runner.PIPE, stderr=None)
    seen_churned = [0]
    listed = [0]
    d = tessul.UsbDiscovery()

    def check_list(found):
        addresses = [m.address for m in found]
        check(len(addresses) == len(set(addresses)), f"listed twice: {addresses}")
        check(sorted(a for a in addresses if a != churn_address) == sorted(stable),
              f"stable devices missing or unknown ones listed: {addresses}")
        for m in found:
            check(m.info == full[m.address], f"half-read device {m.address}: {m.info}")
            seen_churned[0] += m.address == churn_address
        listed[0] += 1

    def once(i):
        # many listings per run, while the device keeps coming and going
        for k in range(listings):
            check_list(d.discover())
        check_list(d.discover_streaming(lambda m: None))

    try:
        row = repeat(name, runs, once, warmup=warmup)
    finally:
        out, _ = churner.communicate(input="stop", timeout=30)
    row.notes.append(f"{out.strip()} add/remove cycles; the device was in {seen_churned[0]} "
                     f"of {listed[0]} listings")
    print(row.to_json())


def usb_watch(name: str, runs: int, warmup: int, cycles: int) -> None:
    """Watches of a fake USB tree while a device is plugged and pulled, with hot-plug
    events, faster than the watch can list."""
    tree = fakeusb.FakeUsbTree("/sys")
    tree.add_device("1-1", 0x1234, 0x0001, manufacturer="Stable", product="Keeper", serial="S1")
    churn_device = dict(name="1-2", vid=0x1234, pid=0x0002, manufacturer="Churn", product="Flicker",
                        serial="C2", interfaces=(0xFF,))
    stable = "0x1234:0x0001:S1"
    churn_address = "0x1234:0x0002:C2"
    seq = [10000]

    def plug():
        tree.add_device(**churn_device)
        seq[0] += 100
        fakeusb.send_uevents(tree.plug_uevents("1-2", seq[0]))

    def unplug():
        seq[0] += 100
        payloads = tree.unplug_uevents("1-2", seq[0])
        tree.remove_device("1-2", at_once=True)
        fakeusb.send_uevents(payloads)

    stats = []

    def once(i):
        # The device is plugged and pulled `cycles` times while a watch starts and runs
        # (the first cycles race its initial listing); it ends pulled out. The watch must
        # report it added and removed in turn, and removed at the end.
        token = tessul.CancellationToken()
        events = []
        d = tessul.UsbDiscovery(vid=0x1234, cancellation_token=token)
        done = threading.Event()

        def churn():
            try:
                for _ in range(cycles):
                    plug()
                    unplug()
                time.sleep(0.3)  # the last events reach the watch
            finally:
                done.set()
                token.cancel()
        t = threading.Thread(target=churn, daemon=True)
        t.start()
        d.watch(lambda m: events.append(("+", m.address)), lambda m: events.append(("-", m.address)),
                None)
        t.join(10)
        check(done.is_set(), "the churn did not finish")
        check(events.count(("+", stable)) == 1 and ("-", stable) not in events,
              f"the stable device was not reported once: {events}")
        churned = [kind for kind, a in events if a == churn_address]
        check(all(k == ("+" if n % 2 == 0 else "-") for n, k in enumerate(churned)),
              f"added and removed out of turn: {churned}")
        check(len(churned) % 2 == 0, f"the pulled device is still reported present: {churned}")
        other = [e for e in events if e[1] not in (stable, churn_address)]
        check(other == [], f"unknown devices: {other}")
        stats.append(len(churned))

    row = repeat(name, runs, once, warmup=warmup, settle=0.3)
    if stats:
        row.notes.append(f"churned device reports per run: min {min(stats)}, max {max(stats)}")
    print(row.to_json())


def interface_churn(name: str, runs: int, warmup: int) -> None:
    """Subnet detection and sweeps with no subnets given, in a network namespace of its
    own, while interfaces appear with an address and disappear again."""
    def ip(*args):
        runner.run(["ip", *args], timeout=10)

    ip("link", "set", "lo", "up")
    ip("link", "add", "stable0", "type", "veth", "peer", "name", "stable1")
    ip("addr", "add", "10.66.0.1/24", "dev", "stable0")
    ip("link", "set", "stable0", "up")
    ip("link", "set", "stable1", "up")
    listener = socket.socket()
    listener.bind(("10.66.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
                conn.close()
            except OSError:
                return
    threading.Thread(target=accept, daemon=True).start()

    churned_nets = {f"10.77.{k}.0/24" for k in range(8)}
    stop = threading.Event()
    cycles = [0]

    def churn():
        # interfaces appear with an address and disappear again, as fast as ip can do it
        batch = runner.spawn(["ip", "-force", "-batch", "-"], stdin=runner.PIPE,
                             stdout=runner.DEVNULL, stderr=runner.DEVNULL)
        deadline = time.monotonic() + 600
        k = 0
        while not stop.is_set() and time.monotonic() < deadline:
            dev = f"churn{k % 8}"
            batch.stdin.write(f"link add {dev} type veth peer name {dev}p\n"
                              f"addr add 10.77.{k % 8}.1/24 dev {dev}\n"
                              f"link set {dev} up\nlink del {dev}\n")
            batch.stdin.flush()
            k += 1
            cycles[0] += 1
            time.sleep(0.001)
        batch.stdin.close()
        batch.wait(20)
    worker = threading.Thread(target=churn, daemon=True)
    worker.start()
    seen = set()

    def once(i):
        for prefix in (24, 16):
            subnets = tessul.local_subnets(prefix)
            check(len(subnets) == len(set(subnets)), f"listed twice: {subnets}")
            # the interfaces' own /24 networks are narrower than either width: kept as they are
            check(set(subnets) <= {"10.66.0.0/24", *churned_nets}, f"unexpected subnets: {subnets}")
            check(subnets[0] == "10.66.0.0/24",
                  f"the stable interface's subnet is missing or not first: {subnets}")
            seen.update(subnets)
        # no subnets given: the run detects them in this namespace while they change
        d = tessul.TcpDiscovery(port=port, connect_timeout_ms=20, io_timeout_ms=100,
                                use_arp_cache=False, max_concurrent=64)
        started = time.monotonic()
        found = d.discover() if i % 2 == 0 else d.discover_streaming(lambda m: None)
        elapsed = time.monotonic() - started
        check([m.address for m in found] == [f"10.66.0.1:{port}"], f"found {found}")
        check(elapsed < 15, f"took {elapsed:.1f} s")

    row = repeat(name, runs, once, warmup=warmup)
    stop.set()
    worker.join(30)
    row.notes.append(f"{cycles[0]} interface add/delete cycles; {len(seen)} distinct subnets seen")
    print(row.to_json())


def exhaustion(name: str, runs: int, warmup: int, port: int, subnet: str, tcp_found: list[str],
               pty: str) -> None:
    """Lowers the descriptor limit (soft and hard, so nothing can raise it again), opens
    descriptors until `leave` are free, runs every kind of discovery, then closes them
    (the pressure is released) and runs everything again."""
    # One event loop for every coroutine run: a new loop would need descriptors of its own.
    loop = asyncio.new_event_loop()
    limit = 256
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    def release(held):
        for fd in held:
            os.close(fd)

    def tcp(token=None):
        return tessul.TcpDiscovery(ports=[port], subnets=[subnet], probe_command=b"*IDN?\n",
                                   connect_timeout_ms=300, io_timeout_ms=500, use_arp_cache=False,
                                   cancellation_token=token)

    def serial():
        return tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[9600], timeout_ms=300,
                                      preferred_port=pty, port_filter="no port has this name",
                                      response_terminator=b"\n")

    async def run_async(d):
        return await d.discover_async()

    def watch_once(make):
        token = tessul.CancellationToken()
        added = []
        timer = threading.Timer(1.0, token.cancel)
        timer.start()

        def on_added(m):
            added.append(m)
            if len(added) == len(tcp_found):
                token.cancel()
        make(token).watch(on_added, lambda m: None, 0)
        timer.cancel()
        return added

    def outcome(call):
        started = time.monotonic()
        try:
            value = sorted(m.address for m in call())
        except Exception as e:
            value = f"{type(e).__name__}: {e}"
        return value, time.monotonic() - started

    calls = {
        "tcp discover": lambda: tcp().discover(),
        "tcp streaming": lambda: tcp().discover_streaming(lambda m: None),
        "tcp async": lambda: loop.run_until_complete(run_async(tcp())),
        "tcp watch": lambda: watch_once(tcp),
        "serial preferred": lambda: serial().discover(),
        "serial async": lambda: loop.run_until_complete(run_async(serial())),
        "serial list": lambda: tessul.SerialDiscovery(port_filter="no port has this name").discover(),
    }
    normal = {
        "tcp discover": sorted(tcp_found), "tcp streaming": sorted(tcp_found),
        "tcp async": sorted(tcp_found), "tcp watch": sorted(tcp_found),
        "serial preferred": [pty], "serial async": [pty], "serial list": [],
    }
    # With no descriptor left: no socket and no port can be opened, so nothing matches
    # (one device's failure is never an error); a run whose port list cannot be read
    # fails with the serial error (a tuple: the start of the error's text). The watch
    # polls until its 1 s limit.
    starved = {
        "tcp discover": [], "tcp streaming": [], "tcp async": [], "tcp watch": [],
        # the preferred port cannot be opened (no match), and the sweep that follows
        # cannot read the port list
        "serial preferred": ("RuntimeError: serial: ", None),
        "serial async": ("RuntimeError: serial: ", None),
        "serial list": ("RuntimeError: serial: ", None),
    }
    # Each call ends within its own time-outs, never waiting for descriptors that no
    # attempt of its own will give back.
    bound = {"tcp watch": 1.0 + 1.5}

    def verify(label, expected, leave):
        results = {}
        held = _squeeze(leave) if leave is not None else []
        try:
            for call_name, call in calls.items():
                results[call_name] = outcome(call)
        finally:
            release(held)
        for call_name, (value, elapsed) in results.items():
            want = expected[call_name]
            if isinstance(want, tuple):
                ok = isinstance(value, str) and value.startswith(want[0])
            else:
                ok = value == want
            check(ok, f"{label}: {call_name} gave {value!r}, expected {want!r}")
            most = bound.get(call_name, 3.0)
            check(elapsed < most, f"{label}: {call_name} took {elapsed:.1f} s (limit {most} s)")

    def once(i):
        verify("no pressure", normal, None)
        verify("no descriptor left", starved, 0)
        verify("four descriptors left", normal, 4)
        verify("pressure released", normal, None)

    print(repeat(name, runs, once, warmup=warmup, settle=0.3).to_json())


def usb_exhaustion(name: str, runs: int, warmup: int) -> None:
    """USB listings and watches of a fake tree with no descriptor, one, and six left."""
    tree = fakeusb.FakeUsbTree("/sys")
    tree.add_device("1-1", 0x1234, 0x0001, manufacturer="Stable", product="Keeper", serial="S1")
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    def watch_once():
        token = tessul.CancellationToken()
        added = []
        timer = threading.Timer(0.3, token.cancel)
        timer.start()
        try:
            tessul.UsbDiscovery(vid=0x1234, cancellation_token=token).watch(
                lambda m: added.append(m.address), lambda m: None, None)
        finally:
            timer.cancel()
        return added

    def outcome(call):
        try:
            return [m if isinstance(m, str) else m.address for m in call()]
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    def run_all():
        return {"list": outcome(lambda: tessul.UsbDiscovery(vid=0x1234).discover()),
                "watch": outcome(watch_once)}

    normal = {"list": ["0x1234:0x0001:S1"], "watch": ["0x1234:0x0001:S1"]}

    def under_pressure(leave):
        time.sleep(0.3)  # the last watch's forwarder has closed its socket
        held = _squeeze(leave)
        try:
            return run_all()
        finally:
            for fd in held:
                os.close(fd)

    def is_error(value):
        return (isinstance(value, str) and value.startswith("RuntimeError: ")
                and "Too many open files" in value)

    def once(i):
        check(run_all() == normal, "before the pressure")
        # none left: the list cannot be read and the hot-plug watcher cannot start, both
        # the USB error with the facility's text
        starved = under_pressure(0)
        check(is_error(starved["list"]) and is_error(starved["watch"]), f"none left: {starved}")
        # one left: the list still cannot be read whole (an error, not a list without the
        # device); the watcher starts, and a watch whose first listing fails starts with
        # no known devices, without an error
        one = under_pressure(1)
        check(is_error(one["list"]) and one["watch"] == [], f"one left: {one}")
        few = under_pressure(6)
        check(few == normal, f"with six descriptors left: {few}")
        check(run_all() == normal, "after the pressure")

    print(repeat(name, runs, once, warmup=warmup, settle=0.3).to_json())
