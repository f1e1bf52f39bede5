"""Fixtures of the tests that run inside the kernel bench's guest (tests/kernel/bench.py
boots it): the channel to the host, the devices qemu gives the guest, a CDC-ACM gadget
made in the guest, and a wait until the kernel's device list has settled.

Outside the guest every test here is skipped."""

from __future__ import annotations

import json
import os
import select
import time
from pathlib import Path

import pytest

from guest_helpers import GADGET

IN_GUEST = os.environ.get("TESSUL_KERNEL_BENCH_GUEST") == "1"



def pytest_collection_modifyitems(config, items):
    if not IN_GUEST:
        skip = pytest.mark.skip(reason="runs only inside the kernel bench's guest (scripts/kernel_bench.sh)")
        for item in items:
            item.add_marker(skip)


class HostChannel:
    """Requests to the host (bench.py's Control) over the virtio-serial port."""

    def __init__(self) -> None:
        ports = Path("/sys/class/virtio-ports")
        names = [p.name for p in ports.iterdir() if (p / "name").read_text().strip() == "tessul.control"]
        if not names:
            pytest.fail("the host's control port is missing")
        self.fd = os.open(f"/dev/{names[0]}", os.O_RDWR | os.O_NOCTTY)
        self.buffer = b""

    def request(self, message: dict, timeout: float = 30.0) -> dict:
        os.write(self.fd, json.dumps(message).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                pytest.fail(f"the host did not answer {message} within {timeout} s")
            self.buffer += os.read(self.fd, 65536)
        line, self.buffer = self.buffer.split(b"\n", 1)
        reply = json.loads(line)
        if isinstance(reply.get("error"), str):  # the host's own failure, not qemu's answer
            pytest.fail(f"the host failed {message}: {reply['error']}")
        return reply

    def qmp(self, command: str, **arguments) -> dict:
        """qemu's answer: {"return": ...}, or {"error": {"class": ..., "desc": ...}}."""
        return self.request({"op": "qmp", "command": command, "arguments": arguments})

    def instrument_probes(self) -> list[int | None]:
        return self.request({"op": "instrument"})["probes"]


@pytest.fixture(scope="session")
def host():
    channel = HostChannel()
    assert channel.request({"op": "ping"}) == {"pong": True}
    yield channel
    os.close(channel.fd)


@pytest.fixture(scope="session")
def bench():
    """What the host set up: qemu's devices' serial numbers and the instrument."""
    return {"devices": json.loads(os.environ["BENCH_DEVICES"]),
            "instrument": json.loads(os.environ["BENCH_INSTRUMENT"])}


def make_acm_gadget() -> None:
    """A CDC-ACM device on dummy_hcd's bus, from configfs; cdc_acm binds it as ttyACM0."""
    udcs = sorted(os.listdir("/sys/class/udc"))  # the first; the USBTMC gadget takes another
    if not udcs:
        pytest.fail("dummy_hcd gave no device controller")
    g = Path("/sys/kernel/config/usb_gadget/tessul")
    g.mkdir()
    for name, value in (("idVendor", GADGET["vid"]), ("idProduct", GADGET["pid"]),
                        ("bDeviceClass", GADGET["device_class"]), ("bcdUSB", 0x0200)):
        (g / name).write_text(f"0x{value:04x}\n")
    strings = g / "strings" / "0x409"
    strings.mkdir()
    (strings / "manufacturer").write_text(GADGET["manufacturer"] + "\n")
    (strings / "product").write_text(GADGET["product"] + "\n")
    (strings / "serialnumber").write_text(GADGET["serial"] + "\n")
    config = g / "configs" / "c.1"
    config.mkdir()
    function = g / "functions" / "acm.usb0"
    function.mkdir()
    (config / "acm.usb0").symlink_to(function)
    (g / "UDC").write_text(udcs[0] + "\n")


def device_snapshot() -> tuple:
    """What must stop changing before the tests look: USB devices and interfaces with
    their drivers, and the tty entries that have a device."""
    usb = []
    for name in sorted(os.listdir("/sys/bus/usb/devices")):
        driver = Path("/sys/bus/usb/devices", name, "driver")
        usb.append((name, os.path.basename(os.path.realpath(driver)) if driver.exists() else None))
    ttys = sorted(n for n in os.listdir("/sys/class/tty") if os.path.exists(f"/sys/class/tty/{n}/device"))
    return tuple(usb), tuple(ttys)


@pytest.fixture(scope="session", autouse=True)
def settled():
    """Makes the gadget, then waits until the device list has been still for 1.5 s with
    both USB serial ports present (there is no udev in the guest to say so)."""
    if not IN_GUEST:
        yield
        return
    make_acm_gadget()
    deadline = time.monotonic() + 90
    last, since = None, time.monotonic()
    while True:
        now = device_snapshot()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.5 and {"ttyUSB0", "ttyACM0"} <= set(now[1]):
            break
        if time.monotonic() > deadline:
            pytest.fail(f"the device list did not settle within 90 s: {now}")
        time.sleep(0.1)
    yield
