"""SerialDiscovery against a real kernel: the guest's 16550A console port ttyS0 and the
8250 driver's placeholders ttyS1..ttyS3, ftdi_sio's ttyUSB0 (qemu's FTDI adapter,
whose far end is a host pty with a simulated instrument answering at one rate only),
and cdc_acm's ttyACM0 (the dummy_hcd gadget, whose far end ttyGS0 is in the guest).
The instruments are simulated (the host's siminst, a thread on ttyGS0); the drivers,
the line rate the instrument sees (programmed by ftdi_sio) and the port list are the
kernel's."""

from __future__ import annotations

import fcntl
import os
import select
import struct
import termios
import threading
import tty
from pathlib import Path

import pytest

import tessul

RATES = [9600, 19200, 38400, 57600, 115200]
TIOCGEXCL = 0x80045440


def driver_of(tty: str) -> str:
    return os.path.basename(os.path.realpath(f"/sys/class/tty/{tty}/device/driver"))


def test_port_list_holds_the_real_ports_and_not_the_placeholders():
    # The kernel's view, as set up: the placeholders exist in sysfs, with no UART.
    for placeholder in ("ttyS1", "ttyS2", "ttyS3"):
        assert Path(f"/sys/class/tty/{placeholder}/device").exists()
        assert Path(f"/sys/class/tty/{placeholder}/type").read_text().strip() == "0"  # PORT_UNKNOWN
    assert Path("/sys/class/tty/ttyS0/type").read_text().strip() == "4"  # PORT_16550A
    assert driver_of("ttyUSB0") == "ftdi_sio"
    assert driver_of("ttyACM0") == "cdc_acm"

    listed = tessul.SerialDiscovery().discover()
    assert sorted(m.address for m in listed) == ["/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"]
    assert all(m.response is None and m.info == {} for m in listed)


def probe(**kwargs) -> list:
    instrument = kwargs.pop("instrument")
    settings = dict(probe_command=instrument["command"].encode(), baud_rates=RATES, timeout_ms=1000,
                    response_terminator=b"\r\n", port_filter="ttyUSB")
    settings.update(kwargs)
    return tessul.SerialDiscovery(**settings).discover()


def test_preferred_port_finds_the_instrument_through_ftdi_sio_at_its_rate(host, bench):
    instrument = bench["instrument"]
    before = len(host.instrument_probes())
    found = probe(instrument=instrument, preferred_port="/dev/ttyUSB0", port_filter="nothing-else")
    assert [(m.address, m.response) for m in found] == [("/dev/ttyUSB0", instrument["answer"].encode())]
    assert found[0].info["baud_rate"] == str(instrument["rate"])
    # The probe reached the far end of the real driver at each rate up to the right one.
    assert host.instrument_probes()[before:] == RATES[:RATES.index(instrument["rate"]) + 1]


def test_sweep_finds_the_instrument_at_its_rate(host, bench):
    # The instrument answers at the third of five rates, each given a 1 s time-out:
    # the sweep must give every rate its time.
    instrument = bench["instrument"]
    before = len(host.instrument_probes())
    found = probe(instrument=instrument)
    assert [(m.address, m.response, m.info["baud_rate"]) for m in found] == [
        ("/dev/ttyUSB0", instrument["answer"].encode(), str(instrument["rate"]))]
    assert host.instrument_probes()[before:] == RATES[:RATES.index(instrument["rate"]) + 1]


def test_bus_params_open_the_instrument_with_pyserial(bench):
    serial = pytest.importorskip("serial")
    instrument = bench["instrument"]
    (match,) = probe(instrument=instrument, preferred_port="/dev/ttyUSB0", port_filter="nothing-else")
    params = match.bus_params()
    assert params["port"] == "/dev/ttyUSB0" and params["baudrate"] == instrument["rate"]
    with serial.Serial(**params, timeout=5) as port:
        port.reset_input_buffer()
        port.write(instrument["command"].encode())
        assert port.read_until(b"\r\n") == instrument["answer"].encode()


def test_an_exclusive_holder_is_left_untouched(host, bench):
    # A terminal program holding the port with TIOCEXCL only (no flock). The guest runs
    # as root, which the kernel lets open an exclusive port anyway.
    holder = os.open("/dev/ttyUSB0", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.ioctl(holder, termios.TIOCEXCL)
        attrs = termios.tcgetattr(holder)
        before = len(host.instrument_probes())
        assert probe(instrument=bench["instrument"]) == []
        assert probe(instrument=bench["instrument"], preferred_port="/dev/ttyUSB0",
                     port_filter="nothing-else") == []
        assert host.instrument_probes()[before:] == [], "a probe was written into a held port"
        flag = struct.unpack("i", fcntl.ioctl(holder, TIOCGEXCL, b"\0" * 4))[0]
        assert flag == 1, "the holder's exclusive flag was cleared"
        assert termios.tcgetattr(holder) == attrs, "the holder's line settings were changed"
    finally:
        os.close(holder)
    # Once the holder is gone, the port is found again.
    found = probe(instrument=bench["instrument"], preferred_port="/dev/ttyUSB0", port_filter="nothing-else")
    assert [m.address for m in found] == ["/dev/ttyUSB0"]


def test_probe_through_cdc_acm_reaches_the_gadget_side():
    # Both ends are the kernel's: cdc_acm's ttyACM0 on the host side of dummy_hcd, and
    # the usb_f_acm gadget's ttyGS0, where a thread here plays the instrument.
    gadget = os.open("/dev/ttyGS0", os.O_RDWR | os.O_NOCTTY)
    tty.setraw(gadget)
    stop = threading.Event()
    heard = []

    def answer() -> None:
        pending = b""
        while not stop.is_set():
            if not select.select([gadget], [], [], 0.05)[0]:
                continue
            pending += os.read(gadget, 256)
            if b"*IDN?\n" in pending:
                heard.append(pending)
                pending = b""
                os.write(gadget, b"ACME,ACM-GADGET,1\r\n")

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    try:
        found = tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[115200], timeout_ms=2000,
                                       response_terminator=b"\r\n", port_filter="ttyACM").discover()
        assert [(m.address, m.response) for m in found] == [("/dev/ttyACM0", b"ACME,ACM-GADGET,1\r\n")]
        assert heard and heard[0].endswith(b"*IDN?\n")
    finally:
        stop.set()
        thread.join(5)
        os.close(gadget)
