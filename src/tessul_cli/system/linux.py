"""The command's questions to Linux: the interfaces for the multicast stages, read with
the kernel's interface ioctls; and the serial ports this process may not open, from
their owners and modes.

A port that fails to open is simply no match for the library, so a user outside the
group that owns the serial ports would see an empty result and no reason. The
command line checks the listed ports before probing and says so in one line.

Also what tessul_cli.attached lists: the serial ports with the USB identity of their
adapters and the USBTMC instruments, read from sysfs, with what keeps this user from
opening each."""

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

from ..attached import SerialPort, UsbInstrument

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


def _access_fixes(paths: list[str], udev_rule: str | None = None) -> list[str]:
    """What would let this user read and write the paths: joining the group that may
    (e.g. dialout), or, for a path its group may not use, its owner or a udev rule
    (udev_rule, when given, is one that would do)."""
    groups: list[str] = []
    private: list[str] = []
    owners: list[str] = []
    for path in paths:
        try:
            st = os.stat(path)
        except OSError:
            continue
        if st.st_mode & _GROUP_RW == _GROUP_RW:
            name = _group_name(st.st_gid)
            if name not in groups:
                groups.append(name)
        else:
            private.append(path)
            owner = _user_name(st.st_uid)
            if owner not in owners:
                owners.append(owner)
    fixes = []
    if groups:
        fixes.append(f"add yourself to the {_plural(groups, 'group', 'groups')} and log in "
                     f"again (sudo usermod -aG {','.join(groups)} $USER)")
    if private:
        rule = "a udev rule can change that" + (f": {udev_rule}" if udev_rule else "")
        fixes.append(f"{', '.join(private)} may be opened only by "
                     f"{_plural(owners, 'its owner', 'their owners')} ({rule})")
    return fixes


def access_hint(ports: list[str]) -> str:
    """One line naming the ports and the fix: joining the group that may read and
    write them (e.g. dialout), or, for a port its group may not use, its owner."""
    return (f"no permission to open the serial {_plural(ports, 'port', 'ports')}, "
            f"so {'it' if len(ports) == 1 else 'they'} cannot be probed: "
            + "; ".join(_access_fixes(ports)))


# ------------------------------------------------------------ attached devices, sysfs
#
# The serial ports are the ones the extension's port list gives (its Linux layer reads
# /sys/class/tty the same way): every tty with a `device` link, minus the serial-core
# ports of type 0 (the 8250 driver's placeholders, where no UART answers), plus the
# Bluetooth rfcomm ports, which are virtual in sysfs; virtual consoles, pseudo-terminals
# and the console have no device link. The USB identity is that of the first USB
# device above the port's device, as the kernel read it at enumeration (its cached
# descriptor strings): nothing is opened.


class _Tree:
    """Reads a sysfs tree and a /dev tree that may sit elsewhere (tests' fake trees):
    links are followed by hand, an absolute target under /sys or /dev taken as one
    under the given root."""

    def __init__(self, sys_root: str, dev_root: str) -> None:
        self.sys_root = sys_root.rstrip("/") or "/"
        self.dev_root = dev_root.rstrip("/") or "/"

    def _reroot(self, target: str) -> str:
        for prefix, root in (("/sys", self.sys_root), ("/dev", self.dev_root)):
            if root != prefix and (target == prefix or target.startswith(prefix + "/")):
                return root + target[len(prefix):]
        return target

    def real(self, path: str) -> str | None:
        """The path with every link resolved, or None when it leads nowhere."""
        pending = [p for p in path.split("/") if p][::-1]
        at = "/"
        hops = 0
        while pending:
            part = pending.pop()
            if part == ".":
                continue
            if part == "..":
                at = os.path.dirname(at)
                continue
            here = os.path.join(at, part)
            try:
                target = os.readlink(here)
            except OSError:
                if not os.path.lexists(here):
                    return None
                at = here
                continue
            hops += 1
            if hops > 40:
                return None
            if target.startswith("/"):
                target = self._reroot(target)
                at = "/"
            pending.extend([p for p in target.split("/") if p][::-1])
        return at

    def dev(self, node: str) -> str:
        """The path of /dev/<node> in this tree."""
        return os.path.join(self.dev_root, node)


def _attribute(path: str) -> str | None:
    """A sysfs attribute's text without its line end; None when it is missing or
    cannot be read."""
    try:
        with open(path, "rb") as f:
            raw = f.read(4096)
    except OSError:
        return None
    return raw.decode("utf-8", errors="replace").rstrip("\n")


def _hex_attribute(path: str) -> int | None:
    text = _attribute(path)
    try:
        return int(text, 16) if text is not None else None
    except ValueError:
        return None


def _subsystem(device_dir: str) -> str:
    try:
        return os.path.basename(os.readlink(os.path.join(device_dir, "subsystem")))
    except OSError:
        return ""


def _is_console_name(name: str) -> bool:
    return name in ("tty", "console", "ptmx") or (name.startswith("tty") and name[3:].isdigit())


def _is_rfcomm(name: str) -> bool:
    return name.startswith("rfcomm") and name[6:].isdigit()


_KINDS = {"usb": "usb", "usb-serial": "usb", "pci": "pci", "bluetooth": "bluetooth",
          "platform": "platform", "pnp": "platform", "amba": "platform"}


def _ancestors(tree: _Tree, device_dir: str) -> list[str]:
    """The device directory and those above it, up to (not including) /sys/devices."""
    top = os.path.join(tree.sys_root, "devices")
    out = []
    at = device_dir
    while at.startswith(top + "/"):
        out.append(at)
        at = os.path.dirname(at)
    return out


def _kind(dirs: list[str]) -> str:
    """usb, pci or bluetooth from the first ancestor on such a bus (as the extension
    decides), platform for an on-board port (a platform, PNP or AMBA device), else
    unknown."""
    for d in dirs:
        kind = _KINDS.get(_subsystem(d))
        if kind is not None:
            return kind
    return "unknown"


def _serial_by_id(tree: _Tree) -> dict[str, str]:
    """The device each /dev/serial/by-id link points at, to the link (the first by
    name, should two point at one device)."""
    folder = tree.dev("serial/by-id")
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return {}
    out: dict[str, str] = {}
    for name in names:
        target = tree.real(os.path.join(folder, name))
        if target is not None:
            out.setdefault(target, os.path.join(folder, name))
    return out


def _node_problem(path: str, what: str,
                  udev_rule: str | None = None) -> tuple[str, str] | None:
    """Why this user cannot open the device node at path for reading and writing,
    and the fix; None when they can."""
    if not os.path.lexists(path):
        return (f"{what} has no device node {path}",
                "the system made no /dev entry for it (is devtmpfs mounted, udev running?)")
    if unopenable([path]):
        return (f"no permission to read and write {path}",
                "; ".join(_access_fixes([path], udev_rule)) or "ask the system's administrator")
    return None


def _udev_rule(vendor_id: int, product_id: int) -> str:
    return (f'SUBSYSTEMS=="usb", ATTRS{{idVendor}}=="{vendor_id:04x}", '
            f'ATTRS{{idProduct}}=="{product_id:04x}", MODE="0666" in a file in '
            "/etc/udev/rules.d, then plug it in again")


def _port(tree: _Tree, name: str, by_id: dict[str, str]) -> SerialPort | None:
    tty_dir = os.path.join(tree.sys_root, "class", "tty", name)
    try:
        link = os.readlink(tty_dir)
    except OSError:
        link = ""
    tty_real = None if "/devices/virtual/" in link else tree.real(tty_dir)
    device_dir = tree.real(tty_real + "/device") if tty_real else None
    node = tree.dev(name.replace("!", "/"))
    if tty_real is None or device_dir is None:
        if not _is_rfcomm(name):
            return None
        dirs: list[str] = []
    else:
        uart_type = _attribute(tty_real + "/type")
        if uart_type is not None and uart_type.strip(" \t\n") == "0":
            return None  # an 8250 placeholder
        dirs = _ancestors(tree, device_dir)
    kind = "bluetooth" if _is_rfcomm(name) else _kind(dirs)
    usb = next((d for d in dirs if os.path.exists(d + "/idVendor")), None)
    intf = next((d for d in dirs if os.path.exists(d + "/bInterfaceNumber")), None)
    trouble = _node_problem(node, name)
    real_node = tree.real(node)
    return SerialPort(
        device=node, kind=kind,
        vendor_id=_hex_attribute(usb + "/idVendor") if usb else None,
        product_id=_hex_attribute(usb + "/idProduct") if usb else None,
        serial_number=_attribute(usb + "/serial") if usb else None,
        manufacturer=_attribute(usb + "/manufacturer") if usb else None,
        product=_attribute(usb + "/product") if usb else None,
        interface=_hex_attribute(intf + "/bInterfaceNumber") if usb and intf else None,
        by_id=by_id.get(real_node) if real_node else None,
        usb_location=os.path.basename(usb) if usb else None,
        problem=trouble[0] if trouble else None, fix=trouble[1] if trouble else None)


def serial_ports(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[SerialPort]:
    tree = _Tree(sys_root, dev_root)
    try:
        names = os.listdir(os.path.join(tree.sys_root, "class", "tty"))
    except OSError:
        return []
    by_id = _serial_by_id(tree)
    out = []
    for name in names:
        if _is_console_name(name):
            continue
        try:
            port = _port(tree, name, by_id)
        except OSError:
            continue  # gone while being read
        if port is not None:
            out.append(port)
    out.sort(key=lambda p: "/dev/" + os.path.relpath(p.device, tree.dev_root))
    return out


# USBTMC: interfaces of class 0xfe (application specific), subclass 3 (test and
# measurement). The kernel's usbtmc driver gives each it binds a usbmisc class device,
# usbtmcN, and so the node /dev/usbtmcN; VISA libraries that speak USB themselves
# (pyvisa-py through libusb) open the device's own node /dev/bus/usb/BBB/DDD instead.
_USBTMC_CLASS, _USBTMC_SUBCLASS = 0xFE, 0x03
_DEVICE_DESCRIPTOR_SERIAL_INDEX = 16  # iSerialNumber in the 18-byte device descriptor


def _names_serial(usb_dir: str) -> bool:
    """Whether the device descriptor names a serial number string (iSerialNumber is
    not 0), from the descriptors the kernel keeps."""
    try:
        with open(usb_dir + "/descriptors", "rb") as f:
            head = f.read(18)
    except OSError:
        return False
    index = _DEVICE_DESCRIPTOR_SERIAL_INDEX
    return len(head) > index and head[index] != 0


def _usbtmc_node(tree: _Tree, intf_dir: str) -> str | None:
    try:
        names = sorted(os.listdir(intf_dir + "/usbmisc"))
    except OSError:
        names = [n.split(":", 1)[1] for n in sorted(os.listdir(intf_dir))
                 if n.startswith("usbmisc:")]  # the old, deprecated sysfs layout
    return next((tree.dev(n) for n in names if n.startswith("usbtmc")), None)


def _location_key(location: str) -> list[int]:
    return [int(n) for n in "".join(c if c.isdigit() else " " for c in location).split()]


def _instrument(tree: _Tree, intf_dir: str, first: bool) -> UsbInstrument | None:
    usb_dir = os.path.dirname(intf_dir)
    vendor_id = _hex_attribute(usb_dir + "/idVendor")
    product_id = _hex_attribute(usb_dir + "/idProduct")
    number = _hex_attribute(intf_dir + "/bInterfaceNumber")
    if vendor_id is None or product_id is None or number is None:
        return None
    location = os.path.basename(usb_dir)
    busnum, devnum = _attribute(usb_dir + "/busnum"), _attribute(usb_dir + "/devnum")
    usb_node = (tree.dev(f"bus/usb/{int(busnum):03d}/{int(devnum):03d}")
                if busnum and devnum and busnum.isdigit() and devnum.isdigit() else None)
    serial = _attribute(usb_dir + "/serial")
    problems: list[str] = []
    fixes: list[str] = []

    def note(trouble: tuple[str, str] | None) -> None:
        if trouble is not None:
            problems.append(trouble[0])
            fixes.append(trouble[1])

    if serial is None and (_names_serial(usb_dir) or os.path.exists(usb_dir + "/serial")):
        note(("its serial number could not be read (the device names one, but the kernel "
              "got no string for it), so its VISA name has no serial number",
              "plug it in again; if that does not help, the device does not answer for "
              "its serial number"))
    rule = _udev_rule(vendor_id, product_id)
    libusb = "VISA libraries that reach USB through libusb (pyvisa-py)"
    intf_name = os.path.basename(intf_dir)
    driver_link = tree.real(intf_dir + "/driver")
    driver = os.path.basename(driver_link) if driver_link else None
    node = _usbtmc_node(tree, intf_dir) if driver == "usbtmc" else None
    if driver is None:
        if not os.path.isdir(os.path.join(tree.sys_root, "module", "usbtmc")):
            note(("no driver has its USBTMC interface: the kernel's usbtmc module is not "
                  "loaded", "sudo modprobe usbtmc (or open it with " + libusb + ")"))
        else:
            note((f"no driver has its USBTMC interface {intf_name}, though the kernel's "
                  "usbtmc module is loaded",
                  f"echo {intf_name} | sudo tee /sys/bus/usb/drivers/usbtmc/bind (or open "
                  "it with " + libusb + ")"))
    elif driver != "usbtmc":
        note((f"its USBTMC interface {intf_name} is held by the driver {driver}",
              f"echo {intf_name} | sudo tee /sys/bus/usb/drivers/{driver}/unbind, then "
              "sudo modprobe usbtmc"))
    elif node is None:
        note(("the kernel's usbtmc driver has its interface but made no usbtmc device "
              "for it", "plug it in again"))
    else:
        note(_node_problem(node, "its USBTMC interface", rule))
    if usb_node is not None:
        trouble = _node_problem(usb_node, "the USB device", rule)
        if trouble is not None:
            note((f"{trouble[0]}, which {libusb} open", trouble[1]))
    return UsbInstrument(
        vendor_id=vendor_id, product_id=product_id, serial_number=serial,
        manufacturer=_attribute(usb_dir + "/manufacturer"),
        product=_attribute(usb_dir + "/product"), interface=number, usb_location=location,
        device_node=node, problem="; ".join(problems) or None, fix="; ".join(fixes) or None,
        first_interface=first, usb_node=usb_node)


def usb_instruments(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[UsbInstrument]:
    tree = _Tree(sys_root, dev_root)
    folder = os.path.join(tree.sys_root, "bus", "usb", "devices")
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found: list[tuple[str, int, str]] = []  # location, interface number, directory
    for name in names:
        if ":" not in name:
            continue  # a device, not an interface
        intf_dir = tree.real(os.path.join(folder, name))
        if intf_dir is None:
            continue
        if (_hex_attribute(intf_dir + "/bInterfaceClass") != _USBTMC_CLASS
                or _hex_attribute(intf_dir + "/bInterfaceSubClass") != _USBTMC_SUBCLASS):
            continue
        number = _hex_attribute(intf_dir + "/bInterfaceNumber")
        if number is not None:
            found.append((os.path.basename(os.path.dirname(intf_dir)), number, intf_dir))
    found.sort(key=lambda f: (_location_key(f[0]), f[1]))
    out = []
    for i, (location, _, intf_dir) in enumerate(found):
        first = i == 0 or found[i - 1][0] != location
        try:
            instrument = _instrument(tree, intf_dir, first)
        except OSError:
            continue
        if instrument is not None:
            out.append(instrument)
    return out
