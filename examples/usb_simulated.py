"""A simulated USB board, found from Python and from the command line.

Builds a made-up USB device tree (the one the tests use, tests/python/support/fakeusb.py)
and runs discovery in a child process that sees it as /sys, in private mount and
network namespaces. Needs root (for the namespaces); touches no real device.

    sudo .venv/bin/python examples/usb_simulated.py
"""

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from support import fakeusb  # noqa: E402

if os.geteuid() != 0:
    sys.exit("needs root: the simulated tree is mounted over /sys in a private namespace")

with tempfile.TemporaryDirectory() as folder:
    tree = fakeusb.FakeUsbTree(Path(folder) / "sys")
    tree.add_device("1-1", 0x303A, 0x1001, manufacturer="Espressif",
                    product="USB JTAG/serial debug unit", serial="F4:12:FA:00:11:22")
    tree.add_device("1-2", 0x0403, 0x6001, manufacturer="FTDI", product="FT232R USB UART")

    python = fakeusb.run(tree.root, """
import tessul
for m in tessul.UsbDiscovery(vid=0x303A).discover():
    print("from Python:", m.address, m.info["product"], m.bus_params())
""")
    command = fakeusb.run(tree.root, """
import sys
from tessul_cli import main
sys.exit(main(["usb", "--vid", "303a"]))
""")
    print(python.stdout + python.stderr, end="")
    print("from the command line (tessul usb --vid 303a):")
    print(command.stdout + command.stderr, end="")
