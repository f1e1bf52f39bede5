"""A lab of simulated LAN instruments in network namespaces made for one test (or one
bench run): the lab PC's namespace holds a bridge on 10.240.0.0/24, and each instrument
namespace is joined to it by a veth pair and given one or more host addresses, each
serving instruments of laninst.py (through servers.lan_instrument). avahi-daemon can
advertise services from an instrument namespace, without D-Bus and with a private
/run and services folder in a mount namespace of its own.

Everything is ended and removed by the callbacks handed to `defer` (a test's
`request.addfinalizer`, or an ExitStack's `callback`)."""

from __future__ import annotations

import json
import secrets
import time
from collections.abc import Callable
from pathlib import Path

from support import runner, servers
from support.avahi import avahi_command
from support.runner import ip

NET = "10.240.0"
SUBNET = f"{NET}.0/24"
PC = f"{NET}.1"


class Unavailable(Exception):
    """A namespace or link could not be made (no root, no kernel support)."""


class InstrumentLab:
    def __init__(self, defer: Callable[[Callable[[], object]], object], tmp: Path) -> None:
        self.defer, self.tmp = defer, tmp
        self.tag = secrets.token_hex(3)
        self.pc = self._namespace("pc")
        self.bridge = f"tib{self.tag}"
        ip("-n", self.pc, "link", "add", self.bridge, "type", "bridge")
        ip("-n", self.pc, "addr", "add", f"{PC}/24", "brd", "+", "dev", self.bridge)
        ip("-n", self.pc, "link", "set", self.bridge, "up")
        self.links: dict[str, str] = {}  # instrument namespace: its veth end

    def _namespace(self, role: str) -> str:
        ns = f"tsli-{self.tag}-{role}"
        if ip("netns", "add", ns, check=False).returncode != 0:
            raise Unavailable("cannot create a network namespace")
        self.defer(lambda: runner.remove_namespace(ns))
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def host(self, role: str, *addresses: str) -> str:
        """An instrument namespace on the bridge with these host addresses; returns it."""
        ns = self._namespace(role)
        a, b = f"ti{self.tag}{role}a"[:15], f"ti{self.tag}{role}b"[:15]
        if ip("link", "add", a, "netns", self.pc, "type", "veth", "peer", "name", b, "netns", ns,
              check=False).returncode != 0:
            raise Unavailable("cannot create a veth pair")
        ip("-n", self.pc, "link", "set", a, "master", self.bridge)
        ip("-n", self.pc, "link", "set", a, "up")
        for addr in addresses:
            ip("-n", ns, "addr", "add", f"{addr}/24", "brd", "+", "dev", b)
        ip("-n", ns, "link", "set", b, "up")
        self.links[ns] = b
        return ns

    def instrument(self, ns: str, host: str, identity: str, protocols: list[str],
                   broadcast: bool = False, lifetime: float = 120) -> dict[str, int]:
        """Instruments of one identity on host, one per protocol; returns their ports."""
        argv = runner.call(servers.lan_instrument, host=host, identity=identity, protocols=protocols,
                           broadcast=broadcast, lifetime=lifetime)
        child = runner.spawn(argv, netns=ns, stdin=runner.PIPE)
        self.defer(lambda: runner.stop(child, grace=2))
        line = runner.readline(child, 20)
        if not line:
            raise AssertionError(f"instrument on {host} did not start: {child.stderr.read() if child.poll() is not None else ''}")
        ports: dict[str, int] = json.loads(line)
        return ports

    def avahi(self, ns: str, services: list[tuple[str, str, int]], timeout: float = 20) -> None:
        """avahi-daemon in ns, on its link only, publishing (name, type, port) services."""
        role = ns.rsplit("-", 1)[1]
        command = avahi_command(self.tmp / f"avahi-{role}", f"tessul-inst-{self.tag}-{role}",
                                self.links[ns], services)
        log = self.tmp / f"avahi-{role}.log"
        with open(log, "wb") as out:
            proc = runner.spawn(command, netns=ns,
                                stdin=runner.DEVNULL, stdout=out, stderr=runner.STDOUT, text=False)
        self.defer(lambda: runner.stop(proc, kill=True))
        deadline = time.monotonic() + timeout
        last = services[-1][0]
        while f'Service "{last}"' not in log.read_text(errors="replace"):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"avahi-daemon did not get ready: {log.read_text(errors='replace')[-2000:]}")
            time.sleep(0.05)
        # avahi announces once it has probed its host name; give it that moment.
        while "Server startup complete" not in log.read_text(errors="replace"):
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)


# The lab of ten instruments: (namespace role, host, identity, protocols, broadcast).
# One VXI-11 instrument per namespace answers broadcast GETPORTs (lxi discover finds
# those); some instruments answer over several protocols (one row, several names).
TEN = [
    ("a", f"{NET}.7", "ACME Instruments,DMM-7,SN7001,1.0", ["vxi11", "socket"], True),
    ("a", f"{NET}.7", "ACME Instruments,PSU-7,SN7002,1.1", ["hislip"], False),
    ("a", f"{NET}.8", "ACME Instruments,SCOPE-8,SN8001,2.0", ["telnet", "socket"], False),
    ("a", f"{NET}.9", "Oddball,LOAD-9,SN9001,0.9", ["socket"], False),
    ("b", f"{NET}.20", "ACME Instruments,DMM-20,SN2001,1.0", ["vxi11", "hislip", "socket"], True),
    ("b", f"{NET}.21", "ACME Instruments,FGEN-21,SN2101,3.2", ["hislip"], False),
    ("b", f"{NET}.21", "ACME Instruments,COUNTER-21,SN2102,1.0", ["telnet"], False),
    ("b", f"{NET}.22", "ACME Instruments,SMU-22,SN2201,1.0", ["socket"], False),
    ("c", f"{NET}.30", "ACME Instruments,VNA-30,SN3001,4.0", ["vxi11"], True),
    ("c", f"{NET}.31", "ACME Instruments,SA-31,SN3101,1.5", ["hislip", "socket"], False),
]


def ten_instruments(lab: InstrumentLab, avahi: bool = True,
                    more_services: tuple[tuple[str, str, int], ...] = ()) -> dict[str, dict[str, int]]:
    """The lab of TEN: namespaces a, b and c, avahi-daemon in b advertising the LXI
    services of its hosts (and `more_services`). Returns {identity: {protocol: port}}."""
    roles: dict[str, str] = {}
    for role in sorted({r for r, *_ in TEN}):
        roles[role] = lab.host(role, *sorted({h for r, h, *_ in TEN if r == role}))
    served = {}
    for role, host, identity, protocols, broadcast in TEN:
        served[identity] = lab.instrument(roles[role], host, identity, protocols, broadcast)
    if avahi:
        lab.avahi(roles["b"], [("DMM-20", "_lxi._tcp", 80), ("DMM-20 SCPI", "_scpi-raw._tcp", 5025),
                               ("DMM-20 HiSLIP", "_hislip._tcp", 4880), *more_services])
    return served


def silent_listener(host: str, port: int, lifetime: float = 60) -> None:
    """Accepts connections on host:port and never answers (a port that is open but no
    instrument's), holding them until stdin closes or `lifetime` ends. Prints {}."""
    import socket
    import sys
    import threading

    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    s.settimeout(0.2)
    held = []
    end = time.monotonic() + lifetime

    def loop() -> None:
        while time.monotonic() < end:
            try:
                held.append(s.accept()[0])
            except OSError:
                pass
    threading.Thread(target=loop, daemon=True).start()
    print("{}", flush=True)
    sys.stdin.readline()


def hislip_at(host: str, identity: str, port: int, lifetime: float = 120) -> None:
    """A HiSLIP instrument on host:port (off the usual 4880). Prints {"hislip": port}."""
    import sys

    from support import laninst

    with laninst.HislipInstrument(host, identity, port=port, lifetime=lifetime):
        print(json.dumps({"hislip": port}), flush=True)
        sys.stdin.readline()
