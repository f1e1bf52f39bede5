"""The far side of a veth link, for multicast discovery tests and benchmarks.

Run inside a network namespace (`ip netns exec NS python multicast_peers.py CONFIG`),
never on the machine's own network: it joins multicast groups and answers queries.
CONFIG is JSON with these keys:

- "iface": the namespace's own address on the link (groups are joined on it, and the
  proper answers are sent from it);
- "tcp_hosts": addresses (all local to the namespace) where TCP peers listen, on one
  common port, answering every connection with "reply" (default "OK\\r\\n");
- "multicast" (default true): whether to run the two responders below;
- "stray" (optional): a further local address, for instance a link-local one, from
  which every answer is repeated: the querier must ignore those;
- "mdns_answers" (default 2), "ssdp_answers" (default 3): datagrams per answer;
- "lifetime" (default 300): seconds after which the script ends on its own.

The mDNS responder joins 224.0.0.251 and listens on port 5353; for each datagram that
is exactly the DNS-SD service enumeration query it sends "mdns_answers" small DNS
responses to the sender's address and port. The stray address sends as many to the
sender and as many to the group (224.0.0.251:5353). The SSDP responder joins
239.255.255.250 and listens on port 1900; for each datagram that is exactly the
M-SEARCH for ssdp:all it sends "ssdp_answers" unicast HTTP replies to the sender,
and the stray address as many again. Every datagram received is recorded, whatever
its content.

The script prints one line of JSON, {"port": P} (the TCP peers' port) or {"error":
...}, then reads commands from stdin, one a line:

- "stats": prints one line of JSON with what happened since the previous "stats":
  {"mdns": [[sender, port, hex], ...], "ssdp": [...], "tcp": {host: [hex of the
  bytes each connection sent], ...}, "sent": {"mdns": n, "ssdp": n, "stray": n},
  "send_errors": [...]};
- end of input: the script ends.
"""

from __future__ import annotations

import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.loopback import Peers, answer  # noqa: E402

MDNS_GROUP, MDNS_PORT = "224.0.0.251", 5353
SSDP_GROUP, SSDP_PORT = "239.255.255.250", 1900
MDNS_QUERY = bytes.fromhex(
    "000000000001000000000000"
    "095f7365727669636573075f646e732d7364045f756470056c6f63616c00"
    "000c0001")
SSDP_SEARCH = (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
               b"MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n")
# A DNS response header with no records: ID 0, flags QR|AA, all counts 0.
MDNS_ANSWER = bytes.fromhex("000084000000000000000000")
SSDP_TYPES = [b"upnp:rootdevice", b"urn:schemas-upnp-org:device:Basic:1",
              b"urn:schemas-upnp-org:service:Dummy:1"]


def group_member(group: str, port: int, iface: str) -> socket.socket:
    """A socket bound to the group's address (so it sees only the group's traffic),
    member of the group on the interface that holds `iface`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((group, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(iface)))
    s.setblocking(False)
    return s


def sender(address: str, port: int = 0, multicast: bool = False) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    if multicast:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def ssdp_reply(location_host: str, n: int) -> bytes:
    st = SSDP_TYPES[n % len(SSDP_TYPES)]
    return (b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
            b"LOCATION: http://" + location_host.encode() + b"/desc.xml\r\n"
            b"ST: " + st + b"\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::" + st +
            b"\r\n\r\n")


class State:
    def __init__(self, peers):
        self.peers = peers
        self.seen_tcp = {h: 0 for h in peers.peers} if peers else {}
        self.reset()

    def reset(self):
        self.mdns, self.ssdp, self.errors = [], [], []
        self.sent = {"mdns": 0, "ssdp": 0, "stray": 0}

    def report(self) -> dict:
        tcp = {}
        if self.peers:
            for host, peer in self.peers.peers.items():
                with peer._lock:
                    conns = list(peer.connections)
                tcp[host] = [c.received.hex() for c in conns[self.seen_tcp[host]:]]
                self.seen_tcp[host] = len(conns)
        out = {"mdns": self.mdns, "ssdp": self.ssdp, "tcp": tcp, "sent": self.sent,
               "send_errors": self.errors}
        self.reset()
        return out


def send(state, sock, data, to, key):
    try:
        sock.sendto(data, to)
        state.sent[key] += 1
    except OSError as e:
        state.errors.append(f"{key} to {to}: {e}")


def main():
    config = json.loads(sys.argv[1])
    iface = config["iface"]
    stray = config.get("stray")
    lifetime = float(config.get("lifetime", 300))
    mdns_answers = int(config.get("mdns_answers", 2))
    ssdp_answers = int(config.get("ssdp_answers", 3))
    reply = config.get("reply", "OK\r\n").encode("latin-1")
    deadline = time.monotonic() + lifetime
    try:
        peers = Peers(config["tcp_hosts"], answer(reply), lifetime=lifetime) \
            if config.get("tcp_hosts") else None
        listeners = {}
        if config.get("multicast", True):
            listeners["mdns"] = group_member(MDNS_GROUP, MDNS_PORT, iface)
            listeners["ssdp"] = group_member(SSDP_GROUP, SSDP_PORT, iface)
            mdns_out = sender(iface, MDNS_PORT)
            ssdp_out = sender(iface)
            stray_out = sender(stray, 0, multicast=True) if stray else None
    except OSError as e:
        print(json.dumps({"error": f"set-up failed: {e}"}), flush=True)
        return
    state = State(peers)
    print(json.dumps({"port": peers.port if peers else None}), flush=True)

    by_fd = {s.fileno(): (name, s) for name, s in listeners.items()}
    stdin = sys.stdin.fileno()
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([stdin, *by_fd], [], [],
                                       max(0.0, min(0.5, deadline - time.monotonic())))
            # Datagrams first, so that a "stats" read together with them reports them.
            for fd in ready:
                if fd == stdin:
                    continue
                name, s = by_fd[fd]
                for _ in range(64):  # bounded drain
                    try:
                        data, (src, sport) = s.recvfrom(4096)
                    except BlockingIOError:
                        break
                    getattr(state, name).append([src, sport, data.hex()])
                    if name == "mdns" and data == MDNS_QUERY:
                        for _ in range(mdns_answers):
                            send(state, mdns_out, MDNS_ANSWER, (src, sport), "mdns")
                        if stray_out is not None:
                            for _ in range(mdns_answers):
                                send(state, stray_out, MDNS_ANSWER, (src, sport), "stray")
                                send(state, stray_out, MDNS_ANSWER, (MDNS_GROUP, MDNS_PORT),
                                     "stray")
                    elif name == "ssdp" and data == SSDP_SEARCH:
                        for n in range(ssdp_answers):
                            send(state, ssdp_out, ssdp_reply(iface, n), (src, sport), "ssdp")
                        if stray_out is not None:
                            for n in range(ssdp_answers):
                                send(state, stray_out, ssdp_reply(stray, n), (src, sport),
                                     "stray")
            if stdin in ready:
                line = sys.stdin.readline()
                if not line:
                    break
                if line.strip() == "stats":
                    print(json.dumps(state.report()), flush=True)
    finally:
        for s in listeners.values():
            s.close()
        if peers:
            peers.close()


if __name__ == "__main__":
    main()
