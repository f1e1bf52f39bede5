"""Small children the tests start with `runner.call`. Nothing here imports tessul at
module level: some children set things up before the import."""

from __future__ import annotations

import json
import logging
import os
import sys
import threading


def cli(args: list[str]) -> None:
    """The command line with args, its exit status the child's."""
    from tessul_cli import main

    sys.exit(main(args))


def cli_with_usb_driver(args: list[str]) -> None:
    """The command line with args in a fake USB environment, while a driver thread
    plugs and unplugs devices on JSON commands read from stdin."""
    from support import fakeusb
    from tessul_cli import main

    tree = fakeusb.FakeUsbTree("/sys")

    def driver():
        seq = 3000
        for line in sys.stdin:
            cmd = json.loads(line)
            seq += 100
            try:
                if cmd["op"] == "plug":
                    fakeusb.wait_for_listener()
                    tree.add_device(**cmd["device"])
                    fakeusb.send_uevents(tree.plug_uevents(cmd["device"]["name"], seq))
                elif cmd["op"] == "unplug":
                    payloads = tree.unplug_uevents(cmd["name"], seq)
                    tree.remove_device(cmd["name"])
                    fakeusb.send_uevents(payloads)
            except Exception as e:
                print("driver:", type(e).__name__, e, file=sys.stderr, flush=True)

    threading.Thread(target=driver, daemon=True).start()
    sys.exit(main(args))


def list_in_every_mode(cls: str, transport: str, cases: dict[str, list]) -> None:
    """For each case (name: [positional args, keyword args] of discovery class `cls`),
    lists with discover(), discover_streaming() (returned and seen) and
    discover_async(); prints them all as JSON: per match its address, response, info
    and whether its transport is the Transport member named `transport`."""
    import asyncio

    import tessul

    member = getattr(tessul.Transport, transport)

    def show(ms):
        return [[m.address, m.response, m.info, m.transport is member] for m in ms]

    out = {}
    for name, (args, kwargs) in cases.items():
        d = getattr(tessul, cls)(*args, **kwargs)
        seen: list = []

        async def run_async():
            return await d.discover_async()
        out[name] = {
            "discover": show(d.discover()),
            "streaming": show(d.discover_streaming(seen.append)),
            "seen": show(seen),
            "async": show(asyncio.run(run_async())),
        }
    print(json.dumps(out))


def usb_match_details() -> None:
    """Prints, as JSON by address, the derived fields of every USB device listed."""
    import tessul

    out = {}
    for m in tessul.UsbDiscovery().discover():
        out[m.address] = {"vendor_id": m.vendor_id, "product_id": m.product_id,
                          "is_hid": m.is_hid, "bus_params": list(m.bus_params().items()),
                          "repr": repr(m)}
    print(json.dumps(out))


def serial_streaming_order_and_errors() -> None:
    """Streams the port list through a callback slow at first (the run has to wait for
    it), then through one that raises; prints what each saw, as JSON, with the plain
    list for comparison."""
    import time

    import tessul

    d = tessul.SerialDiscovery()
    seen: list = []

    def slow(m):
        if len(seen) < 3:
            time.sleep(0.05)
        seen.append(m)
    result = d.discover_streaming(slow)
    first = [m.address for m in seen]
    same = result == seen and all(a is not b for a, b in zip(result, seen))

    class Boom(Exception):
        pass
    calls = []

    def explode(m):
        calls.append(m.address)
        raise Boom()
    raised = False
    try:
        d.discover_streaming(explode)
    except Boom:
        raised = True
    print(json.dumps({"seen": first, "same": same, "raised": raised, "calls": calls,
                      "listed": [m.address for m in d.discover()]}))


def import_report(pin_one_cpu: bool) -> None:
    """Imports tessul and prints, as JSON, the names of every thread besides the main
    one (read right after the import returns) and the log records that reached the
    "tessul" logger."""
    events = []

    class Keep(logging.Handler):
        def emit(self, record):
            events.append({
                "logger": record.name,
                "level": record.levelno,
                "message": record.getMessage(),
                "value": getattr(record, "value", None),
                "error": getattr(record, "error", None),
                "target": getattr(record, "target", None),
            })

    log = logging.getLogger("tessul")
    log.addHandler(Keep())
    log.setLevel(logging.DEBUG)
    if pin_one_cpu:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

    import tessul  # noqa: F401

    threads = []
    for tid in sorted(os.listdir("/proc/self/task"), key=int):
        if int(tid) != os.getpid():
            with open(f"/proc/self/task/{tid}/comm", "rb") as f:
                threads.append(f.read().rstrip(b"\n").decode("utf-8", "replace"))
    print(json.dumps({"threads": threads, "events": events}))
