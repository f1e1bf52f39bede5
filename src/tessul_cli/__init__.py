"""The `tessul` command: find devices over serial ports, USB and TCP/IP from a shell.

    tessul serial [--probe CMD --baud RATE ...]   list serial ports, or probe them
    tessul usb [--vid HEX --pid HEX ...]          list USB devices (--watch: follow plugs)
    tessul tcp --port N [--subnet CIDR ...]       sweep networks for an open or answering port
    tessul instruments [--subnet CIDR ...]        every instrument on LAN, serial and USB, once,
                                                  with the VISA names that open it

Results are printed as they are found, as a table or (--json) one JSON object per
line; progress and a closing summary go to stderr. A TCP device that several stages
find (mDNS, SSDP, the sweep) is one row listing them; warnings about stages that
cannot run go to stderr before the run. Ctrl+C stops a run or a watch:
what was found is already printed, the summary says it was interrupted, and the exit
status is 130. Errors exit with 1 and usage mistakes with 2.

This module is separate from the `tessul` extension so that the extension's own
namespace stays exactly what it publishes.
"""

from __future__ import annotations

import argparse
import inspect
import ipaddress
import os
import socket
import sys
from collections.abc import Callable, Sequence
from importlib import metadata
from typing import Any, Protocol

import tessul

from . import instruments, system
from .escapes import parse_escapes
from .output import Column, Output, SameAddress, Status, printable

__all__ = ["main", "parse_escapes"]

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report a Ctrl+C

DEFAULT_BAUD_RATES = [9600, 19200, 38400, 57600, 115200]


# ---------------------------------------------------------------- argument types

def _escaped(text: str) -> bytes:
    try:
        return parse_escapes(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _int_list(text: str) -> list[int]:
    """"9600" or "9600,115200" (the option may also be repeated)."""
    try:
        return [int(part, 0) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number or comma-separated numbers: {text!r}") from None


def _hex16(text: str) -> int:
    """A USB id as lsusb prints it: hexadecimal, with or without 0x."""
    try:
        value = int(text.lower().removeprefix("0x"), 16)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a hexadecimal id: {text!r}") from None
    if not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError(f"id out of range (0 to ffff): {text!r}")
    return value


def _number(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def _flatten(lists: list[list[int]] | None) -> list[int]:
    return [v for chunk in lists or [] for v in chunk]


class _UsageError(Exception):
    pass


_OnMatch = Callable[[tessul.DeviceMatch], object]


class _Discovery(Protocol):
    """What the three discovery classes have in common here."""

    def discover_streaming(self, callback: _OnMatch) -> list[tessul.DeviceMatch]: ...

    def watch(self, on_added: _OnMatch, on_removed: _OnMatch, interval_ms: int | None) -> None: ...


# ---------------------------------------------------------------- the parser

def _common(p: argparse.ArgumentParser, watch_help: str) -> None:
    out = p.add_argument_group("output")
    out.add_argument("--json", action="store_true",
                     help="print one JSON object per line instead of a table")
    out.add_argument("-q", "--quiet", action="store_true",
                     help="no progress or summary on stderr")
    p.add_argument("--watch", action="store_true", help=watch_help)


# An option of a subcommand: its flags and the settings argparse takes for it.
_Option = tuple[tuple[str, ...], dict[str, Any]]


def _option(*flags: str, **settings: Any) -> _Option:
    return flags, settings


def _default(cls: type, keyword: str) -> int:
    """A keyword's default as the class's own signature gives it, so that the command
    cannot drift from the library."""
    value = inspect.signature(cls).parameters[keyword].default
    assert isinstance(value, int), (cls, keyword, value)
    return value


def _probe(after: str) -> _Option:
    return _option("--probe", metavar="CMD", type=_escaped,
                   help=rf"command to write{after}, e.g. '*IDN?\n'")


def _interval(between: str, default: int) -> _Option:
    return _option("--interval-ms", type=_number, default=None,
                   help=f"with --watch: time between {between} (default {default})")


_FILTER = _option("--filter", metavar="BYTES", type=_escaped,
                  help="only answers containing these bytes count")

_SERIAL_OPTIONS = [
    _probe(""),
    _option("--baud", metavar="RATE[,RATE...]", type=_int_list, action="append",
            help="line rates to try in order, first answer wins (repeatable; "
                 "default with --probe: " + ",".join(map(str, DEFAULT_BAUD_RATES)) + ")"),
    _FILTER,
    _option("--terminator", metavar="BYTES", type=_escaped,
            help=r"stop reading an answer when it ends with these bytes, e.g. '\r\n'"),
    _option("--timeout-ms", type=_number, default=_default(tessul.SerialDiscovery, "timeout_ms"),
            help="read window per rate (default %(default)s)"),
    _option("--port-filter", metavar="TEXT",
            help="only ports whose name contains TEXT (e.g. ttyUSB)"),
    _option("--preferred-port", metavar="PORT",
            help="probe this port first; the others only if it stays silent"),
    _option("--include-bluetooth", action="store_true", help="keep Bluetooth (rfcomm) ports"),
    _option("--data-bits", type=int, choices=[5, 6, 7, 8]),
    _option("--parity", choices=["none", "even", "odd"]),
    _option("--stop-bits", type=int, choices=[1, 2]),
    _option("--flow-control", choices=["none", "hardware", "software"]),
    _interval("polls", 2000),
]

_USB_OPTIONS = [
    _option("--vid", type=_hex16, metavar="HEX", help="vendor id, e.g. 303a"),
    _option("--pid", type=_hex16, metavar="HEX", help="product id, e.g. 1001"),
    _option("--manufacturer", metavar="TEXT", help="manufacturer string contains TEXT"),
    _option("--product", metavar="TEXT", help="product string contains TEXT"),
    _option("--serial", metavar="TEXT", help="serial number contains TEXT"),
    _option("--class", dest="device_class", type=_number, metavar="N",
            help="device class of the device descriptor (e.g. 9 for hubs)"),
]


def _tcp_default(keyword: str) -> int:
    return _default(tessul.TcpDiscovery, keyword)


_TCP_OPTIONS = [
    _option("--port", metavar="N[,N...]", type=_int_list, action="append", required=True,
            help="TCP port(s) to probe (repeatable)"),
    _option("--subnet", metavar="CIDR", action="append",
            help="subnet to sweep (repeatable; default: the host's own subnets)"),
    _probe(" after connecting"),
    _FILTER,
    _option("--preferred-host", metavar="HOST",
            help="probe this host first; sweep only if it does not answer"),
    _option("--preferred-retry", type=_number, default=_tcp_default("preferred_retry"),
            metavar="N", help="retries of the preferred host before sweeping"),
    _option("--mdns", action="store_true", help="also probe hosts that answer mDNS"),
    _option("--ssdp", action="store_true", help="also probe hosts that answer SSDP"),
    _option("--connect-timeout-ms", type=_number, default=_tcp_default("connect_timeout_ms"),
            help="time allowed for one connect (default %(default)s); a sweep lengthens "
                 "it on links whose round trip comes near it, learning round trips up to "
                 "four times this: over a slower link (a remote lab's VPN) set about "
                 "twice the round trip"),
    _option("--io-timeout-ms", type=_number, default=_tcp_default("io_timeout_ms"),
            help="time allowed to write the probe and read the answer (default %(default)s)"),
    _option("--max-concurrent", type=_number, default=_tcp_default("max_concurrent"),
            help="probes in flight at once (default %(default)s)"),
    _option("--no-arp-cache", action="store_true",
            help="do not probe the kernel's neighbour table first"),
    _option("--subnet-prefix", type=_number, default=_tcp_default("subnet_prefix"), metavar="N",
            help="widest prefix the default subnets are narrowed to (16..32, default %(default)s)"),
    _interval("sweeps", 30000),
]

# Each subcommand: name, help, description, what --watch does, its options.
_SUBCOMMANDS: list[tuple[str, str, str, str, list[_Option]]] = [
    ("serial", "list serial ports, or probe them with a command",
     "List the serial ports (nothing is opened), or with --probe write the command to each "
     "port at each --baud rate and show the ports that answer.",
     "keep polling and report ports (or answering devices) as they come and go",
     _SERIAL_OPTIONS),
    ("usb", "list USB devices, or watch them come and go",
     "List the connected USB devices from the kernel's device list (nothing is opened); "
     "with --watch, report plugs and unplugs.",
     "after the devices present, report every plug and unplug until Ctrl+C",
     _USB_OPTIONS),
    ("tcp", "sweep networks for devices on a TCP port",
     "Probe every host of the given subnets (default: the host's own IPv4 subnets) on the "
     "given ports. Without --probe an open port is a match; with it, a non-empty answer "
     "(passing --filter) is.",
     "keep sweeping and report devices as they come and go",
     _TCP_OPTIONS),
]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessul",
        description="Find instruments and other devices over serial ports, USB and TCP/IP.",
        epilog="Byte-string options (--probe, --filter, --terminator) understand the "
               "escapes \\r \\n \\t \\0 \\\\ and \\xHH. Ctrl+C ends a run cleanly "
               "(exit status 130).")
    try:
        version = metadata.version("tessul")
    except metadata.PackageNotFoundError:
        version = "unknown"
    parser.add_argument("--version", action="version", version=f"tessul {version}")
    sub = parser.add_subparsers(dest="command", metavar="{serial,usb,tcp,instruments}",
                                required=True)

    for name, summary, description, watch_help, options in _SUBCOMMANDS:
        p = sub.add_parser(name, help=summary, description=description)
        for flags, settings in options:
            p.add_argument(*flags, **settings)
        p.set_defaults(parser=p)
        _common(p, watch_help)
    _instruments_parser(sub)
    return parser


def _budget(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value <= 3600:
        raise argparse.ArgumentTypeError(f"must be more than 0 and at most 3600 s: {text!r}")
    return value


def _instruments_parser(sub: Any) -> None:
    p = sub.add_parser(
        "instruments", help="find every instrument on LAN, serial and USB, with the names that open it",
        description="Find LXI instruments on the given subnets (default: the host's own) on ports "
                    "5025 (SCPI raw socket), 4880 (HiSLIP), 111 (VXI-11) and 5024 (telnet), with "
                    "mDNS and SSDP, and ask each one *IDN? in its protocol; list the serial ports "
                    "with their USB identity (asking *IDN? behind them only when told to) and the "
                    "USBTMC instruments. Each instrument is one row listing every VISA name that "
                    "opens it and tessul's own address. Notes on what could not be looked at go "
                    "to stderr.")
    p.add_argument("--subnet", metavar="CIDR", action="append",
                   help="subnet to scan (repeatable; default: the host's own subnets)")
    p.add_argument("--no-lan", action="store_true", help="do not look on the networks")
    p.add_argument("--probe-serial", action="store_true",
                   help="ask *IDN? behind every serial port (opening a port can reset a board "
                        "through DTR; ports another program holds are left alone)")
    p.add_argument("--serial-port", metavar="PORT", action="append",
                   help="ask *IDN? behind this port (repeatable)")
    p.add_argument("--budget", metavar="SECONDS", type=_budget, default=instruments.DEFAULT_BUDGET,
                   help="the longest the whole run may take; what was confirmed by then is shown "
                        "(default %(default)s)")
    out = p.add_argument_group("output")
    out.add_argument("--json", action="store_true",
                     help="one JSON object per line: each instrument, then each serial port "
                          "without one")
    out.add_argument("--stream", action="store_true",
                     help="show each way to open an instrument as soon as it is confirmed "
                          "(with --json: objects with an \"event\" field)")
    out.add_argument("-q", "--quiet", action="store_true", help="no progress or summary on stderr")
    p.set_defaults(parser=p)


def _instruments(args: argparse.Namespace) -> int:
    warnings = [] if args.no_lan else multicast_warnings(True, True)
    try:
        _, interrupted = instruments.gather(args, warnings, sys.stdout)
    except (ValueError, RuntimeError) as e:
        print(f"tessul: error: {e}", file=sys.stderr)
        return EXIT_ERROR
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    return EXIT_INTERRUPTED if interrupted else EXIT_OK


# ---------------------------------------------------------------- table columns

SERIAL_COLUMNS: list[Column] = [
    ("PORT", 20, lambda m: m.address),
    ("BAUD", 7, lambda m: str(m.baud_rate or "")),
    ("ANSWER", 0, lambda m: printable(m.response)),
]
USB_COLUMNS: list[Column] = [
    ("VID:PID", 9, lambda m: f"{m.info.get('vendor_id', '')[2:]}:{m.info.get('product_id', '')[2:]}"),
    ("CLASS", 5, lambda m: m.info.get("device_class", "")),
    ("MANUFACTURER", 20, lambda m: m.info.get("manufacturer", "")),
    ("PRODUCT", 28, lambda m: m.info.get("product", "")),
    ("SERIAL", 0, lambda m: m.info.get("serial_number", "")),
]
TCP_COLUMNS: list[Column] = [
    ("ADDRESS", 21, lambda m: m.address),
    ("FOUND BY", 14, lambda m: m.info.get("source", "sweep")),
    ("ANSWER", 0, lambda m: printable(m.response)),
]


# ---------------------------------------------------------------- running

def _host_count(cidr: str) -> int | None:
    try:
        net = ipaddress.ip_network(cidr, strict=False)
    except ValueError:
        return None  # the library reports it when the sweep starts
    if net.version == 4 and net.prefixlen <= 30:
        return net.num_addresses - 2
    return net.num_addresses


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


def _serial(args: argparse.Namespace) -> tuple[_Discovery, str | None]:
    probing = args.probe is not None
    bauds = _flatten(args.baud)
    if not probing:
        for option, value in (("--baud", args.baud), ("--filter", args.filter),
                              ("--terminator", args.terminator)):
            if value is not None:
                raise _UsageError(f"{option} needs --probe (without it ports are only listed)")
    elif not bauds:
        bauds = list(DEFAULT_BAUD_RATES)
    d = tessul.SerialDiscovery(
        probe_command=args.probe, baud_rates=bauds, timeout_ms=args.timeout_ms,
        preferred_port=args.preferred_port, include_bluetooth=args.include_bluetooth,
        data_bits=args.data_bits, parity=args.parity, stop_bits=args.stop_bits,
        flow_control=args.flow_control, port_filter=args.port_filter,
        response_terminator=args.terminator, response_filter=args.filter,
        cancellation_token=args.token)
    if not probing:
        return d, None
    ports = tessul.SerialDiscovery(include_bluetooth=args.include_bluetooth,
                                   port_filter=args.port_filter).discover()
    # A port that will not open is no match to the library, silently; say why here.
    # Printed even with -q: like an error, it explains a result, it is not progress.
    denied = system.unopenable(([args.preferred_port] if args.preferred_port else [])
                               + [p.address for p in ports])
    if denied:
        print(f"tessul: warning: {system.access_hint(denied)}", file=sys.stderr)
    if args.watch:
        return d, None
    doing = (f"probing {_plural(len(ports), 'serial port')} at "
             f"{', '.join(map(str, bauds))} baud")
    if args.preferred_port:
        doing = f"probing {args.preferred_port} first, then " + doing.removeprefix("probing ")
    return d, doing


def _usb(args: argparse.Namespace) -> tuple[_Discovery, str | None]:
    d = tessul.UsbDiscovery(vid=args.vid, pid=args.pid, manufacturer=args.manufacturer,
                            product_string=args.product, serial_number=args.serial,
                            device_class=args.device_class, cancellation_token=args.token)
    return d, None


def _mdns_port_shared() -> bool:
    """Whether the mDNS stage can bind UDP port 5353 as it does (with address reuse)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", 5353))
        except OSError:
            return False
    return True


def multicast_warnings(mdns: bool, ssdp: bool) -> list[str]:
    """Why an mDNS or SSDP stage started now could not run.

    The library's stages never fail: they quietly report no hosts, as a run must not
    end for want of a side probe, and its Python surface has no channel for notes. So
    the command checks the same two facts the stages depend on, the same way, just
    before the run: a free (or shared) port 5353 and an interface to send on (asked
    of the running system by `system`; where it cannot tell, nothing is said)."""
    warnings = []
    stages = " and ".join(name for flag, name in ((mdns, "mDNS"), (ssdp, "SSDP")) if flag)
    if stages and system.multicast_interfaces() == []:
        warnings.append(f"{stages} cannot run: no network interface is up with multicast "
                        "and an IPv4 address")
    if mdns and not _mdns_port_shared():
        warnings.append("mDNS cannot run: UDP port 5353 is held by a program that does not "
                        f"share it ({system.MDNS_PORT_HOLDER})")
    return warnings


def _tcp(args: argparse.Namespace) -> tuple[_Discovery, str | None]:
    if not 16 <= args.subnet_prefix <= 32:
        raise _UsageError("--subnet-prefix must be in 16..32")
    ports = _flatten(args.port)
    for p in ports:
        if not 0 <= p <= 0xFFFF:
            raise _UsageError(f"--port {p} is out of range (0 to 65535)")
    subnets = args.subnet or []
    d = tessul.TcpDiscovery(
        ports=ports, subnets=subnets, probe_command=args.probe,
        connect_timeout_ms=args.connect_timeout_ms, io_timeout_ms=args.io_timeout_ms,
        max_concurrent=args.max_concurrent, preferred_host=args.preferred_host,
        preferred_retry=args.preferred_retry, use_arp_cache=not args.no_arp_cache,
        use_mdns=args.mdns, use_ssdp=args.ssdp, response_filter=args.filter,
        cancellation_token=args.token, subnet_prefix=args.subnet_prefix)
    for warning in multicast_warnings(args.mdns, args.ssdp):
        print(f"tessul: warning: {warning}", file=sys.stderr)
    swept = subnets or tessul.local_subnets(args.subnet_prefix)
    args.swept = swept
    if args.watch:
        return d, None
    hosts = sum(_host_count(s) or 0 for s in swept)
    doing = (f"sweeping {_plural(hosts, 'host')} on port{'s' if len(ports) > 1 else ''} "
             f"{','.join(map(str, ports))} in {' '.join(swept) or '(no local subnets)'}")
    stages = [name for flag, name in ((args.mdns, "mDNS"), (args.ssdp, "SSDP")) if flag]
    if stages:
        doing = f"asking {' and '.join(stages)}, then " + doing
    if args.preferred_host:
        doing = f"trying {args.preferred_host} first, then " + doing
    return d, doing


_COMMANDS: dict[str, tuple[Callable[[argparse.Namespace], tuple[_Discovery, str | None]], list[Column]]] = {
    "serial": (_serial, SERIAL_COLUMNS),
    "usb": (_usb, USB_COLUMNS),
    "tcp": (_tcp, TCP_COLUMNS),
}


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with argv (default: sys.argv[1:]); returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "instruments":
        return _instruments(args)
    args.token = tessul.CancellationToken()
    make, columns = _COMMANDS[args.command]
    output = Output(columns, as_json=args.json, events=args.watch)
    status = Status(output, quiet=args.quiet)
    interrupted = False
    on_match: _OnMatch = output.match
    flush: Callable[[], None] = lambda: None
    try:
        try:
            discovery, doing = make(args)
        except _UsageError as e:
            # exits with status 2, showing the subcommand's usage
            args.parser.error(str(e))
        output.heading()
        if args.watch:
            status.say("watching; Ctrl+C to stop")
            interval = getattr(args, "interval_ms", None)
            # A TCP device found by several stages is in each poll's list more than
            # once: it is added and removed once. (Two USB devices can share an
            # address, the ids: each plug is its own event.)
            present: set[str] = set()
            merge = args.command == "tcp"

            def added(m: tessul.DeviceMatch) -> None:
                if merge and m.address in present:
                    return
                present.add(m.address)
                output.match(m, "added")

            def removed(m: tessul.DeviceMatch) -> None:
                if merge and m.address not in present:
                    return
                present.discard(m.address)
                output.match(m, "removed")

            discovery.watch(added, removed, interval)
        else:
            if doing is not None:
                status.start(doing)
            if args.command == "tcp":
                rows = SameAddress(output, args.swept)
                on_match = rows.match
                flush = rows.flush
            discovery.discover_streaming(on_match)
            flush()
    except KeyboardInterrupt:
        interrupted = True
        args.token.cancel()  # stops the work still running in the background
        flush()
    except (ValueError, RuntimeError) as e:
        status.stop()
        flush()  # what the stages before the failure found
        print(f"tessul: error: {e}", file=sys.stderr)
        return EXIT_ERROR
    except BrokenPipeError:
        # The reader went away (e.g. `tessul usb | head -1`): stop quietly.
        args.token.cancel()
        status.stop()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # nothing more to flush at exit
        return EXIT_OK
    status.finish(interrupted)
    return EXIT_INTERRUPTED if interrupted else EXIT_OK
