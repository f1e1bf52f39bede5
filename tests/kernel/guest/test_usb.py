"""UsbDiscovery against a real kernel: qemu's xhci controller with a keyboard, an FTDI
serial adapter, a hub with a tablet behind it and a mass-storage stick, plus a CDC-ACM
gadget on dummy_hcd. The expected values come from the kernel's own sysfs files, read
here independently of tessul, and from the serial numbers the host gave qemu's
devices. Hot-plug goes through qemu's device_add and device_del, so the kernel's own
uevents drive the watch."""

from __future__ import annotations

import asyncio
import os
import queue
import socket
import threading
import time
from pathlib import Path

import pytest

import tessul
from guest_helpers import GADGET, wait_until
from support.fakeusb import uevent_drops

USB = Path("/sys/bus/usb/devices")
# The root hubs: one for each of the xhci controller's two buses, one for each dummy_hcd.
ROOT_HUBS = 2 + (len(os.listdir("/sys/class/udc")) if os.path.isdir("/sys/class/udc") else 0)


def attribute(device: Path, name: str) -> str | None:
    try:
        return (device / name).read_bytes().decode().rstrip("\n")
    except FileNotFoundError:
        return None


def sysfs_devices() -> list[dict]:
    """Every USB device (not interface) the kernel lists, in sysfs path order, with the
    fields a match carries."""
    devices = []
    for name in os.listdir(USB):
        if ":" in name:
            continue
        path = Path(os.path.realpath(USB / name))
        if "DEVTYPE=usb_device" not in (attribute(path, "uevent") or ""):
            continue
        devices.append({
            "path": str(path),
            "vid": int(attribute(path, "idVendor"), 16),
            "pid": int(attribute(path, "idProduct"), 16),
            "device_class": int(attribute(path, "bDeviceClass"), 16),
            "manufacturer": attribute(path, "manufacturer"),
            "product": attribute(path, "product"),
            "serial": attribute(path, "serial"),
        })
    return sorted(devices, key=lambda d: d["path"])


def expected(device: dict) -> tuple[str, dict]:
    info = {"vendor_id": f"0x{device['vid']:04x}", "product_id": f"0x{device['pid']:04x}",
            "device_class": str(device["device_class"])}
    address = f"{info['vendor_id']}:{info['product_id']}"
    for key, field in (("manufacturer", "manufacturer"), ("product", "product"),
                       ("serial", "serial_number")):
        if device[key] is not None:
            info[field] = device[key]
    if device["serial"] is not None:
        address += ":" + device["serial"]
    return address, info


def as_pairs(matches) -> list[tuple[str, dict]]:
    matches = list(matches)
    assert all(m.transport is tessul.Transport.Usb and m.response is None for m in matches)
    return [(m.address, m.info) for m in matches]


def test_listing_equals_sysfs_for_every_device(bench):
    devices = sysfs_devices()
    d = tessul.UsbDiscovery()
    listed = as_pairs(d.discover())
    assert listed == [expected(x) for x in devices]

    streamed = []
    d.discover_streaming(streamed.append)
    assert as_pairs(streamed) == listed

    async def run_async():
        return await asyncio.wait_for(d.discover_async(), 30)
    assert as_pairs(asyncio.run(run_async())) == listed

    # Every device the host gave qemu, and the gadget, with the strings they report.
    serials = {info.get("serial_number"): info for _, info in listed}
    products = {"keyboard": "QEMU USB Keyboard", "ftdi": "QEMU USB SERIAL", "hub": "QEMU USB Hub",
                "tablet": "QEMU USB Tablet", "storage": "QEMU USB HARDDRIVE"}
    assert bench["devices"]["cable"] not in serials  # not plugged in
    for kind, serial in bench["devices"].items():
        if kind == "cable":
            continue
        assert serials[serial]["product"] == products[kind], kind
        assert serials[serial]["manufacturer"] == "QEMU", kind
    assert serials[bench["devices"]["ftdi"]]["vendor_id"] == "0x0403"
    assert serials[bench["devices"]["ftdi"]]["product_id"] == "0x6001"
    assert serials[bench["devices"]["hub"]]["device_class"] == "9"
    gadget = serials[GADGET["serial"]]
    assert gadget == {"vendor_id": "0x1d6b", "product_id": "0x0104", "device_class": "2",
                      "manufacturer": GADGET["manufacturer"], "product": GADGET["product"],
                      "serial_number": GADGET["serial"]}
    # Root hubs of both xhci buses and of each dummy_hcd controller.
    assert sum(info["vendor_id"] == "0x1d6b" and info["device_class"] == "9"
               for _, info in listed) == ROOT_HUBS


def keep(device: dict, vid=None, pid=None, manufacturer=None, product_string=None,
         serial_number=None, device_class=None) -> bool:
    def text(f, v):
        return f is None or (v is not None and f in v)
    return ((vid is None or device["vid"] == vid) and (pid is None or device["pid"] == pid)
            and text(manufacturer, device["manufacturer"]) and text(product_string, device["product"])
            and text(serial_number, device["serial"])
            and (device_class is None or device["device_class"] == device_class))


@pytest.mark.parametrize("filters, serials", [
    ({"vid": 0x0627}, {"TSKBD1", "TSTAB1"}),                     # keyboard and tablet
    ({"vid": 0x0627, "product_string": "Tablet"}, {"TSTAB1"}),
    ({"pid": 0x6001}, {"TSFTDI1"}),
    ({"vid": 0x0403, "pid": 0x6001}, {"TSFTDI1"}),
    ({"manufacturer": "QEMU"}, {"TSKBD1", "TSFTDI1", "TSHUB1", "TSTAB1", "TSDISK0001"}),
    ({"manufacturer": "qemu"}, set()),                           # case matters
    ({"product_string": "HARDDRIVE"}, {"TSDISK0001"}),
    ({"serial_number": "TS"}, {"TSKBD1", "TSFTDI1", "TSHUB1", "TSTAB1", "TSDISK0001", "TSACM1"}),
    ({"serial_number": "ACM"}, {"TSACM1"}),
    ({"device_class": 2}, {"TSACM1"}),
    ({"device_class": 9, "manufacturer": "QEMU"}, {"TSHUB1"}),
    ({"vid": 0x1D6B, "device_class": 9}, None),                  # the root hubs: serial is the controller
    ({"device_class": 0xFF}, set()),
])
def test_filters_select_the_right_devices(filters, serials):
    found = tessul.UsbDiscovery(**filters).discover()
    want = [expected(x) for x in sysfs_devices() if keep(x, **filters)]
    assert as_pairs(found) == want
    if serials is not None:
        assert {m.info.get("serial_number") for m in found} == serials
    else:
        assert len(found) == ROOT_HUBS


class Watch:
    """A UsbDiscovery.watch running on a thread, its callbacks feeding a queue."""

    def __init__(self, **filters):
        self.token = tessul.CancellationToken()
        self.events: queue.Queue = queue.Queue()
        self.failure: list[BaseException] = []
        d = tessul.UsbDiscovery(**filters, cancellation_token=self.token)
        self.thread = threading.Thread(target=self._run, args=(d,), daemon=True)
        self.thread.start()

    def _run(self, d) -> None:
        try:
            d.watch(lambda m: self.events.put(("added", m)), lambda m: self.events.put(("removed", m)), None)
        except BaseException as e:  # reported by next()
            self.failure.append(e)
        self.events.put(("ended", None))

    def next(self, timeout: float):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no watch callback within {timeout} s")

    def stop(self) -> None:
        self.token.cancel()
        self.thread.join(10)
        assert not self.thread.is_alive(), "the watch did not end within 10 s of its cancellation"
        assert not self.failure, self.failure


def test_watch_reports_the_present_devices_first():
    w = Watch()
    try:
        initial = sorted((w.next(30) for _ in sysfs_devices()), key=lambda e: e[1].address)
        assert all(kind == "added" for kind, _ in initial)
        assert sorted(as_pairs(m for _, m in initial)) == sorted(expected(x) for x in sysfs_devices())
    finally:
        w.stop()


# Hot-plug waits are generous: under software emulation the kernel takes up to a few
# hundred ms to enumerate a device, more while the other core is busy.
HOTPLUG_WAIT = 30


@pytest.mark.parametrize("port, serial", [("5", "HOTROOT1"), ("3.2", "HOTHUB1")],
                         ids=["root-port", "behind-hub"])
def test_hotplug_add_and_remove_reach_watch(host, port, serial):
    w = Watch(serial_number="HOT")
    try:
        assert w.events.empty()
        reply = host.qmp("device_add", driver="usb-kbd", id=f"hot{serial}", bus="xhci.0",
                         port=port, serial=serial)
        assert "error" not in reply, reply
        kind, added = w.next(HOTPLUG_WAIT)
        assert kind == "added"
        assert added.address == f"0x0627:0x0001:{serial}"
        assert added.info["product"] == "QEMU USB Keyboard"
        # What the watch reported is what a listing now shows.
        assert added in tessul.UsbDiscovery(serial_number=serial).discover()
        if port == "3.2":
            parent = [x for x in sysfs_devices() if x["serial"] == serial][0]["path"]
            assert Path(parent).name.endswith("-3.2"), parent

        reply = host.qmp("device_del", id=f"hot{serial}")
        assert "error" not in reply, reply
        kind, removed = w.next(HOTPLUG_WAIT)
        assert kind == "removed"
        assert removed == added and removed is not added
        wait_until(lambda: not tessul.UsbDiscovery(serial_number=serial).discover(), 10,
                   "the removed device left the listing")
    finally:
        w.stop()


def test_hub_removal_reports_the_device_behind_it(host):
    # A second hub with a keyboard behind it; unplugging the hub takes both away.
    w = Watch(serial_number="HOTCHAIN")
    try:
        assert "error" not in host.qmp("device_add", driver="usb-hub", id="hotchainhub", bus="xhci.0",
                                       port="6", serial="HOTCHAINHUB")
        assert "error" not in host.qmp("device_add", driver="usb-kbd", id="hotchainkbd", bus="xhci.0",
                                       port="6.1", serial="HOTCHAINKBD")
        added = {w.next(HOTPLUG_WAIT)[1].info["serial_number"] for _ in range(2)}
        assert added == {"HOTCHAINHUB", "HOTCHAINKBD"}
        assert "error" not in host.qmp("device_del", id="hotchainhub")
        events = [w.next(HOTPLUG_WAIT) for _ in range(2)]
        assert {(kind, m.info["serial_number"]) for kind, m in events} == {
            ("removed", "HOTCHAINHUB"), ("removed", "HOTCHAINKBD")}
    finally:
        w.stop()


def tty_of_usb_serial(serial: str) -> str | None:
    """The /dev name of the ttyUSB port whose USB device reports `serial`."""
    for name in os.listdir("/sys/class/tty"):
        if not name.startswith("ttyUSB"):
            continue
        port = Path(os.path.realpath(f"/sys/class/tty/{name}/device"))
        if attribute(port.parent.parent, "serial") == serial:
            return f"/dev/{name}"
    return None


def test_cable_plug_of_a_serial_adapter_reaches_watch_and_port_list(host, bench):
    # qemu attaches this FTDI adapter while the host holds its socket, as a cable.
    serial = bench["devices"]["cable"]
    w = Watch(serial_number=serial)
    try:
        assert host.request({"op": "cable", "plugged": True}) == {"plugged": True}
        kind, added = w.next(HOTPLUG_WAIT)
        assert (kind, added.address) == ("added", f"0x0403:0x6001:{serial}")
        port = wait_until(lambda: tty_of_usb_serial(serial), HOTPLUG_WAIT, "ftdi_sio made its port")
        wait_until(lambda: port in {m.address for m in tessul.SerialDiscovery().discover()},
                   HOTPLUG_WAIT, f"{port} in the port list")

        assert host.request({"op": "cable", "plugged": False}) == {"plugged": False}
        kind, removed = w.next(HOTPLUG_WAIT)
        assert kind == "removed" and removed == added
        wait_until(lambda: port not in {m.address for m in tessul.SerialDiscovery().discover()},
                   HOTPLUG_WAIT, f"{port} left the port list")
    finally:
        host.request({"op": "cable", "plugged": False})
        w.stop()


def overflow_uevent_listeners(timeout: float = 60) -> None:
    """Fills the watch's socket (inside this virtual machine only) with removals of
    devices that never existed, until the kernel drops messages for it."""
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15) as s:
        s.bind((0, 0))
        sent = 0
        while uevent_drops() == 0:
            if time.monotonic() > deadline:
                pytest.fail(f"the watch's socket did not overflow after {sent} messages")
            for _ in range(100):
                devpath = f"/devices/virtual/none/usb9/9-{sent % 100 + 1}"
                fields = [f"remove@{devpath}", "ACTION=remove", f"DEVPATH={devpath}", "SUBSYSTEM=usb",
                          "DEVTYPE=usb_device", "PADDING=" + "x" * 3000, f"SEQNUM={sent}"]
                s.sendto(b"".join(f.encode() + b"\0" for f in fields), (0, 1))
                sent += 1


@pytest.mark.parametrize("replug", [False, True], ids=["unplugged", "replugged"])
def test_watch_catches_up_after_the_kernel_dropped_its_messages(host, replug):
    # The kernel's own messages for an unplug (and a plug-in again at the same port)
    # are dropped while the watch's socket is full; the watch must still report them.
    serial = "LOSTKBD" + ("2" if replug else "1")
    assert "error" not in host.qmp("device_add", driver="usb-kbd", id=serial, bus="xhci.0", port="8",
                                   serial=serial)
    wait_until(lambda: tessul.UsbDiscovery(serial_number=serial).discover(), HOTPLUG_WAIT, "plugged in")
    token = tessul.CancellationToken()
    events: queue.Queue = queue.Queue()
    held = threading.Event()
    release = threading.Event()

    def on_added(m):
        events.put(("added", m))
        if not held.is_set():
            held.set()
            release.wait(120)

    d = tessul.UsbDiscovery(serial_number=serial, cancellation_token=token)
    thread = threading.Thread(target=d.watch, args=(on_added, lambda m: events.put(("removed", m)), None),
                              daemon=True)
    thread.start()
    try:
        assert held.wait(HOTPLUG_WAIT), "no initial report"
        first = events.get_nowait()[1]
        overflow_uevent_listeners()
        drops = uevent_drops()
        assert "error" not in host.qmp("device_del", id=serial)
        wait_until(lambda: not tessul.UsbDiscovery(serial_number=serial).discover(), HOTPLUG_WAIT, "unplugged")
        if replug:
            assert "error" not in host.qmp("device_add", driver="usb-kbd", id=serial, bus="xhci.0", port="8",
                                           serial=serial)
            wait_until(lambda: tessul.UsbDiscovery(serial_number=serial).discover(), HOTPLUG_WAIT,
                       "plugged in again")
        assert uevent_drops() > drops, "the kernel's own messages were not dropped"
        release.set()
        kind, removed = events.get(timeout=HOTPLUG_WAIT)
        assert kind == "removed" and removed == first
        if not replug:
            assert "error" not in host.qmp("device_add", driver="usb-kbd", id=serial, bus="xhci.0",
                                           port="8", serial=serial)
        kind, added = events.get(timeout=HOTPLUG_WAIT)
        assert kind == "added" and added == first
    finally:
        release.set()
        token.cancel()
        thread.join(10)
        # The next test plugs its keyboard into the same port: it must find the port
        # free in the guest too, not only in qemu.
        if "error" not in host.qmp("device_del", id=serial):
            wait_until(lambda: not tessul.UsbDiscovery(serial_number=serial).discover(), HOTPLUG_WAIT,
                       "unplugged at the end")
    assert not thread.is_alive()
