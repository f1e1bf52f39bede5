"""Soak and load scenarios for the reliability report (bench/reliability.py); the
tests in test_soak.py run the same scenarios with fewer repetitions.

Each scenario makes its discovery calls in a child process that measures itself and
reports its Row as one JSON line (see reliability.py):

- TCP sweeps of loopback addresses run in a child without raw-socket rights: a
  process that may open a raw ICMP socket narrows a sweep to the hosts that answer
  ICMP, and echo replies from loopback addresses never count.
- The mixed-transport load runs in a fake device environment: private mount and
  network namespaces, a made-up /sys holding serial ports and USB devices, a /dev
  holding only the ptys of simulated instruments, and its own loopback interface.

Peers and instruments live outside the measured process, so their threads and
descriptors do not blur its figures. All traffic stays on 127.0.0.0/8 (of the
namespaces the scenarios create). Run a child by hand with
`python -m support.soak_scenarios KIND 'JSON-PARAMETERS'`.
"""

from __future__ import annotations

import dataclasses
import json
import os
import statistics
import subprocess
import sys
import time

from support import REPO, TESTS, runner
from support.loopback import (FullBacklog, Peers, answer, close_silently, hold, observe,
                      reset_after, reset_at_once, without_raw_prefix)
from support.reliability import Row, Snapshot, repeat


# Loopback networks of these scenarios; no other test uses 127.88.0.0/16.
SOAK_NET = "127.88.0"      # the /24 of the discover() soak
MIXED_NET = "127.88.1"     # TCP peers of the mixed-transport load
STREAM_NET = "127.88.2"    # peers of the streaming and async scenario

PROBE = b"ID?\n"


class CallbackError(Exception):
    """Raised on purpose by the scenarios' streaming and watch callbacks."""


# --------------------------------------------------------------------- child plumbing

def _failed_row(name: str, runs: int, why: str, stderr: str = "") -> Row:
    notes = [why]
    tail = stderr.strip().splitlines()[-8:]
    notes += ["child stderr: " + line for line in tail]
    zero = Snapshot(0, 0, 0)
    return Row(name, runs, runs, zero, zero, notes)


def child_command(kind: str, params: dict) -> list[str]:
    return [sys.executable, "-m", "support.soak_scenarios", kind, json.dumps(params)]


def collect_row(name: str, runs: int, proc: subprocess.Popen, timeout: float,
                stderr_must_be_empty: bool = True) -> Row:
    """Waits for a child started with child_command and returns the Row it reported.
    A child that times out, fails or writes to stderr counts as failed."""
    try:
        done = runner.finish(proc, timeout)
    except subprocess.TimeoutExpired as exc:
        return _failed_row(name, runs, f"the child did not end within {timeout:.0f} s",
                           exc.stderr or "")
    out, err = done.stdout, done.stderr
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return _failed_row(name, runs, f"the child exited with status {proc.returncode}", err)
    try:
        row = Row.from_json(lines[-1])
    except (ValueError, TypeError, KeyError) as exc:
        return _failed_row(name, runs, f"the child reported no row ({exc}): {lines[-1][:200]}", err)
    if stderr_must_be_empty and err.strip():
        row.failures += 1
        row.notes += ["child stderr: " + line for line in err.strip().splitlines()[-8:]]
    return row


def spawn_child(kind: str, params: dict, prefix: list[str], **spawn_kwargs) -> subprocess.Popen:
    return runner.spawn(child_command(kind, params), prefix=prefix, **spawn_kwargs)


def _no_raw_prefix() -> list[str] | str:
    return without_raw_prefix()


def describe(m) -> list:
    """A match as comparable JSON: address, response (text), info items."""
    response = None if m.response is None else m.response.decode("latin-1")
    return [m.address, response, sorted(m.info.items())]


def _normalised(rows) -> list:
    return sorted(json.loads(json.dumps(rows)))


def _timing_note(durations: list[float]) -> str:
    if not durations:
        return "no run finished"
    return (f"run time: median {statistics.median(durations) * 1000:.0f} ms, "
            f"max {max(durations) * 1000:.0f} ms")


# ------------------------------------------------------------ 1: discover() soak

# (last octet, behaviour, expected answer or None): one of each kind of peer on the
# soak /24, all on one port. .1 and .100 are priority host numbers (the heuristic
# batch); the others are reached by the sweep of the remaining hosts, most of which
# refuse at once (nothing listens there).
def _soak_behaviours(io_timeout: float):
    return {
        1: (answer(b"OK one\r\n"), "OK one\r\n"),
        100: (reset_after(b"PARTIAL"), "PARTIAL"),          # answers, then resets
        7: (answer(b"OK seven\r\n"), "OK seven\r\n"),
        20: (reset_at_once(), None),                        # resets before answering
        30: (observe(), None),                              # accepts, never answers
        40: (answer(b"SLOW\r\n", delay=io_timeout / 10), "SLOW\r\n"),  # slow but in time
        60: (answer(b"LATE\r\n", delay=io_timeout * 4), None),        # answers too late
        90: (close_silently(), None),                       # closes without a byte
        210: (hold(b"OPEN\r\n", 5.0), "OPEN\r\n"),          # answers, keeps it open
    }


BACKLOG_HOST = 80  # connection requests go unanswered: the connect time-out ends them


class _WithoutRawSockets:
    """A scenario whose child runs without CAP_NET_RAW: skipped where that right
    cannot be dropped."""

    def skip_reason(self) -> str | None:
        prefix = _no_raw_prefix()
        return prefix if isinstance(prefix, str) else None

    @staticmethod
    def prefix() -> list[str]:
        prefix = _no_raw_prefix()
        assert isinstance(prefix, list)
        return prefix


@dataclasses.dataclass
class TcpDiscoverSoak(_WithoutRawSockets):
    """Consecutive discover() runs of one TcpDiscovery over a loopback /24 holding
    answering, silent, resetting, slow, late and unreachable peers; every run must
    return exactly the expected matches."""

    runs: int = 1000
    connect_timeout_ms: int = 40
    # The slow peer answers after a tenth of it: the rest is room for a loaded
    # machine to schedule the peers' threads late.
    io_timeout_ms: int = 250
    settle: float = 0.0

    @property
    def name(self) -> str:
        return f"tcp discover() x{self.runs}: loopback /24, mixed peers"

    def run(self) -> Row:
        prefix = _WithoutRawSockets.prefix()
        behaviours = _soak_behaviours(self.io_timeout_ms / 1000)
        hosts = {f"{SOAK_NET}.{n}": spec for n, spec in behaviours.items()}
        budget = self.runs * (self.io_timeout_ms / 1000 * 4 + 0.3) + 60
        with Peers(list(hosts), behaviours={h: b for h, (b, _) in hosts.items()},
                   lifetime=budget + 30) as peers:
            backlog = FullBacklog(f"{SOAK_NET}.{BACKLOG_HOST}", peers.port)
            try:
                expected = []
                for host, (_, response) in hosts.items():
                    if response is None:
                        continue
                    info = {"source": "heuristic"} if host.endswith((".1", ".100")) else {}
                    expected.append([f"{host}:{peers.port}", response, sorted(info.items())])
                params = {"name": self.name, "runs": self.runs, "port": peers.port,
                          "subnet": f"{SOAK_NET}.0/24", "connect_timeout_ms": self.connect_timeout_ms,
                          "io_timeout_ms": self.io_timeout_ms, "expected": expected,
                          "settle": self.settle}
                row = collect_row(self.name, self.runs, spawn_child("tcp-soak", params, prefix),
                                  timeout=budget)
            finally:
                backlog.close()
            for p in peers.peers.values():
                p.settle(timeout=5)
            counts = peers.counts()
        # Every run probes every host of the /24 exactly once.
        wrong = {h: c for h, c in counts.items() if c != self.runs}
        if wrong and row.before.fds:
            row.failures += 1
            row.notes.append(f"peers were not reached once per run: {wrong}")
        return row


def child_tcp_soak(p: dict) -> None:
    import tessul

    d = tessul.TcpDiscovery(port=p["port"], subnets=[p["subnet"]], probe_command=PROBE,
                            connect_timeout_ms=p["connect_timeout_ms"],
                            io_timeout_ms=p["io_timeout_ms"])
    expected = _normalised(p["expected"])
    durations: list[float] = []

    def once(i: int) -> None:
        started = time.monotonic()
        found = d.discover()
        durations.append(time.monotonic() - started)
        got = _normalised([describe(m) for m in found])
        if got != expected:
            raise AssertionError(f"expected {expected}, got {got}")

    row = repeat(p["name"], p["runs"], once, settle=p["settle"])
    row.notes.append(_timing_note(durations))
    print(row.to_json(), flush=True)


# ------------------------------------------- 2: eight threads, three transports

IDN = b"*IDN?\n"

# Simulated instruments behind /dev/ttyUSB0..3 of the fake environment.
INSTRUMENTS = {
    "ttyUSB0": {"answer": b"ACME,DMM-1\r\n"},
    "ttyUSB1": {"mode": "never"},
    "ttyUSB2": {"answer": b"ACME,PSU-2\r\n", "delay": 0.05},
    "ttyUSB3": {"answer": b"OTHER\r\n", "rate": 19200},  # never at the rate probed
}

# USB devices of the fake tree (bus 2; the serial ports' USB parents sit on bus 1).
USB_DEVICES = {
    "2-1": dict(vid=0x0403, pid=0x6001, manufacturer="FTDI", product="FT232R USB UART",
                serial="A123B"),
    "2-2": dict(vid=0x303A, pid=0x1001, manufacturer="Espressif", interfaces=(2, 10)),
}
# Plugged in and pulled out again and again while the load runs.
USB_HOTPLUG = ("2-4", dict(vid=0x1209, pid=0x0001, product="Hot Plug", serial="HP1"))

# TCP peers of the load (in the child's own network namespace).
MIXED_PEERS = {"1": "answer", "5": "slow", "9": "silent", "12": "reset"}

TRANSPORTS = ("tcp", "serial", "usb")
MODES = ("discover", "streaming", "async", "watch")
COMBOS = [(t, m) for t in TRANSPORTS for m in MODES]


def fake_env_reason() -> str | None:
    """Why the fake device environment of the mixed load cannot be built here."""
    import shutil

    from support import fakeusb

    reason = fakeusb.namespaces_available()
    if reason:
        return reason
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed: cannot bring up the namespace's loopback"
    prefix = _no_raw_prefix()
    return prefix if isinstance(prefix, str) else None


def spawn_in_fake_env(sys_root, devices: dict[str, str], kind: str, params: dict,
                      prefix: list[str]) -> subprocess.Popen:
    """Starts a child (child_command) in private mount and network namespaces with
    sys_root as /sys, a /dev holding only null, zero, random, urandom and `devices`
    (names bound to existing character devices), and its loopback interface up."""
    from support import fakeusb

    return runner.spawn(child_command(kind, params), env=fakeusb.usb_env(), prefix=prefix,
                        sys_root=sys_root, devices=devices, private_net=True, loopback_up=True,
                        cwd="/")


@dataclasses.dataclass
class MixedThreadsLoad:
    """Rounds of 8 Python threads calling TCP, serial and USB discoveries at once, in
    all four run modes (every combination in turn), each with a CancellationToken
    that is cancelled at a random moment (some tokens shared across transports) and
    with streaming and watch callbacks that raise now and then and awaits that give
    up (cancelling the awaitable) at random moments, while a USB device
    is plugged and unplugged with hot-plug events. Every call must return within a
    bound, with results drawn from what is really there."""

    rounds: int = 150
    threads: int = 8
    seed: int = 2
    call_bound: float = 15.0
    settle: float = 10.5  # idle blocking-pool threads retire after 10 s

    @property
    def name(self) -> str:
        return (f"{self.threads} threads x{self.rounds} rounds: tcp, serial, usb, "
                "all modes, random cancels")

    def skip_reason(self) -> str | None:
        return fake_env_reason()

    def run(self) -> Row:
        import shutil
        import tempfile
        from pathlib import Path

        from support import fakedev
        from support import fakeusb
        from support.siminst import Instrument

        prefix = _WithoutRawSockets.prefix()
        work = Path(tempfile.mkdtemp(prefix="tessul-soak-"))
        instruments = {}
        try:
            sysfs = fakedev.FakeSysfs(work / "sys")
            for i, name in enumerate(INSTRUMENTS):
                sysfs.add_usb_serial(name, port=i + 1)
            tree = fakeusb.FakeUsbTree(work / "sys")
            for name, device in USB_DEVICES.items():
                tree.add_device(name, **device)
            budget = self.rounds * (self.call_bound + 2) + 2 * self.settle + 120
            for name, spec in INSTRUMENTS.items():
                instruments[name] = Instrument(**spec, lifetime=budget)
            params = {"name": self.name, "rounds": self.rounds, "threads": self.threads,
                      "seed": self.seed, "call_bound": self.call_bound, "settle": self.settle,
                      "ports": sorted(f"/dev/{n}" for n in INSTRUMENTS),
                      "budget": budget}
            child = spawn_in_fake_env(work / "sys", {n: i.path for n, i in instruments.items()},
                                      "mixed", params, prefix)
            return collect_row(self.name, self.rounds, child, timeout=budget)
        finally:
            for inst in instruments.values():
                inst.close()
            shutil.rmtree(work, ignore_errors=True)


def child_peers(p: dict) -> None:
    """Serves loopback peers until stdin closes; prints the common port first."""
    behaviours = {"answer": answer(b"OK\r\n"), "slow": answer(b"SLOW\r\n", delay=0.05),
                  "silent": observe(), "reset": reset_at_once()}
    hosts = {f"{p['net']}.{n}": behaviours[kind] for n, kind in p["peers"].items()}
    with Peers(list(hosts), behaviours=hosts, lifetime=p["lifetime"]) as peers:
        print(peers.port, flush=True)
        sys.stdin.readline()


def child_mixed(p: dict) -> None:
    import asyncio
    import faulthandler
    import random
    import threading

    from support import fakeusb
    import tessul

    rng = random.Random(p["seed"])
    bound = p["call_bound"]

    helper = runner.spawn(child_command("peers", {"net": MIXED_NET, "peers": MIXED_PEERS,
                                                  "lifetime": p["budget"]}),
                          stdin=runner.PIPE, stderr=None)
    port = int(helper.stdout.readline())
    tcp_expected = {f"{MIXED_NET}.1:{port}": "OK\r\n", f"{MIXED_NET}.5:{port}": "SLOW\r\n"}
    serial_expected = {"/dev/ttyUSB0": "ACME,DMM-1\r\n", "/dev/ttyUSB2": "ACME,PSU-2\r\n"}

    # The USB devices always present, and those that may be (the one being replugged).
    tree = fakeusb.FakeUsbTree("/sys")
    usb_static = {m.address for m in tessul.UsbDiscovery().discover()}
    hot_name, hot_device = USB_HOTPLUG
    tree.add_device(hot_name, **hot_device)
    usb_all = {m.address for m in tessul.UsbDiscovery().discover()}
    plugged = [True]
    if len(usb_all) != len(usb_static) + 1 or len(usb_static) < 2:
        raise SystemExit(f"unexpected fake USB listing: {usb_static} / {usb_all}")

    stop = threading.Event()
    seq = [10_000]

    def plugger():
        # Replugs the device every 20 to 120 ms, with the uevents a kernel would send.
        while not stop.wait(rng.uniform(0.02, 0.12)):
            seq[0] += 100
            if plugged[0]:
                payloads = tree.unplug_uevents(hot_name, seq[0])
                tree.remove_device(hot_name)
            else:
                tree.add_device(hot_name, **hot_device)
                payloads = tree.plug_uevents(hot_name, seq[0])
            plugged[0] = not plugged[0]
            fakeusb.send_uevents(payloads)

    plug_thread = threading.Thread(target=plugger, daemon=True)
    plug_thread.start()

    def make(transport: str, token, variant: int):
        if transport == "tcp":
            return tessul.TcpDiscovery(port=port, subnets=[f"{MIXED_NET}.0/28"], probe_command=PROBE,
                                       connect_timeout_ms=40, io_timeout_ms=200,
                                       cancellation_token=token)
        if transport == "serial":
            if variant % 2:
                return tessul.SerialDiscovery(cancellation_token=token)  # the port list
            return tessul.SerialDiscovery(probe_command=IDN, baud_rates=[9600], timeout_ms=200,
                                          response_terminator=b"\n", cancellation_token=token)
        return tessul.UsbDiscovery(cancellation_token=token)

    def check(transport: str, variant: int, mode: str, matches, complete: bool,
              some: bool = False) -> None:
        """matches: what the call returned (watch: what on_added saw); complete: the
        run was not cut short by its token; some: the matches are only some of what a
        run finds (what on_removed saw, or what came before a callback raised)."""
        got = {m.address: m for m in matches}
        if transport == "tcp":
            wrong = [m for m in matches if tcp_expected.get(m.address) != (m.response or b"").decode()]
            if wrong or (complete and set(got) != set(tcp_expected)):
                raise AssertionError(f"tcp {mode} found {[describe(m) for m in matches]}")
        elif transport == "serial" and variant % 2:
            if not set(got) <= set(p["ports"]) or (complete and set(got) != set(p["ports"])):
                raise AssertionError(f"serial list {mode} found {sorted(got)}")
        elif transport == "serial":
            # Concurrent runs may find a port busy: fewer matches, never wrong ones.
            wrong = [m for m in matches
                     if serial_expected.get(m.address) != (m.response or b"").decode()]
            if wrong:
                raise AssertionError(f"serial probe {mode} found {[describe(m) for m in wrong]}")
        else:
            if not set(got) <= usb_all or not (some or usb_static <= set(got)):
                raise AssertionError(f"usb {mode} found {sorted(got)}")

    stats = {"calls": 0, "cut_short": 0, "cut_by_caller": 0, "stuck": 0, "longest": 0.0,
             "after_cancel": 0.0}

    def call(k: int, transport: str, mode: str, token, plan: dict, log: list) -> None:
        variant = k // len(COMBOS)
        d = make(transport, token, variant)
        started = time.monotonic()
        added: list = []
        raise_at = plan["raise_at"]  # streaming and watch callbacks raise at that match

        def on_added(m):
            if len(added) == raise_at:
                raise CallbackError(raise_at)
            added.append(m)

        try:
            if mode == "discover":
                result = d.discover()
            elif mode == "streaming":
                result = d.discover_streaming(on_added)
                if [describe(m) for m in result] != [describe(m) for m in added]:
                    raise AssertionError(f"{transport} streaming returned other matches than it delivered")
            elif mode == "async":
                # Some awaits give up early, which cancels the awaitable.
                async def awaited():
                    return await asyncio.wait_for(d.discover_async(), plan["await_for"])
                try:
                    result = asyncio.run(awaited())
                except TimeoutError:
                    if plan["await_for"] >= bound:
                        raise
                    result, token = [], None
            else:
                removed: list = []
                if d.watch(on_added, removed.append, plan["interval"]) is not None:
                    raise AssertionError("watch returned something")
                result = added
                check(transport, variant, "watch removed", removed, False, some=True)
        except CallbackError as exc:
            if exc.args != (raise_at,) or len(added) != raise_at:
                raise AssertionError(f"{transport} {mode}: {exc!r} after {len(added)} matches")
            result = added
            token = None  # cut short by the callback
        ended = time.monotonic()
        if token is None:  # a callback raised, or the await gave up
            check(transport, variant, mode, result, False, some=True)
            log.append((ended - started, ended, None))
            return
        complete = not token.is_cancelled() and mode != "watch"
        check(transport, variant, mode, result, complete)
        log.append((ended - started, ended, token))

    def once(i: int) -> None:
        n = p["threads"]
        # A token per thread, some shared with the next thread (another transport).
        tokens = []
        for j in range(n):
            tokens.append(tokens[-1] if j and rng.random() < 0.25 else tessul.CancellationToken())
        distinct = list({id(t): t for t in tokens}.values())
        delays = {id(t): rng.choice([0.0, rng.uniform(0, 0.15), rng.uniform(0, 0.8)])
                  for t in distinct}
        plans = [{"raise_at": rng.choice([None, None, None, 0, 1, 2]),
                  "interval": rng.choice([None, 0, 20, 100]),
                  "await_for": rng.choice([bound, bound, rng.uniform(0, 0.3)])} for _ in range(n)]
        cancelled_at: dict[int, float] = {}
        errors: list[str] = []
        logs: list[list] = [[] for _ in range(n)]
        start = threading.Barrier(n + 1)

        def worker(j: int) -> None:
            k = i * n + j
            transport, mode = COMBOS[k % len(COMBOS)]
            try:
                start.wait(10)
                call(k, transport, mode, tokens[j], plans[j], logs[j])
            except Exception as exc:
                errors.append(f"{transport} {mode}: {type(exc).__name__}: {exc}")

        def canceller() -> None:
            start.wait(10)
            t0 = time.monotonic()
            for t in sorted(distinct, key=lambda t: delays[id(t)]):
                time.sleep(max(0.0, t0 + delays[id(t)] - time.monotonic()))
                cancelled_at[id(t)] = time.monotonic()
                t.cancel()

        # Daemon threads: a call that never returns must not keep the child alive.
        threads = [threading.Thread(target=worker, args=(j,), daemon=True) for j in range(n)]
        threads.append(threading.Thread(target=canceller, daemon=True))
        for t in threads:
            t.start()
        deadline = time.monotonic() + bound + 1.0
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        stuck = [j for j, t in enumerate(threads[:n]) if t.is_alive()]
        if stuck:
            stats["stuck"] += len(stuck)
            faulthandler.dump_traceback(sys.stderr)
            names = [COMBOS[(i * n + j) % len(COMBOS)] for j in stuck]
            raise AssertionError(f"calls did not return within {bound + 1:.0f} s: {names}")
        for log in logs:
            for duration, ended, token in log:
                stats["calls"] += 1
                stats["longest"] = max(stats["longest"], duration)
                if token is None:
                    stats["cut_by_caller"] += 1
                elif id(token) in cancelled_at and cancelled_at[id(token)] < ended:
                    stats["cut_short"] += 1
                    stats["after_cancel"] = max(stats["after_cancel"], ended - cancelled_at[id(token)])
                if duration > bound:
                    errors.append(f"a call took {duration:.1f} s")
        if errors:
            raise AssertionError("; ".join(errors[:4]))

    row = repeat(p["name"], p["rounds"], once, settle=p["settle"])
    stop.set()
    plug_thread.join(5)
    helper.stdin.close()
    helper.wait(10)
    row.notes.append(f"{stats['calls']} calls, {stats['cut_short']} cut short by their token, "
                     f"{stats['cut_by_caller']} by a raising callback or an await that gave up; "
                     f"longest call {stats['longest']:.2f} s, longest return after a cancel "
                     f"{stats['after_cancel']:.2f} s")
    print(row.to_json(), flush=True)
    if stats["stuck"]:
        os._exit(0)  # the row tells; calls that never returned cannot be waited for


# ------------------------------------- 3: raising callbacks, cancelled awaitables

def _stream_peers():
    # Two answering peers (one a priority host number), one silent, one resetting:
    # a run lasts about one I/O time-out and delivers two matches.
    return {f"{STREAM_NET}.10": answer(b"OK ten\r\n"), f"{STREAM_NET}.20": answer(b"OK twenty\r\n"),
            f"{STREAM_NET}.30": observe(), f"{STREAM_NET}.40": reset_at_once()}


@dataclasses.dataclass
class StreamingAndAsyncCancel(_WithoutRawSockets):
    """Streaming runs whose callback raises at a random match, and discover_async
    tasks cancelled at random moments, in a child that must log nothing on its event
    loops, leak nothing and exit with status 0 and an empty stderr, although its last
    act is to abandon a streaming run and a cancelled awaitable and exit at once."""

    runs: int = 200
    tasks: int = 6
    seed: int = 1
    io_timeout_ms: int = 250  # room for late peer threads on a loaded machine
    settle: float = 0.5

    @property
    def name(self) -> str:
        return f"streaming raises / async cancelled x{self.runs}: clean exit"

    def run(self) -> Row:
        prefix = _WithoutRawSockets.prefix()
        budget = self.runs * (self.io_timeout_ms / 1000 * 6 + 0.5) + 60
        hosts = _stream_peers()
        with Peers(list(hosts), behaviours=hosts, lifetime=budget + 30) as peers:
            expected = [[f"{STREAM_NET}.10:{peers.port}", "OK ten\r\n", [["source", "heuristic"]]],
                        [f"{STREAM_NET}.20:{peers.port}", "OK twenty\r\n", []]]
            params = {"name": self.name, "runs": self.runs, "tasks": self.tasks, "seed": self.seed,
                      "port": peers.port, "subnet": f"{STREAM_NET}.0/26",
                      "io_timeout_ms": self.io_timeout_ms, "expected": expected,
                      "settle": self.settle}
            return collect_row(self.name, self.runs, spawn_child("stream-async", params, prefix),
                               timeout=budget)


def child_stream_async(p: dict) -> None:
    import asyncio
    import logging
    import random

    import tessul

    rng = random.Random(p["seed"])
    expected = _normalised(p["expected"])
    d = tessul.TcpDiscovery(port=p["port"], subnets=[p["subnet"]], probe_command=PROBE,
                            connect_timeout_ms=50, io_timeout_ms=p["io_timeout_ms"])

    # Anything asyncio logs, and anything reaching a loop's exception handler, is a failure.
    logged: list[str] = []

    class Keep(logging.Handler):
        def emit(self, record):
            logged.append(f"asyncio log: {record.getMessage()}")

    # (at debug level asyncio only says which selector a new loop uses)
    logging.getLogger("asyncio").addHandler(Keep(logging.INFO))
    logging.getLogger("asyncio").setLevel(logging.INFO)

    def streaming_once() -> None:
        raise_at = rng.randrange(len(expected) + 1)  # == len: never raises
        seen = []

        def callback(m):
            if len(seen) == raise_at:
                raise CallbackError(len(seen))
            seen.append(describe(m))

        try:
            returned = d.discover_streaming(callback)
        except CallbackError as exc:
            if raise_at == len(expected) or exc.args != (raise_at,):
                raise AssertionError(f"unexpected {exc!r} (raise at {raise_at})") from None
            return
        if raise_at < len(expected):
            raise AssertionError(f"the callback should have raised at match {raise_at}")
        if _normalised(seen) != expected or _normalised([describe(m) for m in returned]) != expected:
            raise AssertionError(f"streamed {seen}, returned {returned}")

    async def async_once() -> None:
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, ctx: logged.append(f"loop handler: {ctx}"))
        tasks = [asyncio.ensure_future(d.discover_async()) for _ in range(p["tasks"])]
        cancel_after = [rng.choice([None, 0.0, rng.uniform(0, p["io_timeout_ms"] / 500)])
                        for _ in tasks]
        for task, delay in zip(tasks, cancel_after):
            if delay is not None:
                loop.call_later(delay, task.cancel)
        results = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 30)
        for result, delay in zip(results, cancel_after):
            if isinstance(result, asyncio.CancelledError):
                if delay is None:
                    raise AssertionError("a task nobody cancelled was cancelled")
            elif isinstance(result, BaseException):
                raise AssertionError(f"a task failed: {result!r}")
            elif _normalised([describe(m) for m in result]) != expected:
                raise AssertionError(f"awaited {result}")

    def once(i: int) -> None:
        streaming_once()
        asyncio.run(async_once())
        if logged:
            message = "; ".join(logged[:3])
            logged.clear()
            raise AssertionError(message)

    row = repeat(p["name"], p["runs"], once, settle=p["settle"])
    print(row.to_json(), flush=True)

    # Exit right after abandoning work: a streaming run whose callback raises at the
    # first match, and an awaitable whose task is cancelled before the run ends.
    def first(m):
        raise CallbackError("first")

    try:
        d.discover_streaming(first)
    except CallbackError:
        pass

    async def leave():
        task = asyncio.ensure_future(d.discover_async())
        await asyncio.sleep(0.01)
        task.cancel()

    asyncio.run(leave())
    if logged:
        print("; ".join(logged[:3]), file=sys.stderr)


# --------------------------------------------- 4: a free-threaded interpreter

FT_VENV = os.path.join(REPO, "build", "free-threaded-venv")
FT_TOOLS = ["scikit-build-core>=0.10", "cmake", "ninja", "pytest>=8", "pytest-timeout>=2.3",
            "pyserial", "hypothesis>=6.100"]
# Set in the suite that the free-threaded scenario runs, so it does not run itself.
FT_INNER = "TESSUL_FREE_THREADED_INNER"

_FT_PROBE = ("import sys, sysconfig; print(sys.version_info[:2] == (3, 13) "
             "and sysconfig.get_config_var('Py_GIL_DISABLED') == 1)")


def _pyenv_root() -> str:
    return os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")


def free_threaded_python() -> tuple[str | None, str]:
    """A free-threaded CPython 3.13 interpreter of this machine, or None and what was
    looked for and found instead. Looks at TESSUL_FREE_THREADED_PYTHON, python3.13t on
    PATH and in /usr/bin and /usr/local/bin (Debian 13's python3.13-nogil installs
    /usr/bin/python3.13t), and pyenv versions 3.13*t (pyenv install 3.13t)."""
    import glob
    import shutil

    candidates = []
    if os.environ.get("TESSUL_FREE_THREADED_PYTHON"):
        candidates.append(os.environ["TESSUL_FREE_THREADED_PYTHON"])
    for path in (shutil.which("python3.13t"), "/usr/bin/python3.13t", "/usr/local/bin/python3.13t"):
        if path:
            candidates.append(path)
    versions = sorted(glob.glob(os.path.join(_pyenv_root(), "versions", "3.13*")))
    for version in versions:
        for name in ("python3.13t", "python3"):
            candidates.append(os.path.join(version, "bin", name))
    seen = []
    for candidate in dict.fromkeys(candidates):
        if not os.access(candidate, os.X_OK):
            continue
        try:
            probe = runner.run([candidate, "-c", _FT_PROBE], timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.stdout.strip() == "True":
            return candidate, ""
        seen.append(candidate)
    found = ", ".join(seen) if seen else "none"
    looked = ("TESSUL_FREE_THREADED_PYTHON, python3.13t on PATH, /usr/bin/python3.13t, "
              f"/usr/local/bin/python3.13t, pyenv versions 3.13*t in {_pyenv_root()}/versions")
    apt = ""
    if shutil.which("apt-cache"):
        try:
            policy = runner.run(["apt-cache", "policy", "python3.13-nogil"], timeout=30).stdout
        except (OSError, subprocess.TimeoutExpired):
            policy = ""
        if "Candidate:" not in policy:
            apt = "; apt knows no python3.13-nogil package"
            if os.path.exists("/etc/debian_version"):
                with open("/etc/debian_version") as f:
                    apt += f" (Debian {f.read().strip()}; it comes with Debian 13)"
        elif "Installed: (none)" in policy:
            apt = "; apt offers python3.13-nogil but it is not installed"
    return None, (f"no free-threaded CPython 3.13 here: looked at {looked}; "
                  f"interpreters found that keep the GIL: {found}{apt}")


def build_free_threaded_venv(python: str, log: list[str]) -> str:
    """Creates (or reuses) build/free-threaded-venv with `python`, installs the test
    tools and builds and installs tessul into it; returns its interpreter."""
    venv_python = os.path.join(FT_VENV, "bin", "python")
    steps = []
    if not os.access(venv_python, os.X_OK):
        steps.append([python, "-m", "venv", FT_VENV])
    steps.append([venv_python, "-m", "pip", "install", "-q", *FT_TOOLS])
    steps.append([venv_python, "-m", "pip", "install", "-q", "--no-build-isolation", "."])
    for step in steps:
        done = runner.run(step, cwd=REPO, timeout=1800,
                          env={"PYTHONPATH": os.environ.get("PYTHONPATH"),
                               "CMAKE_BUILD_PARALLEL_LEVEL": "2"})
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(step[:4])} failed: " + done.stderr.strip()[-2000:])
        log.append(" ".join(step[1:4]) + ": ok")
    return venv_python


@dataclasses.dataclass
class FreeThreaded:
    """On a free-threaded CPython 3.13: builds tessul into a venv of its own, checks
    that importing it leaves the GIL off, runs the test suite (or the files given)
    and the eight-thread load with that interpreter."""

    rounds: int = 150
    suite: tuple[str, ...] = ("tests/python",)

    @property
    def name(self) -> str:
        return f"free-threaded 3.13t: suite, 8 threads x{self.rounds} rounds"

    def skip_reason(self) -> str | None:
        if os.environ.get(FT_INNER):
            return "already running under the free-threaded interpreter"
        python, why = free_threaded_python()
        if python is None:
            return why
        return MixedThreadsLoad(rounds=self.rounds).skip_reason()

    def run(self) -> Row:
        python, why = free_threaded_python()
        if python is None:
            return _failed_row(self.name, 1, why)
        notes: list[str] = [f"interpreter: {python}"]
        failures = 0
        try:
            ft = build_free_threaded_venv(python, notes)
        except (RuntimeError, subprocess.TimeoutExpired) as exc:
            return _failed_row(self.name, 1, f"building for {python} failed: {exc}")
        env = {FT_INNER: "1", "PYTHONPATH": None, "PYTHON_GIL": None}
        # An extension that does not declare that it runs without the GIL turns the
        # GIL back on when it is imported.
        plain = runner.run([ft, "-c", "import sys, tessul; print(sys._is_gil_enabled())"],
                           cwd=REPO, env=env, timeout=60)
        if plain.returncode != 0 or plain.stdout.strip() != "False":
            failures += 1
            notes.append(f"importing tessul turned the GIL on: {plain.stdout.strip()} "
                         f"{plain.stderr.strip()[-300:]}")
        suite = runner.run([ft, "-m", "pytest", "-q", "-p", "no:cacheprovider", *self.suite],
                           cwd=REPO, env=env, timeout=3600)
        summary = suite.stdout.strip().splitlines()[-1:] or ["no output"]
        notes.append("suite: " + summary[0])
        if suite.returncode != 0:
            failures += 1
        load = runner.run(
            [ft, "-c", "import sys; sys.path.insert(0, sys.argv[1]); from support import soak_scenarios as s; "
             f"print(s.MixedThreadsLoad(rounds={self.rounds}).run().to_json())", str(TESTS)],
            cwd=REPO, env=env, timeout=self.rounds * 20 + 300)
        lines = load.stdout.strip().splitlines()
        if load.returncode != 0 or not lines:
            return _failed_row(self.name, self.rounds + 1, "the eight-thread load did not report",
                               load.stderr)
        row = Row.from_json(lines[-1])
        row.scenario = self.name
        row.runs += 1
        row.failures += failures
        row.notes = notes + row.notes
        return row


# ------------------------------------------------------------------------ registry

CHILDREN = {
    "tcp-soak": child_tcp_soak,
    "stream-async": child_stream_async,
    "mixed": child_mixed,
    "peers": child_peers,
}

SCENARIOS = [
    TcpDiscoverSoak(),
    MixedThreadsLoad(),
    StreamingAndAsyncCancel(),
    FreeThreaded(),
]


def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[0] not in CHILDREN:
        print(f"usage: python -m support.soak_scenarios {{{','.join(CHILDREN)}}} JSON", file=sys.stderr)
        return 2
    CHILDREN[argv[0]](json.loads(argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
