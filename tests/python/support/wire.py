"""A slow, lossy wire between two veth ends, for the imperfect-network labs.

The machine's kernel has no netem, so the delay is made here: a process in a namespace
of its own (the "wire" namespace) holds two packet sockets, one on each of two veth
devices whose other ends sit in the scanner's and the lab's namespaces, and copies
every frame that arrives on one to the other after `delay_ms` (half the round trip;
each direction is delayed alike). It can also drop a share of the frames of each
direction by a seeded random sequence, so that a test's losses are the same from run
to run as far as the frames' order is (the bench drops with nftables instead).

The frames are read and written with a virtio-net header (PACKET_VNET_HDR): a frame
the sending kernel left for the device to checksum (veth offloads it) is written on
with the same note, so that the receiving kernel accepts it without the checksum ever
being filled in. Frames go out in arrival order, each direction a queue of its own.

Only frames that arrive at a device are copied (the copies this process writes are
seen leaving and ignored). It prints "ready" once both sockets are bound, and on
stdin's close prints one JSON line of counts ({"a": {"seen", "dropped", "lost_in_kernel",
"most_late_ms"}, "b": ...}: frames seen arriving, dropped on purpose, dropped by the
kernel for want of queue room, and the most a frame went out later than its delay asked,
which bursts of thousands of frames cost this single-threaded copier) and ends.
"""

from __future__ import annotations

import collections
import json
import os
import random
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_VNET_HDR = 15
PACKET_STATISTICS = 6
SO_RCVBUFFORCE = 33
SO_SNDBUFFORCE = 32
BUFFER = 64 * 1024 * 1024


def _open(device: str) -> socket.socket:
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
    for option in (SO_RCVBUFFORCE, SO_SNDBUFFORCE):
        try:
            s.setsockopt(socket.SOL_SOCKET, option, BUFFER // 2)
        except OSError:
            pass
    s.bind((device, ETH_P_ALL))
    s.setblocking(False)
    return s


def _kernel_drops(s: socket.socket) -> int:
    """Frames the kernel dropped on this socket's queue since the last call."""
    try:
        packets, drops = struct.unpack("II", s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        return drops
    except OSError:
        return 0


def run(a: str, b: str, delay_ms: float = 0.0, loss_percent: float = 0.0, seed: int = 1) -> None:
    """Copies frames between devices a and b (see the module's note) until stdin closes."""
    sockets = {"a": _open(a), "b": _open(b)}
    other = {"a": "b", "b": "a"}
    # One random sequence per direction, so that one direction's traffic does not shift
    # the other's losses.
    rng = {"a": random.Random(seed * 2 + 1), "b": random.Random(seed * 2 + 2)}
    queues: dict[str, collections.deque] = {"a": collections.deque(), "b": collections.deque()}
    counts = {k: {"seen": 0, "dropped": 0, "lost_in_kernel": 0, "most_late_ms": 0.0}
              for k in sockets}
    delay = delay_ms / 1000.0
    share = loss_percent / 100.0
    for s in sockets.values():
        _kernel_drops(s)  # the counter reads and resets
    print("ready", flush=True)
    poller = select.poll()
    stdin = sys.stdin.fileno()
    poller.register(stdin, select.POLLIN | select.POLLHUP)
    by_fd = {}
    for name, s in sockets.items():
        poller.register(s.fileno(), select.POLLIN)
        by_fd[s.fileno()] = name
    while True:
        now = time.monotonic()
        # Send what is due, direction by direction, in arrival order.
        soonest = None
        for name, q in queues.items():
            out = sockets[other[name]]
            while q and q[0][0] <= now:
                late = (time.monotonic() - q[0][0]) * 1000
                if late > counts[name]["most_late_ms"]:
                    counts[name]["most_late_ms"] = round(late, 1)
                try:
                    out.send(q[0][1])
                except BlockingIOError:
                    break
                except OSError:
                    pass
                q.popleft()
            if q:
                soonest = q[0][0] if soonest is None else min(soonest, q[0][0])
        wait = -1 if soonest is None else max(0, int((soonest - time.monotonic()) * 1000))
        for fd, events in poller.poll(wait if wait < 0 else min(wait, 1000)):
            if fd == stdin:
                if not os.read(stdin, 4096):
                    for name, s in sockets.items():
                        counts[name]["lost_in_kernel"] += _kernel_drops(s)
                    print(json.dumps(counts), flush=True)
                    return
                continue
            name = by_fd[fd]
            s = sockets[name]
            arrived = time.monotonic()
            for _ in range(256):
                try:
                    data, address = s.recvfrom(65536 + 16)
                except BlockingIOError:
                    break
                if address[2] == PACKET_OUTGOING:
                    continue
                counts[name]["seen"] += 1
                if share and rng[name].random() < share:
                    counts[name]["dropped"] += 1
                    continue
                queues[name].append((arrived + delay, data))
            counts[name]["lost_in_kernel"] += _kernel_drops(s)


if __name__ == "__main__":
    kw = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    run(**kw)
