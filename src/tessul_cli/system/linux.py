"""The command's questions to Linux: the interfaces for the multicast stages, read with
the kernel's interface ioctls; and the serial ports this process may not open, from
their owners and modes.

A port that fails to open is simply no match for the library, so a user outside the
group that owns the serial ports would see an empty result and no reason. The
command line checks the listed ports before probing and says so in one line."""

from __future__ import annotations

import fcntl
import grp
import os
import pwd
import socket
import stat
import struct
import sys
from collections.abc import Iterable

assert sys.platform != "win32"  # for mypy: the POSIX-only modules above

MDNS_PORT_HOLDER = "`ss -ulpn 'sport = :5353'` shows which"

# Interface flags and requests of Linux (<net/if.h>, <linux/sockios.h>).
_IFF_UP, _IFF_LOOPBACK, _IFF_MULTICAST = 0x1, 0x8, 0x1000
_SIOCGIFFLAGS, _SIOCGIFADDR = 0x8913, 0x8915


def multicast_interfaces() -> list[str] | None:
    """The interfaces the mDNS and SSDP stages send on, chosen as the library chooses
    them: up, multicast-capable, not loopback, with an IPv4 address. Asked of the
    kernel through a socket, so the answer is that of this process's network
    namespace."""
    names = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            request = struct.pack("16s24x", name.encode()[:15])
            try:
                flags = struct.unpack_from("H", fcntl.ioctl(s, _SIOCGIFFLAGS, request), 16)[0]
                if flags & _IFF_UP and flags & _IFF_MULTICAST and not flags & _IFF_LOOPBACK:
                    fcntl.ioctl(s, _SIOCGIFADDR, request)  # fails without an IPv4 address
                    names.append(name)
            except OSError:
                continue
    return names

_RW = os.R_OK | os.W_OK
_GROUP_RW = stat.S_IRGRP | stat.S_IWGRP


def unopenable(ports: Iterable[str]) -> list[str]:
    """The ports, in the given order and without repeats, that exist but that this
    process may not open for reading and writing (checked for its effective user
    and groups, as open() checks them)."""
    seen: set[str] = set()
    out = []
    for port in ports:
        if port in seen:
            continue
        seen.add(port)
        try:
            os.stat(port)
        except OSError:
            continue  # gone, or not a path at all: nothing to say about permissions
        if not os.access(port, _RW, effective_ids=os.access in os.supports_effective_ids):
            out.append(port)
    return out


def _group_name(gid: int) -> str:
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def _user_name(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _plural(words: list[str], one: str, many: str) -> str:
    return f"{one if len(words) == 1 else many} {', '.join(words)}"


def access_hint(ports: list[str]) -> str:
    """One line naming the ports and the fix: joining the group that may read and
    write them (e.g. dialout), or, for a port its group may not use, its owner."""
    groups: list[str] = []
    private: list[str] = []
    owners: list[str] = []
    for port in ports:
        try:
            st = os.stat(port)
        except OSError:
            continue
        if st.st_mode & _GROUP_RW == _GROUP_RW:
            name = _group_name(st.st_gid)
            if name not in groups:
                groups.append(name)
        else:
            private.append(port)
            owner = _user_name(st.st_uid)
            if owner not in owners:
                owners.append(owner)
    fixes = []
    if groups:
        fixes.append(f"add yourself to the {_plural(groups, 'group', 'groups')} and log in "
                     f"again (sudo usermod -aG {','.join(groups)} $USER)")
    if private:
        fixes.append(f"{', '.join(private)} may be opened only by "
                     f"{_plural(owners, 'its owner', 'their owners')} "
                     "(a udev rule can change that)")
    return (f"no permission to open the serial {_plural(ports, 'port', 'ports')}, "
            f"so {'it' if len(ports) == 1 else 'they'} cannot be probed: " + "; ".join(fixes))
