"""A short tour of tessul.

Starts a simulated instrument on a pseudo-terminal (it answers "*IDN?" at 19200
baud), finds it with a SerialDiscovery in each run mode, and shows the host's subnets
and what a found device looks like. Touches no real serial port and sends no
network traffic.
"""

import asyncio
import os
import select
import termios
import threading
import time

import tessul


def simulated_instrument(stop: threading.Event) -> str:
    """Serves a pty whose device answers '*IDN?' at 19200 baud; returns its path."""
    master, slave = os.openpty()
    path = os.ttyname(slave)

    def serve():
        pending = b""
        while not stop.is_set():
            if not select.select([master], [], [], 0.05)[0]:
                continue
            try:
                pending += os.read(master, 256)
            except OSError:
                time.sleep(0.05)
                continue
            if b"*IDN?\n" in pending:
                pending = b""
                if termios.tcgetattr(master)[5] == termios.B19200:
                    os.write(master, b"ACME Instruments,DMM-1,SN1234,1.0\r\n")
        os.close(master)
        os.close(slave)

    threading.Thread(target=serve, daemon=True).start()
    return path


def main() -> None:
    print("tessul publishes:", ", ".join(tessul.__all__))
    print()
    print("Serial ports on this machine (listed, not opened):")
    for m in tessul.SerialDiscovery().discover():
        print("  ", m.address)

    stop = threading.Event()
    port = simulated_instrument(stop)
    discovery = tessul.SerialDiscovery(
        probe_command=b"*IDN?\n",
        baud_rates=[9600, 19200, 115200],
        timeout_ms=500,
        response_terminator=b"\r\n",
        preferred_port=port,
        port_filter="\x00",  # sweep nothing else: only the simulated port is probed
    )
    print()
    print(f"Probing the simulated instrument on {port}:")
    started = time.monotonic()
    found = discovery.discover()
    print(f"   discover() in {time.monotonic() - started:.3f} s:")
    for m in found:
        print("     ", m)
        print("      bus_params() ->", m.bus_params())
    discovery.discover_streaming(lambda m: print("   discover_streaming() callback:", m.response))

    async def run_async():
        return await discovery.discover_async()

    print("   await discover_async():", [m.info for m in asyncio.run(run_async())])
    stop.set()

    print()
    print("Subnets a TCP discovery would sweep by default:", tessul.local_subnets())


if __name__ == "__main__":
    main()
