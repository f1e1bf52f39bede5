"""Fault scenarios: each repeats one fault many times and checks the outcome every time.

    TCP peers that reset mid-answer, trickle bytes forever, or accept and never read;
    serial ports that hang up in the middle of a probe, or stream without pause;
    USB devices removed while the list is read and while a watch runs;
    interfaces that come and go while subnets are detected (in a private namespace);
    a process that runs out of descriptors.

Every run asserts the outcome the discovery promises for its fault (an exception is
a failure of that run) and the time bound its time-outs set. `repeat` measures the
process that makes the discovery calls; scenarios that need a fake device tree, a
network namespace or a lowered descriptor limit run in a child that prints its Row
as its last line. test_faults.py runs the same checks a few times each.

Traffic goes only to 127.0.0.0/8 and into network namespaces created and removed
here; serial ports are ptys, USB devices a fake sysfs tree.
"""

from __future__ import annotations

import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path

import pytest

import tessul
from support import TESTS, fakedev, fakeusb, loopback
from support.reliability import Row, Snapshot, repeat
from support.siminst import Instrument

IDN = b"*IDN?\n"
# More than a loopback connection's send and receive buffers hold together, so a
# peer that never reads stalls the write.
BIG_COMMAND = b"\xa5" * (32 << 20)
CONNECT_MS = 300
IO_MS = 400
# Scheduling slack on a loaded two-core machine, added to every time bound.
SLACK = 1.5


class FaultFailed(AssertionError):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise FaultFailed(what)


# ---------------------------------------------------------------------- run modes


def run_mode(d, mode: str, stop_after: int | None = None, limit: float = 10.0) -> list:
    """Runs discovery object d in one run mode and returns what it reported.

    watch: polls until `stop_after` devices were added (or `limit` seconds pass) and
    returns the added matches."""
    if mode == "discover":
        return d.discover()
    if mode == "streaming":
        seen = []
        found = d.discover_streaming(seen.append)
        check(found == seen, f"streaming returned {found} but delivered {seen}")
        return found

    if mode == "async":
        async def go():
            return await d.discover_async()
        return asyncio.run(go())
    if mode == "watch":
        raise ValueError("watch needs a token: use watch_until")
    raise ValueError(mode)


def watch_until(make, count: int, limit: float = 10.0) -> list:
    """make(token) builds a discovery object; its watch runs until `count` matches
    were added or `limit` seconds passed, and the added matches are returned."""
    token = tessul.CancellationToken()
    d = make(token)
    added = []

    def on_added(m):
        added.append(m)
        if len(added) >= count:
            token.cancel()

    timer = threading.Timer(limit, token.cancel)
    timer.start()
    try:
        check(d.watch(on_added, lambda m: None, 0) is None, "watch returned a value")
    finally:
        timer.cancel()
    return added


MODES = ("discover", "streaming", "async", "watch")


# ---------------------------------------------------------------------- TCP peers

SWEEP_NET = "127.78.0"
SWEEP_SUBNET = f"{SWEEP_NET}.0/29"  # hosts .1 to .6


def tcp_sweep_behaviours():
    return {
        f"{SWEEP_NET}.1": loopback.answer(b"OK\r\n"),
        # part of an answer, then a reset: the bytes before the reset are the answer
        f"{SWEEP_NET}.2": loopback.reset_after(b"PARTIAL ANS"),
        # one byte every 20 ms, the answer never ends: the I/O deadline ends it, and
        # the bytes that came before it are the answer
        f"{SWEEP_NET}.3": loopback.trickle(b".", 0.02),
        # accepts and never reads
        f"{SWEEP_NET}.4": loopback.never_read(),
        # a reset before any byte of an answer
        f"{SWEEP_NET}.5": loopback.reset_at_once(),
        # reads the command, never answers, keeps the connection open
        f"{SWEEP_NET}.6": loopback.hold(b"", 10.0),
    }


def TRICKLED(response) -> bool:
    """What a peer trickling dots has sent by the I/O deadline: some dots."""
    return bool(response) and response == b"." * len(response)


class TcpFaultPeers:
    """The sweep peers on 127.78.0.1-6 and a lone never-reading peer for the large
    command, all on one port."""

    def __init__(self, lifetime: float = 600.0):
        behaviours = tcp_sweep_behaviours()
        self.peers = loopback.Peers(list(behaviours), behaviours=behaviours, lifetime=lifetime)
        self.port = self.peers.port
        self.expected = {f"{SWEEP_NET}.1:{self.port}": b"OK\r\n",
                         f"{SWEEP_NET}.2:{self.port}": b"PARTIAL ANS"}
        # With raw sockets the pre-filter, which ignores loopback replies, leaves only
        # the priority hosts .1 and .2 to probe.
        if not loopback.raw_icmp_allowed():
            self.expected[f"{SWEEP_NET}.3:{self.port}"] = TRICKLED
        # A graceful close queues its end behind the command the peer never reads:
        # the peer gives up after 2 s rather than waiting for it.
        self.big_sink = loopback.Peer("127.78.1.1", loopback.never_read(2.0), lifetime=lifetime)

    def discovery(self, token=None, **kwargs):
        settings = dict(ports=[self.port], subnets=[SWEEP_SUBNET], probe_command=IDN,
                        connect_timeout_ms=CONNECT_MS, io_timeout_ms=IO_MS, use_arp_cache=False,
                        cancellation_token=token)
        settings.update(kwargs)
        return tessul.TcpDiscovery(**settings)

    # The sweep ends within the connect and I/O time-outs of its attempts plus the
    # ICMP pre-filter's window (twice the connect time-out): never a hang.
    BOUND = 2 * (CONNECT_MS + IO_MS) / 1000 + 2 * CONNECT_MS / 1000 + SLACK

    def sweep_once(self, mode: str) -> float:
        started = time.monotonic()
        if mode == "watch":
            found = watch_until(lambda t: self.discovery(t), len(self.expected))
        else:
            found = run_mode(self.discovery(), mode)
        elapsed = time.monotonic() - started
        got = {m.address: m.response for m in found}
        check(got.keys() == self.expected.keys() and
              all(want(got[a]) if callable(want) else got[a] == want for a, want in self.expected.items()),
              f"{mode}: found {got}, expected {self.expected}")
        check(len(found) == len(got), f"{mode}: a device was listed twice: {found}")
        check(elapsed < self.BOUND, f"{mode}: took {elapsed:.2f} s, more than {self.BOUND:.2f} s")
        return elapsed

    def big_command_once(self) -> float:
        """A command larger than the socket buffers to a peer that never reads: the
        write stalls and the I/O deadline ends the attempt with no match."""
        d = tessul.TcpDiscovery(ports=[self.big_sink.port], subnets=["127.78.1.1/32"],
                                probe_command=BIG_COMMAND, connect_timeout_ms=CONNECT_MS,
                                io_timeout_ms=IO_MS, use_arp_cache=False)
        started = time.monotonic()
        found = d.discover()
        elapsed = time.monotonic() - started
        check(found == [], f"a peer that never read matched: {found}")
        check(elapsed < self.BOUND, f"took {elapsed:.2f} s")
        return elapsed

    def settle(self) -> None:
        for peer in [*self.peers.peers.values(), self.big_sink]:
            peer.settle(timeout=3.0)

    def close(self) -> None:
        self.peers.close()
        self.big_sink.close()


def tcp_peer_faults(name: str, runs: int) -> Row:
    peers = TcpFaultPeers()
    try:
        def once(i):
            peers.sweep_once(MODES[i % len(MODES)])
            if i % 5 == 4:
                peers.big_command_once()
            peers.settle()  # the peers' own connections end before resources are counted
        return repeat(name, runs, once, warmup=8, settle=0.5)
    finally:
        peers.close()


# ---------------------------------------------------------------------- serial ports

NO_SWEEP = "no port has this name"  # keeps a preferred-port run off the port list


def preferred(inst: Instrument, **kwargs) -> tessul.SerialDiscovery:
    settings = dict(probe_command=IDN, baud_rates=[9600], timeout_ms=300,
                    preferred_port=inst.path, port_filter=NO_SWEEP)
    settings.update(kwargs)
    return tessul.SerialDiscovery(**settings)


# name: (instrument settings, discovery settings, expected response: bytes, None for
# no match, or "stream" for a non-empty run of the flood pattern; time bounds (s))
SERIAL_CASES = {
    # part of an answer, then the line hangs up while the probe waits for the rest:
    # the end of the stream ends the reading and the bytes so far are the answer
    "hangup_after_part": (dict(answer=b"PART", mode="hangup"),
                          dict(timeout_ms=3000, response_terminator=b"\n"), b"PART", (0.0, 1.5)),
    # the instrument side closes the pty after part of an answer: the same
    "closed_after_part": (dict(answer=b"PART", mode="close"),
                          dict(timeout_ms=3000, response_terminator=b"\n"), b"PART", (0.0, 1.5)),
    # a hang-up before any byte: no match, and no wait for the read deadline
    "hangup_silent": (dict(answer=b"", mode="hangup"), dict(timeout_ms=3000), None, (0.0, 1.5)),
    # a port that never goes quiet: the read deadline, or the bound on an answer's
    # size if that comes first, ends the reading; the bytes read by then are the answer
    "flood": (dict(mode="flood", rate=None), dict(timeout_ms=300), "stream", (0.0, 0.3 + SLACK)),
    # the same with a filter the stream never holds, at two rates: one reading each
    "flood_filtered": (dict(mode="flood", rate=None),
                       dict(timeout_ms=300, baud_rates=[9600, 19200], response_filter=b"NEVER"),
                       None, (0.0, 0.6 + SLACK)),
}

FLOOD_PATTERN = b"0123456789abcdef"


def check_serial_answer(case: str, found: list, path: str, expected) -> None:
    if expected is None:
        check(found == [], f"{case}: expected no match, got {found}")
        return
    check(len(found) == 1 and found[0].address == path, f"{case}: found {found}")
    response = found[0].response
    if expected == "stream":
        check(len(response) > 0 and set(response) <= set(FLOOD_PATTERN),
              f"{case}: unexpected answer {response[:40]!r}")
    else:
        check(response == expected, f"{case}: answer {response!r}, expected {expected!r}")


def serial_preferred_once(case: str, inst: Instrument, mode: str = "discover") -> float:
    inst_settings, settings, expected, (low, high) = SERIAL_CASES[case]
    started = time.monotonic()
    if mode == "watch":
        found = watch_until(lambda t: preferred(inst, cancellation_token=t, **settings), 1, limit=3.0)
    else:
        found = run_mode(preferred(inst, **settings), mode)
    elapsed = time.monotonic() - started
    check_serial_answer(case, found, inst.path, expected)
    if mode != "watch":  # a watch that finds nothing runs until its limit
        check(low <= elapsed < high, f"{case} ({mode}): took {elapsed:.2f} s, expected {low}..{high}")
    return elapsed


def one_shot(case: str) -> bool:
    """An instrument that closes its pty serves one probe only."""
    return SERIAL_CASES[case][0].get("mode") == "close"


def serial_preferred_faults(name: str, runs: int) -> Row:
    instruments = {case: Instrument(**SERIAL_CASES[case][0], lifetime=3600)
                   for case in SERIAL_CASES if not one_shot(case)}
    cases = list(SERIAL_CASES)
    try:
        def once(i):
            case = cases[i % len(cases)]
            mode = ("discover", "streaming", "async")[i % 3]
            if one_shot(case):
                with Instrument(**SERIAL_CASES[case][0], lifetime=60) as inst:
                    serial_preferred_once(case, inst, mode)
            else:
                serial_preferred_once(case, instruments[case], mode)
        return repeat(name, runs, once, warmup=8, settle=0.2)
    finally:
        for inst in instruments.values():
            inst.close()


# The sweep side (blocking probes on pool threads), in a fake device environment: the
# child's /sys lists ttyUSB0..3, its /dev holds exactly those ptys.
SWEEP_PORTS = {
    "ttyUSB0": dict(answer=b"PART", mode="hangup"),
    "ttyUSB1": dict(answer=b"", mode="hangup"),
    "ttyUSB2": dict(mode="flood", rate=None),
    "ttyUSB3": dict(answer=b"FINE\n"),
}

SERIAL_SWEEP_CHILD = r"""
import json, sys, time
import tessul
from support.reliability import repeat
from support.fault_scenarios import check, SLACK

IDN = b"*IDN?\n"
TIMEOUT_MS = 400
d = tessul.SerialDiscovery(probe_command=IDN, baud_rates=[9600], timeout_ms=TIMEOUT_MS,
                           response_terminator=b"\n")
# one hang-up after part of an answer, one before any byte, one port that never
# goes quiet (its burst is cut off), one ordinary instrument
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
    check(elapsed < TIMEOUT_MS / 1000 + 1.0 + SLACK, f"took {elapsed:.2f} s")
# Idle threads of the blocking pool retire after 10 s: both counts are taken once the
# ones the last run used have gone.
print(repeat(NAME, RUNS, once, warmup=WARMUP, settle=SETTLE).to_json())
"""


def serial_sweep_faults(name: str, runs: int, warmup: int = 8, settle: float = 10.5) -> Row:
    tree_dir = Path(_tempdir("tessul-faults-sys-"))
    try:
        sysfs = fakedev.FakeSysfs(tree_dir / "sys")
        instruments = {n: Instrument(**kw, lifetime=3600) for n, kw in SWEEP_PORTS.items()}
        try:
            for i, n in enumerate(instruments):
                sysfs.add_usb_serial(n, port=i + 1)
            code = (f"NAME = {name!r}\nRUNS = {runs}\nWARMUP = {warmup}\nSETTLE = {settle}\n"
                    + SERIAL_SWEEP_CHILD)
            done = _child(lambda: fakedev.run(
                sysfs.root, _with_path(code), timeout=60 + 3 * runs,
                devices={n: inst.path for n, inst in instruments.items()}))
            probes = {n: len(inst.probes) for n, inst in instruments.items()}
        finally:
            for inst in instruments.values():
                inst.close()
        row = _row_from(done, name, runs)
        row.notes.append(f"probes seen per port: {probes}")
        return row
    finally:
        shutil.rmtree(tree_dir, ignore_errors=True)


# ---------------------------------------------------------------------- USB removal

# Moves a prepared device directory into the tree and out again, with its links in
# /sys/bus/usb/devices, as fast as it can (each move is one rename, as a device's
# sysfs directory appears and goes at once), until its stdin closes or 10 minutes pass.
USB_CHURNER = r"""
import os, select, sys, time
target, parked, links = sys.argv[1], sys.argv[2], sys.argv[3:]
names = [os.path.basename(l) for l in links]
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
"""

USB_CHURN_CHILD = r"""
import json, os, subprocess, sys, threading, time
import tessul
from support import fakeusb
from support.reliability import repeat
from support.fault_scenarios import check, USB_CHURNER

tree = fakeusb.FakeUsbTree("/sys")
tree.add_device("1-1", 0x1234, 0x0001, manufacturer="Stable", product="Keeper", serial="S1")
STABLE = {m.address: m.info for m in tessul.UsbDiscovery().discover()}
tree.add_device("1-2", 0x1234, 0x0002, manufacturer="Churn", product="Flicker", serial="C2",
                interfaces=(0xFF, 0x02))
FULL = {m.address: m.info for m in tessul.UsbDiscovery().discover()}
(CHURN_ADDRESS,) = set(FULL) - set(STABLE)
# take the device out of the tree, parked where a listing never looks
links = [str(tree.root / "bus" / "usb" / "devices" / n) for n in ("1-2", "1-2:1.0", "1-2:1.1")]
for link in links:
    os.unlink(link)
target = str(tree.path("1-2"))
parked = "/sys/.parked-1-2"
os.rename(target, parked)
check(sorted(m.address for m in tessul.UsbDiscovery().discover()) == sorted(STABLE), "parking")
churner = subprocess.Popen([sys.executable, "-c", USB_CHURNER, target, parked, *links],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
seen_churned = [0]
listings = [0]
d = tessul.UsbDiscovery()

def check_list(found):
    addresses = [m.address for m in found]
    check(len(addresses) == len(set(addresses)), f"listed twice: {addresses}")
    check(sorted(a for a in addresses if a != CHURN_ADDRESS) == sorted(STABLE),
          f"stable devices missing or unknown ones listed: {addresses}")
    for m in found:
        check(m.info == FULL[m.address], f"half-read device {m.address}: {m.info}")
        seen_churned[0] += m.address == CHURN_ADDRESS
    listings[0] += 1

def once(i):
    # many listings per run, while the device keeps coming and going
    for k in range(LISTINGS):
        check_list(d.discover())
    check_list(d.discover_streaming(lambda m: None))

try:
    row = repeat(NAME, RUNS, once, warmup=WARMUP)
finally:
    out, _ = churner.communicate(input="stop", timeout=30)
row.notes.append(f"{out.strip()} add/remove cycles; the device was in {seen_churned[0]} "
                 f"of {listings[0]} listings")
print(row.to_json())
"""

USB_WATCH_CHILD = r"""
import json, threading, time
import tessul
from support import fakeusb
from support.reliability import repeat
from support.fault_scenarios import check

tree = fakeusb.FakeUsbTree("/sys")
tree.add_device("1-1", 0x1234, 0x0001, manufacturer="Stable", product="Keeper", serial="S1")
CHURN = dict(name="1-2", vid=0x1234, pid=0x0002, manufacturer="Churn", product="Flicker",
             serial="C2", interfaces=(0xFF,))
STABLE = "0x1234:0x0001:S1"
CHURN_ADDRESS = "0x1234:0x0002:C2"
seq = [10000]

def plug():
    tree.add_device(**CHURN)
    seq[0] += 100
    fakeusb.send_uevents(tree.plug_uevents("1-2", seq[0]))

def unplug():
    seq[0] += 100
    payloads = tree.unplug_uevents("1-2", seq[0])
    tree.remove_device("1-2", at_once=True)
    fakeusb.send_uevents(payloads)

def once(i):
    # The device is plugged and pulled CYCLES times while a watch starts and runs (the
    # first cycles race its initial listing); it ends pulled out. The watch must
    # report it added and removed in turn, and removed at the end.
    token = tessul.CancellationToken()
    events = []
    d = tessul.UsbDiscovery(vid=0x1234, cancellation_token=token)
    done = threading.Event()
    def churn():
        try:
            for _ in range(CYCLES):
                plug()
                unplug()
            time.sleep(0.3)  # the last events reach the watch
        finally:
            done.set()
            token.cancel()
    t = threading.Thread(target=churn, daemon=True)
    t.start()
    d.watch(lambda m: events.append(("+", m.address)), lambda m: events.append(("-", m.address)), None)
    t.join(10)
    check(done.is_set(), "the churn did not finish")
    check(events.count(("+", STABLE)) == 1 and ("-", STABLE) not in events,
          f"the stable device was not reported once: {events}")
    churned = [kind for kind, a in events if a == CHURN_ADDRESS]
    check(all(k == ("+" if n % 2 == 0 else "-") for n, k in enumerate(churned)),
          f"added and removed out of turn: {churned}")
    check(len(churned) % 2 == 0, f"the pulled device is still reported present: {churned}")
    other = [e for e in events if e[1] not in (STABLE, CHURN_ADDRESS)]
    check(other == [], f"unknown devices: {other}")
    stats.append(len(churned))

stats = []
row = repeat(NAME, RUNS, once, warmup=WARMUP, settle=0.3)
if stats:
    row.notes.append(f"churned device reports per run: min {min(stats)}, max {max(stats)}")
print(row.to_json())
"""


def usb_removal_faults(name: str, runs: int, watch: bool, warmup: int = 8, cycles: int = 10,
                       listings: int = 50) -> Row:
    tree_dir = Path(_tempdir("tessul-faults-usb-"))
    try:
        fakeusb.FakeUsbTree(tree_dir / "sys")
        code = (f"NAME = {name!r}\nRUNS = {runs}\nWARMUP = {warmup}\nCYCLES = {cycles}\n"
                f"LISTINGS = {listings}\n"
                + (USB_WATCH_CHILD if watch else USB_CHURN_CHILD))
        done = _child(lambda: fakeusb.run(tree_dir / "sys", code, timeout=60 + 5 * runs))
        return _row_from(done, name, runs)
    finally:
        shutil.rmtree(tree_dir, ignore_errors=True)


# ---------------------------------------------------------------------- interfaces

NETNS_CHILD = r"""
import json, socket, subprocess, threading, time
import tessul
from support.reliability import repeat
from support.fault_scenarios import check

def ip(*args):
    subprocess.run(["ip", *args], capture_output=True, timeout=10)

ip("link", "set", "lo", "up")
ip("link", "add", "stable0", "type", "veth", "peer", "name", "stable1")
ip("addr", "add", "10.66.0.1/24", "dev", "stable0")
ip("link", "set", "stable0", "up")
ip("link", "set", "stable1", "up")
listener = socket.socket()
listener.bind(("10.66.0.1", 0))
listener.listen(64)
PORT = listener.getsockname()[1]
def accept():
    while True:
        try:
            conn, _ = listener.accept()
            conn.close()
        except OSError:
            return
threading.Thread(target=accept, daemon=True).start()

CHURNED = {f"10.77.{k}.0/24" for k in range(8)}
stop = threading.Event()
cycles = [0]
def churn():
    # interfaces appear with an address and disappear again, as fast as ip can do it
    batch = subprocess.Popen(["ip", "-force", "-batch", "-"], stdin=subprocess.PIPE, text=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 600
    k = 0
    while not stop.is_set() and time.monotonic() < deadline:
        name = f"churn{k % 8}"
        batch.stdin.write(f"link add {name} type veth peer name {name}p\n"
                          f"addr add 10.77.{k % 8}.1/24 dev {name}\n"
                          f"link set {name} up\nlink del {name}\n")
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
        check(set(subnets) <= {"10.66.0.0/24", *CHURNED}, f"unexpected subnets: {subnets}")
        check(subnets[0] == "10.66.0.0/24",
              f"the stable interface's subnet is missing or not first: {subnets}")
        seen.update(subnets)
    # no subnets given: the run detects them in this namespace while they change
    d = tessul.TcpDiscovery(port=PORT, connect_timeout_ms=20, io_timeout_ms=100,
                            use_arp_cache=False, max_concurrent=64)
    started = time.monotonic()
    found = d.discover() if i % 2 == 0 else d.discover_streaming(lambda m: None)
    elapsed = time.monotonic() - started
    check([m.address for m in found] == [f"10.66.0.1:{PORT}"], f"found {found}")
    check(elapsed < 15, f"took {elapsed:.1f} s")

row = repeat(NAME, RUNS, once, warmup=WARMUP)
stop.set()
worker.join(30)
row.notes.append(f"{cycles[0]} interface add/delete cycles; {len(seen)} distinct subnets seen")
print(row.to_json())
"""


def netns_available() -> str | None:
    if os.geteuid() != 0:
        return "needs root to create a network namespace"
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    return None


def interface_churn_faults(name: str, runs: int, warmup: int = 8) -> Row:
    ns = f"tslfault-{os.getpid() % 1_000_000}-{int(time.monotonic() * 1000) % 100000}"
    made = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True, timeout=20)
    if made.returncode != 0:
        raise RuntimeError(f"cannot create a network namespace: {made.stderr.strip()}")
    try:
        code = f"NAME = {name!r}\nRUNS = {runs}\nWARMUP = {warmup}\n" + NETNS_CHILD
        done = _child(lambda: subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", code],
                                             env=loopback.child_env(), capture_output=True, text=True,
                                             timeout=60 + 5 * runs))
        return _row_from(done, name, runs)
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)


# ---------------------------------------------------------------------- descriptors

# Lowers the descriptor limit (soft and hard, so nothing can raise it again), opens
# descriptors until `leave` are free, runs every kind of discovery, then closes them
# (the pressure is released) and runs everything again.
EXHAUSTION_CHILD = r"""
import asyncio, json, os, resource, threading, time
import tessul
from support.reliability import repeat
from support.fault_scenarios import check

# One event loop for every coroutine run: a new loop would need descriptors of its own.
LOOP = asyncio.new_event_loop()
LIMIT = 256
resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))

def squeeze(leave):
    held = []
    while True:
        try:
            held.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
        except OSError:
            break
    for _ in range(min(leave, len(held))):
        os.close(held.pop())
    return held

def release(held):
    for fd in held:
        os.close(fd)

def tcp(token=None):
    return tessul.TcpDiscovery(ports=[PORT], subnets=[SUBNET], probe_command=b"*IDN?\n",
                               connect_timeout_ms=300, io_timeout_ms=500, use_arp_cache=False,
                               cancellation_token=token)

def serial():
    return tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[9600], timeout_ms=300,
                                  preferred_port=PTY, port_filter="no port has this name",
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
        if len(added) == len(TCP_FOUND):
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

CALLS = {
    "tcp discover": lambda: tcp().discover(),
    "tcp streaming": lambda: tcp().discover_streaming(lambda m: None),
    "tcp async": lambda: LOOP.run_until_complete(run_async(tcp())),
    "tcp watch": lambda: watch_once(tcp),
    "serial preferred": lambda: serial().discover(),
    "serial async": lambda: LOOP.run_until_complete(run_async(serial())),
    "serial list": lambda: tessul.SerialDiscovery(port_filter="no port has this name").discover(),
}
NORMAL = {
    "tcp discover": sorted(TCP_FOUND), "tcp streaming": sorted(TCP_FOUND),
    "tcp async": sorted(TCP_FOUND), "tcp watch": sorted(TCP_FOUND),
    "serial preferred": [PTY], "serial async": [PTY], "serial list": [],
}
# With no descriptor left: no socket and no port can be opened, so nothing matches
# (one device's failure is never an error); a run whose port list cannot be read
# fails with the serial error (a tuple: the start of the error's text). The watch
# polls until its 1 s limit.
STARVED = {
    "tcp discover": [], "tcp streaming": [], "tcp async": [], "tcp watch": [],
    # the preferred port cannot be opened (no match), and the sweep that follows
    # cannot read the port list
    "serial preferred": ("RuntimeError: serial: ", None), "serial async": ("RuntimeError: serial: ", None),
    "serial list": ("RuntimeError: serial: ", None),
}
# Each call ends within its own time-outs, never waiting for descriptors that no
# attempt of its own will give back.
BOUND = {"tcp watch": 1.0 + 1.5}

def verify(label, expected, leave):
    results = {}
    held = squeeze(leave) if leave is not None else []
    try:
        for name, call in CALLS.items():
            results[name] = outcome(call)
    finally:
        release(held)
    for name, (value, elapsed) in results.items():
        want = expected[name]
        if isinstance(want, tuple):
            ok = isinstance(value, str) and value.startswith(want[0])
        else:
            ok = value == want
        check(ok, f"{label}: {name} gave {value!r}, expected {want!r}")
        limit = BOUND.get(name, 3.0)
        check(elapsed < limit, f"{label}: {name} took {elapsed:.1f} s (limit {limit} s)")

def once(i):
    verify("no pressure", NORMAL, None)
    verify("no descriptor left", STARVED, 0)
    verify("four descriptors left", NORMAL, 4)
    verify("pressure released", NORMAL, None)

print(repeat(NAME, RUNS, once, warmup=WARMUP, settle=0.3).to_json())
"""

USB_EXHAUSTION_CHILD = r"""
import json, os, resource, threading, time
import tessul
from support import fakeusb
from support.reliability import repeat
from support.fault_scenarios import check

tree = fakeusb.FakeUsbTree("/sys")
tree.add_device("1-1", 0x1234, 0x0001, manufacturer="Stable", product="Keeper", serial="S1")
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

def squeeze(leave):
    held = []
    while True:
        try:
            held.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
        except OSError:
            break
    for _ in range(min(leave, len(held))):
        os.close(held.pop())
    return held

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

NORMAL = {"list": ["0x1234:0x0001:S1"], "watch": ["0x1234:0x0001:S1"]}

def under_pressure(leave):
    time.sleep(0.3)  # the last watch's forwarder has closed its socket
    held = squeeze(leave)
    try:
        return run_all()
    finally:
        for fd in held:
            os.close(fd)

def is_error(value):
    return (isinstance(value, str) and value.startswith("RuntimeError: ")
            and "Too many open files" in value)

def once(i):
    check(run_all() == NORMAL, "before the pressure")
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
    check(few == NORMAL, f"with six descriptors left: {few}")
    check(run_all() == NORMAL, "after the pressure")

print(repeat(NAME, RUNS, once, warmup=WARMUP, settle=0.3).to_json())
"""


class ExhaustionPeers:
    """Two answering loopback peers (and four addresses that refuse) for the child
    that runs out of descriptors, and an instrument on a pty."""

    def __init__(self, lifetime: float = 600.0):
        hosts = ["127.78.2.1", "127.78.2.2"]
        self.peers = loopback.Peers(hosts, loopback.answer(b"OK\r\n"), lifetime=lifetime)
        self.found = [f"{h}:{self.peers.port}" for h in hosts]
        self.inst = Instrument(b"ACME\n", lifetime=lifetime)

    def params(self) -> str:
        return (f"PORT = {self.peers.port}\nSUBNET = '127.78.2.0/29'\n"
                f"TCP_FOUND = {self.found!r}\nPTY = {self.inst.path!r}\n")

    def close(self) -> None:
        self.peers.close()
        self.inst.close()


def exhaustion_faults(name: str, runs: int, warmup: int = 4) -> Row:
    env = ExhaustionPeers()
    try:
        code = f"NAME = {name!r}\nRUNS = {runs}\nWARMUP = {warmup}\n" + env.params() + EXHAUSTION_CHILD
        done = _child(lambda: subprocess.run([sys.executable, "-c", code], env=loopback.child_env(),
                                             capture_output=True, text=True, timeout=60 + 20 * runs))
        return _row_from(done, name, runs)
    finally:
        env.close()


def usb_exhaustion_faults(name: str, runs: int, warmup: int = 4) -> Row:
    tree_dir = Path(_tempdir("tessul-faults-usb-"))
    try:
        fakeusb.FakeUsbTree(tree_dir / "sys")
        code = f"NAME = {name!r}\nRUNS = {runs}\nWARMUP = {warmup}\n" + USB_EXHAUSTION_CHILD
        done = _child(lambda: fakeusb.run(tree_dir / "sys", code, timeout=60 + 5 * runs))
        return _row_from(done, name, runs)
    finally:
        shutil.rmtree(tree_dir, ignore_errors=True)


# ---------------------------------------------------------------------- plumbing


def _tempdir(prefix: str) -> str:
    return tempfile.mkdtemp(prefix=prefix)


def _with_path(code: str) -> str:
    """Child code that can import this folder's modules (fakedev's children are not
    given PYTHONPATH)."""
    return f"import sys\nsys.path.insert(0, {str(TESTS)!r})\n" + code


def _child(run: Callable[[], subprocess.CompletedProcess]) -> subprocess.CompletedProcess:
    """Runs a child; one that outlives its time limit (a hang) is reported as failed."""
    try:
        return run()
    except pytest.fail.Exception as exc:  # fakedev.run and fakeusb.run on a hang
        return subprocess.CompletedProcess([], -9, "", str(exc))
    except subprocess.TimeoutExpired as exc:
        def text(v):
            return v.decode(errors="replace") if isinstance(v, bytes) else (v or "")
        return subprocess.CompletedProcess(exc.cmd, -9, text(exc.stdout),
                                           text(exc.stderr) + f"\nchild timed out after {exc.timeout} s")


def _row_from(done, name: str, runs: int) -> Row:
    """The Row a child printed as its last line; a child that crashed, hung or printed
    no row counts every run as failed."""
    lines = done.stdout.strip().splitlines()
    if done.returncode == 0 and lines:
        try:
            return Row.from_json(lines[-1])
        except (ValueError, TypeError, KeyError):
            pass
    empty = Snapshot(0, 0, 0)
    tail = (done.stderr or "").strip().splitlines()[-5:]
    return Row(name, runs, runs, empty, empty,
               [f"child ended with {done.returncode}", *tail])


class Scenario:
    def __init__(self, name: str, run: Callable[[str], Row],
                 skip: Callable[[], str | None] | None = None):
        self.name = name
        self._run = run
        self._skip = skip

    def skip_reason(self) -> str | None:
        return self._skip() if self._skip else None

    def run(self) -> Row:
        return self._run(self.name)


def _both(*reasons: Callable[[], str | None]) -> Callable[[], str | None]:
    def first():
        for reason in reasons:
            r = reason()
            if r:
                return r
        return None
    return first


SCENARIOS = [
    Scenario("fault: TCP peers reset, trickle, never read (sweep in 4 modes)",
             lambda n: tcp_peer_faults(n, 60)),
    Scenario("fault: pty hangs up, closes or floods during a preferred-port probe",
             lambda n: serial_preferred_faults(n, 60)),
    Scenario("fault: pty hangs up or floods during a serial sweep",
             lambda n: serial_sweep_faults(n, 40), fakedev.namespaces_available),
    Scenario("fault: USB device removed during enumeration",
             lambda n: usb_removal_faults(n, 100, watch=False), fakeusb.namespaces_available),
    Scenario("fault: USB device removed during a watch",
             lambda n: usb_removal_faults(n, 30, watch=True), fakeusb.namespaces_available),
    Scenario("fault: interfaces come and go during subnet detection",
             lambda n: interface_churn_faults(n, 40), netns_available),
    Scenario("fault: descriptor exhaustion (TCP, serial, async, watch)",
             lambda n: exhaustion_faults(n, 20)),
    Scenario("fault: descriptor exhaustion (USB list and watch)",
             lambda n: usb_exhaustion_faults(n, 20), fakeusb.namespaces_available),
]
