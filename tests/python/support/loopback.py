"""TCP peers on loopback addresses for probing tests.

Every address of 127.0.0.0/8 is local on Linux, so a test can give each peer an
address of its own (127.77.x.y) and sweep small subnets of them. A `Peer` listens on
one address and serves each connection on a thread with one of the behaviours below,
recording what it received and how the connection ended. Everything is bounded in
time: accept waits and socket reads time out, and a peer serves for at most
`lifetime` seconds.
"""

from __future__ import annotations

import os
import select
import shutil
import socket
import struct
import threading
import time
from dataclasses import dataclass, field


# An address no peer uses; tests whose run goes on to a sweep after the preferred host
# point the sweep at it (as a /32), so the sweep stays on loopback and stays small.
NOWHERE = "127.77.255.254"
NOWHERE_SUBNET = NOWHERE + "/32"

READ_TIMEOUT = 2.0


@dataclass
class Connection:
    received: bytes = b""
    end: str = ""  # "eof", "reset" or "timeout": how the client side ended, when looked at


def _read_some(conn: socket.socket, limit: float = READ_TIMEOUT) -> bytes:
    conn.settimeout(limit)
    try:
        return conn.recv(65536)
    except (socket.timeout, ConnectionError):
        return b""


def _receive(conn: socket.socket, record: Connection, deadline: float, size: int,
             least: float = 0.0) -> bytes | None:
    """The next bytes the client sends before `deadline` (waiting at least `least`
    seconds), added to what the record received; None once the client closed (eof),
    reset, or the time ran out, with record.end saying which."""
    remaining = max(least, deadline - time.monotonic())
    if remaining <= 0:
        record.end = "timeout"
        return None
    conn.settimeout(remaining)
    try:
        data = conn.recv(size)
    except socket.timeout:
        record.end = "timeout"
        return None
    except ConnectionError:
        record.end = "reset"
        return None
    if not data:
        record.end = "eof"
        return None
    record.received += data
    return data


def _drain(conn: socket.socket, record: Connection, limit: float = READ_TIMEOUT) -> None:
    """Reads until the client closes (eof) or resets, or the time runs out."""
    deadline = time.monotonic() + limit
    while _receive(conn, record, deadline, 65536) is not None:
        pass


# Behaviours: callables (conn, record) run once per accepted connection.

def answer(data: bytes = b"OK\r\n", delay: float = 0.0):
    """Reads the command, answers (after `delay` seconds) and closes."""
    def serve(conn, record):
        record.received = _read_some(conn)
        if delay:
            time.sleep(delay)
        conn.sendall(data)
    return serve


def answer_from(n: int, data: bytes = b"OK\r\n"):
    """Closes without answering the first n - 1 connections, then answers."""
    seen = []

    def serve(conn, record):
        record.received = _read_some(conn)
        seen.append(1)
        if len(seen) >= n:
            conn.sendall(data)
    return serve


def answer_after(n: int, data: bytes = b"OK\r\n", limit: float = 10.0):
    """Reads exactly n bytes (a long command), then answers and closes."""
    def serve(conn, record):
        deadline = time.monotonic() + limit
        while len(record.received) < n and time.monotonic() < deadline:
            conn.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = conn.recv(1 << 20)
            except (socket.timeout, ConnectionError):
                return
            if not chunk:
                return
            record.received += chunk
        conn.sendall(data)
    return serve


def dribble(pieces, gap: float):
    """Reads the command, sends the pieces `gap` seconds apart, then closes."""
    def serve(conn, record):
        record.received = _read_some(conn)
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(gap)
            conn.sendall(piece)
    return serve


def reset_at_once():
    """Ends each connection with a reset before sending anything."""
    def serve(conn, record):
        record.received = _read_some(conn)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return serve


def hold(data: bytes, seconds: float):
    """Answers, then keeps the connection open for `seconds` before closing."""
    def serve(conn, record):
        record.received = _read_some(conn)
        conn.sendall(data)
        _drain(conn, record, seconds)
    return serve


def reset_after(data: bytes):
    """Answers, then ends the connection with a reset."""
    def serve(conn, record):
        record.received = _read_some(conn)
        conn.sendall(data)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return serve


def trickle(byte: bytes = b".", every: float = 0.02, limit: float = 10.0):
    """Reads the command, then sends one byte every `every` seconds and never ends the
    answer, until the client goes away (a send fails) or `limit` seconds pass."""
    def serve(conn, record):
        record.received = _read_some(conn)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                conn.sendall(byte)
            except OSError:
                record.end = "reset"
                return
            time.sleep(every)
        record.end = "timeout"
    return serve


def flood(data: bytes, limit: float = 10.0):
    """Reads the command, then sends `data` again and again without end, until the
    client goes away (a send fails) or `limit` seconds pass."""
    def serve(conn, record):
        record.received = _read_some(conn)
        deadline = time.monotonic() + limit
        conn.settimeout(limit)
        while time.monotonic() < deadline:
            try:
                conn.sendall(data)
            except OSError:
                record.end = "reset"
                return
        record.end = "timeout"
    return serve


def scpi(identity: bytes, limit: float = 10.0):
    """A line-based SCPI server: answers every "*IDN?" line with `identity` and keeps
    the connection open for the next query, until the client closes it or `limit`
    seconds pass (as instruments on port 5025 do)."""
    def serve(conn, record):
        deadline = time.monotonic() + limit
        pending = b""
        while time.monotonic() < deadline:
            data = _receive(conn, record, deadline, 4096, least=0.01)
            if data is None:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.strip().upper() == b"*IDN?":
                    conn.sendall(identity)
    return serve


def never_read(limit: float = 10.0):
    """Accepts and never reads a byte: once its receive window is full the client's
    writes stall. Waits (without reading) until the client closes its side, or
    `limit` seconds pass."""
    def serve(conn, record):
        poller = select.poll()
        poller.register(conn, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if poller.poll(20):
                record.end = "eof"
                return
        record.end = "timeout"
    return serve


def close_silently():
    """Reads the command and closes without writing anything."""
    def serve(conn, record):
        record.received = _read_some(conn)
    return serve


def banner(data: bytes):
    """Talks first and stops sending, then records whatever the client sends."""
    def serve(conn, record):
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        _drain(conn, record)
    return serve


def answer_and_watch_close(data: bytes = b"OK\r\n"):
    """Answers, stops sending, then records how the client ends the connection."""
    def serve(conn, record):
        record.received = _read_some(conn)
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        _drain(conn, record)
    return serve


def observe():
    """Records everything the client sends until it closes."""
    def serve(conn, record):
        _drain(conn, record)
    return serve


def call_then(first, action):
    """Runs `action()` when a connection arrives, then behaves like `first`."""
    def serve(conn, record):
        action()
        first(conn, record)
    return serve


class Peer:
    """One listening TCP socket on a loopback address."""

    def __init__(self, host: str, behaviour=None, port: int = 0, lifetime: float = 60.0):
        self.host = host
        self.behaviour = behaviour or answer()
        self.lifetime = lifetime
        self.connections: list[Connection] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(128)
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.address = f"{host}:{self.port}"
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    @property
    def count(self) -> int:
        with self._lock:
            return len(self.connections)

    def _accept_loop(self):
        deadline = time.monotonic() + self.lifetime
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            record = Connection()
            with self._lock:
                self.connections.append(record)
            t = threading.Thread(target=self._serve, args=(conn, record), daemon=True)
            t.start()
            with self._lock:
                self._threads.append(t)

    def _serve(self, conn, record):
        try:
            self.behaviour(conn, record)
        except OSError:
            pass
        finally:
            conn.close()

    def settle(self, timeout: float = 3.0, expect: int = 0):
        """Waits until at least `expect` connections have been accepted, then for the
        connections accepted so far to be served."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                threads = list(self._threads)
                if len(self.connections) >= expect and len(threads) == len(self.connections):
                    break
            time.sleep(0.01)
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))

    def close(self):
        self._stop.set()
        self._acceptor.join(2)
        self.sock.close()
        self.settle()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Peers:
    """Peers on several addresses sharing one port (the first peer picks it)."""

    def __init__(self, hosts, behaviour=None, lifetime: float = 60.0, behaviours=None):
        behaviours = behaviours or {}
        self.peers: dict[str, Peer] = {}
        for attempt in range(20):
            try:
                port = 0
                for host in hosts:
                    peer = Peer(host, behaviours.get(host, behaviour), port=port, lifetime=lifetime)
                    port = peer.port
                    self.peers[host] = peer
                break
            except OSError:
                self.close()
                self.peers = {}
        else:
            raise RuntimeError("could not bind a common port on every address")
        self.port = port

    def __getitem__(self, host) -> Peer:
        return self.peers[host]

    def counts(self) -> dict[str, int]:
        return {h: p.count for h, p in self.peers.items()}

    def close(self):
        for p in self.peers.values():
            p.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FullBacklog:
    """A listener on (host, some port) that never accepts, its queue already filled
    by one connection: the kernel then drops further connection requests, so a
    client's connect neither succeeds nor fails until it gives up."""

    def __init__(self, host: str, port: int = 0):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((host, port))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex((host, self.port))
            self.fillers.append(c)

    def close(self):
        for c in self.fillers:
            c.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def refused_port(host: str):
    """A socket bound to (host, some port) without listening: connects are refused.
    Keep the returned socket open while the port must stay refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    return s, s.getsockname()[1]


def raw_icmp_allowed() -> bool:
    try:
        socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP).close()
        return True
    except OSError:
        return False


def without_raw_or_skip(without_raw: bool = True) -> list[str]:
    """The command prefix that runs a child without CAP_NET_RAW (none when not asked
    for); skips the test where that right cannot be dropped."""
    if not without_raw:
        return []
    prefix = without_raw_prefix()
    if isinstance(prefix, str):
        import pytest
        pytest.skip(prefix)
    return prefix


def without_raw_prefix() -> list[str] | str:
    """The command prefix that runs a child without CAP_NET_RAW, or why there is none."""
    if os.geteuid() != 0:
        return []  # an unprivileged child has no raw sockets anyway
    capsh = shutil.which("capsh")
    if capsh is None:
        return "capsh (libcap2-bin) is not installed: cannot drop CAP_NET_RAW"
    return [capsh, "--drop=cap_net_raw", "--", "-c", 'exec "$0" "$@"']
