"""Recipe: find a board by its USB vendor id, then react to plug and unplug.

Reads the kernel's USB device list (nothing is opened). Run it on a machine with
boards attached, e.g. Espressif (0x303A) boards; Ctrl+C ends the watch.

    python examples/usb_board.py            # list, then watch until Ctrl+C
    python examples/usb_board.py --once     # list only
"""

import sys

import tessul

VID = 0x303A  # Espressif

token = tessul.CancellationToken()
boards = tessul.UsbDiscovery(vid=VID, cancellation_token=token)

for m in boards.discover():
    print(f"{m.address}  {m.info.get('product', '?')}  open with: {m.bus_params()}")

if "--once" not in sys.argv:
    print("watching for plugs and unplugs; Ctrl+C to stop")
    try:
        boards.watch(lambda m: print("plugged  ", m.address, m.info.get("product", "")),
                     lambda m: print("unplugged", m.address),
                     None)  # interval_ms: ignored by USB, events arrive as they happen
    except KeyboardInterrupt:
        token.cancel()
        print("stopped")
