"""Recipe: a Modbus TCP port sweep.

Modbus TCP devices listen on port 502. A sweep without a probe command finds every
open port; with a request it keeps only devices that answer it. Here three
simulated devices sit on loopback: two answer Modbus, one only has the port open.
(Binding port 502 needs root, so the simulation uses 1502 otherwise.)"""

import os
import struct
import threading

import tessul
from simlab import network_instrument

PORT = 502 if os.geteuid() == 0 else 1502
# Read Holding Registers: transaction 1, protocol 0, length 6, unit 1, function 3,
# start 0, count 1.
READ_REGISTER = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 1)
REPLY = struct.pack(">HHHBBBH", 1, 0, 5, 1, 3, 2, 1234)

stop = threading.Event()
network_instrument(stop, "127.42.2.10", REPLY, port=PORT)
network_instrument(stop, "127.42.2.100", REPLY, port=PORT)
network_instrument(stop, "127.42.2.200", None, port=PORT)   # port open, never answers

open_ports = tessul.TcpDiscovery(port=PORT, subnets=["127.42.2.0/24"], io_timeout_ms=200)
print("open:", sorted(m.address for m in open_ports.discover()))

modbus = tessul.TcpDiscovery(port=PORT, subnets=["127.42.2.0/24"], probe_command=READ_REGISTER,
                             io_timeout_ms=300)
for m in sorted(modbus.discover()):
    answer = m.response or b""
    function, value = answer[7], struct.unpack(">H", answer[9:11])[0]
    print(f"Modbus device at {m.address}: function {function}, register 0 = {value}")
stop.set()
