"""DNS-SD browsing for the LXI services, to learn the ports instruments advertise (a
HiSLIP server off port 4880, a raw SCPI socket off 5025).

One multicast DNS query (RFC 6762) asks for the PTR records of `_scpi-raw._tcp`,
`_hislip._tcp` and `_lxi._tcp` in `.local`; it is sent from an ephemeral port, which
makes it a "legacy unicast" query: responders answer to that port directly, with the
query's id, so no program's hold on port 5353 matters. The query goes out only on the
interfaces that have an address in one of the given subnets (chosen by the route to
the subnet), and only services on hosts inside those subnets are kept.

The answer's PTR records name service instances, their SRV records the port and target
host, and A records (in the same message) the target's addresses; a target without an
A record there is taken to be the host that answered.
"""

from __future__ import annotations

import ipaddress
import os
import select
import socket
import struct
import time
from dataclasses import dataclass

__all__ = ["Service", "browse", "parse_message", "query"]

MDNS_GROUP, MDNS_PORT = "224.0.0.251", 5353
SERVICES = {"_scpi-raw._tcp.local": "socket", "_hislip._tcp.local": "hislip", "_lxi._tcp.local": "lxi"}
TYPE_A, TYPE_PTR, TYPE_SRV = 1, 12, 33
CLASS_IN = 1


class DnsError(Exception):
    """A message that is not well-formed DNS."""


@dataclass(frozen=True)
class Service:
    kind: str  # "socket", "hislip" or "lxi"
    host: str  # IPv4 address
    port: int
    instance: str


def _name(labels: str) -> bytes:
    out = b""
    for label in labels.split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query(query_id: int) -> bytes:
    """The query message: one PTR question per service type."""
    header = struct.pack(">6H", query_id, 0, len(SERVICES), 0, 0, 0)
    return header + b"".join(_name(t) + struct.pack(">HH", TYPE_PTR, CLASS_IN) for t in SERVICES)


def _read_name(message: bytes, at: int) -> tuple[str, int]:
    """A (possibly compressed) name at `at`; returns it and the offset after it."""
    labels: list[str] = []
    end = None
    jumps = 0
    while True:
        if at >= len(message):
            raise DnsError("name runs past the message")
        n = message[at]
        if n & 0xC0 == 0xC0:
            if at + 1 >= len(message):
                raise DnsError("pointer cut short")
            if end is None:
                end = at + 2
            jumps += 1
            if jumps > 32:
                raise DnsError("pointer loop")
            at = (n & 0x3F) << 8 | message[at + 1]
            continue
        if n & 0xC0:
            raise DnsError("unknown label type")
        if n == 0:
            return ".".join(labels), end if end is not None else at + 1
        if at + 1 + n > len(message):
            raise DnsError("label runs past the message")
        labels.append(message[at + 1:at + 1 + n].decode("utf-8", "replace"))
        at += 1 + n


def parse_message(message: bytes, query_id: int | None = None
                  ) -> tuple[list[tuple[str, str]], dict[str, tuple[int, str]], dict[str, list[str]]]:
    """The records of a response: PTR (type, instance), SRV (instance: port, target) and
    A (name: addresses), from all its sections. Names compare without case."""
    if len(message) < 12:
        raise DnsError(f"message of {len(message)} bytes")
    mid, flags, qd, an, ns, ar = struct.unpack_from(">6H", message)
    if not flags & 0x8000:
        raise DnsError("not a response")
    if query_id is not None and mid != query_id:
        raise DnsError("response to another query")
    at = 12
    for _ in range(qd):
        _, at = _read_name(message, at)
        at += 4
    ptr: list[tuple[str, str]] = []
    srv: dict[str, tuple[int, str]] = {}
    a: dict[str, list[str]] = {}
    for _ in range(an + ns + ar):
        name, at = _read_name(message, at)
        if at + 10 > len(message):
            raise DnsError("record header cut short")
        rtype, _, _, length = struct.unpack_from(">HHIH", message, at)
        at += 10
        if at + length > len(message):
            raise DnsError("record data cut short")
        data_at, at = at, at + length
        if rtype == TYPE_PTR:
            ptr.append((name.lower(), _read_name(message, data_at)[0].lower()))
        elif rtype == TYPE_SRV and length >= 7:
            (port,) = struct.unpack_from(">H", message, data_at + 4)
            srv[name.lower()] = (port, _read_name(message, data_at + 6)[0].lower())
        elif rtype == TYPE_A and length == 4:
            a.setdefault(name.lower(), []).append(socket.inet_ntoa(message[data_at:data_at + 4]))
    return ptr, srv, a


def services_of(message: bytes, sender: str, query_id: int | None = None) -> list[Service]:
    ptr, srv, a = parse_message(message, query_id)
    out = []
    for kind_name, instance in ptr:
        kind = SERVICES.get(kind_name)
        if kind is None or instance not in srv:
            continue
        port, target = srv[instance]
        for host in a.get(target, [sender]):
            out.append(Service(kind, host, port, instance))
    return out


def _local_addresses(subnets: list[str]) -> list[str]:
    """This host's address on each IPv4 subnet it has one on (the source address of
    the route to the subnet; a UDP connect sends nothing)."""
    out = []
    for cidr in subnets:
        try:
            net = ipaddress.ip_network(cidr, strict=False)
        except ValueError:
            continue
        if net.version != 4:
            continue
        probe = net.network_address + (1 if net.num_addresses > 1 else 0)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.connect((str(probe), 9))
                local = s.getsockname()[0]
            except OSError:
                continue
        if ipaddress.ip_address(local) in net and local not in out:
            out.append(local)
    return out


def browse(subnets: list[str], window: float) -> tuple[list[Service], list[str]]:
    """The LXI services advertised on the subnets' links within `window` seconds, and
    the subnets it could not ask on (this host has no address on them)."""
    nets = []
    for cidr in subnets:
        try:
            nets.append(ipaddress.ip_network(cidr, strict=False))
        except ValueError:
            pass
    locals_ = _local_addresses(subnets)
    unasked = [str(n) for n in nets if not any(ipaddress.ip_address(a) in n for a in locals_)]
    found: list[Service] = []
    sockets = []
    query_id = int.from_bytes(os.urandom(2), "big")
    message = query(query_id)
    try:
        for local in locals_:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets.append(s)
            try:
                s.bind((local, 0))
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
                s.sendto(message, (MDNS_GROUP, MDNS_PORT))
            except OSError:
                continue
        end = time.monotonic() + window
        while sockets and (left := end - time.monotonic()) > 0:
            ready, _, _ = select.select(sockets, [], [], left)
            for s in ready:
                try:
                    data, (sender, _) = s.recvfrom(9000)
                    services = services_of(data, sender, query_id)
                except (OSError, DnsError, UnicodeError):
                    continue
                for svc in services:
                    inside = any(ipaddress.ip_address(svc.host) in n for n in nets)
                    if inside and svc not in found:
                        found.append(svc)
    finally:
        for s in sockets:
            s.close()
    return found, unasked
