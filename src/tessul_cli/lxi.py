"""Clients of the four LAN instrument protocols, each the smallest exchange that proves
the protocol and reads the instrument's identity (its answer to `*IDN?`):

- `socket_identity`: SCPI over a raw TCP socket (port 5025): the query as one line,
  the answer as one line.
- `hislip_identity`: HiSLIP (port 4880): Initialize on the synchronous channel, then
  AsyncInitialize on the asynchronous one (a session is set up only when both channels
  are), then the query as one DataEnd message and the answer read to its DataEnd.
- `vxi11_identity`: VXI-11 over ONC RPC on TCP: the portmapper's GETPORT (port 111)
  for the core channel, then create_link, device_write, device_read and destroy_link.
- `telnet_identity`: SCPI over telnet (port 5024): option negotiation, banner and
  prompt skipped, the query sent as a line, the identity line taken from what comes
  back (the server's echo and its prompts left out).

Every exchange ends at a deadline (a `time.monotonic()` value) and raises
`ProtocolError` when the peer answers but not in its protocol, `OSError` (such as
`TimeoutError`) when the connection fails or the deadline passes. The parsers of the
messages are separate functions so that they can be tried on bad bytes alone.
"""

from __future__ import annotations

import os
import socket
import struct
import time
from dataclasses import dataclass

__all__ = ["Identity", "ProtocolError", "hislip_identity", "socket_identity", "telnet_identity",
           "vxi11_identity"]

QUERY = b"*IDN?"
MAX_ANSWER = 64 * 1024  # an identity is a line; anything longer is not one


class ProtocolError(Exception):
    """The peer answered, but not as the protocol says."""


@dataclass(frozen=True)
class Identity:
    """An answer to *IDN?: four comma-separated fields (IEEE 488.2), the last one
    taking any further commas."""

    text: str

    def _fields(self) -> list[str]:
        parts = [p.strip() for p in self.text.split(",", 3)]
        return parts + [""] * (4 - len(parts))

    @property
    def manufacturer(self) -> str:
        return self._fields()[0]

    @property
    def model(self) -> str:
        return self._fields()[1]

    @property
    def serial_number(self) -> str:
        return self._fields()[2]

    @property
    def firmware(self) -> str:
        return self._fields()[3]


def identity_of(answer: bytes) -> Identity:
    """The first line of an answer, without its line end; empty answers are no identity."""
    text = answer.split(b"\n", 1)[0].decode("utf-8", "replace").strip()
    if not text:
        raise ProtocolError("empty answer to *IDN?")
    return Identity(text)


class _Connection:
    """A TCP connection whose every wait ends at the exchange's deadline."""

    def __init__(self, host: str, port: int, deadline: float) -> None:
        self.deadline = deadline
        self.sock = socket.create_connection((host, port), timeout=self._left())
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _left(self) -> float:
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer in time")
        return left

    def send(self, data: bytes) -> None:
        self.sock.settimeout(self._left())
        self.sock.sendall(data)

    def recv(self, limit: float | None = None) -> bytes:
        """What arrives next (b"" at end of stream); waits at most `limit` seconds when
        given (then returns b"" too, see `quiet`)."""
        wait = self._left() if limit is None else min(limit, self._left())
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(4096)
        except TimeoutError:
            if limit is None:
                raise
            self.quiet = True
            return b""

    quiet = False

    def exactly(self, n: int) -> bytes:
        data = b""
        while len(data) < n:
            self.sock.settimeout(self._left())
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ProtocolError(f"connection closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> _Connection:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# ---------------------------------------------------------------- SCPI raw socket

def socket_identity(host: str, port: int, deadline: float) -> Identity:
    with _Connection(host, port, deadline) as c:
        c.send(QUERY + b"\n")
        answer = b""
        while b"\n" not in answer:
            chunk = c.recv()
            if not chunk:
                break  # closed after the answer: take what came
            answer += chunk
            if len(answer) > MAX_ANSWER:
                raise ProtocolError("answer longer than any identity")
        return identity_of(answer)


# ---------------------------------------------------------------- HiSLIP

# Message header: prologue "HS", message type, control code, message parameter
# (32 bits), payload length (64 bits), network byte order.
HISLIP_HEADER = struct.Struct(">2sBBIQ")
HS_INITIALIZE, HS_INITIALIZE_RESPONSE, HS_FATAL_ERROR, HS_ERROR = 0, 1, 2, 3
HS_DATA, HS_DATA_END = 6, 7
HS_ASYNC_INITIALIZE, HS_ASYNC_INITIALIZE_RESPONSE = 17, 18
HS_VERSION = 0x0100  # 1.0, the upper half of Initialize's parameter
HS_VENDOR = b"TS"  # the client's vendor id, the lower half
HS_FIRST_MESSAGE_ID = 0xFFFFFF00


def hislip_message(kind: int, control: int = 0, parameter: int = 0, payload: bytes = b"") -> bytes:
    return HISLIP_HEADER.pack(b"HS", kind, control, parameter, len(payload)) + payload


def parse_hislip_header(header: bytes) -> tuple[int, int, int, int]:
    """(message type, control code, parameter, payload length) of a 16-byte header."""
    if len(header) != HISLIP_HEADER.size:
        raise ProtocolError(f"HiSLIP header of {len(header)} bytes")
    prologue, kind, control, parameter, length = HISLIP_HEADER.unpack(header)
    if prologue != b"HS":
        raise ProtocolError("not a HiSLIP message (no HS prologue)")
    if length > MAX_ANSWER:
        raise ProtocolError(f"HiSLIP payload of {length} bytes")
    return kind, control, parameter, length


def _hislip_read(c: _Connection) -> tuple[int, int, int, bytes]:
    kind, control, parameter, length = parse_hislip_header(c.exactly(HISLIP_HEADER.size))
    payload = c.exactly(length) if length else b""
    if kind in (HS_FATAL_ERROR, HS_ERROR):
        what = "fatal error" if kind == HS_FATAL_ERROR else "error"
        raise ProtocolError(f"HiSLIP {what} {control}: {payload.decode('latin-1', 'replace')}")
    return kind, control, parameter, payload


def hislip_identity(host: str, port: int, deadline: float, sub_address: str = "hislip0") -> Identity:
    with _Connection(host, port, deadline) as sync:
        sync.send(hislip_message(HS_INITIALIZE, 0, HS_VERSION << 16 | int.from_bytes(HS_VENDOR, "big"),
                                 sub_address.encode("ascii")))
        kind, _, parameter, _ = _hislip_read(sync)
        if kind != HS_INITIALIZE_RESPONSE:
            raise ProtocolError(f"HiSLIP message {kind} where InitializeResponse belongs")
        session = parameter & 0xFFFF
        with _Connection(host, port, deadline) as asynchronous:
            asynchronous.send(hislip_message(HS_ASYNC_INITIALIZE, 0, session))
            kind, _, _, _ = _hislip_read(asynchronous)
            if kind != HS_ASYNC_INITIALIZE_RESPONSE:
                raise ProtocolError(f"HiSLIP message {kind} where AsyncInitializeResponse belongs")
            sync.send(hislip_message(HS_DATA_END, 0, HS_FIRST_MESSAGE_ID, QUERY + b"\n"))
            answer = b""
            while True:
                kind, _, _, payload = _hislip_read(sync)
                if kind not in (HS_DATA, HS_DATA_END):
                    continue  # not part of the answer (the protocol allows others between)
                answer += payload
                if len(answer) > MAX_ANSWER:
                    raise ProtocolError("answer longer than any identity")
                if kind == HS_DATA_END:
                    return identity_of(answer)


# ---------------------------------------------------------------- ONC RPC and VXI-11

RPC_CALL, RPC_REPLY = 0, 1
PORTMAPPER, PORTMAPPER_VERSION, PMAPPROC_GETPORT = 100000, 2, 3
IPPROTO_TCP = 6
VXI11_CORE, VXI11_VERSION = 395183, 1
CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DESTROY_LINK = 10, 11, 12, 23
FLAG_END = 0x08  # device_write: the data ends the message
REASON_CHR, REASON_END = 0x02, 0x04  # device_read: why the read ended
LAST_FRAGMENT = 0x80000000

_ACCEPT = {1: "program unavailable", 2: "program version mismatch", 3: "procedure unavailable",
           4: "arguments not understood", 5: "system error"}


class Xdr:
    """Reads XDR items from the results of a reply; raises ProtocolError when they end
    early."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def uint(self) -> int:
        if self.at + 4 > len(self.data):
            raise ProtocolError("RPC results end early")
        (value,) = struct.unpack_from(">I", self.data, self.at)
        self.at += 4
        return int(value)

    def sint(self) -> int:
        value = self.uint()
        return value - (1 << 32) if value & 0x80000000 else value

    def opaque(self) -> bytes:
        n = self.uint()
        end = self.at + n
        if end > len(self.data):
            raise ProtocolError("RPC results end inside an opaque item")
        value = self.data[self.at:end]
        self.at = end + (-n % 4)
        return value


def xdr_opaque(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def rpc_call(xid: int, program: int, version: int, procedure: int, arguments: bytes) -> bytes:
    """A call message with no credentials (AUTH_NONE) and no verifier."""
    return struct.pack(">6I4I", xid, RPC_CALL, 2, program, version, procedure, 0, 0, 0, 0) + arguments


def parse_rpc_reply(message: bytes, xid: int) -> Xdr:
    """The results of a successful reply to call `xid`."""
    if len(message) < 12:
        raise ProtocolError(f"RPC reply of {len(message)} bytes")
    their_xid, kind, status = struct.unpack_from(">3I", message)
    if kind != RPC_REPLY:
        raise ProtocolError("RPC message is not a reply")
    if their_xid != xid:
        raise ProtocolError(f"RPC reply to call {their_xid:#x}, not {xid:#x}")
    if status != 0:
        raise ProtocolError("RPC call denied")
    reply = Xdr(message[12:])
    reply.uint()  # the verifier's flavor
    reply.opaque()  # its body
    accept = reply.uint()
    if accept != 0:
        raise ProtocolError(f"RPC call not accepted: {_ACCEPT.get(accept, accept)}")
    return Xdr(reply.data[reply.at:])


def read_record(c: _Connection) -> bytes:
    """One record of record marking: fragments until the one marked last."""
    record = b""
    while True:
        (mark,) = struct.unpack(">I", c.exactly(4))
        length = mark & ~LAST_FRAGMENT
        if len(record) + length > MAX_ANSWER + 1024:
            raise ProtocolError(f"RPC record fragment of {length} bytes")
        record += c.exactly(length)
        if mark & LAST_FRAGMENT:
            return record


class _Rpc:
    def __init__(self, c: _Connection) -> None:
        self.c = c
        self.xid = int.from_bytes(os.urandom(4), "big")

    def call(self, program: int, version: int, procedure: int, arguments: bytes) -> Xdr:
        self.xid = (self.xid + 1) & 0xFFFFFFFF
        message = rpc_call(self.xid, program, version, procedure, arguments)
        self.c.send(struct.pack(">I", LAST_FRAGMENT | len(message)) + message)
        return parse_rpc_reply(read_record(self.c), self.xid)


def vxi11_core_port(host: str, deadline: float, portmapper: int = 111) -> int:
    with _Connection(host, portmapper, deadline) as c:
        results = _Rpc(c).call(PORTMAPPER, PORTMAPPER_VERSION, PMAPPROC_GETPORT,
                               struct.pack(">4I", VXI11_CORE, VXI11_VERSION, IPPROTO_TCP, 0))
        port = results.uint()
    if not 0 < port <= 0xFFFF:
        raise ProtocolError("the portmapper knows no VXI-11 core channel")
    return port


def _device_error(results: Xdr, call: str) -> None:
    error = results.sint()
    if error != 0:
        raise ProtocolError(f"VXI-11 {call} failed with error {error}")


def vxi11_identity(host: str, deadline: float, device: str = "inst0", portmapper: int = 111) -> Identity:
    port = vxi11_core_port(host, deadline, portmapper)
    io_ms = max(1, int((deadline - time.monotonic()) * 1000))
    with _Connection(host, port, deadline) as c:
        rpc = _Rpc(c)
        core = (VXI11_CORE, VXI11_VERSION)
        # create_link: client id, no lock, lock time-out, device name
        results = rpc.call(*core, CREATE_LINK,
                           struct.pack(">iII", os.getpid() & 0x7FFFFFFF, 0, 0) + xdr_opaque(device.encode()))
        _device_error(results, "create_link")
        link = results.sint()
        try:
            # device_write: link, I/O and lock time-outs, flags, data
            results = rpc.call(*core, DEVICE_WRITE,
                               struct.pack(">iIII", link, io_ms, 0, FLAG_END) + xdr_opaque(QUERY + b"\n"))
            _device_error(results, "device_write")
            answer = b""
            for _ in range(64):
                # device_read: link, request size, I/O and lock time-outs, flags, term char
                results = rpc.call(*core, DEVICE_READ, struct.pack(">iIIIIi", link, 4096, io_ms, 0, 0, 0))
                _device_error(results, "device_read")
                reason = results.sint()
                answer += results.opaque()
                if reason & (REASON_END | REASON_CHR) or len(answer) > MAX_ANSWER:
                    break
            return identity_of(answer)
        finally:
            try:
                rpc.call(*core, DESTROY_LINK, struct.pack(">i", link))
            except (OSError, ProtocolError):
                pass  # the link ends with the connection anyway


# ---------------------------------------------------------------- telnet

IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254


class TelnetText:
    """The data of a telnet stream with its commands taken out: IAC with one of WILL,
    WONT, DO, DONT and an option byte; IAC SB ... IAC SE; IAC and any other command
    byte; IAC IAC is a data byte 255. Fed piece by piece; a command split across
    pieces is kept until it ends."""

    def __init__(self) -> None:
        self.state = "data"

    def feed(self, data: bytes) -> bytes:
        out = bytearray()
        for byte in data:
            if self.state == "data":
                if byte == IAC:
                    self.state = "iac"
                else:
                    out.append(byte)
            elif self.state == "iac":
                if byte == IAC:
                    out.append(byte)
                    self.state = "data"
                elif byte in (WILL, WONT, DO, DONT):
                    self.state = "option"
                elif byte == SB:
                    self.state = "sb"
                else:
                    self.state = "data"
            elif self.state == "option":
                self.state = "data"
            elif self.state == "sb":
                if byte == IAC:
                    self.state = "sb-iac"
            elif self.state == "sb-iac":
                self.state = "data" if byte == SE else "sb"
        return bytes(out)


def telnet_identity_line(text: bytes) -> Identity | None:
    """The identity among the whole lines that came after the query: the server's echo
    of the query (possibly after a prompt) and blank lines are left out, and a line
    with the commas of an identity comes first."""
    lines = [line.decode("utf-8", "replace").strip() for line in text.split(b"\n")[:-1]]
    lines = [line for line in lines if line and not line.endswith(QUERY.decode())]
    for line in lines:
        if "," in line:
            return Identity(line)
    return None


def telnet_identity(host: str, port: int, deadline: float, settle: float = 0.3) -> Identity:
    with _Connection(host, port, deadline) as c:
        telnet = TelnetText()
        # The banner and the prompt: read until a prompt, or the server has been quiet
        # a moment.
        greeting = b""
        while len(greeting) < MAX_ANSWER:
            chunk = c.recv(settle)
            if not chunk:
                if c.quiet:
                    break
                raise ProtocolError("connection closed before the query")
            greeting += telnet.feed(chunk)
            if greeting.endswith(b"> "):
                break  # a prompt as instruments give it: no need to wait further
        c.send(QUERY + b"\r\n")
        answer = b""
        while len(answer) < MAX_ANSWER:
            chunk = c.recv()
            if not chunk:
                break
            answer += telnet.feed(chunk)
            found = telnet_identity_line(answer)
            if found is not None:
                return found
        raise ProtocolError("no identity line after the query")
