"""A fake USB environment: a made-up sysfs USB tree seen by a child process, and
kernel-style hot-plug messages (uevents) sent inside that child's network namespace.

The child runs in its own mount and network namespaces (``unshare --mount --net``),
with a prepared directory bind-mounted over /sys, so the real enumeration code
(libudev) reads the fake tree, and the real hot-plug code receives the uevents this
module multicasts to the kernel's uevent netlink group. Netlink uevent groups are
per network namespace, so those messages never leave the child's namespace: the
host's udev never sees them. `send_uevents` refuses to run in the namespace the
tests were started from.

The tree is laid out like a real one:

    /sys/devices/pci0000:00/0000:00:14.0            PCI host controller
    /sys/devices/pci0000:00/0000:00:14.0/usb1       root hub (a usb_device)
    /sys/devices/.../usb1/1-1                        device on port 1
    /sys/devices/.../usb1/1-1/1-1:1.0                its first interface
    /sys/devices/.../usb1/1-3/1-3.2                  device on port 2 of the hub at 1-3
    /sys/bus/usb/devices/<name>                      link to each device and interface

Every device and interface directory holds a ``subsystem`` link to /sys/bus/usb and
a ``uevent`` file with its DEVTYPE; libudev needs both, and the links in
/sys/bus/usb/devices, to list a device (it needs no /sys/class). libudev 252 also
checks that /sys is a sysfs mount and silently lists nothing otherwise; the
environment variable SYSTEMD_DEVICE_VERIFY_SYSFS=0 turns that check off, and
`spawn` sets it for the child.
"""

from __future__ import annotations

import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support import runner

NETLINK_KOBJECT_UEVENT = 15
UEVENT_GROUP = 1  # the group the kernel sends its uevents to
CONTROLLER = "pci0000:00/0000:00:14.0"
_OUTER_NETNS = "FAKEUSB_OUTER_NETNS"


def _netns_inode(pid: str = "self") -> int:
    return os.stat(f"/proc/{pid}/ns/net").st_ino


def namespaces_available() -> str | None:
    """Why the fake USB environment cannot be used here, or None if it can."""
    if os.geteuid() != 0:
        return "needs root for private mount and network namespaces"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    if not os.path.exists("/proc/self/ns/net"):
        return "needs /proc/self/ns/net to tell network namespaces apart"
    probe = runner.run(["unshare", "--mount", "--net", "--propagation", "private", "true"],
                       timeout=10, text=False)
    if probe.returncode != 0:
        return ("unshare --mount --net is refused: "
                + probe.stderr.decode(errors="replace").strip())
    return None


_SETPRIV = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
            "--inh-caps", "+net_admin", "--ambient-caps", "+net_admin"]


def _unprivileged_python() -> str | None:
    """An interpreter that runs as uid 65534 with CAP_NET_ADMIN kept (the tests' own
    may not: its shared library may sit in a folder that uid cannot read, such as a
    pyenv build under /root)."""
    if shutil.which("setpriv") is None:
        return None
    for candidate in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if not candidate:
            continue
        try:
            probe = runner.run(_SETPRIV + [candidate, "-I", "-c", "pass"], timeout=10, cwd="/")
        except OSError:
            continue
        if probe.returncode == 0:
            return candidate
    return None


def unprivileged_sender_available() -> str | None:
    """Why a uevent cannot be sent from a non-root uid here, or None if it can."""
    if shutil.which("setpriv") is None:
        return "setpriv is not installed"
    if _unprivileged_python() is None:
        return "no Python interpreter runs as uid 65534 with CAP_NET_ADMIN under setpriv"
    return None


class FakeUsbTree:
    """A sysfs-like USB tree under `root` (the directory that becomes /sys).

    Device names follow the kernel's: "usbN" for the root hub of bus N, "N-P" for
    the device on port P of that root hub, "N-P.Q" for port Q of the hub N-P. A
    device's parent (root hub or hub) must exist before it is added, except the
    root hub of a bus, which `add_device` creates on demand.
    """

    def __init__(self, root: Path | str):
        self.root = Path(root)
        for sub in ("usb", "pci"):
            links = self.root / "bus" / sub / "devices"
            if not links.exists():  # a file after break_device_list
                links.mkdir(parents=True)
        self._dir(CONTROLLER, "pci", "DRIVER=xhci_hcd\nPCI_CLASS=C0330\nPCI_ID=8086:A36D\n"
                  "PCI_SUBSYS_ID=1028:0869\nPCI_SLOT_NAME=0000:00:14.0\n"
                  "MODALIAS=pci:v00008086d0000A36Dsv00001028sd00000869bc0Csc03i30\n")
        link = self.root / "bus" / "pci" / "devices" / "0000:00:14.0"
        if not link.is_symlink():
            link.symlink_to(f"/sys/devices/{CONTROLLER}")

    # ------------------------------------------------------------------ layout

    @staticmethod
    def _parent(name: str) -> str | None:
        if ":" in name:  # an interface: "1-1:1.0" belongs to 1-1
            return name.split(":", 1)[0]
        if name.startswith("usb"):
            return None
        if "." in name:
            return name.rsplit(".", 1)[0]
        return "usb" + name.split("-", 1)[0]

    def rel(self, name: str) -> str:
        """The device's path below /sys/devices, e.g. pci0000:00/0000:00:14.0/usb1/1-1."""
        chain = []
        at: str | None = name
        while at is not None:
            chain.append(at)
            at = self._parent(at)
        return CONTROLLER + "/" + "/".join(reversed(chain))

    def devpath(self, name: str) -> str:
        """The DEVPATH a uevent carries: /devices/..."""
        return "/devices/" + self.rel(name)

    def syspath(self, name: str) -> str:
        return "/sys" + self.devpath(name)

    def path(self, name: str) -> Path:
        return self.root / "devices" / self.rel(name)

    def exists(self, name: str) -> bool:
        return self.path(name).is_dir()

    def _dir(self, rel: str, subsystem: str, uevent: str) -> Path:
        d = self.root / "devices" / rel
        d.mkdir(parents=True, exist_ok=True)
        link = d / "subsystem"
        if not link.is_symlink():
            link.symlink_to(f"/sys/bus/{subsystem}")
        (d / "uevent").write_text(uevent)
        return d

    def _next_devnum(self, bus: int) -> int:
        used = [0]
        for at, _, files in os.walk(self.root / "devices"):  # links are not followed
            if "busnum" in files and "devnum" in files:
                here = Path(at)
                if int((here / "busnum").read_text()) == bus:
                    used.append(int((here / "devnum").read_text()))
        return max(used) + 1

    # ------------------------------------------------------------------ devices

    def add_device(self, name: str, vid: int, pid: int, device_class: int = 0,
                   manufacturer: str | None = None, product: str | None = None,
                   serial: str | None = None, interfaces=(0xFF,)) -> str:
        """Creates a usb_device directory with its attributes and one interface per
        entry of `interfaces` (the interface class numbers); returns its DEVPATH."""
        bus = int(name[3:]) if name.startswith("usb") else int(name.split("-", 1)[0])
        parent = self._parent(name)
        if parent is not None and not self.exists(parent):
            if parent.startswith("usb"):
                self.add_root_hub(bus)
            else:
                raise ValueError(f"the parent hub {parent} of {name} does not exist")
        devnum = self._next_devnum(bus)
        uevent = (f"MAJOR=189\nMINOR={(bus - 1) * 128 + devnum - 1}\n"
                  f"DEVNAME=bus/usb/{bus:03d}/{devnum:03d}\nDEVTYPE=usb_device\nDRIVER=usb\n"
                  f"PRODUCT={vid:x}/{pid:x}/100\nTYPE={device_class}/0/0\n"
                  f"BUSNUM={bus:03d}\nDEVNUM={devnum:03d}\n")
        d = self._dir(self.rel(name), "usb", uevent)
        port_path = "0" if name.startswith("usb") else name.split("-", 1)[1]
        attrs = {
            "idVendor": f"{vid:04x}", "idProduct": f"{pid:04x}", "bcdDevice": "0100",
            "bDeviceClass": f"{device_class:02x}", "bDeviceSubClass": "00",
            "bDeviceProtocol": "00", "bNumConfigurations": "1",
            "bNumInterfaces": f"{len(interfaces):2d}", "bConfigurationValue": "1",
            "bMaxPacketSize0": "64", "bmAttributes": "80", "busnum": str(bus),
            "devnum": str(devnum), "devpath": port_path, "speed": "12",
            "version": " 2.00", "maxchild": "4" if device_class == 9 else "0",
            "removable": "unknown", "authorized": "1",
        }
        for key, value in (("manufacturer", manufacturer), ("product", product),
                           ("serial", serial)):
            if value is not None:
                attrs[key] = value
        for key, value in attrs.items():
            (d / key).write_text(value + "\n")
        for number, cls in enumerate(interfaces):
            iname = f"{name}:1.{number}"
            idir = self._dir(
                self.rel(name) + "/" + iname, "usb",
                f"DEVTYPE=usb_interface\nPRODUCT={vid:x}/{pid:x}/100\n"
                f"TYPE={device_class}/0/0\nINTERFACE={cls}/0/0\n"
                f"MODALIAS=usb:v{vid:04X}p{pid:04X}d0100dc{device_class:02X}dsc00dp00"
                f"ic{cls:02X}isc00ip00in{number:02X}\n")
            for key, value in {"bInterfaceClass": f"{cls:02x}", "bInterfaceSubClass": "00",
                               "bInterfaceProtocol": "00", "bInterfaceNumber": f"{number:02x}",
                               "bAlternateSetting": " 0", "bNumEndpoints": "01"}.items():
                (idir / key).write_text(value + "\n")
            self._bus_link(iname)
        self._bus_link(name)
        return self.devpath(name)

    def add_usbtmc(self, name: str, vid: int, pid: int, serial: str | None = None,
                   manufacturer: str | None = None, product: str | None = None,
                   interfaces=(0xFE,), driver: str | None = "usbtmc", minor: int = 0,
                   names_serial: bool | None = None) -> str:
        """A device with USBTMC interfaces (each 0xFE of `interfaces` becomes class
        0xfe, subclass 3), as the kernel shows it: with `driver` bound to them (None:
        no driver), for usbtmc a usbmisc child usbtmc<minor>, <minor + 1>, ... each;
        and the descriptors attribute, whose device descriptor names a serial number
        string when `names_serial` (by default: when `serial` is given)."""
        devpath = self.add_device(name, vid, pid, manufacturer=manufacturer, product=product,
                                  serial=serial, interfaces=interfaces)
        named = serial is not None if names_serial is None else names_serial
        descriptor = bytes([18, 1, 0x00, 0x02, 0, 0, 0, 64, vid & 0xFF, vid >> 8, pid & 0xFF,
                            pid >> 8, 0x00, 0x01, 1 if manufacturer else 0,
                            2 if product else 0, 3 if named else 0, 1])
        (self.path(name) / "descriptors").write_bytes(descriptor)
        drivers = self.root / "bus" / "usb" / "drivers"
        for number, cls in enumerate(interfaces):
            if cls != 0xFE:
                continue
            idir = self.path(f"{name}:1.{number}")
            (idir / "bInterfaceSubClass").write_text("03\n")
            (idir / "bInterfaceProtocol").write_text("01\n")
            if driver is None:
                continue
            (drivers / driver).mkdir(parents=True, exist_ok=True)
            (idir / "driver").symlink_to(f"/sys/bus/usb/drivers/{driver}")
            if driver == "usbtmc":
                misc = idir / "usbmisc" / f"usbtmc{minor}"
                misc.mkdir(parents=True)
                (misc / "dev").write_text(f"180:{176 + minor}\n")
                minor += 1
        return devpath

    def add_root_hub(self, bus: int = 1) -> str:
        return self.add_device(
            f"usb{bus}", 0x1D6B, 0x0002, device_class=9,
            manufacturer="Linux 6.1.0-13-amd64 xhci-hcd", product="xHCI Host Controller",
            serial="0000:00:14.0", interfaces=(9,))

    def _links(self) -> Path:
        return self.root / "bus" / "usb" / "devices"

    def _bus_link(self, name: str) -> None:
        if not self._links().is_dir():
            return  # see break_device_list
        link = self._links() / name
        if link.is_symlink():
            link.unlink()
        link.symlink_to(f"/sys/devices/{self.rel(name)}")

    def _names_below(self, name: str) -> list[str]:
        """The device, its interfaces and every device and interface behind it,
        deepest first."""
        found = []
        for at, dirs, _ in os.walk(self.path(name)):
            here = Path(at)
            if (here / "uevent").is_file() and os.readlink(here / "subsystem") == "/sys/bus/usb":
                found.append((len(here.parts), here.name))
        return [n for _, n in sorted(found, reverse=True)]

    def remove_device(self, name: str, at_once: bool = False) -> None:
        """Removes the device directory, its interfaces, children and links.

        at_once: take the directory out of the tree in one step (a rename) before
        deleting its files, as the kernel removes a device's whole sysfs directory at
        once; otherwise a reader may meet it half deleted.

        sysfs never gives a new device directory the inode number of one removed
        before, which tells a device plugged in again at the same place from the one
        that was there. A file system that reuses freed inodes is kept from doing so:
        the emptied device directory is moved out of the tree, not deleted."""
        if self._links().is_dir():
            for n in self._names_below(name):
                (self._links() / n).unlink(missing_ok=True)
        grave = self.root / ".removed"
        grave.mkdir(exist_ok=True)
        gone = grave / f"{name}-{time.monotonic_ns()}"
        if at_once:
            os.rename(self.path(name), gone)
            self._empty(gone)
            return
        self._empty(self.path(name))
        os.rename(self.path(name), gone)

    @staticmethod
    def _empty(directory: Path) -> None:
        for entry in list(directory.iterdir()):
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()

    def break_device_list(self) -> None:
        """Replaces /sys/bus/usb/devices by a plain file, so that listing the USB
        devices fails (libudev reports ENOTDIR) while each device directory stays
        readable through its own path."""
        shutil.rmtree(self._links())
        self._links().write_text("")

    # ------------------------------------------------------------------ uevents

    def _uevent_of(self, name: str, action: str, seqnum: int) -> bytes:
        devpath = self.devpath(name)
        fields = [f"{action}@{devpath}", f"ACTION={action}", f"DEVPATH={devpath}",
                  "SUBSYSTEM=usb"]
        fields += [line for line in (self.path(name) / "uevent").read_text().splitlines() if line]
        fields.append(f"SEQNUM={seqnum}")
        return b"".join(f.encode() + b"\0" for f in fields)

    def _interfaces(self, name: str) -> list[str]:
        return sorted(n for n in self._names_below(name) if n.split(":", 1)[0] == name and ":" in n)

    def plug_uevents(self, name: str, seqnum: int = 1000) -> list[bytes]:
        """What the kernel sends when the (already created) device appears: add for
        the device, then add for each interface, then bind for the interfaces and
        the device once drivers attach."""
        interfaces = self._interfaces(name)
        out = [self._uevent_of(name, "add", seqnum)]
        out += [self._uevent_of(i, "add", seqnum + 1 + k) for k, i in enumerate(interfaces)]
        base = seqnum + 1 + len(interfaces)
        out += [self._uevent_of(i, "bind", base + k) for k, i in enumerate(interfaces)]
        out.append(self._uevent_of(name, "bind", base + len(interfaces)))
        return out

    def unplug_uevents(self, name: str, seqnum: int = 2000) -> list[bytes]:
        """What the kernel sends when the device goes (to be taken before removal):
        first for the devices behind it if it is a hub, deepest first; for each
        device, unbind and remove for each interface, then unbind and remove for
        the device itself."""
        devices = [n for n in self._names_below(name) if ":" not in n]  # deepest first
        out = []
        for dev in devices:
            for i in self._interfaces(dev):
                out += [self._uevent_of(i, "unbind", seqnum), self._uevent_of(i, "remove", seqnum + 1)]
                seqnum += 2
            out += [self._uevent_of(dev, "unbind", seqnum), self._uevent_of(dev, "remove", seqnum + 1)]
            seqnum += 2
        return out


# ---------------------------------------------------------------------- sending


def _check_private_netns() -> None:
    """Raises unless this process is in a network namespace other than the one the
    tests started in (and other than init's), so no uevent reaches the host's udev."""
    own = _netns_inode()
    outer = os.environ.get(_OUTER_NETNS)
    if outer is None:
        raise RuntimeError("refusing to send a uevent: not started by fakeusb.spawn")
    if own == int(outer):
        raise RuntimeError("refusing to send a uevent in the tests' own network namespace")
    try:
        if own == _netns_inode("1"):
            raise RuntimeError("refusing to send a uevent in the host's network namespace")
    except PermissionError:
        pass


_SENDER_AS_USER = """
import socket, sys
s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)
s.bind((0, 0))
for payload in sys.argv[1:]:
    s.sendto(bytes.fromhex(payload), (0, 1))
"""


def send_uevents(payloads: list[bytes], uid: int | None = None,
                 claimed_uid: int | None = None) -> None:
    """Multicasts the payloads to the uevent group of this network namespace.

    uid: send from a separate process running as that uid (keeping only
    CAP_NET_ADMIN, which a non-root sender needs to multicast at all). claimed_uid:
    send as root but attach SCM_CREDENTIALS claiming that uid."""
    _check_private_netns()
    if uid is not None:
        python = _unprivileged_python()
        if python is None:
            raise RuntimeError(unprivileged_sender_available())
        argv = [str(uid) if a == "65534" else a for a in _SETPRIV]
        done = runner.run(argv + [python, "-I", "-c", _SENDER_AS_USER]
                          + [p.hex() for p in payloads], timeout=20, cwd="/")
        if done.returncode != 0:
            raise RuntimeError(f"the sender running as uid {uid} failed: {done.stderr.strip()}")
        return
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT) as s:
        s.bind((0, 0))
        for payload in payloads:
            if claimed_uid is None:
                s.sendto(payload, (0, UEVENT_GROUP))
            else:
                creds = struct.pack("iII", os.getpid(), claimed_uid, claimed_uid)
                s.sendmsg([payload], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, creds)],
                          0, (0, UEVENT_GROUP))


def _uevent_sockets() -> list[list[str]]:
    """The rows of /proc/self/net/netlink for the sockets of this network namespace
    that listen to the uevent group."""
    with open("/proc/self/net/netlink") as f:
        next(f)
        rows = [line.split() for line in f]
    return [cols for cols in rows
            if int(cols[1]) == NETLINK_KOBJECT_UEVENT and int(cols[3], 16) & UEVENT_GROUP]


def uevent_listeners() -> int:
    """How many sockets of this network namespace listen to the uevent group."""
    return len(_uevent_sockets())


def uevent_drops() -> int:
    """Messages the kernel dropped, over every socket of this network namespace that
    listens to the uevent group, for want of room in its receive queue."""
    return sum(int(cols[8]) for cols in _uevent_sockets())


def overflow_listeners(timeout: float = 30.0) -> int:
    """Sends removals of devices that never existed, about 3 KiB each, until the kernel
    drops messages for a listener (whose receive queue is then full, and stays
    "congested", dropping every message, until it has been read empty). Returns the
    number of messages sent."""
    _check_private_netns()
    deadline = time.monotonic() + timeout
    sent = 0
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT) as s:
        s.bind((0, 0))
        while uevent_drops() == 0:
            if time.monotonic() > deadline:
                raise TimeoutError(f"no listener overflowed after {sent} messages")
            for _ in range(200):
                devpath = f"/devices/{CONTROLLER}/usb9/9-{sent % 100 + 1}"
                fields = [f"remove@{devpath}", "ACTION=remove", f"DEVPATH={devpath}", "SUBSYSTEM=usb",
                          "DEVTYPE=usb_device", "PADDING=" + "x" * 3000, f"SEQNUM={sent}"]
                s.sendto(b"".join(f.encode() + b"\0" for f in fields), (0, UEVENT_GROUP))
                sent += 1
    return sent


def wait_for_listener(timeout: float = 10.0, at_least: int = 1) -> None:
    deadline = time.monotonic() + timeout
    while uevent_listeners() < at_least:
        if time.monotonic() > deadline:
            raise TimeoutError("no socket joined the uevent group")
        time.sleep(0.002)


# ---------------------------------------------------------------------- children


def usb_env() -> dict[str, str]:
    """What a child of the fake USB environment adds to `runner.child_env`."""
    return {"SYSTEMD_DEVICE_VERIFY_SYSFS": "0", _OUTER_NETNS: str(_netns_inode())}


def child_env() -> dict[str, str]:
    return runner.child_env(usb_env())


def spawn_argv(sys_root: Path, argv: list[str], **spawn_kwargs) -> subprocess.Popen:
    """Starts argv in a child with its own mount and network namespaces whose /sys is
    sys_root."""
    return runner.spawn(argv, env=usb_env(), sys_root=sys_root, private_net=True, cwd="/",
                        **spawn_kwargs)


def spawn(sys_root: Path, code: str, **spawn_kwargs) -> subprocess.Popen:
    """Starts Python code in a child with its own mount and network namespaces whose
    /sys is sys_root. The child can `from support import fakeusb` (and
    `fakeusb.FakeUsbTree("/sys")` changes the tree it sees)."""
    return spawn_argv(sys_root, runner.python(code), **spawn_kwargs)


def run_argv(sys_root: Path, argv: list[str], timeout: float = 60,
             hang: str = "fail") -> subprocess.CompletedProcess:
    """spawn_argv, then the child's outcome; a child still running after timeout seconds
    fails the test (see runner.finish for the other choices of `hang`)."""
    return runner.finish(spawn_argv(sys_root, argv, stdin=subprocess.DEVNULL), timeout, hang=hang)


def run(sys_root: Path, code: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return run_argv(sys_root, runner.python(code), timeout)


def watch_child(**params) -> None:
    """Runs in a watch child (see WatchChild): the main thread runs UsbDiscovery.watch
    with params' filters; a driver thread executes JSON commands read from stdin. Every
    callback and command result is printed as one JSON line with a monotonic time."""
    import tessul

    tree = FakeUsbTree("/sys")
    token = tessul.CancellationToken()
    lock = threading.Lock()
    added = {}
    calls = []
    seq = [5000]

    def emit(**fields):
        fields["t"] = time.monotonic()
        with lock:
            sys.stdout.write(json.dumps(fields) + "\n")
            sys.stdout.flush()

    def describe(m):
        return {"address": m.address, "info": m.info, "response": m.response,
                "usb": m.transport is tessul.Transport.Usb, "thread": threading.get_ident() == MAIN}

    release = threading.Event()

    def on_added(m):
        calls.append("added")
        added[m.address] = m
        emit(ev="added", match=describe(m))
        time.sleep(params.get("callback_sleep", 0))
        if params.get("hold_first") and calls == ["added"]:
            release.wait(30)  # the driver's "release"
        if params.get("raise_in") == "added":
            raise LookupError("from on_added")

    def on_removed(m):
        calls.append("removed")
        first = added.get(m.address)
        emit(ev="removed", match=describe(m), equal=None if first is None else first == m,
             same_object=first is m)
        time.sleep(params.get("callback_sleep", 0))

    def driver():
        for line in sys.stdin:
            cmd = json.loads(line)
            op = cmd["op"]
            try:
                if op == "wait_listening":
                    wait_for_listener()
                    emit(ev="listening")
                elif op == "plug":
                    tree.add_device(**cmd["device"])
                    seq[0] += 100
                    payloads = tree.plug_uevents(cmd["device"]["name"], seq[0])
                    emit(ev="sending", name=cmd["device"]["name"])
                    send_uevents(payloads, uid=cmd.get("uid"), claimed_uid=cmd.get("claimed_uid"))
                elif op == "resend_add":
                    seq[0] += 100
                    emit(ev="sending", name=cmd["name"])
                    send_uevents(tree.plug_uevents(cmd["name"], seq[0])[:1],
                                         uid=cmd.get("uid"), claimed_uid=cmd.get("claimed_uid"))
                elif op == "unplug":
                    seq[0] += 100
                    payloads = tree.unplug_uevents(cmd["name"], seq[0])
                    tree.remove_device(cmd["name"])
                    emit(ev="sending", name=cmd["name"])
                    send_uevents(payloads)
                elif op == "plug_many":  # all directories first, then all uevents at once
                    payloads = []
                    for device in cmd["devices"]:
                        tree.add_device(**device)
                        seq[0] += 100
                        payloads += tree.plug_uevents(device["name"], seq[0])
                    emit(ev="sending", count=len(payloads))
                    send_uevents(payloads)
                elif op == "unplug_many":
                    payloads = []
                    for name in cmd["names"]:
                        seq[0] += 100
                        payloads += tree.unplug_uevents(name, seq[0])
                        tree.remove_device(name)
                    emit(ev="sending", count=len(payloads))
                    send_uevents(payloads)
                elif op == "overflow_then_unplug":
                    # With the watch's queue full (its first callback holds the watching
                    # thread), a flood makes the kernel drop messages; the unplug's own
                    # messages (and, with "replug", those of plugging the device in again)
                    # are then dropped as well.
                    sent = overflow_listeners()
                    seq[0] += 100
                    payloads = tree.unplug_uevents(cmd["device"]["name"], seq[0])
                    tree.remove_device(cmd["device"]["name"])
                    if cmd.get("replug"):
                        tree.add_device(**cmd["device"])
                        seq[0] += 100
                        payloads += tree.plug_uevents(cmd["device"]["name"], seq[0])
                    drops = uevent_drops()
                    send_uevents(payloads)
                    emit(ev="lost", flood=sent, dropped=uevent_drops() - drops, sent=len(payloads))
                elif op == "release":
                    release.set()
                elif op == "cancel":
                    emit(ev="cancelling")
                    token.cancel()
                else:
                    emit(ev="error", message="unknown op " + op)
            except Exception as e:
                emit(ev="error", message=f"{op}: {type(e).__name__}: {e}")

    MAIN = threading.get_ident()
    threading.Thread(target=driver, daemon=True).start()
    d = tessul.UsbDiscovery(**params.get("filters", {}), cancellation_token=token)
    emit(ev="start")
    try:
        result = d.watch(on_added, on_removed, params.get("interval_ms"))
        emit(ev="returned", value=repr(result), calls=calls)
    except BaseException as e:
        emit(ev="raised", type=type(e).__name__, message=str(e), calls=calls)


class WatchChild:
    """A child running `UsbDiscovery(**filters, cancellation_token=...).watch(...)`
    over the fake tree at sys_root, steered through commands (see watch_child)."""

    def __init__(self, sys_root: Path, filters: dict | None = None, interval_ms=None,
                 raise_in: str | None = None, callback_sleep: float = 0.0, hold_first: bool = False):
        """hold_first: the first on_added call waits for the "release" command."""
        params = {"filters": filters or {}, "interval_ms": interval_ms, "raise_in": raise_in,
                  "callback_sleep": callback_sleep, "hold_first": hold_first}
        self.proc = spawn_argv(sys_root, runner.call(watch_child, **params),
                               stdin=subprocess.PIPE, bufsize=1)
        self.lines: queue.Queue = queue.Queue()
        self.seen: list[dict] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def command(self, op: str, **fields) -> None:
        self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.proc.stdin.flush()

    def _fail(self, why: str):
        self.close()
        pytest.fail(f"{why}\nevents so far: {self.seen}\nstderr:\n{self.proc.stderr.read()}")

    def next(self, timeout: float = 10.0) -> dict:
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            self._fail(f"no event within {timeout} s")
        if line is None:
            self._fail("the child ended")
        event = json.loads(line)
        self.seen.append(event)
        if event["ev"] == "error":
            self._fail("the driver failed: " + event["message"])
        return event

    def expect(self, ev: str, timeout: float = 10.0) -> dict:
        """The next event that is not a "sending" notice; it must be of kind ev."""
        while True:
            event = self.next(timeout)
            if event["ev"] != "sending":
                break
        if event["ev"] != ev:
            self._fail(f"expected {ev!r}, got {event}")
        return event

    def wait(self, timeout: float = 10.0) -> int:
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._fail(f"the child did not end within {timeout} s")

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def fake_usb(tmp_path):
    reason = namespaces_available()
    if reason:
        pytest.skip(reason)
    return FakeUsbTree(tmp_path / "sys")
