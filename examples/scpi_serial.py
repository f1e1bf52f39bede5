"""Recipe: a SCPI instrument answering "*IDN?" on a serial port.

The simulated instrument is a pseudo-terminal that answers at 19200 baud only; the
discovery tries 9600 first, then 19200. For real ports, drop the simulation,
`preferred_port` and `port_filter` (or set port_filter="ttyUSB" to try only USB
adapters)."""

import threading

import tessul
from simlab import serial_instrument

stop = threading.Event()
pty = serial_instrument(stop, b"ACME Instruments,DMM-1,SN1234,1.0\r\n", rate=19200)

scpi = tessul.SerialDiscovery(
    probe_command=b"*IDN?\n",
    baud_rates=[9600, 19200],         # tried in order; the first answer wins
    timeout_ms=300,                   # read window per rate
    response_terminator=b"\r\n",      # stop reading once the line ends
    preferred_port=pty,               # tried first
    port_filter="no such port",       # ...and no real port is swept after it
)
for m in scpi.discover():
    print(m.address, m.baud_rate, (m.response or b"").decode().strip())
    print("open it with pyserial: serial.Serial(**", m.bus_params(), ")", sep="")
stop.set()
