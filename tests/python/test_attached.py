"""What is attached locally (tessul_cli.attached): serial ports with the USB identity
of their adapters and USBTMC instruments with the node that opens them, read from fake
sysfs and /dev trees laid out as the kernel lays them out; what a user without the
rights is told; and the USB identity in Windows' device instance ids."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import pytest

from support import fakedev, runner
from support.fakedev import FakeSysfs
from support.fakeusb import FakeUsbTree
from tessul_cli import attached
from tessul_cli.attached import SerialPort, UsbInstrument, parse_windows_instance_id

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="reads a Linux sysfs tree")

FTDI, FT2232, ACM_VID, ACM_PID = 0x0403, 0x6010, 0x1D6B, 0x0104
DEVICES = "pci0000:00/0000:00:14.0/usb1"


class Lab:
    """A fake /sys (tty class and USB devices in one tree) and a fake /dev."""

    def __init__(self, root: Path):
        root.mkdir(parents=True, exist_ok=True)
        os.chmod(root, 0o755)  # a child with fewer rights reads it too
        self.sys = root / "sys"
        self.dev = root / "dev"
        self.dev.mkdir()
        self.ttys = FakeSysfs(self.sys)
        self.usb = FakeUsbTree(self.sys)

    def node(self, name: str, mode: int = 0o660, uid: int = 0, gid: int = 0) -> Path:
        path = self.dev / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        return path

    def by_id(self, link: str, target: str) -> None:
        folder = self.dev / "serial" / "by-id"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / link).symlink_to(f"../../{target}")

    def serial_ports(self) -> list[SerialPort]:
        return attached.serial_ports(sys_root=str(self.sys), dev_root=str(self.dev))

    def usb_instruments(self) -> list[UsbInstrument]:
        return attached.usb_instruments(sys_root=str(self.sys), dev_root=str(self.dev))


@pytest.fixture
def lab(tmp_path):
    return Lab(tmp_path / "lab")


def build_serial_lab(lab: Lab) -> None:
    """Every kind of port, and the ttys that are no ports."""
    usb = lab.usb
    usb.add_device("1-1", FTDI, FT2232, manufacturer="FTDI", product="Dual RS232-HS",
                   serial="FT5XYZ", interfaces=(0xFF, 0xFF))
    for n in (0, 1):  # ftdi_sio: a usb-serial port below each interface
        lab.ttys.add_uart(f"ttyUSB{n}", f"{usb.rel(f'1-1:1.{n}')}/ttyUSB{n}", "usb-serial")
        lab.node(f"ttyUSB{n}")
        lab.by_id(f"usb-FTDI_Dual_RS232-HS_FT5XYZ-if0{n}-port0", f"ttyUSB{n}")
    usb.add_device("1-2", ACM_VID, ACM_PID, manufacturer="Linux Foundation",
                   product="CDC ACM gadget", interfaces=(0x02, 0x0A))  # no serial number
    lab.ttys.add_uart("ttyACM0", usb.rel("1-2:1.0"), "usb")  # cdc_acm: on the interface
    lab.node("ttyACM0")
    lab.ttys.add_pci("ttyS4")  # no node in /dev
    lab.ttys.add_legacy_8250("ttyS0", uart_type=4)  # a 16550A that is there
    lab.ttys.add_legacy_8250("ttyS1")  # a placeholder of type 0: no port
    lab.node("ttyS0")
    lab.node("ttyS1")
    lab.ttys.add_rfcomm("rfcomm0")
    lab.node("rfcomm0")
    lab.ttys.add_virtual("tty1")
    lab.ttys.add_virtual("ttyp0")  # a virtual tty of another name: no device link
    lab.node("tty1")


def port(device: str, kind: str, **fields) -> SerialPort:
    empty = dict(vendor_id=None, product_id=None, serial_number=None, manufacturer=None,
                 product=None, interface=None, by_id=None, usb_location=None, problem=None,
                 fix=None)
    return SerialPort(device=device, kind=kind, **{**empty, **fields})


def test_serial_ports_with_their_usb_identity(lab):
    build_serial_lab(lab)
    dev = str(lab.dev)
    ftdi = dict(vendor_id=FTDI, product_id=FT2232, serial_number="FT5XYZ", manufacturer="FTDI",
                product="Dual RS232-HS", usb_location="1-1")
    assert lab.serial_ports() == [
        port(f"{dev}/rfcomm0", "bluetooth"),
        port(f"{dev}/ttyACM0", "usb", vendor_id=ACM_VID, product_id=ACM_PID,
             manufacturer="Linux Foundation", product="CDC ACM gadget", interface=0,
             usb_location="1-2"),
        port(f"{dev}/ttyS0", "platform"),
        port(f"{dev}/ttyS4", "pci", problem=f"ttyS4 has no device node {dev}/ttyS4",
             fix="the system made no /dev entry for it (is devtmpfs mounted, udev running?)"),
        port(f"{dev}/ttyUSB0", "usb", interface=0,
             by_id=f"{dev}/serial/by-id/usb-FTDI_Dual_RS232-HS_FT5XYZ-if00-port0", **ftdi),
        port(f"{dev}/ttyUSB1", "usb", interface=1,
             by_id=f"{dev}/serial/by-id/usb-FTDI_Dual_RS232-HS_FT5XYZ-if01-port0", **ftdi),
    ]


def test_the_same_ports_as_the_extension_lists(lab):
    """The extension reads /sys itself: a child sees the fake tree there."""
    reason = fakedev.namespaces_available()
    if reason:
        pytest.skip(reason)
    build_serial_lab(lab)
    done = fakedev.run(lab.sys, """
        import json, tessul
        from tessul_cli import attached
        print(json.dumps([[m.address for m in tessul.SerialDiscovery(include_bluetooth=True).discover()],
                          [p.device for p in attached.serial_ports()]]))
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    library, ours = json.loads(done.stdout)
    assert ours == library
    assert len(ours) == 6


def tmc(**fields) -> UsbInstrument:
    base = dict(vendor_id=0x0957, product_id=0x1755, serial_number="MY123", manufacturer="Keysight",
                product="DSO-X 2002A", interface=0, usb_location="1-4", device_node=None,
                problem=None, fix=None, first_interface=True, usb_node="/dev/bus/usb/001/003")
    return UsbInstrument(**{**base, **fields})


MODPROBE = "sudo modprobe usbtmc (or open it with VISA libraries that reach USB through libusb (pyvisa-py))"


@pytest.mark.parametrize(("case", "expected", "visa"), [
    ("bound", [tmc(device_node="/dev/usbtmc0")], ["USB0::0x0957::0x1755::MY123::INSTR"]),
    ("no module", [tmc(problem="no driver has its USBTMC interface: the kernel's usbtmc module "
                       "is not loaded", fix=MODPROBE)], ["USB0::0x0957::0x1755::MY123::INSTR"]),
    ("module not bound", [tmc(
        problem="no driver has its USBTMC interface 1-4:1.0, though the kernel's usbtmc module "
        "is loaded",
        fix="echo 1-4:1.0 | sudo tee /sys/bus/usb/drivers/usbtmc/bind (or open it with VISA "
        "libraries that reach USB through libusb (pyvisa-py))")],
     ["USB0::0x0957::0x1755::MY123::INSTR"]),
    ("other driver", [tmc(problem="its USBTMC interface 1-4:1.0 is held by the driver vendortmc",
                          fix="echo 1-4:1.0 | sudo tee /sys/bus/usb/drivers/vendortmc/unbind, "
                          "then sudo modprobe usbtmc")], ["USB0::0x0957::0x1755::MY123::INSTR"]),
    ("unreadable serial", [tmc(serial_number=None, device_node="/dev/usbtmc0",
                               problem="its serial number could not be read (the device names "
                               "one, but the kernel got no string for it), so its VISA name has "
                               "no serial number",
                               fix="plug it in again; if that does not help, the device does "
                               "not answer for its serial number")],
     ["USB0::0x0957::0x1755::::INSTR"]),
    ("no serial", [tmc(serial_number=None, device_node="/dev/usbtmc0")],
     ["USB0::0x0957::0x1755::::INSTR"]),
    ("two interfaces", [tmc(interface=1, device_node="/dev/usbtmc0"),
                        tmc(interface=2, device_node="/dev/usbtmc1", first_interface=False)],
     ["USB0::0x0957::0x1755::MY123::INSTR", "USB0::0x0957::0x1755::MY123::2::INSTR"]),
])
def test_usbtmc_instruments(lab, case, expected, visa):
    usb = lab.usb
    usb.add_device("1-3", 0x046D, 0xC077, interfaces=(0x03,))  # a mouse: no instrument
    serial = None if case in ("unreadable serial", "no serial") else "MY123"
    interfaces = (0xFF, 0xFE, 0xFE) if case == "two interfaces" else (0xFE,)
    driver = {"no module": None, "module not bound": None, "other driver": "vendortmc"}.get(
        case, "usbtmc")
    usb.add_usbtmc("1-4", 0x0957, 0x1755, serial=serial, manufacturer="Keysight",
                   product="DSO-X 2002A", interfaces=interfaces, driver=driver,
                   names_serial=case != "no serial")
    if case in ("module not bound", "bound"):
        (lab.sys / "module" / "usbtmc").mkdir(parents=True)
    for n in range(2):
        lab.node(f"usbtmc{n}")
    lab.node("bus/usb/001/001")
    lab.node("bus/usb/001/003", 0o664)  # 1-4: the third device of bus 1, after the hub and 1-3
    dev = str(lab.dev)
    found = lab.usb_instruments()
    assert [i.visa_resource for i in found] == visa
    assert found == [UsbInstrument(**{
        **vars(i), "device_node": i.device_node and i.device_node.replace("/dev", dev, 1),
        "usb_node": i.usb_node and i.usb_node.replace("/dev", dev, 1)}) for i in expected]


def limited_user(supplementary: list[int]) -> list[str] | str:
    """setpriv arguments that run a child as root with every capability dropped (so
    the mode bits decide what it may open, as for any user) in the given groups; or
    why that cannot be done."""
    if os.geteuid() != 0:
        return "needs root to hand nodes to other owners and drop rights"
    argv = ["setpriv", "--inh-caps", "-all", "--bounding-set", "-all"]
    argv += ["--groups", ",".join(map(str, supplementary))] if supplementary else ["--clear-groups"]
    probe = runner.run(argv + [sys.executable, "-c", "import tessul_cli.attached"], timeout=30,
                       cwd="/", text=False)
    return argv if probe.returncode == 0 else "setpriv cannot drop this interpreter's rights"


@pytest.mark.parametrize("in_group", [False, True], ids=["outside-the-group", "in-the-group"])
def test_what_a_user_without_the_rights_is_told(lab, in_group):
    dialout, plugdev = 20, 46  # Debian's fixed group ids
    argv = limited_user([dialout, plugdev] if in_group else [])
    if isinstance(argv, str):
        pytest.skip(argv)
    lab.usb.add_device("1-1", FTDI, 0x6001, serial="A50285BI", interfaces=(0xFF,))
    lab.ttys.add_uart("ttyUSB0", f"{lab.usb.rel('1-1:1.0')}/ttyUSB0", "usb-serial")
    lab.node("ttyUSB0", 0o660, uid=65534, gid=dialout)  # never the child's own uid
    lab.usb.add_usbtmc("1-2", 0x1AB1, 0x04CE, serial="DS1ZA1")
    lab.node("usbtmc0", 0o600, uid=65534)  # the kernel's default: its owner only
    lab.node("bus/usb/001/001", 0o664)
    lab.node("bus/usb/001/003", 0o660, uid=65534, gid=plugdev)
    done = runner.run(argv + [sys.executable, "-c", f"""
import json
from tessul_cli import attached
roots = dict(sys_root={str(lab.sys)!r}, dev_root={str(lab.dev)!r})
print(json.dumps([[p.problem, p.fix] for p in attached.serial_ports(**roots)]
                 + [[i.problem, i.fix] for i in attached.usb_instruments(**roots)]))
"""], timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    (port_problem, port_fix), (tmc_problem, tmc_fix) = json.loads(done.stdout)
    dev = str(lab.dev)
    rule = ('SUBSYSTEMS=="usb", ATTRS{idVendor}=="1ab1", ATTRS{idProduct}=="04ce", MODE="0666" '
            "in a file in /etc/udev/rules.d, then plug it in again")
    if in_group:
        assert [port_problem, port_fix] == [None, None]
        assert tmc_problem == f"no permission to read and write {dev}/usbtmc0"
        assert tmc_fix == (f"{dev}/usbtmc0 may be opened only by its owner nobody "
                           f"(a udev rule can change that: {rule})")
        return
    assert port_problem == f"no permission to read and write {dev}/ttyUSB0"
    assert port_fix == ("add yourself to the group dialout and log in again "
                        "(sudo usermod -aG dialout $USER)")
    assert tmc_problem == (f"no permission to read and write {dev}/usbtmc0; no permission to "
                           f"read and write {dev}/bus/usb/001/003, which VISA libraries that "
                           "reach USB through libusb (pyvisa-py) open")
    assert tmc_fix == (f"{dev}/usbtmc0 may be opened only by its owner nobody (a udev rule can "
                       f"change that: {rule}); add yourself to the group plugdev and log in "
                       "again (sudo usermod -aG plugdev $USER)")


@pytest.mark.parametrize(("instance_id", "vid", "pid", "interface", "serial"), [
    (r"USB\VID_0403&PID_6001\A50285BI", 0x0403, 0x6001, None, "A50285BI"),
    (r"USB\VID_2341&PID_0043\5&2D7D0A5D&0&2", 0x2341, 0x0043, None, None),  # made up by Windows
    (r"USB\VID_0403&PID_6010&MI_01\7&1A2B3C&0&0001", 0x0403, 0x6010, 1, None),  # an interface
    (r"usb\vid_1a86&pid_7523\6&11&0&4", 0x1A86, 0x7523, None, None),  # any case
    (r"FTDIBUS\VID_0403+PID_6010+FT5XYZB\0000", 0x0403, 0x6010, 1, "FT5XYZ"),  # port B
    (r"FTDIBUS\VID_0403+PID_6001+A50285BIA\0000", 0x0403, 0x6001, 0, "A50285BI"),
])
def test_usb_identity_in_windows_instance_ids(instance_id, vid, pid, interface, serial):
    parsed = parse_windows_instance_id(instance_id)
    assert parsed is not None
    assert (parsed.vendor_id, parsed.product_id, parsed.interface, parsed.serial_number) == (
        vid, pid, interface, serial)


@pytest.mark.parametrize("instance_id", [
    r"ACPI\PNP0501\1", r"PCI\VEN_8086&DEV_A13D&SUBSYS_00000000&REV_31\3&11583659&0&B3",
    r"BTHENUM\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\7&2A&0&000000000000_0",
    "USB", r"USB\VID_04&PID_6001\X", r"FTDIBUS\COMPORT&VID_0403&PID_6001\0000",
])
def test_instance_ids_of_no_usb_device(instance_id):
    assert parse_windows_instance_id(instance_id) is None


@pytest.mark.parametrize(("instance_id", "parents", "expected"), [
    (r"USB\VID_0403&PID_6001\A50285BI", [r"USB\ROOT_HUB30\4&1&0&0"],
     ("usb", 0x0403, 0x6001, "A50285BI", None, r"USB\VID_0403&PID_6001\A50285BI")),
    (r"USB\VID_2E8A&PID_000A&MI_00\6&3&0&0000",  # usbser on a composite device's interface
     [r"USB\VID_2E8A&PID_000A\E6614C311B7E6F35", r"USB\ROOT_HUB30\4&1&0&0"],
     ("usb", 0x2E8A, 0x000A, "E6614C311B7E6F35", 0, r"USB\VID_2E8A&PID_000A\E6614C311B7E6F35")),
    (r"FTDIBUS\VID_0403+PID_6010+FT5XYZB\0000",  # FTDI's bus driver, port B of an FT2232
     [r"USB\VID_0403&PID_6010&MI_01\7&2&0&0001", r"USB\VID_0403&PID_6010\FT5XYZ"],
     ("usb", 0x0403, 0x6010, "FT5XYZ", 1, r"USB\VID_0403&PID_6010\FT5XYZ")),
    (r"ACPI\PNP0501\1", [r"ACPI\PNP0A03\0"], ("platform", None, None, None, None, None)),
    (r"BTHENUM\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\7&2A&0&000000000000_0", [],
     ("bluetooth", None, None, None, None, None)),
])
def test_windows_ports_take_the_usb_identity_of_their_device(monkeypatch, instance_id, parents,
                                                              expected):
    monkeypatch.setattr(sys, "platform", "win32")
    from tessul_cli.system import windows

    p = windows._port_of("COM7", instance_id, parents, "Pico")
    assert (p.kind, p.vendor_id, p.product_id, p.serial_number, p.interface,
            p.usb_location) == expected
    assert p.product == ("Pico" if p.kind == "usb" else None)


NO_DRIVER = ("no driver is installed for it",
             "install a VISA library with a USBTMC driver (NI-VISA, Keysight IO Libraries "
             "Suite), or, for pyvisa-py, give the device the WinUSB driver (e.g. with Zadig)")
TMC_IDS = [r"USB\Class_fe&SubClass_03&Prot_01", r"USB\Class_fe&SubClass_03", r"USB\Class_fe"]


@pytest.mark.parametrize(("instance_id", "parents", "compatible", "service", "code", "expected"), [
    # a USBTMC device with NI-VISA's driver, and one Windows found no driver for
    (r"USB\VID_0957&PID_1755\MY123", [], TMC_IDS, "ausbtmc", None,
     (0x0957, 0x1755, "MY123", 0, r"USB\VID_0957&PID_1755\MY123", None, None)),
    (r"USB\VID_1AB1&PID_04CE\DS1ZA1", [], TMC_IDS, None, 28,
     (0x1AB1, 0x04CE, "DS1ZA1", 0, r"USB\VID_1AB1&PID_04CE\DS1ZA1", *NO_DRIVER)),
    # the second interface of a composite device, on WinUSB: the serial is the parent's
    (r"USB\VID_2A8D&PID_0101&MI_01\7&2&0&0001", [r"USB\VID_2A8D&PID_0101\CN5912", r"USB\ROOT_HUB30\4"],
     TMC_IDS, "WinUSB", None,
     (0x2A8D, 0x0101, "CN5912", 1, r"USB\VID_2A8D&PID_0101\CN5912", None, None)),
    (r"USB\VID_0957&PID_1755\MY123", [], TMC_IDS, "ausbtmc", 10,
     (0x0957, 0x1755, "MY123", 0, r"USB\VID_0957&PID_1755\MY123",
      "Windows reports problem code 10 for it", "see the device's status in Device Manager")),
])
def test_windows_usbtmc_instruments(monkeypatch, instance_id, parents, compatible, service, code,
                                    expected):
    monkeypatch.setattr(sys, "platform", "win32")
    from tessul_cli.system import windows

    i = windows._instrument_of(instance_id, parents, compatible, service, code, "Scope")
    assert i is not None
    assert (i.vendor_id, i.product_id, i.serial_number, i.interface, i.usb_location, i.problem,
            i.fix) == expected
    assert i.product == "Scope" and i.device_node is None


def test_windows_lists_only_usbtmc_interfaces_and_names_the_second(monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    from tessul_cli.system import windows

    serial = [r"USB\Class_02&SubClass_02&Prot_01", r"USB\Class_02"]
    assert windows._instrument_of(r"USB\VID_2341&PID_0043\X1", [], serial, "usbser", None,
                                  None) is None
    device = r"USB\VID_0957&PID_1755\MY123"
    found = [windows._instrument_of(fr"USB\VID_0957&PID_1755&MI_0{n}\7&2&0&000{n}", [device],
                                    TMC_IDS, "ausbtmc", None, None) for n in (2, 1)]
    assert [(i.interface, i.visa_resource) for i in windows._first_interfaces(found)] == [
        (1, "USB0::0x0957::0x1755::MY123::INSTR"), (2, "USB0::0x0957::0x1755::MY123::2::INSTR")]
