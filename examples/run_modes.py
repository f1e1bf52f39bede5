"""The four ways to run a discovery, on simulated TCP instruments: discover(),
discover_streaming(callback), await discover_async() and watch() with a
CancellationToken. The same four exist on SerialDiscovery and UsbDiscovery."""

import asyncio
import threading

import tessul
from simlab import network_instrument

stop = threading.Event()
network_instrument(stop, "127.42.3.10", b"ACME,PSU-3\r\n")
network_instrument(stop, "127.42.3.100", b"ACME,SCOPE-4\r\n")

token = tessul.CancellationToken()
lab = tessul.TcpDiscovery(port=5025, probe_command=b"*IDN?\n", subnets=["127.42.3.0/24"],
                          cancellation_token=token)

# 1. Blocking: a list when the run ends.
print("discover():", sorted(m.address for m in lab.discover()))

# 2. Streaming: the callback runs (on this thread) as each device is found.
lab.discover_streaming(lambda m: print("  found", m.address, m.response))


# 3. asyncio: await it, gather several, or bound it with a timeout.
async def main() -> list[tessul.DeviceMatch]:
    return await asyncio.wait_for(lab.discover_async(), timeout=30)

print("discover_async():", sorted(m.address for m in asyncio.run(main())))


# 4. Watching: on_added / on_removed as devices come and go, polled every
# interval_ms, until the token is cancelled (here from a timer thread; a GUI button
# or a signal handler would do the same).
def added(m: tessul.DeviceMatch) -> None:
    print("  added", m.address)
    if m.address.startswith("127.42.3.100"):
        threading.Timer(0.5, token.cancel).start()


lab.watch(added, lambda m: print("  removed", m.address), 200)
print("watch() returned after token.cancel()")
token.reset()  # the token stays cancelled until reset; later runs would stop at once
stop.set()
