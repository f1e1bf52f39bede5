"""TCP discovery on a real link: two network namespaces joined by a veth pair.

Namespace A holds 10.214.0.1/24; namespace B holds 10.214.0.2/24 and 10.214.0.77/24
and runs TCP peers on both addresses. tessul runs inside A (`ip netns exec`), so all
of its traffic stays on the pair. The namespaces exist only for this module and are
removed at its end. Needs root and `ip netns`; skipped otherwise.
"""

import json
import os
import shutil

import pytest

from support import runner, servers
from support.loopback import without_raw_or_skip
from support.runner import ip

PEER = "10.214.0.2"
SECOND = "10.214.0.77"


class Pair:
    def __init__(self, a, b, va, vb):
        self.a, self.b, self.va, self.vb = a, b, va, vb
        self.port = None
        self.mac = None
        self.server = None

    def flush_neighbours(self):
        ip("-n", self.a, "neigh", "flush", "dev", self.va, check=False)

    def run_in_a(self, code, without_raw=False, timeout=60):
        prefix = without_raw_or_skip(without_raw)
        header = f"""
            import json, socket, struct, sys, time
            import tessul
            from support.loopback import raw_icmp_allowed
            PORT = {self.port}
            out = {{"raw": raw_icmp_allowed()}}
        """
        return runner.report(code, header=header, timeout=timeout, netns=self.a, prefix=prefix)


@pytest.fixture(scope="module")
def pair():
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    if shutil.which("ip") is None:
        pytest.skip("ip (iproute2) is not installed")
    tag = str(os.getpid() % 1_000_000)
    p = Pair(f"tslpy-{tag}-a", f"tslpy-{tag}-b", f"tpa{tag}", f"tpb{tag}")
    try:
        if ip("netns", "add", p.a, check=False).returncode != 0:
            pytest.skip("cannot create a network namespace")
        if ip("netns", "add", p.b, check=False).returncode != 0:
            pytest.skip("cannot create a network namespace")
        if ip("link", "add", p.va, "netns", p.a, "type", "veth", "peer", "name", p.vb,
               "netns", p.b, check=False).returncode != 0:
            pytest.skip("cannot create a veth pair")
        for ns in (p.a, p.b):
            ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", p.a, "addr", "add", "10.214.0.1/24", "dev", p.va)
        ip("-n", p.b, "addr", "add", f"{PEER}/24", "dev", p.vb)
        ip("-n", p.b, "addr", "add", f"{SECOND}/24", "dev", p.vb)
        ip("-n", p.a, "link", "set", p.va, "up")
        ip("-n", p.b, "link", "set", p.vb, "up")
        p.mac = json.loads(ip("-n", p.b, "-j", "link", "show", "dev", p.vb).stdout)[0]["address"]
        p.server = runner.spawn(runner.call(servers.answering_hosts, hosts=[PEER, SECOND],
                                            answer="OK\r\n"),
                                netns=p.b, stdin=runner.PIPE, stderr=None)
        p.port = int(p.server.stdout.readline())
        yield p
    finally:
        if p.server is not None:
            runner.stop(p.server)
        ip("netns", "del", p.a, check=False)  # also removes the veth pair
        ip("netns", "del", p.b, check=False)


def test_icmp_narrowing_probes_only_answering_hosts(pair):
    pair.flush_neighbours()
    report = pair.run_in_a("""
        d = tessul.TcpDiscovery(port=PORT, subnets=["10.214.0.0/24"], probe_command=b"ID?",
                                connect_timeout_ms=200, io_timeout_ms=1000, max_concurrent=8)
        started = time.monotonic()
        found = d.discover()
        out["elapsed"] = time.monotonic() - started
        out["found"] = sorted((m.address, m.response.decode(), m.info) for m in found)
    """)
    if not report["raw"]:
        pytest.skip("no raw ICMP socket inside the namespace")
    assert report["found"] == [
        [f"{PEER}:{pair.port}", "OK\r\n", {"source": "heuristic"}],
        [f"{SECOND}:{pair.port}", "OK\r\n", {}],  # found by the narrowed sweep
    ]
    # Without narrowing, 245 silent hosts at 8 attempts of 200 ms would take about 6 s;
    # with it: the priority batch, one 400 ms listening window and one alive host.
    assert report["elapsed"] < 1.5


def test_neighbour_table_candidates_carry_source_and_mac(pair):
    pair.flush_neighbours()
    report = pair.run_in_a("""
        if not out["raw"]:
            print(json.dumps(out))
            sys.exit(0)
        # One echo request to 10.214.0.77 puts it in the neighbour table.
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.settimeout(1.0)
        body = struct.pack("!BBHHH", 8, 0, 0, 0x7e57, 1)
        total = sum(struct.unpack("!4H", body))
        while total > 0xffff:
            total = (total & 0xffff) + (total >> 16)
        s.sendto(struct.pack("!BBHHH", 8, 0, ~total & 0xffff, 0x7e57, 1), ("10.214.0.77", 0))
        try:
            s.recvfrom(128)
        except socket.timeout:
            pass
        s.close()
        for use_arp in (True, False):
            d = tessul.TcpDiscovery(port=PORT, subnets=["10.214.0.0/24"], probe_command=b"ID?",
                                    connect_timeout_ms=200, io_timeout_ms=1000, max_concurrent=64,
                                    use_arp_cache=use_arp)
            out[str(use_arp)] = {m.address: m.info for m in d.discover()}
    """)
    if not report["raw"]:
        pytest.skip("no raw ICMP socket inside the namespace")
    second, peer = f"{SECOND}:{pair.port}", f"{PEER}:{pair.port}"
    assert report["True"] == {second: {"source": "arp_cache", "mac": pair.mac},
                              peer: {"source": "heuristic"}}
    assert report["False"] == {second: {}, peer: {"source": "heuristic"}}


def test_without_raw_sockets_priority_finds_still_come_first_and_labelled(pair):
    # Without the ping between them the priority batches and the walk share one stream
    # of attempts; each find still carries its label, in the order ARP, heuristic, walk.
    pair.flush_neighbours()
    report = pair.run_in_a(f"""
        # A connection to {SECOND} puts it in the neighbour table.
        socket.create_connection(("{SECOND}", PORT), timeout=2).close()
        def sweep(use_arp, streamed=False):
            d = tessul.TcpDiscovery(port=PORT, subnets=["10.214.0.0/24"], probe_command=b"ID?",
                                    connect_timeout_ms=200, io_timeout_ms=1000, max_concurrent=64,
                                    use_arp_cache=use_arp)
            if not streamed:
                return [(m.address, m.info) for m in d.discover()]
            seen = []
            d.discover_streaming(lambda m: seen.append((m.address, m.info)))
            return seen
        out["arp"] = sweep(True)  # first: only {SECOND} is in the neighbour table yet
        out["no arp"] = sweep(False)
        out["no arp, streamed"] = sweep(False, streamed=True)
    """, without_raw=True)
    assert report["raw"] is False
    second, peer = f"{SECOND}:{pair.port}", f"{PEER}:{pair.port}"
    with_arp = [[second, {"source": "arp_cache", "mac": pair.mac}], [peer, {"source": "heuristic"}]]
    without_arp = [[peer, {"source": "heuristic"}], [second, {}]]  # the walk's find last
    assert report["arp"] == with_arp
    assert report["no arp"] == without_arp
    assert report["no arp, streamed"] == without_arp


def test_silent_hosts_take_their_connect_timeouts_in_rounds(pair):
    pair.flush_neighbours()
    report = pair.run_in_a("""
        # 10.214.0.16/28: hosts .17 to .30, none of which exists, none a priority host.
        d = tessul.TcpDiscovery(port=PORT, subnets=["10.214.0.16/28"], connect_timeout_ms=100,
                                max_concurrent=4)
        started = time.monotonic()
        out["found"] = [m.address for m in d.discover()]
        out["elapsed"] = time.monotonic() - started
    """, without_raw=True)
    assert report["raw"] is False
    assert report["found"] == []
    # 14 hosts, 4 at a time, 100 ms each: 4 rounds.
    assert 0.35 <= report["elapsed"] < 1.5, report["elapsed"]
