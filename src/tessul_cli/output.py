"""How the command line shows what it finds: table rows or JSON lines on stdout, and
progress and summaries on stderr."""

from __future__ import annotations

import ipaddress
import json
import re
import sys
import threading
import time
from collections.abc import Callable
from typing import IO, Any

import tessul

# One column of a table: heading, width, and how to read the cell from a match.
Column = tuple[str, int, Callable[[tessul.DeviceMatch], str]]


def printable(data: bytes | None) -> str:
    """An answer as one line of text: UTF-8 (undecodable bytes as \\xHH), trailing
    line endings and spaces dropped, other control characters escaped."""
    if data is None:
        return ""
    text = data.decode("utf-8", "backslashreplace").rstrip()
    out = []
    for ch in text:
        if ch.isprintable():
            out.append(ch)
        else:
            out.append({"\r": "\\r", "\n": "\\n", "\t": "\\t"}.get(ch, f"\\x{ord(ch):02x}"))
    return "".join(out)


def transport_name(m: tessul.DeviceMatch) -> str:
    return str(m.transport).removeprefix("Transport.").lower()


_COM_PORT = re.compile(r"COM([1-9][0-9]*)", re.IGNORECASE)


def visa_resource(m: tessul.DeviceMatch) -> str | None:
    """The VISA resource name that opens the device (pyvisa's `open_resource`), or None
    where there is none: a raw socket for TCP; for a serial port `ASRL<n>::INSTR` for
    Windows' COM<n> (as VISA libraries number them there) and `ASRL<path>::INSTR`
    otherwise (pyvisa-py's form for a device path).

    An IPv6 host keeps its brackets (`TCPIP0::[fe80::1]::5025::SOCKET`): that is the
    form VISA libraries document for IPv6, and the brackets mark where the address's
    own colons end. (pyvisa-py opens IPv4 and host names only.)"""
    if m.transport is tessul.Transport.Serial:
        com = _COM_PORT.fullmatch(m.address)
        return f"ASRL{int(com[1]) if com else m.address}::INSTR"
    if m.transport is tessul.Transport.Tcp:
        host, port = m.host, m.port
        if not host or port is None:
            return None
        if ":" in host and not host.startswith("["):
            host = f"[{host}]"
        return f"TCPIP0::{host}::{port}::SOCKET"
    return None  # USB: only a USBTMC interface has one, and a match does not say


def as_json(m: tessul.DeviceMatch, event: str | None = None) -> dict[str, Any]:
    """One match as a JSON object. `response` is the answer decoded as UTF-8 (invalid
    bytes replaced); `response_hex` is the exact bytes; `visa_resource` is None where
    the device has no VISA resource name."""
    record: dict[str, Any] = {}
    if event is not None:
        record["event"] = event
    response = m.response
    record.update(
        transport=transport_name(m),
        address=m.address,
        response=None if response is None else response.decode("utf-8", "replace"),
        response_hex=None if response is None else response.hex(),
        info=dict(sorted(m.info.items())),
        bus_params=m.bus_params(),
        visa_resource=visa_resource(m),
    )
    return record


class Output:
    """Writes matches as they arrive: a table (heading first, one row per match) or
    one JSON object per line. Watch runs add an event column ("added"/"removed")."""

    def __init__(self, columns: list[Column], as_json: bool, events: bool = False,
                 stream: IO[str] | None = None) -> None:
        self.columns = columns
        self.json = as_json
        self.events = events
        self.stream = stream if stream is not None else sys.stdout
        self.count = 0  # matches shown (watch runs: devices added)
        self.removed = 0  # watch runs: devices removed
        self.lock = threading.Lock()
        self.before_write: Callable[[], None] = lambda: None

    def _row(self, cells: list[str]) -> str:
        widths = [w for _, w, _ in self.columns]
        if self.events:
            widths = [8] + widths
        padded = [c.ljust(w) for c, w in zip(cells[:-1], widths)] + cells[-1:]
        return "  ".join(padded).rstrip()

    def heading(self) -> None:
        if self.json:
            return
        cells = [name for name, _, _ in self.columns]
        if self.events:
            cells = ["EVENT"] + cells
        self._write(self._row(cells))

    def match(self, m: tessul.DeviceMatch, event: str | None = None) -> None:
        if event == "removed":
            self.removed += 1
        else:
            self.count += 1
        if self.json:
            line = json.dumps(as_json(m, event if self.events else None))
        else:
            cells = [read(m) for _, _, read in self.columns]
            if self.events:
                cells = [event or ""] + cells
            line = self._row(cells)
        self._write(line)

    def _write(self, line: str) -> None:
        with self.lock:
            self.before_write()
            self.stream.write(line + "\n")
            self.stream.flush()


class Status:
    """Progress and summaries on stderr. On a terminal a status line is redrawn in
    place while a sweep runs; elsewhere (a pipe, a log file) only whole lines are
    written: what is being done, then how it ended. `quiet` writes nothing."""

    def __init__(self, output: Output, quiet: bool, stream: IO[str] | None = None) -> None:
        self.output = output
        self.quiet = quiet
        self.stream = stream if stream is not None else sys.stderr
        self.live = not quiet and self.stream.isatty()
        self.started = time.monotonic()
        self.doing = ""
        self._shown = False
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        output.before_write = self._clear

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def say(self, text: str) -> None:
        """A whole line of information (never redrawn)."""
        if self.quiet:
            return
        with self.output.lock:
            self._clear()
            self.stream.write(f"tessul: {text}\n")
            self.stream.flush()

    def start(self, doing: str) -> None:
        """Announces a long step; on a terminal, keeps a ticking status line for it."""
        self.doing = doing
        self.say(doing)
        if self.live:
            self._thread = threading.Thread(target=self._tick, daemon=True)
            self._thread.start()

    def _tick(self) -> None:
        spinner = "|/-\\"
        turn = 0
        while not self._stop.wait(0.2):
            with self.output.lock:
                found = self.output.count
                self.stream.write(f"\r\x1b[K{spinner[turn % 4]} {self.doing}: "
                                  f"{self.elapsed():.1f} s, {found} found")
                self.stream.flush()
                self._shown = True
            turn += 1

    def _clear(self) -> None:
        # Called with the output lock held.
        if self._shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._shown = False

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with self.output.lock:
            self._clear()

    def finish(self, interrupted: bool = False) -> None:
        self.stop()
        found = self.output.count
        noun = "device" if found == 1 else "devices"
        if self.output.events:
            self.say(f"watch ended after {self.elapsed():.1f} s; "
                     f"{found} added, {self.output.removed} removed")
        elif interrupted:
            self.say(f"interrupted after {self.elapsed():.1f} s; {found} {noun} found")
        else:
            self.say(f"{found} {noun} found in {self.elapsed():.1f} s")


def _merged(copies: list[tessul.DeviceMatch]) -> tessul.DeviceMatch:
    """One match standing for several of the same address: the first one's answer,
    every info key any of them has (the first value kept), and "source" listing each
    copy's source once, in the order found ("sweep" for a copy without one)."""
    first = copies[0]
    if len(copies) == 1:
        return first
    info: dict[str, str] = {}
    labels: list[str] = []
    for c in copies:
        for key, value in c.info.items():
            info.setdefault(key, value)
        label = c.info.get("source", "sweep")
        if label not in labels:
            labels.append(label)
    info["source"] = ",".join(labels)
    return tessul.DeviceMatch(first.transport, first.address, first.response, info)


class SameAddress:
    """Shows each address of a TCP run once, with the sources that found it listed
    together (e.g. "mdns,ssdp,sweep").

    A run asks mDNS, then SSDP, then sweeps, and each stage reports what it found, so
    one device may come up to three times. A match from a multicast stage is held back
    until no further copy can come: the sweep finds it too, or the sweep has begun and
    the address lies outside every swept subnet, or the run ends (`flush`). Anything
    else is shown at once."""

    MULTICAST = ("mdns", "ssdp")

    def __init__(self, output: Output, swept: list[str]) -> None:
        self.output = output
        self.swept: list[ipaddress.IPv4Network | ipaddress.IPv6Network] = []
        for cidr in swept:
            try:
                self.swept.append(ipaddress.ip_network(cidr, strict=False))
            except ValueError:
                pass  # the run itself reports it
        self.held: dict[str, list[tessul.DeviceMatch]] = {}
        self.shown: set[str] = set()
        self.sweeping = False

    def match(self, m: tessul.DeviceMatch) -> None:
        if not self.sweeping and m.info.get("source") in self.MULTICAST:
            self.held.setdefault(m.address, []).append(m)
            return
        if not self.sweeping:
            self.sweeping = True  # the multicast stages are over
            for address in [a for a in self.held if not self._swept(a)]:
                self._show(address, [])
        self._show(m.address, [m])

    def flush(self) -> None:
        for address in list(self.held):
            self._show(address, [])

    def _show(self, address: str, more: list[tessul.DeviceMatch]) -> None:
        copies = self.held.pop(address, []) + more
        if copies and address not in self.shown:
            self.shown.add(address)
            self.output.match(_merged(copies))

    def _swept(self, address: str) -> bool:
        try:
            ip = ipaddress.ip_address(address.rpartition(":")[0])
        except ValueError:
            return False
        return any(ip in net for net in self.swept)
