"""A tour of tessul: find simulated instruments over serial and TCP/IP.

Starts a serial instrument on a pseudo-terminal (it answers "*IDN?" at 19200 baud)
and three network instruments on loopback addresses (SCPI-style servers on port
5025), finds them in each run mode, prints what was found, and stops them. It opens
no real serial port and sends nothing beyond 127.0.0.0/8.
"""

import asyncio
import threading
import time

import tessul
from simlab import network_instrument, serial_instrument

IDN = b"*IDN?\n"


def show(title: str, matches: list[tessul.DeviceMatch]) -> None:
    print(f"{title}:")
    print(f"   {'transport':9}  {'address':22}  {'answer':40}  details")
    for m in matches:
        answer = (m.response or b"").decode(errors="replace").strip()
        details = ", ".join(f"{k}={v}" for k, v in sorted(m.info.items()))
        transport = str(m.transport).removeprefix("Transport.")
        print(f"   {transport:9}  {m.address:22}  {answer:40}  {details}")
    print()


def main() -> None:
    stop = threading.Event()
    port = serial_instrument(stop)
    instruments = {
        "127.42.0.10": b"ACME Instruments,PSU-3,SN77,2.1",
        "127.42.0.100": b"ACME Instruments,SCOPE-4,SN88,1.7",
        "127.42.0.123": b"ACME Instruments,LOAD-2,SN99,0.9",
    }
    for address, identity in instruments.items():
        network_instrument(stop, address, identity + b"\r\n")

    serial = tessul.SerialDiscovery(
        probe_command=IDN,
        baud_rates=[9600, 19200, 115200],
        timeout_ms=500,
        response_terminator=b"\r\n",
        preferred_port=port,
        port_filter="no port has this name",  # sweep nothing else: only the simulated port is probed
    )
    network = tessul.TcpDiscovery(
        port=5025,
        probe_command=IDN,
        subnets=["127.42.0.0/24"],  # loopback only
        use_arp_cache=False,
        io_timeout_ms=300,
    )

    print("tessul publishes:", ", ".join(tessul.__all__))
    print("Serial ports on this machine (listed, not opened):",
          [m.address for m in tessul.SerialDiscovery().discover()])
    print("Subnets a TCP discovery would sweep by default:", tessul.local_subnets())
    print()

    started = time.monotonic()
    found = serial.discover()
    show(f"discover() in {time.monotonic() - started:.2f} s, serial", found)
    started = time.monotonic()
    found = network.discover()
    show(f"discover() in {time.monotonic() - started:.2f} s, TCP on 127.42.0.0/24", found)

    streamed: list[tessul.DeviceMatch] = []
    network.discover_streaming(streamed.append)
    print("discover_streaming() called back for:", [m.address for m in streamed])

    async def both() -> tuple[list[tessul.DeviceMatch], list[tessul.DeviceMatch]]:
        return await asyncio.gather(serial.discover_async(), network.discover_async())

    serial_async, network_async = asyncio.run(both())
    print("await discover_async() on both at once:",
          [m.address for m in serial_async + network_async])

    preferred = tessul.TcpDiscovery(port=5025, probe_command=IDN, preferred_host="127.42.0.123")
    print("preferred_host=127.42.0.123 (no sweep needed):",
          [(m.address, m.info) for m in preferred.discover()])
    print("bus_params() of the serial find:", serial.discover()[0].bus_params())
    stop.set()


if __name__ == "__main__":
    main()
