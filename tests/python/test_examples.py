"""The example programs the README points to run and print what they promise. Each
simulates its instruments on ptys or loopback addresses (the USB one on a fake tree
in private namespaces)."""

import sys
from pathlib import Path

import pytest

from support import fakeusb, runner

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("name, expected", [
    ("scpi_tcp.py", ["127.42.1.10:5025  ACME Instruments PSU-3 (serial SN77, firmware 2.1)",
                     "127.42.1.100:5025  ACME Instruments SCOPE-4 (serial SN88, firmware 1.7)"]),
    ("scpi_serial.py", [" 19200 ACME Instruments,DMM-1,SN1234,1.0", "'baudrate': 19200"]),
    ("scpi_pyvisa.py", ["TCPIP0::127.42.4.10::5025::SOCKET {} ACME Instruments,PSU-3,SN77,2.1",
                        "::INSTR {'baud_rate': 19200} ACME Instruments,DMM-1,SN1234,1.0"]),
    ("modbus_sweep.py", ["127.42.2.200", "Modbus device at 127.42.2.10:", "register 0 = 1234"]),
    ("run_modes.py", ["discover(): ['127.42.3.100:5025', '127.42.3.10:5025']",
                      "  found 127.42.3.10:5025 b'ACME,PSU-3\\r\\n'",
                      "discover_async(): ['127.42.3.100:5025', '127.42.3.10:5025']",
                      "  added 127.42.3.100:5025", "watch() returned after token.cancel()"]),
    ("usb_board.py", []),
    ("usb_simulated.py", ["from Python: 0x303a:0x1001:F4:12:FA:00:11:22",
                          "303a:1001  0      Espressif"]),
])
def test_example_runs(name, expected):
    if name == "usb_simulated.py" and fakeusb.namespaces_available():
        pytest.skip(fakeusb.namespaces_available())
    args = ["--once"] if name == "usb_board.py" else []
    done = runner.run([sys.executable, str(EXAMPLES / name), *args], timeout=60,
                      stdin=runner.DEVNULL)
    assert done.returncode == 0, done.stderr
    for text in expected:
        assert text in done.stdout, done.stdout
