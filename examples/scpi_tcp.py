"""Recipe: SCPI instruments answering "*IDN?" on TCP port 5025.

Two simulated instruments listen on loopback addresses; the sweep finds both. For a
real lab, drop the simulation and name your subnet (or leave `subnets` out to sweep
the host's own networks)."""

import threading

import tessul
from simlab import network_instrument

stop = threading.Event()
network_instrument(stop, "127.42.1.10", b"ACME Instruments,PSU-3,SN77,2.1\r\n")
network_instrument(stop, "127.42.1.100", b"ACME Instruments,SCOPE-4,SN88,1.7\r\n")

scpi = tessul.TcpDiscovery(
    port=5025,
    probe_command=b"*IDN?\n",
    subnets=["127.42.1.0/24"],      # a real lab: its own subnet, or leave subnets out
    response_filter=b"ACME",        # only answers naming the maker count
)
for m in sorted(scpi.discover()):
    maker, model, serial, firmware = (m.response or b"").decode().strip().split(",")
    print(f"{m.host}:{m.port}  {maker} {model} (serial {serial}, firmware {firmware})")
stop.set()
