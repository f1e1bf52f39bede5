"""The command's Windows side where it can be tried on Linux: that the command imports
and runs with nothing POSIX-only, its VISA names for COM ports, and its hint for a port
another program holds. The rest runs on Windows' own Python under Wine, from the
installed Windows wheel (tests/windows/python/wheel_test.py)."""

import sys

import pytest
from tessul import DeviceMatch, Transport

from support import runner
from tessul_cli.output import visa_resource

POSIX_ONLY = ["fcntl", "grp", "pwd", "termios", "pty", "resource"]


def test_command_runs_without_posix_modules():
    # As on Windows: the platform says win32 and the POSIX-only modules do not import
    # (set to None in sys.modules, an import of them fails). The standard library's
    # modules that pick their parts by platform are imported first, as this one is.
    code = ("import sys, argparse, importlib.metadata, json, socket, ctypes.wintypes\n"
            f"for name in {POSIX_ONLY!r}: sys.modules[name] = None\n"
            "sys.platform = 'win32'\n"
            "import tessul_cli\n"
            "from tessul_cli import system\n"
            "print(system.unopenable.__module__)\n"
            "from tessul_cli import instruments, lxi\n"
            "tessul_cli.build_parser().parse_args(['instruments', '--budget', '3'])\n"
            "tessul_cli.main(['--version'])\n")
    done = runner.run([sys.executable, "-c", code], timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["tessul_cli.system.windows", "tessul",
                                   done.stdout.split()[-1]]


@pytest.mark.parametrize(("address", "name"), [
    ("COM3", "ASRL3::INSTR"),
    ("COM42", "ASRL42::INSTR"),
    ("com12", "ASRL12::INSTR"),      # Windows' names are not case-sensitive
    ("COM007", "ASRLCOM007::INSTR"),  # not a name Windows gives: left whole
    ("/dev/ttyUSB0", "ASRL/dev/ttyUSB0::INSTR"),
])
def test_visa_names_of_serial_ports(address, name):
    assert visa_resource(DeviceMatch(Transport.Serial, address, b"OK", {})) == name


def test_pyvisa_reads_a_com_port_name_as_its_board_number():
    rname = pytest.importorskip("pyvisa.rname", reason="pyvisa is not installed")
    parsed = rname.parse_resource_name("ASRL42::INSTR")
    assert (parsed.interface_type, str(parsed.board)) == ("ASRL", "42")


@pytest.mark.parametrize(("ports", "says"), [
    (["COM3"], "the serial port COM3 is open in another program"),
    (["COM3", "COM10"], "the serial ports COM3, COM10 are open in another program"),
])
def test_windows_hint_for_held_ports(ports, says, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    from tessul_cli.system import windows

    monkeypatch.setattr(windows, "_held", lambda port: port in ports)
    held = windows.unopenable(["COM1", *ports, ports[0]])
    assert held == ports  # in order, once each, the free COM1 left out
    assert windows.access_hint(held).startswith(says)
