"""`tessul instruments`: which instruments are attached to this PC and its networks,
and how to open each one.

One bounded run gathers sightings from three sides at once:

- LAN: a `tessul.TcpDiscovery` on the LXI ports (5025 SCPI raw socket, 4880 HiSLIP,
  111 the VXI-11 portmapper, 5024 SCPI over telnet) with mDNS and SSDP host collection
  finds the open ports; each open port is then asked `*IDN?` in its own protocol
  (`lxi`), a bounded number at a time. A DNS-SD query on the subnets' links
  (`dnssd`) adds the raw-socket and HiSLIP services advertised there, also on ports off
  5025 and 4880.
- Serial: every port with the USB identity of its adapter (`attached.serial_ports`);
  `*IDN?` is asked behind the ports only when the user says so (`--probe-serial`, or
  the ports named with `--serial-port`), through `tessul.SerialDiscovery`.
- USB: the USBTMC instruments (`attached.usb_instruments`), with why one cannot be
  opened and what to do.

Sightings of one instrument (the same *IDN? manufacturer, model and serial number, or
the same USB serial number) merge into one row listing every way to open it. A serial
port behind which nothing answered is no instrument: it is shown as a port row.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import ipaddress
import json
import queue
import socket
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import IO, Any

import tessul

from . import attached, dnssd, lxi
from .output import visa_resource

LXI_PORTS = {5025: "socket", 4880: "hislip", 111: "vxi11", 5024: "telnet"}
SERIAL_RATES = [9600, 19200, 38400, 57600, 115200]
DEFAULT_BUDGET = 15.0
PROBES_AT_ONCE = 32  # protocol exchanges in flight at once
EXCHANGE_TIME = 3.0  # the longest one protocol exchange may take
# A port filter that no port name holds: a named port's discovery, after a silent
# preferred port, has no other port to sweep.
_NO_OTHER_PORT = "\n"


@dataclass
class Way:
    """One way to open an instrument."""

    protocol: str  # "socket", "hislip", "vxi11", "telnet", "serial" or "usbtmc"
    transport: str  # "tcp", "serial" or "usb"
    address: str  # tessul's DeviceMatch address: "IP:port", the port name, "0xVID:0xPID"
    visa: str | None  # the VISA resource name; None where VISA has none (telnet)
    found_by: list[str] = field(default_factory=list)  # e.g. ["mdns", "sweep"]
    baud_rate: int | None = None
    usb: dict[str, Any] | None = None  # the USB identity of the port's adapter or device
    problem: str | None = None
    fix: str | None = None

    def as_json(self) -> dict[str, Any]:
        return {"protocol": self.protocol, "transport": self.transport, "address": self.address,
                "visa": self.visa, "found_by": self.found_by, "baud_rate": self.baud_rate,
                "usb": self.usb, "problem": self.problem, "fix": self.fix}


@dataclass
class Sighting:
    identity: lxi.Identity | None
    way: Way
    host: str | None = None  # for LAN sightings
    usb_serial: str | None = None  # the USB serial number of a USB device


@dataclass
class Instrument:
    number: int
    identity: lxi.Identity | None
    ways: list[Way]
    hosts: set[str]
    usb_serials: set[str]

    def as_json(self) -> dict[str, Any]:
        i = self.identity
        return {"kind": "instrument", "number": self.number,
                "identity": i.text if i else None,
                "manufacturer": i.manufacturer if i else None, "model": i.model if i else None,
                "serial_number": i.serial_number if i else next(iter(sorted(self.usb_serials)), None),
                "firmware": i.firmware if i else None,
                "resources": [w.as_json() for w in self.ways]}


def _usb_identity(vendor_id: int | None, product_id: int | None, serial: str | None,
                  manufacturer: str | None, product: str | None, interface: int | None,
                  location: str | None, by_id: str | None = None) -> dict[str, Any]:
    return {"vendor_id": None if vendor_id is None else f"0x{vendor_id:04x}",
            "product_id": None if product_id is None else f"0x{product_id:04x}",
            "serial_number": serial, "manufacturer": manufacturer, "product": product,
            "interface": interface, "location": location, "by_id": by_id}


def _port_identity(p: attached.SerialPort) -> dict[str, Any] | None:
    if p.vendor_id is None:
        return None
    return _usb_identity(p.vendor_id, p.product_id, p.serial_number, p.manufacturer, p.product,
                         p.interface, p.usb_location, p.by_id)


def serial_visa(device: str) -> str:
    name = visa_resource(tessul.DeviceMatch(tessul.Transport.Serial, device))
    assert name is not None
    return name


def tcp_visa(protocol: str, host: str, port: int) -> str | None:
    shown = f"[{host}]" if ":" in host else host
    if protocol == "socket":
        return f"TCPIP0::{shown}::{port}::SOCKET"
    if protocol == "vxi11":
        return f"TCPIP0::{shown}::inst0::INSTR"
    if protocol == "hislip":
        return f"TCPIP0::{shown}::hislip0{'' if port == 4880 else f',{port}'}::INSTR"
    return None  # telnet: VISA has no resource for it


# ---------------------------------------------------------------- merging

def _serial_key(text: str | None) -> str | None:
    text = (text or "").strip().lower()
    return text or None


class Rows:
    """Merges sightings into instruments, and shows each new way as it comes."""

    def __init__(self, show: Callable[[str, Instrument, Way], None]) -> None:
        self.instruments: list[Instrument] = []
        self.show = show

    def _find(self, s: Sighting) -> Instrument | None:
        serial = _serial_key(s.identity.serial_number if s.identity else s.usb_serial)
        for inst in self.instruments:
            if s.identity and inst.identity:
                same = (inst.identity.manufacturer.lower(), inst.identity.model.lower())
                if (s.identity.manufacturer.lower(), s.identity.model.lower()) != same:
                    continue
                theirs = _serial_key(inst.identity.serial_number)
                if serial and theirs == serial:
                    return inst
                # Without a serial number only the same answer from the same host is
                # taken for the same instrument (one box answering on two ports).
                if not serial and not theirs and s.host and s.host in inst.hosts \
                        and s.identity.text == inst.identity.text:
                    return inst
            elif serial and serial in {_serial_key(u) for u in inst.usb_serials}:
                return inst
            elif serial and s.usb_serial and inst.identity \
                    and _serial_key(inst.identity.serial_number) == serial:
                return inst
        return None

    def add(self, s: Sighting) -> None:
        if not s.way.protocol:  # one more source for a way already shown
            for w in (w for i in self.instruments for w in i.ways):
                if w.address == s.way.address and s.way.found_by[0] not in w.found_by:
                    w.found_by.append(s.way.found_by[0])
            return
        inst = self._find(s)
        if inst is None:
            inst = Instrument(len(self.instruments) + 1, s.identity, [], set(), set())
            self.instruments.append(inst)
            event = "found"
        else:
            if inst.identity is None:
                inst.identity = s.identity
            event = "updated"
        for w in inst.ways:
            if w.address == s.way.address and w.protocol == s.way.protocol:
                w.found_by += [f for f in s.way.found_by if f not in w.found_by]
                return
        inst.ways.append(s.way)
        if s.host:
            inst.hosts.add(s.host)
        if s.usb_serial:
            inst.usb_serials.add(s.usb_serial)
        self.show(event, inst, s.way)


# ---------------------------------------------------------------- the run

@dataclass
class Run:
    args: argparse.Namespace
    token: tessul.CancellationToken
    deadline: float
    events: queue.Queue[Sighting | None] = field(default_factory=queue.Queue)
    notes: list[str] = field(default_factory=list)
    errors: list[BaseException] = field(default_factory=list)
    pending: set[str] = field(default_factory=set)  # open ports being identified
    silent: list[str] = field(default_factory=list)  # open ports that gave no identity
    sources: dict[str, list[str]] = field(default_factory=dict)  # open port: stages that found it
    identified: set[str] = field(default_factory=set)  # open ports whose exchange has ended
    ports: dict[str, attached.SerialPort] = field(default_factory=dict)  # the serial ports
    lock: threading.Lock = field(default_factory=threading.Lock)

    def left(self) -> float:
        return self.deadline - time.monotonic()


def raw_socket_allowed() -> bool:
    """Whether this process may open a raw ICMP socket, as the sweep's pre-filter does
    (root or CAP_NET_RAW on Linux, an administrator on Windows)."""
    try:
        socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP).close()
    except (OSError, AttributeError):
        return False
    return True


def _identify(run: Run, host: str, port: int, protocol: str) -> None:
    key = f"{host}:{port}"
    try:
        deadline = time.monotonic() + min(EXCHANGE_TIME, max(0.0, run.left()))
        if protocol == "socket":
            identity = lxi.socket_identity(host, port, deadline)
        elif protocol == "hislip":
            identity = lxi.hislip_identity(host, port, deadline)
        elif protocol == "vxi11":
            identity = lxi.vxi11_identity(host, deadline, portmapper=port)
        else:
            identity = lxi.telnet_identity(host, port, deadline)
    except ConnectionRefusedError:
        return  # an advertised service whose host refuses it (a name with several addresses)
    except (OSError, lxi.ProtocolError) as e:
        with run.lock:
            run.silent.append(f"{key} ({protocol}: {e or type(e).__name__})")
        return
    finally:
        with run.lock:
            run.pending.discard(key)
            run.identified.add(key)
    way = Way(protocol, "tcp", key, tcp_visa(protocol, host, port), [])
    with run.lock:  # the sources that found the port so far; later ones follow as events
        way.found_by = list(run.sources[key])
        run.events.put(Sighting(identity, way, host=host))


def _source(m: tessul.DeviceMatch) -> str:
    source = m.info.get("source", "sweep")
    # The sweep's likely addresses (the neighbour table's, the usual host numbers)
    # are probed first, but it is still the sweep that found them.
    return "sweep" if source in ("arp_cache", "heuristic") else source


def _loopback_only(subnets: list[str]) -> bool:
    try:
        return bool(subnets) and all(ipaddress.ip_network(s, strict=False).is_loopback
                                     for s in subnets)
    except ValueError:
        return False  # the run reports it


def _lan(run: Run, subnets: list[str], pool: concurrent.futures.ThreadPoolExecutor) -> None:
    window = min(1.0, max(0.1, run.left() / 5))
    seen: set[str] = set()
    identifying: list[concurrent.futures.Future[None]] = []

    def candidate(host: str, port: int, protocol: str, source: str) -> None:
        address = f"{host}:{port}"
        with run.lock:
            sources = run.sources.setdefault(address, [])
            if source in sources:
                return
            sources.append(source)
            if address in run.identified:  # shown already: the row learns the source
                run.events.put(Sighting(None, Way("", "tcp", address, None, [source])))
            if address in seen:
                return  # found again by a later stage: one exchange is enough
            seen.add(address)
            run.pending.add(address)
            identifying.append(pool.submit(_identify, run, host, port, protocol))

    def open_port(m: tessul.DeviceMatch) -> None:
        protocol = LXI_PORTS.get(m.port or 0)
        if protocol and m.host:
            candidate(m.host, m.port or 0, protocol, _source(m))

    def advertised() -> None:
        services, unasked = dnssd.browse(subnets, window)
        if unasked:
            run.notes.append(f"DNS-SD not asked on {', '.join(unasked)}: this host has no "
                             "address there")
        for svc in services:
            if svc.kind in ("socket", "hislip"):
                candidate(svc.host, svc.port, svc.kind, "dns-sd")

    # Multicast reaches no loopback network: a run on loopback subnets alone sends
    # none (neither its own DNS-SD query nor the library's mDNS and SSDP stages).
    multicast = not _loopback_only(subnets)
    browser = threading.Thread(target=advertised, daemon=True)
    if multicast:
        browser.start()
    try:
        ms = int(window * 1000)
        tessul.TcpDiscovery(ports=list(LXI_PORTS), subnets=subnets, use_mdns=multicast,
                            mdns_timeout_ms=ms, use_ssdp=multicast, ssdp_timeout_ms=ms,
                            cancellation_token=run.token).discover_streaming(open_port)
        if multicast:
            browser.join(max(0.0, run.left()))
        with run.lock:
            waiting = list(identifying)
        concurrent.futures.wait(waiting, timeout=max(0.0, run.left()))
    except (ValueError, RuntimeError) as e:
        run.errors.append(e)


def _serial_probe(run: Run, port: str | None, rates: list[int]) -> None:
    """*IDN? behind one named port, or (None) behind every port."""
    kwargs: dict[str, Any] = {}
    if port is not None:
        kwargs = {"preferred_port": port, "port_filter": _NO_OTHER_PORT}
    d = tessul.SerialDiscovery(probe_command=lxi.QUERY + b"\n", baud_rates=rates,
                               response_terminator=b"\n", cancellation_token=run.token,
                               timeout_ms=int(min(500, max(50, run.left() * 1000 / (len(rates) + 1)))),
                               **kwargs)

    def answered(m: tessul.DeviceMatch) -> None:
        try:
            identity = lxi.identity_of(m.response or b"")
        except lxi.ProtocolError:
            return
        port_of = run.ports.get(m.address)
        way = Way("serial", "serial", m.address, serial_visa(m.address), ["serial"],
                  baud_rate=m.baud_rate, usb=_port_identity(port_of) if port_of else None)
        run.events.put(Sighting(identity, way))

    try:
        d.discover_streaming(answered)
    except (ValueError, RuntimeError) as e:
        run.errors.append(e)


# ---------------------------------------------------------------- output

_COLUMNS = [("#", 3), ("INSTRUMENT", 36), ("OPEN WITH", 44), ("TESSUL ADDRESS", 22), ("FOUND BY", 0)]


def _row(cells: list[str]) -> str:
    return "  ".join(c.ljust(w) for c, (_, w) in zip(cells, _COLUMNS)).rstrip()


def _name(inst: Instrument) -> str:
    i = inst.identity
    if i is None:
        return "(USB instrument, not asked)"
    return ", ".join(p for p in (i.manufacturer, i.model, i.serial_number) if p) or i.text


def _way_cells(w: Way) -> list[str]:
    visa = w.visa or f"({w.protocol}) {w.address}"
    found = ",".join(w.found_by)
    if w.baud_rate:
        found += f" {w.baud_rate} baud"
    if w.problem:
        found += f"  PROBLEM: {w.problem}"
    return [visa, w.address, found]


def _port_name(p: attached.SerialPort, asked: bool) -> str:
    what = "serial port, no *IDN? answer" if asked else "serial port, not asked"
    if p.vendor_id is not None:
        ident = " ".join(x for x in (p.manufacturer, p.product) if x)
        what += f"; {p.vendor_id:04x}:{p.product_id or 0:04x} {ident}".rstrip()
        if p.serial_number:
            what += f" {p.serial_number}"
    return f"({what})"


def port_json(p: attached.SerialPort, asked: bool) -> dict[str, Any]:
    return {"kind": "port", "device": p.device, "port_kind": p.kind, "asked": asked,
            "visa": serial_visa(p.device), "usb": _port_identity(p),
            "problem": p.problem, "fix": p.fix}


def _way_order(way: Way) -> tuple[int, tuple[int, ...], str]:
    host, _, port = way.address.rpartition(":")
    try:
        key: tuple[int, ...] = (*ipaddress.ip_address(host).packed, int(port))
    except ValueError:
        key = ()
    return ({"usb": 0, "serial": 1}.get(way.transport, 2), key, way.address)


def _order(inst: Instrument) -> tuple[int, tuple[int, ...], str]:
    return min(_way_order(w) for w in inst.ways)


class Printer:
    """Table or JSON lines, all at the end or (stream) as sightings are confirmed."""

    def __init__(self, as_json: bool, stream: bool, out: IO[str]) -> None:
        self.json, self.stream, self.out = as_json, stream, out
        self.lock = threading.Lock()
        self.headed = False

    def _write(self, line: str) -> None:
        with self.lock:
            if not self.json and not self.headed:
                self.headed = True
                self.out.write(_row([c for c, _ in _COLUMNS]) + "\n")
            self.out.write(line + "\n")
            self.out.flush()

    def sighting(self, event: str, inst: Instrument, way: Way) -> None:
        if not self.stream:
            return
        if self.json:
            self._write(json.dumps({"event": event, **inst.as_json()}))
        else:
            self._write(_row([str(inst.number), _name(inst), *_way_cells(way)]))

    def instruments(self, instruments: list[Instrument]) -> None:
        """All at the end: the ways of each in order (USB, then serial, then LAN by
        address and port), the instruments by their first way and numbered so."""
        if self.stream:
            return
        for inst in instruments:
            inst.ways.sort(key=_way_order)
        for n, inst in enumerate(sorted(instruments, key=_order), 1):
            inst.number = n
            if self.json:
                self._write(json.dumps(inst.as_json()))
                continue
            for k, w in enumerate(inst.ways):
                self._write(_row([str(inst.number) if k == 0 else "", _name(inst) if k == 0 else "",
                                  *_way_cells(w)]))

    def ports(self, ports: list[attached.SerialPort], asked: set[str]) -> None:
        for p in ports:
            if self.json:
                record = port_json(p, p.device in asked)
                self._write(json.dumps({"event": "port", **record} if self.stream else record))
            else:
                found = ("" if p.problem is None else f"PROBLEM: {p.problem}")
                self._write(_row(["-", _port_name(p, p.device in asked), serial_visa(p.device),
                                  p.device, found]))


# ---------------------------------------------------------------- notes

def _subnet_notes(args: argparse.Namespace, subnets: list[str]) -> list[str]:
    notes = []
    local = tessul.local_subnets(24)
    if args.subnet:
        wanted = []
        for s in subnets:
            try:
                wanted.append(ipaddress.ip_network(s, strict=False))
            except ValueError:
                pass
        left = []
        for s in local:
            net = ipaddress.ip_network(s, strict=False)
            if not any(net.version == w.version and net.subnet_of(w) for w in wanted):  # type: ignore[arg-type]
                left.append(s)
        if left:
            notes.append(f"not scanned: {', '.join(left)} (this host's subnets left out by --subnet)")
    elif not local:
        notes.append("no network interface with an IPv4 address: no subnet to scan (give --subnet)")
    else:
        # An interface's network broader than /24 is scanned only around the address.
        wide = [s for s in tessul.local_subnets(16) if ipaddress.ip_network(s).prefixlen < 24]
        if wide:
            notes.append(f"only the /24 around this host's address is scanned of {', '.join(wide)} "
                         "(give --subnet to scan more)")
    notes.append("IPv6 and link-local networks are not scanned")
    return notes


def gather(args: argparse.Namespace, warnings: list[str], out: IO[str]) -> tuple[int, bool]:
    """Runs the command; returns the number of instruments and whether it was cut short
    by Ctrl+C."""
    started = time.monotonic()
    token = tessul.CancellationToken()
    run = Run(args, token, started + args.budget)
    printer = Printer(args.json, args.stream, out)
    rows = Rows(printer.sighting)
    notes: list[str] = []

    def say(text: str) -> None:
        if not args.quiet:
            print(f"tessul: {text}", file=sys.stderr, flush=True)

    # USB: the instruments' list, read at once.
    for u in attached.usb_instruments():
        way = Way("usbtmc", "usb", f"0x{u.vendor_id:04x}:0x{u.product_id:04x}"
                  + (f":{u.serial_number}" if u.serial_number else ""), u.visa_resource, ["usb"],
                  usb=_usb_identity(u.vendor_id, u.product_id, u.serial_number, u.manufacturer,
                                    u.product, u.interface, u.usb_location),
                  problem=u.problem, fix=u.fix)
        if u.problem:
            notes.append(f"{u.visa_resource}: {u.problem}" + (f" ({u.fix})" if u.fix else ""))
        rows.add(Sighting(None, way, usb_serial=u.serial_number))

    # Serial: the ports, and the probe behind the ones the user named.
    ports = attached.serial_ports()
    run.ports = {p.device: p for p in ports}
    named = list(dict.fromkeys(args.serial_port or []))
    asked = set(named)
    if args.probe_serial:
        asked |= {p.device for p in ports}
    for p in ports:
        if p.device in asked and p.problem:
            notes.append(f"{p.device}: {p.problem}" + (f" ({p.fix})" if p.fix else ""))
    if ports and not asked:
        notes.append(f"{len(ports)} serial port(s) listed but not asked *IDN? "
                     "(--probe-serial asks behind every port, --serial-port PORT behind one)")

    workers: list[threading.Thread] = []

    def start(target: Callable[..., None], *a: Any) -> None:
        t = threading.Thread(target=target, args=(run, *a), daemon=True)
        t.start()
        workers.append(t)

    if args.probe_serial:
        start(_serial_probe, None, SERIAL_RATES)
    for port in named:
        if not args.probe_serial or port not in {p.device for p in ports}:
            start(_serial_probe, port, SERIAL_RATES)

    pool = concurrent.futures.ThreadPoolExecutor(PROBES_AT_ONCE, thread_name_prefix="tessul-idn")
    subnets = list(args.subnet or tessul.local_subnets(24))
    if not args.no_lan:
        multicast = not _loopback_only(subnets)  # no multicast stage runs on loopback
        notes[:0] = warnings if multicast else []
        notes += _subnet_notes(args, subnets)
        narrowing = "ICMP echo" if sys.platform == "win32" else "ICMP echo and SYN"
        rights = "an administrator" if sys.platform == "win32" else "root or CAP_NET_RAW"
        method = (f"{narrowing} narrowing first (raw sockets allowed)" if raw_socket_allowed()
                  else f"a connect to every address (no raw socket: {rights} would narrow "
                       f"the sweep with {narrowing} first)")
        notes.append(f"TCP: {method}")
        say(f"looking for LXI instruments on ports {','.join(map(str, LXI_PORTS))} in "
            f"{' '.join(subnets) or '(no subnets)'}{' with mDNS and SSDP' if multicast else ''}, "
            f"for at most {args.budget:g} s")
        start(_lan, subnets, pool)

    interrupted = False
    try:
        while any(t.is_alive() for t in workers) or not run.events.empty():
            if run.left() <= 0:
                token.cancel()
                break
            try:
                s = run.events.get(timeout=min(0.1, max(0.01, run.left())))
            except queue.Empty:
                continue
            if s is not None:
                rows.add(s)
    except KeyboardInterrupt:
        interrupted = True
    token.cancel()
    while not run.events.empty():  # what was confirmed before the end
        s = run.events.get_nowait()
        if s is not None:
            rows.add(s)
    pool.shutdown(wait=False, cancel_futures=True)

    if run.errors:
        raise run.errors[0]
    printer.instruments(rows.instruments)
    on_instrument = {w.address for i in rows.instruments for w in i.ways if w.transport == "serial"}
    printer.ports([p for p in ports if p.device not in on_instrument], asked)

    elapsed = time.monotonic() - started
    with run.lock:
        pending, silent = sorted(run.pending), list(run.silent)
    if elapsed >= args.budget and not interrupted:
        notes.append(f"the budget of {args.budget:g} s ran out: what was confirmed by then is shown"
                     + (f"; {len(pending)} open port(s) not identified in time: {', '.join(pending)}"
                        if pending else ""))
    if silent:
        notes.append(f"open port(s) that did not answer as an instrument: {'; '.join(silent)}")
    for note in notes + run.notes:
        print(f"tessul: note: {note}", file=sys.stderr)
    ways = sum(len(i.ways) for i in rows.instruments)
    say(f"{len(rows.instruments)} instrument(s), {ways} way(s) to open them, in {elapsed:.1f} s"
        + (" (interrupted)" if interrupted else ""))
    return len(rows.instruments), interrupted
