"""The `tessul` command, end to end: loopback TCP instruments, pty serial instruments
in a fake device environment, and a fake USB tree with real hot-plug messages.

Every TCP run is given an explicit 127.x subnet; serial runs happen inside the fake
environment, whose /dev holds only the test's ptys."""

from __future__ import annotations

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support import children, fakedev, fakeusb, runner, stub
from support.loopback import Peer, Peers, answer, observe
from support.fakeusb import fake_usb  # noqa: F401  (fixture)
from support.siminst import Instrument
from tessul_cli import parse_escapes

TESSUL = shutil.which("tessul", path=str(Path(sys.executable).parent)) or "tessul"
IDN = b"*IDN?\n"


# ---------------------------------------------------------------- helpers

def cli(*args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return runner.run([TESSUL, *args], timeout=timeout, stdin=runner.DEVNULL)


class Reader:
    """Collects a child's stdout lines on a thread, each with its arrival time."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self.lines: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def next_line(self, timeout: float = 15) -> str:
        try:
            _, line = self.lines.get(timeout=timeout)
        except queue.Empty:
            self.fail(f"no output within {timeout} s")
        if line is None:
            self.fail("the command ended early")
        return line

    def rest(self, timeout: float = 15) -> tuple[int, list[str], str]:
        """Waits for the end; returns the exit status, the remaining lines and stderr."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"the command did not end within {timeout} s")
        lines = []
        while True:
            _, line = self.lines.get(timeout=5)
            if line is None:
                break
            lines.append(line)
        return status, lines, self.proc.stderr.read()

    def fail(self, why: str):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        pytest.fail(f"{why}\nstderr:\n{self.proc.stderr.read()}")


def scpi(identities: dict[str, bytes]) -> Peers:
    """SCPI-style instruments on loopback addresses sharing one port: each answers
    a command with its identity line and closes."""
    return Peers(list(identities), behaviours={a: answer(i + b"\r\n") for a, i in identities.items()})


# Addresses the sweep probes first (host numbers .10 and .100), so they are found
# whether or not the tests run with raw-socket rights (with them, the rest of a
# loopback subnet is skipped: loopback answers to pings do not count).
PSU, SCOPE = "127.91.0.10", "127.91.0.100"
SUBNET = "127.91.0.0/24"


# ---------------------------------------------------------------- escapes

@pytest.mark.parametrize("text, expected", [
    (r"*IDN?\n", b"*IDN?\n"),
    (r"\r\n", b"\r\n"),
    (r"a\tb\0c\\d", b"a\tb\x00c\\d"),
    (r"\x01\x03\xfF", b"\x01\x03\xff"),
    ("µ", "µ".encode()),
    ("plain", b"plain"),
])
def test_escapes_become_bytes(text, expected):
    assert parse_escapes(text) == expected


@pytest.mark.parametrize("text", [r"\q", "ends\\", r"\x4", r"\xzz"])
def test_unknown_or_broken_escapes_are_refused(text):
    with pytest.raises(ValueError):
        parse_escapes(text)
    done = cli("tcp", "--port", "1", "--subnet", "127.91.255.255/32", "--probe", text)
    assert done.returncode == 2 and "--probe" in done.stderr and done.stdout == ""


# ---------------------------------------------------------------- TCP

def test_tcp_sweep_prints_a_table_and_reports_progress():
    with scpi({PSU: b"ACME,PSU-3", SCOPE: b"ACME,SCOPE-4"}) as lab:
        done = cli("tcp", "--port", str(lab.port), "--subnet", SUBNET, "--probe", r"*IDN?\n",
                   "--no-arp-cache")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["ADDRESS", "FOUND", "BY", "ANSWER"]
    rows = sorted(line.split() for line in lines[1:])
    assert rows == sorted([[f"{PSU}:{lab.port}", "heuristic", "ACME,PSU-3"],
                           [f"{SCOPE}:{lab.port}", "heuristic", "ACME,SCOPE-4"]])
    assert f"sweeping 254 hosts on port {lab.port} in {SUBNET}" in done.stderr
    assert "2 devices found" in done.stderr


def test_progress_is_redrawn_in_place_on_a_terminal():
    # A preferred host that accepts and never answers keeps the run busy for the
    # I/O time-out; stderr is a terminal, so the status line ticks meanwhile.
    silent = Peer("127.91.0.50", observe())
    master, slave = os.openpty()
    try:
        proc = runner.spawn(
            [TESSUL, "tcp", "--port", str(silent.port), "--subnet", "127.91.255.254/32",
             "--preferred-host", "127.91.0.50", "--probe", "x", "--io-timeout-ms", "1000"],
            stderr=slave, stdin=runner.DEVNULL)
        os.close(slave)
        out, _ = proc.communicate(timeout=30)
        screen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other side is closed and drained
                break
            if not chunk:
                break
            screen += chunk
    finally:
        os.close(master)
        silent.close()
    text = screen.decode()
    assert proc.returncode == 0 and out.splitlines() == [out.splitlines()[0]]  # heading only
    assert "trying 127.91.0.50 first, then sweeping 1 host" in text
    assert re.search(r"\r\x1b\[K. trying 127\.91\.0\.50 first.*: \d+\.\d s, 0 found", text), text
    assert re.search(r"\r\x1b\[Ktessul: 0 devices found in \d+\.\d s\s*$", text), text


def test_tcp_json_lines_filter_and_preferred_host():
    with scpi({PSU: b"ACME,PSU-3", SCOPE: b"OTHER,SCOPE-4"}) as lab:
        done = cli("tcp", "--port", str(lab.port), "--subnet", SUBNET, "--probe", r"*IDN?\n",
                   "--filter", "ACME", "--no-arp-cache", "--json")
        preferred = cli("tcp", "--port", str(lab.port), "--subnet", "127.91.255.254/32",
                        "--preferred-host", SCOPE, "--probe", r"*IDN?\x0a", "--json", "-q")
    assert done.returncode == 0, done.stderr
    records = [json.loads(line) for line in done.stdout.splitlines()]
    assert records == [{
        "transport": "tcp", "address": f"{PSU}:{lab.port}", "response": "ACME,PSU-3\r\n",
        "response_hex": b"ACME,PSU-3\r\n".hex(), "info": {"source": "heuristic"},
        "bus_params": {"host": PSU, "port": lab.port},
        "visa_resource": f"TCPIP0::{PSU}::{lab.port}::SOCKET"}]
    assert preferred.returncode == 0 and preferred.stderr == ""
    [found] = [json.loads(line) for line in preferred.stdout.splitlines()]
    assert found["address"] == f"{SCOPE}:{lab.port}" and found["info"] == {"hostname": SCOPE}


def test_tcp_errors_and_usage():
    bad = cli("tcp", "--port", "1", "--subnet", "not-a-subnet")
    assert bad.returncode == 1
    assert "tessul: error: invalid subnet: invalid IP address syntax" in bad.stderr
    assert cli("tcp", "--subnet", SUBNET).returncode == 2  # --port is required
    assert cli("tcp", "--port", "70000", "--subnet", SUBNET).returncode == 2
    assert cli("serial", "--baud", "9600").returncode == 2  # --baud needs --probe


def _tcp_match(address: str, source: str | None, answer: bytes = b"OK", **info: str):
    import tessul
    if source is not None:
        info["source"] = source
    return tessul.DeviceMatch(tessul.Transport.Tcp, address, answer, info)


# What a TCP run streams, in order (address, source), the rows shown while it runs and
# those shown when it ends. A multicast find waits for the sweep's copy, or for the
# sweep to begin when its address lies outside the swept 10.0.0.0/24.
@pytest.mark.parametrize("stream, during, at_end", [
    pytest.param([("10.0.0.7:80", "mdns"), ("10.0.0.7:80", "ssdp"), ("10.0.0.7:80", None)],
                 [("10.0.0.7:80", "mdns,ssdp,sweep")], [], id="all-three-stages"),
    pytest.param([("10.0.0.7:80", "ssdp"), ("10.0.0.9:80", "arp_cache"),
                  ("10.0.0.7:80", "heuristic")],
                 [("10.0.0.9:80", "arp_cache"), ("10.0.0.7:80", "ssdp,heuristic")], [],
                 id="sweep-copy-later"),
    pytest.param([("192.168.5.5:80", "mdns"), ("10.0.0.7:80", "mdns"), ("10.0.0.9:80", None)],
                 [("192.168.5.5:80", "mdns"), ("10.0.0.9:80", "sweep")],
                 [("10.0.0.7:80", "mdns")], id="outside-the-sweep-shown-when-it-starts"),
    pytest.param([("10.0.0.7:80", "mdns"), ("10.0.0.7:81", "mdns"), ("10.0.0.7:80", "ssdp")],
                 [], [("10.0.0.7:80", "mdns,ssdp"), ("10.0.0.7:81", "mdns")],
                 id="ports-apart-no-sweep"),
])
def test_tcp_rows_of_one_address_are_merged(stream, during, at_end):
    import io
    from tessul_cli.output import Output, SameAddress
    from tessul_cli import TCP_COLUMNS

    shown = io.StringIO()
    rows = SameAddress(Output(TCP_COLUMNS, as_json=False, stream=shown), ["10.0.0.0/24"])
    for address, source in stream:
        rows.match(_tcp_match(address, source))
    running = [line.split()[:2] for line in shown.getvalue().splitlines()]
    rows.flush()
    rows.flush()  # nothing shows twice
    ended = [line.split()[:2] for line in shown.getvalue().splitlines()]
    assert running == [list(r) for r in during]
    assert ended == [list(r) for r in during + at_end]


def test_merged_tcp_row_keeps_every_info_key_and_the_first_answer():
    import io
    import json as json_module
    from tessul_cli.output import Output, SameAddress
    from tessul_cli import TCP_COLUMNS

    shown = io.StringIO()
    rows = SameAddress(Output(TCP_COLUMNS, as_json=True, stream=shown), ["10.0.0.0/24"])
    rows.match(_tcp_match("10.0.0.7:80", "mdns", b"first", hostname="10.0.0.7"))
    rows.match(_tcp_match("10.0.0.7:80", "arp_cache", b"second", mac="02:00:00:00:00:07"))
    rows.flush()
    [record] = [json_module.loads(line) for line in shown.getvalue().splitlines()]
    assert record["response"] == "first"
    assert record["info"] == {"hostname": "10.0.0.7", "mac": "02:00:00:00:00:07",
                              "source": "mdns,arp_cache"}


def test_tcp_watch_ends_on_ctrl_c_with_what_it_found():
    with scpi({PSU: b"ACME,PSU-3"}) as lab:
        proc = runner.spawn(
            [TESSUL, "tcp", "--port", str(lab.port), "--subnet", SUBNET, "--probe", r"*IDN?\n",
             "--no-arp-cache", "--watch", "--interval-ms", "60000"], stdin=runner.DEVNULL)
        out = Reader(proc)
        assert out.next_line().split()[:2] == ["EVENT", "ADDRESS"]
        assert out.next_line().split() == ["added", f"{PSU}:{lab.port}", "heuristic", "ACME,PSU-3"]
        proc.send_signal(signal.SIGINT)  # during the wait before the next sweep
        status, rest, err = out.rest()
    assert status == 130 and rest == []
    assert "watch ended after" in err and "1 added, 0 removed" in err
    assert "Traceback" not in err


def test_console_script_and_module_entry_agree():
    assert Path(TESSUL).is_file(), "the tessul console script is not installed"
    version = cli("--version")
    assert version.returncode == 0 and version.stdout.startswith("tessul ")
    module = runner.run([sys.executable, "-m", "tessul_cli", "--version"], timeout=60)
    assert module.stdout == version.stdout


def test_the_extension_namespace_is_untouched_by_the_command_line():
    import tessul
    import tessul_cli  # noqa: F401
    assert tessul.__all__ == stub.all_names()
    assert sorted(n for n in dir(tessul) if not n.startswith("__")) == sorted(tessul.__all__)


# ---------------------------------------------------------------- serial

def serial_child(fake_sysfs, instruments: dict[str, Instrument], args: list[str]):
    """The command in a child whose /sys lists the instruments as ttyUSB ports and
    whose /dev holds only them."""
    for i, name in enumerate(instruments):
        if not (fake_sysfs.root / "class" / "tty" / name).is_symlink():
            fake_sysfs.add_usb_serial(name, port=i + 1)
    devices = {name: inst.path for name, inst in instruments.items()}
    return fakedev.spawn_argv(fake_sysfs.root, runner.call(children.cli, args=args),
                              devices=devices, stdin=subprocess.DEVNULL)


def test_serial_lists_and_probes_with_streamed_rows_and_progress(fake_sysfs):
    instruments = {
        "ttyUSB0": Instrument(b"ACME,DMM-1\r\n", rate=9600),
        # silent at the first rate, so it answers one read window later
        "ttyUSB1": Instrument(b"ACME,PSU-3\r\n", rate=19200),
        "ttyUSB2": Instrument(mode="never"),
    }
    try:
        listing = serial_child(fake_sysfs, instruments, ["serial", "--json"])
        out, err = listing.communicate(timeout=60)
        assert listing.returncode == 0, err
        assert sorted(json.loads(line)["address"] for line in out.splitlines()) == [
            "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"]

        proc = serial_child(fake_sysfs, instruments, [
            "serial", "--probe", r"*IDN?\n", "--baud", "9600,19200", "--terminator", r"\r\n",
            "--timeout-ms", "1500"])
        reader = Reader(proc)
        assert reader.next_line().split() == ["PORT", "BAUD", "ANSWER"]
        first = reader.next_line()
        still_running = proc.poll() is None  # the slow instrument has not answered yet
        status, rest, err = reader.rest(timeout=60)
    finally:
        for inst in instruments.values():
            inst.close()
    assert status == 0, err
    assert first.split() == ["/dev/ttyUSB0", "9600", "ACME,DMM-1"] and still_running
    assert [line.split() for line in rest] == [["/dev/ttyUSB1", "19200", "ACME,PSU-3"]]
    assert "probing 3 serial ports at 9600, 19200 baud" in err
    assert "2 devices found" in err


def test_serial_sweep_ends_on_ctrl_c_with_what_it_found(fake_sysfs):
    instruments = {
        "ttyUSB0": Instrument(b"ACME,DMM-1\r\n", rate=9600),
        "ttyUSB1": Instrument(mode="never"),  # keeps the sweep busy for its whole timeout
    }
    try:
        proc = serial_child(fake_sysfs, instruments, [
            "serial", "--probe", r"*IDN?\n", "--baud", "9600", "--terminator", r"\r\n",
            "--timeout-ms", "20000", "--json"])
        reader = Reader(proc)
        found = json.loads(reader.next_line())
        proc.send_signal(signal.SIGINT)
        status, rest, err = reader.rest(timeout=20)
    finally:
        for inst in instruments.values():
            inst.close()
    assert found["address"] == "/dev/ttyUSB0" and found["bus_params"] == {
        "port": "/dev/ttyUSB0", "baudrate": 9600}
    assert status == 130 and rest == []
    assert "interrupted after" in err and "1 device found" in err and "Traceback" not in err


# ---------------------------------------------------------------- USB

def test_usb_filters_table_and_json(fake_usb):
    fake_usb.add_device("1-1", 0x303A, 0x1001, manufacturer="Espressif", product="USB JTAG/serial debug unit", serial="AB:12")
    fake_usb.add_device("1-2", 0x0403, 0x6001, manufacturer="FTDI", product="FT232R USB UART")
    table = fakeusb.run_argv(fake_usb.root, runner.call(children.cli, args=["usb", "--vid", "303a"]))
    as_json = fakeusb.run_argv(fake_usb.root, runner.call(
        children.cli, args=["usb", "--manufacturer", "FTDI", "--json"]))
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["VID:PID", "CLASS", "MANUFACTURER", "PRODUCT", "SERIAL"]
    assert lines[1:] == [lines[1]] and lines[1].split() == [
        "303a:1001", "0", "Espressif", "USB", "JTAG/serial", "debug", "unit", "AB:12"]
    [record] = [json.loads(line) for line in as_json.stdout.splitlines()]
    assert record["address"] == "0x0403:0x6001" and record["response"] is None
    assert record["bus_params"] == {"vendor": 0x0403, "product": 0x6001}
    assert record["visa_resource"] is None  # only a USBTMC interface would have one
    assert record["info"]["product"] == "FT232R USB UART"


def test_usb_watch_reports_plug_and_unplug_and_ends_on_ctrl_c(fake_usb):
    if fakeusb.namespaces_available():
        pytest.skip(fakeusb.namespaces_available())
    fake_usb.add_device("1-1", 0x303A, 0x1001, manufacturer="Espressif", product="Board A")
    proc = fakeusb.spawn_argv(fake_usb.root,
                              runner.call(children.cli_with_usb_driver,
                                          args=["usb", "--vid", "303a", "--watch"]),
                              stdin=subprocess.PIPE, bufsize=1)
    reader = Reader(proc)

    def command(**fields):
        proc.stdin.write(json.dumps(fields) + "\n")
        proc.stdin.flush()

    try:
        assert reader.next_line().split()[:2] == ["EVENT", "VID:PID"]
        assert reader.next_line().split()[:2] == ["added", "303a:1001"]
        command(op="plug", device={"name": "1-2", "vid": 0x303A, "pid": 0x1002,
                                   "product": "Board B", "serial": "B2"})
        assert reader.next_line().split()[:2] == ["added", "303a:1002"]
        command(op="plug", device={"name": "1-3", "vid": 0x0403, "pid": 0x6001})  # filtered out
        command(op="unplug", name="1-2")
        assert reader.next_line().split()[:2] == ["removed", "303a:1002"]
        proc.send_signal(signal.SIGINT)
        status, rest, err = reader.rest()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    assert status == 130 and rest == [], err
    assert "2 added, 1 removed" in err and "Traceback" not in err
