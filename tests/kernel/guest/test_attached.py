"""tessul_cli.attached against a real kernel: the USB identity of ftdi_sio's ttyUSB0
(qemu's FTDI adapter) and cdc_acm's ttyACM0 (the dummy_hcd gadget) as the kernel's
sysfs gives it, the same port list as the extension's; and a USBTMC instrument made
from FunctionFS that the kernel's own usbtmc driver binds and talks to."""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

import tessul
from guest_helpers import GADGET, wait_until
from tessul_cli import attached
from usbtmc_gadget import IDENTITY, MANUFACTURER, PID, PRODUCT, SERIAL, VID, UsbtmcGadget


def sysfs_identity(tty: str) -> tuple:
    """The USB device and interface above a tty, read straight from sysfs."""
    at = Path(os.path.realpath(f"/sys/class/tty/{tty}/device"))
    while not (at / "bInterfaceNumber").exists():
        at = at.parent
    interface, device = at, at.parent

    def text(name: str) -> str | None:
        path = device / name
        return path.read_text().rstrip("\n") if path.exists() else None

    return (int(text("idVendor"), 16), int(text("idProduct"), 16), text("serial"),
            text("manufacturer"), text("product"),
            int((interface / "bInterfaceNumber").read_text(), 16), device.name)


def test_usb_serial_ports_have_the_identity_the_kernel_gives_them(bench):
    ports = {p.device: p for p in attached.serial_ports()}
    library = [m.address for m in tessul.SerialDiscovery(include_bluetooth=True).discover()]
    assert sorted(ports) == library == ["/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"]
    by_id = os.path.isdir("/dev/serial/by-id")  # made by udev, which this guest lacks
    for tty, expected in (
            ("ttyUSB0", (0x0403, 0x6001, bench["devices"]["ftdi"], "QEMU", "QEMU USB SERIAL", 0)),
            ("ttyACM0", (GADGET["vid"], GADGET["pid"], GADGET["serial"], GADGET["manufacturer"],
                         GADGET["product"], 0))):
        p = ports[f"/dev/{tty}"]
        got = (p.vendor_id, p.product_id, p.serial_number, p.manufacturer, p.product,
               p.interface, p.usb_location)
        assert got == sysfs_identity(tty)
        assert got[:6] == expected
        assert (p.kind, p.problem, p.fix) == ("usb", None, None)
        if not by_id:
            assert p.by_id is None
    console = ports["/dev/ttyS0"]
    assert (console.kind, console.vendor_id, console.usb_location) == ("platform", None, None)


def free_udc() -> str:
    used = {Path(g, "UDC").read_text().strip()
            for g in Path("/sys/kernel/config/usb_gadget").iterdir()}
    free = sorted(set(os.listdir("/sys/class/udc")) - used)
    if not free:
        pytest.fail("no free dummy_hcd controller for the USBTMC gadget (dummy_hcd num=2)")
    return free[0]


def usbtmc_interfaces() -> list[Path]:
    found = []
    for name in os.listdir("/sys/bus/usb/devices"):
        d = Path(os.path.realpath(Path("/sys/bus/usb/devices", name)))
        if (d / "bInterfaceClass").exists() and (d / "bInterfaceClass").read_text().strip() == "fe":
            found.append(d)
    return found


@pytest.fixture(scope="module")
def usbtmc():
    """The FunctionFS instrument, bound by the kernel's usbtmc driver: (gadget, its
    USBTMC interface's sysfs folder, its /dev/usbtmcN)."""
    with UsbtmcGadget(free_udc()) as gadget:
        def bound():
            for intf in usbtmc_interfaces():
                misc = intf / "usbmisc"
                if (intf / "driver").exists() and misc.is_dir() and os.listdir(misc):
                    return intf
            return None

        intf = wait_until(bound, 30, "the usbtmc driver binding the FunctionFS gadget")
        node = "/dev/" + sorted(os.listdir(intf / "usbmisc"))[0]
        wait_until(lambda: os.path.exists(node), 10, f"{node} appearing")
        yield gadget, intf, node
    # Gone with the gadget: the other tests see the bus as it was.
    wait_until(lambda: not usbtmc_interfaces(), 30, "the USBTMC gadget going away")


@pytest.mark.timeout(120)
def test_a_usbtmc_instrument_bound_by_the_kernels_driver(usbtmc):
    gadget, intf, node = usbtmc
    assert os.path.basename(os.path.realpath(intf / "driver")) == "usbtmc"
    device = intf.parent
    (instrument,) = [i for i in attached.usb_instruments() if i.vendor_id == VID]
    busnum, devnum = (int((device / n).read_text()) for n in ("busnum", "devnum"))
    assert instrument == attached.UsbInstrument(
        vendor_id=VID, product_id=PID, serial_number=SERIAL, manufacturer=MANUFACTURER,
        product=PRODUCT, interface=0, usb_location=device.name, device_node=node,
        problem=None, fix=None, first_interface=True,
        usb_node=f"/dev/bus/usb/{busnum:03d}/{devnum:03d}")
    assert instrument.visa_resource == f"USB0::0x{VID:04x}::0x{PID:04x}::{SERIAL}::INSTR"

    # The kernel's driver talks to the gadget: its message headers, our answer.
    before = len(gadget.commands)
    fd = os.open(node, os.O_RDWR)
    try:
        assert os.write(fd, b"*IDN?\n") == 6
        assert os.read(fd, 4096) == IDENTITY  # within the driver's 5 s time-out
    finally:
        os.close(fd)
    assert gadget.commands[before:] == [b"*IDN?\n"]
    assert gadget.errors == []


@pytest.mark.timeout(60)
def test_an_unbound_instrument_is_listed_with_the_fix_that_binds_it(usbtmc):
    _, intf, node = usbtmc
    name = intf.name
    Path("/sys/bus/usb/drivers/usbtmc/unbind").write_text(name)
    try:
        wait_until(lambda: not os.path.exists(node), 10, f"{node} going away")
        (instrument,) = [i for i in attached.usb_instruments() if i.vendor_id == VID]
        assert instrument.device_node is None
        assert instrument.problem == (f"no driver has its USBTMC interface {name}, though the "
                                      "kernel's usbtmc module is loaded")
        assert instrument.fix.startswith(f"echo {name} | sudo tee /sys/bus/usb/drivers/usbtmc/bind")
    finally:  # the fix, as it says
        Path("/sys/bus/usb/drivers/usbtmc/bind").write_text(name)
    wait_until(lambda: os.path.exists(node), 10, f"{node} coming back")
    (instrument,) = [i for i in attached.usb_instruments() if i.vendor_id == VID]
    assert (instrument.device_node, instrument.problem) == (node, None)


@pytest.mark.timeout(120)
def test_pyvisa_py_opens_the_visa_name_listed(usbtmc):
    """pyvisa-py reaches USB through pyusb and libusb, not the kernel's driver."""
    pyvisa = pytest.importorskip("pyvisa")
    pytest.importorskip("usb.core", reason="pyusb is not installed (scripts/setup.sh installs it)")
    gadget, _, _ = usbtmc
    (instrument,) = [i for i in attached.usb_instruments() if i.vendor_id == VID]
    rm = pyvisa.ResourceManager("@py")
    try:
        with rm.open_resource(instrument.visa_resource, timeout=5000,
                              write_termination="\n", read_termination="\n") as inst:
            assert inst.query("*IDN?") + "\n" == IDENTITY.decode()
    finally:
        rm.close()
    assert gadget.errors == [], gadget.requests
