"""A USBTMC instrument made in the guest: a FunctionFS gadget (usb_f_fs over configfs)
on a dummy_hcd controller, served by this process, that the kernel's usbtmc driver binds
as it binds a real instrument.

The layouts come from USB 2.0 (the device framework of its chapter 9), USBTMC 1.0
(class 0xFE, subclass 3; the bulk message headers of its
section 3 and GET_CAPABILITIES of section 4.2.1.8) and Linux's FunctionFS interface
(<linux/usb/functionfs.h>): the descriptors and strings written to ep0, then the events
read from it, with ep1 (bulk IN) and ep2 (bulk OUT) as files.

The instrument answers *IDN? with IDENTITY; every other command it takes silently."""

from __future__ import annotations

import os
import struct
import subprocess
import threading
from pathlib import Path

VID, PID = 0x1209, 0x0001  # pid.codes' test ids
SERIAL, MANUFACTURER, PRODUCT = "FFSTMC7", "tessul bench", "FunctionFS USBTMC"
IDENTITY = b"TESSUL,FFS-TMC,FFSTMC7,1.0\n"

# FunctionFS (<linux/usb/functionfs.h>)
_DESCRIPTORS_MAGIC_V2, _STRINGS_MAGIC = 3, 2
_HAS_FS_DESC, _HAS_HS_DESC = 1, 2
_EVENT_SIZE = 12  # struct usb_functionfs_event: 8 bytes of setup, type, 3 of padding
_BIND, _UNBIND, _ENABLE, _DISABLE, _SETUP = 0, 1, 2, 3, 4

# USBTMC 1.0
_DEV_DEP_MSG_OUT, _REQUEST_DEV_DEP_MSG_IN = 1, 2
_GET_CAPABILITIES = 7
_STATUS_SUCCESS = 1


def _descriptors() -> bytes:
    def interface() -> bytes:  # bInterfaceClass 0xFE, subclass 3, protocol 0 (USBTMC)
        return struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 0xFE, 0x03, 0x00, 1)

    def endpoint(address: int, size: int) -> bytes:  # bulk
        return struct.pack("<BBBBHB", 7, 5, address, 2, size, 0)

    full = interface() + endpoint(0x81, 64) + endpoint(0x02, 64)
    high = interface() + endpoint(0x81, 512) + endpoint(0x02, 512)
    body = struct.pack("<II", 3, 3) + full + high
    return struct.pack("<III", _DESCRIPTORS_MAGIC_V2, 12 + len(body),
                       _HAS_FS_DESC | _HAS_HS_DESC) + body


def _strings() -> bytes:
    body = struct.pack("<H", 0x0409) + b"USBTMC interface\0"
    return struct.pack("<IIII", _STRINGS_MAGIC, 16 + len(body), 1, 1) + body


def _pad4(data: bytes) -> bytes:
    return data + b"\0" * (-len(data) % 4)


class UsbtmcGadget:
    """The gadget, bound to `udc` while the object is open (a context manager)."""

    def __init__(self, udc: str, name: str = "tessultmc"):
        self.udc = udc
        self.gadget = Path("/sys/kernel/config/usb_gadget") / name
        self.function = self.gadget / "functions" / f"ffs.{name}"
        self.mount = Path("/tmp") / f"ffs-{name}"
        self.name = name
        self.commands: list[bytes] = []  # every DEV_DEP_MSG_OUT payload, in order
        self.requests: list[tuple[int, int]] = []  # bmRequestType, bRequest of ep0's
        self.errors: list[str] = []
        self.enabled = threading.Event()
        self._unbound = threading.Event()
        self._fds: list[int] = []
        self._threads: list[threading.Thread] = []

    # ------------------------------------------------------------ set-up

    def __enter__(self) -> "UsbtmcGadget":
        g = self.gadget
        g.mkdir()
        for attr, value in (("idVendor", VID), ("idProduct", PID), ("bcdUSB", 0x0200),
                            ("bcdDevice", 0x0100)):
            (g / attr).write_text(f"0x{value:04x}\n")
        strings = g / "strings" / "0x409"
        strings.mkdir()
        (strings / "manufacturer").write_text(MANUFACTURER + "\n")
        (strings / "product").write_text(PRODUCT + "\n")
        (strings / "serialnumber").write_text(SERIAL + "\n")
        config = g / "configs" / "c.1"
        config.mkdir()
        self.function.mkdir()
        (config / self.function.name).symlink_to(self.function)
        self.mount.mkdir(exist_ok=True)
        subprocess.run(["mount", "-t", "functionfs", self.name, str(self.mount)], check=True,
                       timeout=10)
        self.ep0 = os.open(self.mount / "ep0", os.O_RDWR)
        self._fds.append(self.ep0)
        os.write(self.ep0, _descriptors())
        os.write(self.ep0, _strings())
        self._start(self._serve_ep0)
        (g / "UDC").write_text(self.udc + "\n")
        return self

    def _start(self, target) -> None:
        thread = threading.Thread(target=target, daemon=True)
        thread.start()
        self._threads.append(thread)

    # ------------------------------------------------------------ ep0

    def _serve_ep0(self) -> None:
        while not self._unbound.is_set():
            try:
                event = os.read(self.ep0, _EVENT_SIZE)
            except OSError as e:
                self.errors.append(f"ep0 read: {e}")
                return
            if len(event) < _EVENT_SIZE:
                continue
            request_type, request, value, index, length = struct.unpack_from("<BBHHH", event)
            kind = event[8]
            if kind == _ENABLE and not self.enabled.is_set():
                self.bulk_in = os.open(self.mount / "ep1", os.O_RDWR)
                self.bulk_out = os.open(self.mount / "ep2", os.O_RDWR)
                self._fds += [self.bulk_in, self.bulk_out]
                self.enabled.set()
                self._start(self._serve_bulk)
            elif kind == _UNBIND:
                self._unbound.set()
            elif kind == _SETUP:
                self._setup(request_type, request, length)

    def _setup(self, request_type: int, request: int, length: int) -> None:
        self.requests.append((request_type, request))
        try:
            if request_type == 0xA1 and request == _GET_CAPABILITIES:
                # status, reserved, bcdUSBTMC 1.00, no interface or device capabilities
                answer = struct.pack("<BBHBB", _STATUS_SUCCESS, 0, 0x0100, 0, 0) + bytes(18)
                os.write(self.ep0, answer[:length])
            elif request_type & 0x80:
                os.read(self.ep0, 0)  # stalls an IN request it does not know
            else:
                os.write(self.ep0, b"")  # stalls an OUT request it does not know
        except OSError:
            pass  # a stall reads as an error here

    # ------------------------------------------------------------ bulk

    def _serve_bulk(self) -> None:
        pending: list[bytes] = []  # answers waiting for a REQUEST_DEV_DEP_MSG_IN
        while True:
            try:
                data = os.read(self.bulk_out, 65536)
            except OSError:
                return  # disabled: the gadget is going away
            while len(data) >= 12:
                msg_id, tag, inverse = data[0], data[1], data[2]
                if inverse != (~tag & 0xFF):
                    self.errors.append(f"bad tag pair {tag} {inverse}")
                    break
                size, attributes = struct.unpack_from("<IB", data, 4)
                if msg_id == _DEV_DEP_MSG_OUT:
                    payload = data[12:12 + size]
                    self.commands.append(payload)
                    if payload.strip().upper() == b"*IDN?":
                        pending.append(IDENTITY)
                    data = data[12 + len(_pad4(payload)):]
                elif msg_id == _REQUEST_DEV_DEP_MSG_IN:
                    answer = pending.pop(0)[:size] if pending else b""
                    header = struct.pack("<BBBBIB3x", _REQUEST_DEV_DEP_MSG_IN, tag,
                                         ~tag & 0xFF, 0, len(answer), 1)  # EOM
                    try:
                        os.write(self.bulk_in, _pad4(header + answer))
                    except OSError:
                        return
                    data = data[12:]
                else:
                    self.errors.append(f"unknown MsgID {msg_id}")
                    break

    # ------------------------------------------------------------ tear-down

    def __exit__(self, *exc) -> None:
        try:
            (self.gadget / "UDC").write_text("\n")
        except OSError:
            pass
        self._unbound.wait(5)
        for fd in self._fds:
            try:
                os.close(fd)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(5)
        subprocess.run(["umount", str(self.mount)], timeout=10)
        link = self.gadget / "configs" / "c.1" / self.function.name
        if link.is_symlink():
            link.unlink()
        for d in (self.gadget / "configs" / "c.1", self.function,
                  self.gadget / "strings" / "0x409", self.gadget):
            try:
                d.rmdir()
            except OSError:
                pass
