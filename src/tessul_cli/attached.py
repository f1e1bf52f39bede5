"""What is attached to this host locally: the serial ports with the USB identity of
the adapter behind each, and the USBTMC instruments on USB, each with why this user
cannot open it (and what to do) when that is so.

Nothing here opens a port or talks to a device: everything comes from the lists the
operating system keeps (sysfs on Linux, SetupAPI on Windows), so listing resets no
board and drives no equipment. The reading itself lives in the system modules
(`tessul_cli.system`); this module holds the types and what is common to both.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

__all__ = ["SerialPort", "UsbInstrument", "WindowsUsbId", "parse_windows_instance_id",
           "serial_ports", "usb_instruments", "visa_usb_resource"]


@dataclass(frozen=True)
class SerialPort:
    """One serial port, and the USB device behind it when it is on USB."""

    device: str  # the name that opens it: "/dev/ttyUSB0" on Linux, "COM3" on Windows
    kind: str  # "usb", "pci", "platform", "bluetooth" or "unknown"
    vendor_id: int | None  # the USB identity; None when the port is not on USB
    product_id: int | None
    serial_number: str | None
    manufacturer: str | None
    product: str | None
    interface: int | None  # bInterfaceNumber: which port of a multi-port adapter
    by_id: str | None  # the stable /dev/serial/by-id/... name (Linux), else None
    usb_location: str | None  # where the USB device sits, e.g. "1-1.2" (Linux)
    problem: str | None  # why this user cannot open it now, else None
    fix: str | None  # what would let them


def visa_usb_resource(vendor_id: int, product_id: int, serial_number: str | None,
                      interface: int | None = None, board: int = 0) -> str:
    """The VISA resource name of a USB instrument:
    USB<board>::<vendor id>::<model code>::<serial number>[::<interface>]::INSTR, the
    ids as 0x and four lower-case hexadecimal digits. The interface number is given
    only when it is needed (not the device's first USBTMC interface); a device that
    reports no serial number gets an empty serial field."""
    parts = [f"USB{board}", f"0x{vendor_id:04x}", f"0x{product_id:04x}", serial_number or ""]
    if interface is not None:
        parts.append(str(interface))
    parts.append("INSTR")
    return "::".join(parts)


@dataclass(frozen=True)
class UsbInstrument:
    """One USBTMC interface (interface class 0xFE, subclass 3) of a USB device."""

    vendor_id: int
    product_id: int
    serial_number: str | None
    manufacturer: str | None
    product: str | None
    interface: int  # bInterfaceNumber of the USBTMC interface
    usb_location: str  # e.g. "1-1.2"
    device_node: str | None  # "/dev/usbtmc0" when the kernel's usbtmc driver has it
    problem: str | None  # why it cannot be opened now (no driver, no permission, ...)
    fix: str | None
    first_interface: bool = True  # the lowest-numbered USBTMC interface of its device
    usb_node: str | None = None  # the device's own node, e.g. "/dev/bus/usb/001/004"

    @property
    def visa_resource(self) -> str:
        """USB0::0x1234::0x5678::SERIAL::INSTR, with the interface number as
        ::<n> before ::INSTR when this is not the device's first USBTMC interface."""
        return visa_usb_resource(self.vendor_id, self.product_id, self.serial_number,
                                 None if self.first_interface else self.interface)


def serial_ports(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[SerialPort]:
    """The system's serial ports (the ones the extension's port list gives, in its
    order), with USB identity, stable name and access problem. On Linux sys_root and
    dev_root say where sysfs and /dev are (tests point them at fake trees; the device
    and by_id paths are then under dev_root); Windows ignores them."""
    from . import system

    return system.serial_ports(sys_root=sys_root, dev_root=dev_root)


def usb_instruments(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[UsbInstrument]:
    """The USBTMC interfaces of the connected USB devices, by location and interface
    number, with the node that opens each and what keeps this user from it."""
    from . import system

    return system.usb_instruments(sys_root=sys_root, dev_root=dev_root)


# ---------------------------------------------------------------- Windows device ids


@dataclass(frozen=True)
class WindowsUsbId:
    """What a Windows device instance id says about a USB device."""

    vendor_id: int
    product_id: int
    interface: int | None  # from &MI_nn, the interface of a composite device
    serial_number: str | None  # None when Windows made the last part up (it holds '&')


_USB_ID = re.compile(r"VID_([0-9A-F]{4})&PID_([0-9A-F]{4})(?:&MI_([0-9A-F]{2}))?", re.I)
# FTDI's own bus driver: FTDIBUS\VID_0403+PID_6010+FT1234A\0000, the serial number of
# the chip with a letter for the port of a multi-port one.
_FTDI_ID = re.compile(r"VID_([0-9A-F]{4})\+PID_([0-9A-F]{4})\+([^\\]*)", re.I)


def parse_windows_instance_id(instance_id: str) -> WindowsUsbId | None:
    """The USB identity in a device instance id such as USB\\VID_0403&PID_6001\\A12B
    (a device: its serial number last), USB\\VID_0403&PID_6010&MI_01\\7&1a2b&0&0001 (an
    interface of a composite device: the last part is Windows' own) or
    FTDIBUS\\VID_0403+PID_6001+A12BA\\0000; None when it names no USB device."""
    parts = instance_id.split("\\")
    if len(parts) < 2:
        return None
    enumerator = parts[0].upper()
    if enumerator == "FTDIBUS":
        ftdi = _FTDI_ID.fullmatch(parts[1])
        if ftdi is None:
            return None
        # FTDI's driver adds the letter of the chip's port (A, B, ...) to the chip's
        # serial number, also on chips with one port.
        serial, port = ftdi.group(3), None
        if len(serial) > 1 and "A" <= serial[-1] <= "H":
            serial, port = serial[:-1], ord(serial[-1]) - ord("A")
        return WindowsUsbId(int(ftdi.group(1), 16), int(ftdi.group(2), 16), port,
                            serial or None)
    usb = _USB_ID.fullmatch(parts[1])
    if usb is None:
        return None
    interface = int(usb.group(3), 16) if usb.group(3) else None
    serial = parts[2] if len(parts) > 2 and interface is None else None
    if serial is not None and ("&" in serial or not serial):
        serial = None
    return WindowsUsbId(int(usb.group(1), 16), int(usb.group(2), 16), interface, serial)
