"""Simulated LAN instruments: the servers that LXI instruments run, small enough to read.

Each answers `*IDN?` with its identity (any other message is taken and left
unanswered) over one protocol:

- `Vxi11Instrument`: VXI-11 over ONC RPC. A portmapper (program 100000, version 2)
  on TCP and UDP port 111 answers GETPORT for the VXI-11 core program (395183,
  version 1) with the core channel's TCP port, and DUMP; the core channel serves
  create_link, device_write, device_read, device_readstb, device_clear, the lock and
  remote/local calls and destroy_link; the abort channel (program 395184) serves
  device_abort. TCP carries RPC messages in record marking. With `broadcast` the UDP
  portmapper listens on every address, so that a discovery's broadcast GETPORT
  reaches it (one such instrument per network namespace).
- `HislipInstrument`: HiSLIP 1.0 in synchronized mode on TCP port 4880: the
  synchronous channel's Initialize, Data, DataEnd, DeviceClearComplete and Trigger;
  the asynchronous channel's AsyncInitialize, AsyncMaximumMessageSize, AsyncLock,
  AsyncLockInfo, AsyncRemoteLocalControl, AsyncDeviceClear and AsyncStatusQuery.
- `ScpiSocketInstrument`: SCPI over a raw TCP socket (port 5025), one line a message.
- `TelnetScpiInstrument`: SCPI over telnet (port 5024): a banner, a prompt, echo.

Each binds to the address it is given (loopback in plain tests, a namespace's host
address in lab tests; its `port` is the one a client dials first, 0 binds any free
one), serves from daemon threads, keeps a `log` of the requests it saw (for tests to
check which exchange a client ran), and stops on close() or after `lifetime` seconds,
whichever comes first.
"""

from __future__ import annotations

import enum
import socket
import struct
import threading
import time
from collections.abc import Callable, Iterator

IDENTITY = "ACME Instruments,LAN-1,SN0001,1.0"
POLL = 0.1  # how often a blocked socket call looks at the stop flag


class _Stopped(Exception):
    """The peer closed the connection, or the instrument is stopping."""


def _answer(identity: str, message: bytes) -> bytes | None:
    """An instrument's answer to one whole program message, or None."""
    if message.strip().upper() == b"*IDN?":
        return identity.encode("latin-1") + b"\n"
    return None


class _Server:
    """Listening sockets, one thread per listener and per connection, a lifetime."""

    def __init__(self, host: str, identity: str, lifetime: float):
        self.host, self.identity = host, identity
        self.log: list[str] = []
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._threads: list[threading.Thread] = []
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()

    def _running(self) -> bool:
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _thread(self, target: Callable[..., None], *args: object) -> None:
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _listen(self, port: int, session: Callable[[socket.socket], None], host: str | None = None) -> int:
        """Listens on TCP (host or self.host):port; returns the port bound."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host if host is None else host, port))
        s.listen(16)
        s.settimeout(POLL)
        self._sockets.append(s)
        self._thread(self._accept, s, session)
        return s.getsockname()[1]

    def _accept(self, listener: socket.socket, session: Callable[[socket.socket], None]) -> None:
        while self._running():
            try:
                conn, _ = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            conn.settimeout(POLL)
            self._thread(self._serve, conn, session)

    def _serve(self, conn: socket.socket, session: Callable[[socket.socket], None]) -> None:
        with conn:
            try:
                session(conn)
            except (_Stopped, OSError, struct.error, ValueError):
                pass

    def _recv(self, conn: socket.socket, n: int) -> bytes:
        """Exactly n bytes; raises _Stopped at end of stream or when stopping."""
        data = b""
        while len(data) < n:
            if not self._running():
                raise _Stopped
            try:
                chunk = conn.recv(n - len(data))
            except TimeoutError:
                continue
            if not chunk:
                raise _Stopped
            data += chunk
        return data

    def _received(self, conn: socket.socket) -> Iterator[bytes]:
        """What arrives on conn, as it comes, until end of stream or the stop."""
        while self._running():
            try:
                data = conn.recv(4096)
            except TimeoutError:
                continue
            if not data:
                return
            yield data

    def _note(self, what: str) -> None:
        with self._lock:
            self.log.append(what)

    def close(self) -> None:
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        for s in self._sockets:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- ONC RPC and VXI-11

PMAP_PROG, PMAP_VERS = 100000, 2
PMAPPROC_NULL, PMAPPROC_GETPORT, PMAPPROC_DUMP = 0, 3, 4
IPPROTO_TCP, IPPROTO_UDP = 6, 17
CORE_PROG, ABORT_PROG, VXI11_VERS = 395183, 395184, 1
CALL, REPLY = 0, 1
MSG_ACCEPTED, MSG_DENIED = 0, 1
SUCCESS, PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS = 0, 1, 2, 3, 4
RPC_MISMATCH = 0
LAST_FRAGMENT = 0x80000000
MAX_RECORD = 1 << 20

# VXI-11 core procedures, by number, with the names the log uses.
CORE_PROCS = {10: "create_link", 11: "device_write", 12: "device_read", 13: "device_readstb",
              14: "device_trigger", 15: "device_clear", 16: "device_remote", 17: "device_local",
              18: "device_lock", 19: "device_unlock", 20: "device_enable_srq", 22: "device_docmd",
              23: "destroy_link", 25: "create_intr_chan", 26: "destroy_intr_chan"}
# Device_ErrorCode values; Device_Flags bits; Device_ReadResp reason bits.
NO_ERROR, INVALID_LINK, OPERATION_NOT_SUPPORTED, IO_TIMEOUT, INVALID_ADDRESS = 0, 4, 8, 15, 21
FLAG_END, FLAG_TERMCHRSET = 0x08, 0x80
REASON_REQCNT, REASON_CHR, REASON_END = 1, 2, 4


def _padded(n: int) -> int:
    return (n + 3) & ~3


def _opaque(data: bytes) -> bytes:
    """XDR variable-length opaque data (and strings): length, bytes, zero padding."""
    return struct.pack(">I", len(data)) + data + b"\0" * (_padded(len(data)) - len(data))


def _unpack_opaque(args: bytes, offset: int) -> tuple[bytes, int]:
    (n,) = struct.unpack_from(">I", args, offset)
    offset += 4
    if offset + n > len(args):
        raise ValueError("opaque data longer than the message")
    return args[offset:offset + n], offset + _padded(n)


Program = dict[int, Callable[[int, bytes], bytes | None]]  # version -> handler(proc, args)


class Vxi11Instrument(_Server):
    def __init__(self, host: str = "127.0.0.1", identity: str = IDENTITY, *, portmapper_port: int = 111,
                 core_port: int = 0, udp: bool = True, broadcast: bool = False,
                 devices: tuple[str, ...] = ("inst0",), max_recv_size: int = 4096, lifetime: float = 60.0):
        super().__init__(host, identity, lifetime)
        self.devices = {d.lower() for d in devices}
        self.max_recv_size = max_recv_size
        self._links: dict[int, dict[str, bytearray]] = {}
        self._next_link = 1
        self._programs: dict[int, Program] = {PMAP_PROG: {PMAP_VERS: self._portmapper},
                                              CORE_PROG: {VXI11_VERS: self._core},
                                              ABORT_PROG: {VXI11_VERS: self._abort}}
        self.core_port = self._listen(core_port, self._rpc_stream)
        self.abort_port = self._listen(0, self._rpc_stream)
        self.portmapper_port = self.port = self._listen(portmapper_port, self._rpc_stream)
        if udp:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            u.bind(("" if broadcast else host, self.portmapper_port))
            u.settimeout(POLL)
            self._sockets.append(u)
            self._thread(self._rpc_datagrams, u)

    # Transports: record marking on TCP, one message a datagram on UDP.
    def _rpc_stream(self, conn: socket.socket) -> None:
        while True:
            record = b""
            while True:
                (mark,) = struct.unpack(">I", self._recv(conn, 4))
                if len(record) + (mark & ~LAST_FRAGMENT) > MAX_RECORD:
                    return
                record += self._recv(conn, mark & ~LAST_FRAGMENT)
                if mark & LAST_FRAGMENT:
                    break
            reply = self._rpc(record, "tcp")
            if reply is not None:
                conn.sendall(struct.pack(">I", LAST_FRAGMENT | len(reply)) + reply)

    def _rpc_datagrams(self, u: socket.socket) -> None:
        while self._running():
            try:
                message, peer = u.recvfrom(65536)
            except TimeoutError:
                continue
            except OSError:
                return
            try:
                reply = self._rpc(message, "udp")
            except (struct.error, ValueError):
                continue
            if reply is not None:
                u.sendto(reply, peer)

    def _rpc(self, message: bytes, transport: str) -> bytes | None:
        """The reply to one RPC call message (None for anything but a call)."""
        xid, kind = struct.unpack_from(">2I", message)
        if kind != CALL:
            return None
        rpcvers, prog, vers, proc = struct.unpack_from(">4I", message, 8)
        offset = 24
        for _ in range(2):  # the credential and the verifier: flavor, opaque body
            _, offset = _unpack_opaque(message, offset + 4)
        args = message[offset:]
        head = struct.pack(">2I", xid, REPLY)
        if rpcvers != 2:
            return head + struct.pack(">4I", MSG_DENIED, RPC_MISMATCH, 2, 2)
        accepted = head + struct.pack(">3I", MSG_ACCEPTED, 0, 0)  # verifier: AUTH_NONE, empty
        versions = self._programs.get(prog)
        if versions is None:
            self._note(f"{transport} program {prog} unavailable")
            return accepted + struct.pack(">I", PROG_UNAVAIL)
        handler = versions.get(vers)
        if handler is None:
            self._note(f"{transport} program {prog} version {vers} mismatch")
            return accepted + struct.pack(">3I", PROG_MISMATCH, min(versions), max(versions))
        try:
            result = handler(proc, args)
        except (struct.error, ValueError):
            return accepted + struct.pack(">I", GARBAGE_ARGS)
        if result is None:
            self._note(f"{transport} program {prog} procedure {proc} unavailable")
            return accepted + struct.pack(">I", PROC_UNAVAIL)
        if prog == PMAP_PROG:
            self._note(f"{transport} portmapper procedure {proc}")
        return accepted + struct.pack(">I", SUCCESS) + result

    # Programs.
    def _portmapper(self, proc: int, args: bytes) -> bytes | None:
        if proc == PMAPPROC_NULL:
            return b""
        if proc == PMAPPROC_GETPORT:
            prog, vers, prot, _ = struct.unpack_from(">4I", args)
            ports = {(CORE_PROG, VXI11_VERS, IPPROTO_TCP): self.core_port,
                     (PMAP_PROG, PMAP_VERS, IPPROTO_TCP): self.portmapper_port}
            return struct.pack(">I", ports.get((prog, vers, prot), 0))
        if proc == PMAPPROC_DUMP:  # a list of mappings: (TRUE, mapping)..., FALSE
            maps = [(PMAP_PROG, PMAP_VERS, IPPROTO_TCP, self.portmapper_port),
                    (CORE_PROG, VXI11_VERS, IPPROTO_TCP, self.core_port)]
            return b"".join(struct.pack(">5I", 1, *m) for m in maps) + struct.pack(">I", 0)
        return None

    def _abort(self, proc: int, args: bytes) -> bytes | None:
        if proc != 1:  # device_abort(Device_Link)
            return None
        self._note("device_abort")
        (lid,) = struct.unpack_from(">I", args)
        return struct.pack(">I", NO_ERROR if lid in self._links else INVALID_LINK)

    def _core(self, proc: int, args: bytes) -> bytes | None:
        name = CORE_PROCS.get(proc)
        if name is None:
            return None
        self._note(name)
        if proc == 10:  # create_link: clientId, lockDevice, lock_timeout, device
            device, _ = _unpack_opaque(args, 12)
            if device.decode("latin-1").lower() not in self.devices:
                return struct.pack(">4I", INVALID_ADDRESS, 0, 0, 0)
            with self._lock:
                lid, self._next_link = self._next_link, self._next_link + 1
                self._links[lid] = {"in": bytearray(), "out": bytearray()}
            # Create_LinkResp: error, lid, abortPort, maxRecvSize
            return struct.pack(">4I", NO_ERROR, lid, self.abort_port, self.max_recv_size)
        (lid,) = struct.unpack_from(">I", args)
        link = self._links.get(lid)
        if proc == 11:  # device_write: lid, io_timeout, lock_timeout, flags, data
            if link is None:
                return struct.pack(">2I", INVALID_LINK, 0)
            (flags,) = struct.unpack_from(">I", args, 12)
            data, _ = _unpack_opaque(args, 16)
            link["in"] += data
            if flags & FLAG_END:
                answer = _answer(self.identity, bytes(link["in"]))
                link["in"].clear()
                if answer is not None:
                    link["out"][:] = answer
            return struct.pack(">2I", NO_ERROR, len(data))  # Device_WriteResp: error, size
        if proc == 12:  # device_read: lid, requestSize, io_timeout, lock_timeout, flags, termChar
            if link is None:
                return struct.pack(">3I", INVALID_LINK, 0, 0)
            size, _, _, flags, term = struct.unpack_from(">5I", args, 4)
            out = link["out"]
            if not out:  # nothing to say: a real instrument would wait io_timeout first
                return struct.pack(">3I", IO_TIMEOUT, 0, 0)
            n, reason = min(size, len(out)), 0
            if flags & FLAG_TERMCHRSET and (i := out.find(bytes([term & 0xFF]), 0, n)) >= 0:
                n, reason = i + 1, REASON_CHR
            data = bytes(out[:n])
            del out[:n]
            if not out:
                reason |= REASON_END
            elif n == size:
                reason |= REASON_REQCNT
            return struct.pack(">2I", NO_ERROR, reason) + _opaque(data)  # Device_ReadResp
        if link is None:
            return struct.pack(">2I", INVALID_LINK, 0) if proc == 13 else struct.pack(">I", INVALID_LINK)
        if proc == 13:  # device_readstb: the message-available bit set while an answer waits
            return struct.pack(">2I", NO_ERROR, 0x10 if link["out"] else 0)
        if proc == 15:  # device_clear
            link["in"].clear()
            link["out"].clear()
        elif proc == 23:  # destroy_link
            with self._lock:
                self._links.pop(lid, None)
        elif proc in (22, 25, 26):  # docmd and the interrupt channel: not offered
            return struct.pack(">I", OPERATION_NOT_SUPPORTED) + (_opaque(b"") if proc == 22 else b"")
        return struct.pack(">I", NO_ERROR)


# ---------------------------------------------------------------- HiSLIP

HS_HEADER = struct.Struct(">2sBBIQ")  # prologue "HS", message type, control code, parameter, payload length
HS_VERSION = 0x0100  # 1.0
HS_VENDOR = b"TS"
HS_MAX_PAYLOAD = 1 << 20


class Hs(enum.IntEnum):
    """HiSLIP message types."""
    INITIALIZE = 0
    INITIALIZE_RESPONSE = 1
    FATAL_ERROR = 2
    ERROR = 3
    ASYNC_LOCK = 4
    ASYNC_LOCK_RESPONSE = 5
    DATA = 6
    DATA_END = 7
    DEVICE_CLEAR_COMPLETE = 8
    DEVICE_CLEAR_ACKNOWLEDGE = 9
    ASYNC_REMOTE_LOCAL_CONTROL = 10
    ASYNC_REMOTE_LOCAL_RESPONSE = 11
    TRIGGER = 12
    INTERRUPTED = 13
    ASYNC_INTERRUPTED = 14
    ASYNC_MAXIMUM_MESSAGE_SIZE = 15
    ASYNC_MAXIMUM_MESSAGE_SIZE_RESPONSE = 16
    ASYNC_INITIALIZE = 17
    ASYNC_INITIALIZE_RESPONSE = 18
    ASYNC_DEVICE_CLEAR = 19
    ASYNC_SERVICE_REQUEST = 20
    ASYNC_STATUS_QUERY = 21
    ASYNC_STATUS_RESPONSE = 22
    ASYNC_DEVICE_CLEAR_ACKNOWLEDGE = 23
    ASYNC_LOCK_INFO = 24
    ASYNC_LOCK_INFO_RESPONSE = 25


# Error and fatal error codes used here.
HS_UNRECOGNIZED_MESSAGE = 1
HS_POORLY_FORMED_HEADER, HS_INVALID_INITIALIZATION = 1, 3


class HislipInstrument(_Server):
    def __init__(self, host: str = "127.0.0.1", identity: str = IDENTITY, *, port: int = 4880,
                 sub_address: str = "hislip0", lifetime: float = 60.0):
        super().__init__(host, identity, lifetime)
        self.sub_address = sub_address.lower()
        self._sessions: dict[int, dict] = {}
        self._next_session = 1
        self.port = self._listen(port, self._channel)

    def _read(self, conn: socket.socket) -> tuple[int, int, int, bytes]:
        prologue, kind, control, param, length = HS_HEADER.unpack(self._recv(conn, HS_HEADER.size))
        if prologue != b"HS" or length > HS_MAX_PAYLOAD:
            self._send(conn, Hs.FATAL_ERROR, HS_POORLY_FORMED_HEADER, 0, b"poorly formed message header")
            raise _Stopped
        try:
            self._note(Hs(kind).name.lower())
        except ValueError:
            self._note(f"message {kind}")
        return kind, control, param, self._recv(conn, length)

    @staticmethod
    def _send(conn: socket.socket, kind: int, control: int = 0, param: int = 0, payload: bytes = b"") -> None:
        conn.sendall(HS_HEADER.pack(b"HS", kind, control, param, len(payload)) + payload)

    def _channel(self, conn: socket.socket) -> None:
        """A new connection: its first message says which channel it is."""
        kind, _, param, payload = self._read(conn)
        if kind == Hs.INITIALIZE:
            if payload.decode("latin-1").lower() != self.sub_address:
                self._send(conn, Hs.FATAL_ERROR, HS_INVALID_INITIALIZATION, 0, b"unknown sub-address")
                return
            with self._lock:
                sid, self._next_session = self._next_session, self._next_session % 0xFFFF + 1
                session = self._sessions[sid] = {"max": HS_MAX_PAYLOAD}
            try:
                # Synchronized mode (control code 0); parameter: version, session id.
                self._send(conn, Hs.INITIALIZE_RESPONSE, 0, HS_VERSION << 16 | sid)
                self._synchronous(conn, session)
            finally:
                with self._lock:
                    self._sessions.pop(sid, None)
        elif kind == Hs.ASYNC_INITIALIZE and (found := self._sessions.get(param)) is not None:
            # The session is taken before the answer: a quick client may have closed
            # its synchronous channel, ending the session, by the time the answer is out.
            self._send(conn, Hs.ASYNC_INITIALIZE_RESPONSE, 0, int.from_bytes(HS_VENDOR, "big"))
            self._asynchronous(conn, found)
        else:
            self._send(conn, Hs.FATAL_ERROR, HS_INVALID_INITIALIZATION, 0, b"invalid initialization sequence")

    def _synchronous(self, conn: socket.socket, session: dict) -> None:
        message = b""
        while True:
            kind, _, param, payload = self._read(conn)
            if kind in (Hs.DATA, Hs.DATA_END):
                message += payload
                if kind == Hs.DATA:
                    continue
                answer = _answer(self.identity, message) or b""
                message = b""
                # The answer carries the message id of the DataEnd it answers, in
                # pieces no longer than the client's maximum message size.
                step = max(1, session["max"] - HS_HEADER.size)
                while len(answer) > step:
                    self._send(conn, Hs.DATA, 0, param, answer[:step])
                    answer = answer[step:]
                if answer:
                    self._send(conn, Hs.DATA_END, 0, param, answer)
            elif kind == Hs.DEVICE_CLEAR_COMPLETE:
                message = b""
                self._send(conn, Hs.DEVICE_CLEAR_ACKNOWLEDGE, 0)  # no overlap preference
            elif kind != Hs.TRIGGER:
                self._send(conn, Hs.ERROR, HS_UNRECOGNIZED_MESSAGE, 0, b"unrecognized message type")

    def _asynchronous(self, conn: socket.socket, session: dict) -> None:
        while True:
            kind, _, _, payload = self._read(conn)
            if kind == Hs.ASYNC_MAXIMUM_MESSAGE_SIZE:
                (session["max"],) = struct.unpack(">Q", payload[:8])
                self._send(conn, Hs.ASYNC_MAXIMUM_MESSAGE_SIZE_RESPONSE, 0, 0,
                           struct.pack(">Q", HS_MAX_PAYLOAD))
            elif kind == Hs.ASYNC_LOCK:  # request (1) or release (0): always granted, exclusive
                self._send(conn, Hs.ASYNC_LOCK_RESPONSE, 1)
            elif kind == Hs.ASYNC_LOCK_INFO:
                self._send(conn, Hs.ASYNC_LOCK_INFO_RESPONSE, 0, 0)
            elif kind == Hs.ASYNC_REMOTE_LOCAL_CONTROL:
                self._send(conn, Hs.ASYNC_REMOTE_LOCAL_RESPONSE)
            elif kind == Hs.ASYNC_DEVICE_CLEAR:
                self._send(conn, Hs.ASYNC_DEVICE_CLEAR_ACKNOWLEDGE, 0)
            elif kind == Hs.ASYNC_STATUS_QUERY:
                self._send(conn, Hs.ASYNC_STATUS_RESPONSE, 0)
            else:
                self._send(conn, Hs.ERROR, HS_UNRECOGNIZED_MESSAGE, 0, b"unrecognized message type")


# ---------------------------------------------------------------- SCPI raw socket

class ScpiSocketInstrument(_Server):
    def __init__(self, host: str = "127.0.0.1", identity: str = IDENTITY, *, port: int = 5025,
                 lifetime: float = 60.0):
        super().__init__(host, identity, lifetime)
        self.port = self._listen(port, self._session)

    def _session(self, conn: socket.socket) -> None:
        pending = b""
        for data in self._received(conn):
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self._note(line.decode("latin-1").strip())
                answer = _answer(self.identity, line)
                if answer is not None:
                    conn.sendall(answer)


# Telnet (RFC 854): commands start with IAC; WILL/WONT/DO/DONT take one option byte,
# SB opens a subnegotiation that IAC SE closes.
IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
ECHO, SUPPRESS_GO_AHEAD = 1, 3


class TelnetScpiInstrument(_Server):
    """SCPI over telnet, as instruments serve it on port 5024: the server offers to
    echo and to suppress go-ahead, greets with a banner and a prompt ("<model>> "),
    echoes what it is sent, and after each line ends the echo with CR LF, then the
    answer (if any) and CR LF, then a new prompt."""

    def __init__(self, host: str = "127.0.0.1", identity: str = IDENTITY, *, port: int = 5024,
                 lifetime: float = 60.0):
        super().__init__(host, identity, lifetime)
        model = (identity.split(",") + [""])[1] or "SCPI"
        self.banner = f"Welcome to {model}\r\n\r\n".encode("latin-1")
        self.prompt = f"{model}> ".encode("latin-1")
        self.port = self._listen(port, self._session)

    def _session(self, conn: socket.socket) -> None:
        conn.sendall(bytes([IAC, WILL, ECHO, IAC, WILL, SUPPRESS_GO_AHEAD]) + self.banner + self.prompt)
        line, state = b"", None  # state: inside a command (its first bytes) or not (None)
        for data in self._received(conn):
            echo = b""
            for byte in data:
                if state is not None:  # a telnet command: skipped
                    state += bytes([byte])
                    if state[:1] == bytes([SB]):
                        if state[-2:] == bytes([IAC, SE]):
                            state = None
                    elif len(state) == 2 or state[0] not in (WILL, WONT, DO, DONT):
                        state = None
                    continue
                if byte == IAC:
                    state = b""
                elif byte in b"\r\n":
                    if byte == 13 or line:  # CR LF or CR NUL ends a line once
                        echo += b"\r\n"
                        self._note(line.decode("latin-1").strip())
                        answer = _answer(self.identity, line)
                        echo += (answer.rstrip(b"\n") + b"\r\n" if answer else b"") + self.prompt
                        line = b""
                elif byte:
                    line += bytes([byte])
                    echo += bytes([byte])
            conn.sendall(echo)


PROTOCOLS = {"vxi11": Vxi11Instrument, "hislip": HislipInstrument, "socket": ScpiSocketInstrument,
             "telnet": TelnetScpiInstrument}
