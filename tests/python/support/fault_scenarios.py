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
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path

import tessul
from support import fakedev, fakeusb, fault_children, loopback, runner
from support.fault_children import SLACK, FaultFailed, check  # noqa: F401  (the scenarios' checks)
from support.reliability import Row, Snapshot, repeat
from support.siminst import Instrument

IDN = b"*IDN?\n"
# More than a loopback connection's send and receive buffers hold together, so a
# peer that never reads stalls the write.
BIG_COMMAND = b"\xa5" * (32 << 20)
CONNECT_MS = 300
IO_MS = 400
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
        # Loopback hosts are probed with raw sockets too (they are never pinged), so
        # the trickling .3 off the common host numbers is found either way.
        self.expected = {f"{SWEEP_NET}.1:{self.port}": b"OK\r\n",
                         f"{SWEEP_NET}.2:{self.port}": b"PARTIAL ANS",
                         f"{SWEEP_NET}.3:{self.port}": TRICKLED}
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

def serial_sweep_faults(name: str, runs: int, warmup: int = 8, settle: float = 10.5) -> Row:
    tree_dir = Path(_tempdir("tessul-faults-sys-"))
    try:
        sysfs = fakedev.FakeSysfs(tree_dir / "sys")
        instruments = {n: Instrument(**kw, lifetime=3600) for n, kw in SWEEP_PORTS.items()}
        try:
            for i, n in enumerate(instruments):
                sysfs.add_usb_serial(n, port=i + 1)
            done = runner.run(
                runner.call(fault_children.serial_sweep, name=name, runs=runs, warmup=warmup,
                            settle=settle),
                timeout=60 + 3 * runs, hang="result", private_mounts=True, sys_root=sysfs.root,
                devices={n: inst.path for n, inst in instruments.items()})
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

def usb_removal_faults(name: str, runs: int, watch: bool, warmup: int = 8, cycles: int = 10,
                       listings: int = 50) -> Row:
    tree_dir = Path(_tempdir("tessul-faults-usb-"))
    try:
        fakeusb.FakeUsbTree(tree_dir / "sys")
        if watch:
            argv = runner.call(fault_children.usb_watch, name=name, runs=runs, warmup=warmup,
                               cycles=cycles)
        else:
            argv = runner.call(fault_children.usb_churn, name=name, runs=runs, warmup=warmup,
                               listings=listings)
        done = fakeusb.run_argv(tree_dir / "sys", argv, timeout=60 + 5 * runs, hang="result")
        return _row_from(done, name, runs)
    finally:
        shutil.rmtree(tree_dir, ignore_errors=True)


# ---------------------------------------------------------------------- interfaces

def netns_available() -> str | None:
    if os.geteuid() != 0:
        return "needs root to create a network namespace"
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    return None


def interface_churn_faults(name: str, runs: int, warmup: int = 8) -> Row:
    ns = f"tslfault-{os.getpid() % 1_000_000}-{int(time.monotonic() * 1000) % 100000}"
    made = runner.ip("netns", "add", ns, check=False)
    if made.returncode != 0:
        raise RuntimeError(f"cannot create a network namespace: {made.stderr.strip()}")
    try:
        done = runner.run(runner.call(fault_children.interface_churn, name=name, runs=runs,
                                      warmup=warmup),
                          timeout=60 + 5 * runs, hang="result", netns=ns)
        return _row_from(done, name, runs)
    finally:
        runner.ip("netns", "del", ns, check=False)


# ---------------------------------------------------------------------- descriptors

class ExhaustionPeers:
    """Two answering loopback peers (and four addresses that refuse) for the child
    that runs out of descriptors, and an instrument on a pty."""

    def __init__(self, lifetime: float = 600.0):
        hosts = ["127.78.2.1", "127.78.2.2"]
        self.peers = loopback.Peers(hosts, loopback.answer(b"OK\r\n"), lifetime=lifetime)
        self.found = [f"{h}:{self.peers.port}" for h in hosts]
        self.inst = Instrument(b"ACME\n", lifetime=lifetime)

    def params(self) -> dict:
        return {"port": self.peers.port, "subnet": "127.78.2.0/29", "tcp_found": self.found,
                "pty": self.inst.path}

    def close(self) -> None:
        self.peers.close()
        self.inst.close()


def exhaustion_faults(name: str, runs: int, warmup: int = 4) -> Row:
    env = ExhaustionPeers()
    try:
        done = runner.run(runner.call(fault_children.exhaustion, name=name, runs=runs, warmup=warmup,
                                      **env.params()),
                          timeout=60 + 20 * runs, hang="result")
        return _row_from(done, name, runs)
    finally:
        env.close()


def usb_exhaustion_faults(name: str, runs: int, warmup: int = 4) -> Row:
    tree_dir = Path(_tempdir("tessul-faults-usb-"))
    try:
        fakeusb.FakeUsbTree(tree_dir / "sys")
        done = fakeusb.run_argv(tree_dir / "sys",
                                runner.call(fault_children.usb_exhaustion, name=name, runs=runs,
                                            warmup=warmup),
                                timeout=60 + 5 * runs, hang="result")
        return _row_from(done, name, runs)
    finally:
        shutil.rmtree(tree_dir, ignore_errors=True)


# ---------------------------------------------------------------------- plumbing


def _tempdir(prefix: str) -> str:
    return tempfile.mkdtemp(prefix=prefix)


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
