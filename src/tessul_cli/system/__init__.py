"""What the command asks of the operating system, behind one small interface with a
module per system: `linux` and `windows`, the systems the extension is built for.
Only the module of the running system is imported, so that nothing of another
system's (fcntl, grp and pwd on Linux; ctypes' Windows DLLs on Windows) is needed.

    multicast_interfaces()  the interfaces the mDNS and SSDP stages would send on, by
                            name, or None where this system cannot tell
    MDNS_PORT_HOLDER        how a user sees which program holds UDP port 5353
    unopenable(ports)       the listed serial ports this process cannot open now
    access_hint(ports)      one line saying why those ports cannot be opened, and
                            what would let them
    serial_ports(...)       the serial ports with their USB identity (tessul_cli.attached)
    usb_instruments(...)    the USBTMC interfaces of the connected USB devices
"""

from __future__ import annotations

import sys

if sys.platform == "win32":
    from .windows import (MDNS_PORT_HOLDER, access_hint, multicast_interfaces, serial_ports,
                          unopenable, usb_instruments)
else:
    from .linux import (MDNS_PORT_HOLDER, access_hint, multicast_interfaces, serial_ports,
                        unopenable, usb_instruments)

__all__ = ["MDNS_PORT_HOLDER", "access_hint", "multicast_interfaces", "serial_ports",
           "unopenable", "usb_instruments"]
