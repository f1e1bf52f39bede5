"""TCP discovery with its mDNS and SSDP stages, and with subnets detected from the
interfaces, on real links between network namespaces.

Multicast: namespace A (10.217.0.1/24, where tessul runs) and namespace B
(10.217.0.7/24 and the link-local 169.254.10.20/16) are joined by a veth pair. A
routes 224.0.0.0/4 over the pair, so the group's default interface is the veth. B
runs multicast_peers.py: an mDNS responder (2 answers per query), an SSDP responder
(3 answers per search) and TCP peers on both addresses; every answer is repeated from
169.254.10.20, which the querier must ignore. Inside A, the child itself answers
each query it sees from 127.0.0.1 and listens on 127.0.0.1 too: loopback senders must
be ignored as well.

Two cards: namespace E has a card to F and one without multicast to G, and no route
beyond their subnets; F and G both run multicast_peers.py.

Detection: namespace C holds 10.99.1.37/24 and 10.20.30.40/16 on its veth, namespace
D holds 10.99.1.200, 10.20.30.99 and 10.20.31.5 with TCP peers on all three.

Every namespace (and with it its veth end) is made for this module, named uniquely
for the run and removed by a finalizer. No datagram is sent outside them. Needs root
and `ip netns`; skipped otherwise.
"""

import json
import os
import secrets
import select
import shutil
import sys
import textwrap
import time

import pytest

from support import runner
from support.loopback import without_raw_or_skip
from support.runner import ip

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS_SCRIPT = os.path.join(HERE, "support", "multicast_peers.py")

A_ADDR = "10.217.0.1"
PEER = "10.217.0.7"
NET = "10.217.0.0/24"
STRAY = "169.254.10.20"
PROBE = b"ID?\n"

MDNS_QUERY = bytes.fromhex(
    "00000000000100000000000009"
    "5f7365727669636573075f646e732d7364045f756470056c6f63616c00"
    "000c0001")
SSDP_SEARCH = (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
               b"MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n")

C_ADDRS = ["10.99.1.37/24", "10.20.30.40/16"]
D_HOSTS = ["10.99.1.200", "10.20.30.99", "10.20.31.5"]
D_ADDRS = ["10.99.1.200/24", "10.20.30.99/16", "10.20.31.5/16"]


def test_fixed_datagrams_have_their_sizes():
    assert len(MDNS_QUERY) == 46
    assert len(SSDP_SEARCH) == 94


def _readline(proc, timeout):
    """One line of a child's stdout, waiting at most `timeout` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise AssertionError(f"no answer from the peer process within {timeout} s")
    line = proc.stdout.readline()
    if not line:
        raise AssertionError(f"the peer process ended: {proc.stderr.read()[-2000:]}")
    return json.loads(line)


class Far:
    """multicast_peers.py running in a namespace; stats() asks what it saw."""

    def __init__(self, ns, config, request):
        self.proc = runner.spawn([sys.executable, PEERS_SCRIPT, json.dumps(config)], netns=ns,
                                 stdin=runner.PIPE)
        request.addfinalizer(self.close)
        first = _readline(self.proc, 30)
        if "error" in first:
            raise AssertionError(first["error"])
        self.port = first["port"]

    def stats(self, settle=0.15):
        time.sleep(settle)  # lets datagrams still on the link arrive
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        return _readline(self.proc, 10)

    def close(self):
        runner.stop(self.proc)


def _need_netns():
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    if shutil.which("ip") is None:
        pytest.skip("ip (iproute2) is not installed")


def _link_pair(request, tag, role):
    """Two new namespaces joined by a veth pair, each removed by a finalizer; the
    names carry `tag`, unique to this run."""
    a, b = f"tslmc-{tag}-{role[0]}", f"tslmc-{tag}-{role[1]}"
    va, vb = f"tmc{tag}{role[0]}", f"tmc{tag}{role[1]}"
    for ns in (a, b):
        if ip("netns", "add", ns, check=False).returncode != 0:
            pytest.skip("cannot create a network namespace")
        request.addfinalizer(lambda ns=ns: ip("netns", "del", ns, check=False))
    if ip("link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b,
           check=False).returncode != 0:
        pytest.skip("cannot create a veth pair")
    for ns in (a, b):
        ip("-n", ns, "link", "set", "lo", "up")
    return a, b, va, vb


def run_in(ns, code, prefix=(), timeout=60, **values):
    """Runs `code` with tessul in namespace `ns`; `out` (a dict) is printed as JSON at
    the end and returned. Keyword arguments become global names of the script."""
    header = """
        import asyncio, json, socket, struct, sys, threading, time
        import tessul
        from support.loopback import Peer, answer, raw_icmp_allowed
        out = {"raw": raw_icmp_allowed()}
    """
    return runner.report(code, header=header, values=values, timeout=timeout, netns=ns,
                         prefix=prefix)


# ------------------------------------------------------------------ multicast


class Multicast:
    def __init__(self, a, b, far):
        self.a, self.b, self.far = a, b, far
        self.port = far.port

    def run(self, code, **kw):
        return run_in(self.a, WATCH + textwrap.dedent(code), PORT=self.port, A_ADDR=A_ADDR,
                      PEER=PEER, NET=NET, STRAY=STRAY, PROBE=PROBE, QUERY=MDNS_QUERY, **kw)


# Code every multicast child starts with. A second member of the mDNS group, bound to
# the group's address (so it takes no unicast datagram away from tessul's socket),
# records every sender it hears, which shows that the stray link-local answers reach
# namespace A. When it sees the query it answers it twice from 127.0.0.1 to
# 127.0.0.1:5353, which only tessul's socket (bound to 0.0.0.0:5353) receives. A peer
# on 127.0.0.1 would be found if a loopback sender were reported.
WATCH = """
class Watch:
    def __init__(self):
        self.heard = []
        self.stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("224.0.0.251", 5353))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             struct.pack("4s4s", socket.inet_aton("224.0.0.251"),
                                         socket.inet_aton(A_ADDR)))
        self.sock.settimeout(0.05)
        self.lo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.lo.bind(("127.0.0.1", 0))
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        deadline = time.monotonic() + 50
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                data, (src, _) = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.heard.append([src, data == QUERY])
            if data == QUERY:
                for _ in range(2):
                    self.lo.sendto(b"\\0" * 12, ("127.0.0.1", 5353))

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()
        self.lo.close()
        return self.heard

watch = Watch()
lo_peer = Peer("127.0.0.1", answer(b"LO\\r\\n"), port=PORT, lifetime=50)

def rows(matches):
    return [[m.address, m.response.decode("latin-1"), m.info] for m in matches]

def finish():
    out["heard"] = watch.close()
    lo_peer.close()
    out["lo_peer"] = lo_peer.count

def discovery(**kw):
    args = dict(port=PORT, use_mdns=True, mdns_timeout_ms=300, use_ssdp=True,
                ssdp_timeout_ms=300, subnets=[NET], use_arp_cache=False, probe_command=PROBE)
    args.update(kw)
    return tessul.TcpDiscovery(**args)
"""


@pytest.fixture(scope="module")
def mc(request):
    _need_netns()
    tag = secrets.token_hex(3)
    a, b, va, vb = _link_pair(request, tag, "ab")
    ip("-n", a, "addr", "add", f"{A_ADDR}/24", "dev", va)
    ip("-n", b, "addr", "add", f"{PEER}/24", "dev", vb)
    ip("-n", b, "addr", "add", f"{STRAY}/16", "dev", vb)
    ip("-n", a, "link", "set", va, "up")
    ip("-n", b, "link", "set", vb, "up")
    # The group's default interface in A is the veth; 169.254.0.0/16 is reachable
    # through it too, so that the stray sender's datagrams pass and a probe of it
    # would connect.
    ip("-n", a, "route", "add", "224.0.0.0/4", "dev", va)
    ip("-n", a, "route", "add", "169.254.0.0/16", "dev", va)
    far = Far(b, {"iface": PEER, "stray": STRAY, "tcp_hosts": [PEER, STRAY],
                  "mdns_answers": 2, "ssdp_answers": 3, "lifetime": 600}, request)
    m = Multicast(a, b, far)
    # Both of B's TCP peers can be reached from A.
    check = run_in(a, """
        for host in (PEER, STRAY):
            s = socket.create_connection((host, PORT), timeout=3)
            s.sendall(b"hello")
            out[host] = s.recv(16).decode()
            s.close()
    """, PORT=m.port, PEER=PEER, STRAY=STRAY)
    assert check[PEER] == "OK\r\n" and check[STRAY] == "OK\r\n"
    far.stats()  # forget the check's connections
    return m


def _assert_one_exchange(stats, runs=1):
    """B saw exactly `runs` queries and searches, each byte-exact, from A; it sent its
    answers, stray ones included, without error."""
    assert stats["mdns"] == [[A_ADDR, 5353, MDNS_QUERY.hex()]] * runs
    assert len(stats["ssdp"]) == runs
    for src, sport, data in stats["ssdp"]:
        assert (src, bytes.fromhex(data)) == (A_ADDR, SSDP_SEARCH)
        assert sport not in (0, 1900, 5353)
    assert stats["sent"] == {"mdns": 2 * runs, "ssdp": 3 * runs, "stray": 7 * runs}
    assert stats["send_errors"] == []


def _assert_probed_by_every_stage(stats, report):
    """Three probes of the device: the mDNS stage's, the SSDP stage's and the sweep's
    (whose match a merge drops); the stray address was never probed; one exchange."""
    assert stats["tcp"] == {PEER: [PROBE.hex()] * 3, STRAY: []}
    _assert_one_exchange(stats)
    _assert_stray_heard(report)


def _assert_stray_heard(report):
    heard = {tuple(h) for h in report["heard"]}
    assert (A_ADDR, True) in heard  # the query went out on the veth
    assert (STRAY, False) in heard  # the stray answers reach A
    assert report["lo_peer"] == 0  # 127.0.0.1 was not reported
    assert report["heard"].count([STRAY, False]) >= 2


@pytest.mark.timeout(60)
def test_setup_a_plain_querier_hears_every_sender(mc):
    """The set-up, checked with plain sockets doing what the two stages do: the
    device, the stray link-local address and (for mDNS) the loopback answer all reach
    the querying socket, so the tests below that expect them ignored mean something."""
    mc.far.stats()
    report = mc.run("""
        SEARCH = (b"M-SEARCH * HTTP/1.1\\r\\nHOST: 239.255.255.250:1900\\r\\n"
                  b'MAN: "ssdp:discover"\\r\\nMX: 1\\r\\nST: ssdp:all\\r\\n\\r\\n')
        def listen(s, seconds):
            heard = set()
            s.settimeout(0.05)
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                try:
                    heard.add(s.recvfrom(2048)[1][0])
                except socket.timeout:
                    pass
            return sorted(heard)
        m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        m.bind(("0.0.0.0", 5353))
        m.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack("4s4s", socket.inet_aton("224.0.0.251"),
                                 socket.inet_aton("0.0.0.0")))
        m.sendto(QUERY, ("224.0.0.251", 5353))
        out["mdns"] = listen(m, 0.3)
        m.close()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
        s.sendto(SEARCH, ("239.255.255.250", 1900))
        out["ssdp"] = listen(s, 0.3)
        s.close()
        finish()
    """)
    stats = mc.far.stats()
    # The own query comes back too (multicast loopback), from A's address.
    assert report["mdns"] == sorted([A_ADDR, PEER, STRAY, "127.0.0.1"])
    assert report["ssdp"] == sorted([PEER, STRAY])
    _assert_one_exchange(stats)


@pytest.mark.timeout(90)
def test_each_stage_lists_the_device_once_and_the_merge_drops_the_sweep_copy(mc):
    mc.far.stats()
    report = mc.run("""
        d = discovery()
        started = time.monotonic()
        out["found"] = rows(d.discover())
        out["elapsed"] = time.monotonic() - started
        finish()
    """)
    stats = mc.far.stats()
    device = f"{PEER}:{mc.port}"
    assert report["found"] == [
        [device, "OK\r\n", {"hostname": PEER, "source": "mdns"}],
        [device, "OK\r\n", {"hostname": PEER, "source": "ssdp"}],
    ]
    _assert_probed_by_every_stage(stats, report)
    assert report["elapsed"] >= 0.6  # both windows ran in full
    assert report["elapsed"] < 10


@pytest.mark.timeout(90)
def test_streaming_delivers_every_copy_of_the_device(mc):
    mc.far.stats()
    report = mc.run("""
        seen = []
        returned = discovery().discover_streaming(seen.append)
        out["seen"] = rows(seen)
        out["returned"] = rows(returned)
        finish()
    """)
    stats = mc.far.stats()
    device = f"{PEER}:{mc.port}"
    assert report["seen"] == [
        [device, "OK\r\n", {"hostname": PEER, "source": "mdns"}],
        [device, "OK\r\n", {"hostname": PEER, "source": "ssdp"}],
        [device, "OK\r\n", {}],  # the sweep's copy: sent before the merge
    ]
    assert report["returned"] == report["seen"]
    _assert_probed_by_every_stage(stats, report)


@pytest.mark.timeout(90)
def test_async_gives_the_list_discover_gives(mc):
    mc.far.stats()
    report = mc.run("""
        d = discovery()
        out["sync"] = rows(d.discover())
        async def main():
            return await d.discover_async()
        out["async"] = rows(asyncio.run(main()))
        finish()
    """)
    stats = mc.far.stats()
    device = f"{PEER}:{mc.port}"
    assert report["async"] == report["sync"]
    assert [(a, i.get("source")) for a, _, i in report["async"]] == [(device, "mdns"),
                                                                   (device, "ssdp")]
    assert stats["tcp"] == {PEER: [PROBE.hex()] * 6, STRAY: []}
    _assert_one_exchange(stats, runs=2)


@pytest.mark.timeout(90)
def test_invalid_subnet_fails_after_the_mdns_stage_ran(mc):
    mc.far.stats()
    report = mc.run("""
        d = discovery(use_ssdp=False, subnets=[NET, "10.217.0.300/24"])
        started = time.monotonic()
        try:
            d.discover()
            out["error"] = None
        except ValueError as e:
            out["error"] = str(e)
        out["elapsed"] = time.monotonic() - started
        finish()
    """)
    stats = mc.far.stats()
    assert report["error"] == "invalid subnet: invalid IP address syntax"
    assert report["elapsed"] >= 0.3  # the mDNS window
    assert stats["mdns"] == [[A_ADDR, 5353, MDNS_QUERY.hex()]]
    assert stats["ssdp"] == []
    # The mDNS stage probed the device; the sweep probed nothing.
    assert stats["tcp"] == {PEER: [PROBE.hex()], STRAY: []}


@pytest.mark.timeout(90)
def test_zero_mdns_window_sends_the_query_and_returns_promptly(mc):
    mc.far.stats()
    report = mc.run("""
        # The sweep covers the device's address alone, so a run finds it once.
        base = discovery(use_mdns=False, use_ssdp=False, subnets=[PEER + "/32"])
        zero = discovery(mdns_timeout_ms=0, use_ssdp=False, subnets=[PEER + "/32"])
        times = {"base": [], "zero": []}
        for _ in range(3):
            for name, d in (("base", base), ("zero", zero)):
                started = time.monotonic()
                out[name] = rows(d.discover())
                times[name].append(time.monotonic() - started)
        out["base_time"] = min(times["base"])
        out["zero_time"] = min(times["zero"])
        finish()
    """)
    stats = mc.far.stats()
    device = f"{PEER}:{mc.port}"
    # Found by the sweep only: no host came back from the zero window.
    assert report["zero"] == [[device, "OK\r\n", {}]]
    assert report["base"] == report["zero"]
    assert stats["mdns"] == [[A_ADDR, 5353, MDNS_QUERY.hex()]] * 3  # still sent
    assert stats["tcp"] == {PEER: [PROBE.hex()] * 6, STRAY: []}
    assert report["zero_time"] - report["base_time"] < 0.1, report
    assert report["zero_time"] < 1.0


@pytest.mark.timeout(90)
def test_mdns_port_taken_ends_the_stage_at_once_without_a_query(mc):
    mc.far.stats()
    report = mc.run("""
        # Port 5353 held without address reuse (the watching member leaves first):
        # tessul's bind fails.
        watch.close()
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 5353))
        d = discovery(mdns_timeout_ms=3000, use_ssdp=False, subnets=[PEER + "/32"])
        started = time.monotonic()
        out["found"] = rows(d.discover())
        out["elapsed"] = time.monotonic() - started
        holder.close()
        finish()
    """)
    stats = mc.far.stats()
    assert report["found"] == [[f"{PEER}:{mc.port}", "OK\r\n", {}]]  # the sweep's
    assert report["elapsed"] < 1.5  # not the 3 s window
    assert stats["mdns"] == []
    assert stats["tcp"] == {PEER: [PROBE.hex()], STRAY: []}


@pytest.fixture(scope="module")
def lone(request):
    """A namespace with only its loopback interface: no route to any multicast group."""
    _need_netns()
    ns = f"tslmc-{secrets.token_hex(3)}-l"
    if ip("netns", "add", ns, check=False).returncode != 0:
        pytest.skip("cannot create a network namespace")
    request.addfinalizer(lambda: ip("netns", "del", ns, check=False))
    ip("-n", ns, "link", "set", "lo", "up")
    return ns


@pytest.mark.timeout(60)
def test_without_a_multicast_route_both_stages_end_at_once(lone):
    report = run_in(lone, """
        # The group membership fails (no interface for 224.0.0.251), and so does the
        # SSDP send (no route to 239.255.255.250): neither stage waits its window.
        for name, kw in (("mdns", {"use_mdns": True}), ("ssdp", {"use_ssdp": True}),
                         ("none", {})):
            d = tessul.TcpDiscovery(port=9, subnets=["127.0.0.1/32"], use_arp_cache=False,
                                    mdns_timeout_ms=3000, ssdp_timeout_ms=3000, **kw)
            started = time.monotonic()
            out[name] = [m.address for m in d.discover()]
            out[name + "_time"] = time.monotonic() - started
    """)
    for name in ("mdns", "ssdp"):
        assert report[name] == []
        assert report[name + "_time"] - report["none_time"] < 0.5, report


# ------------------------------------------------------------------ two cards


@pytest.fixture(scope="module")
def cards(request):
    """Namespace E with two cards and no route but their own subnets: one to F
    (10.219.0.0/24) and one, with multicast switched off, to G (10.219.1.0/24). F and G
    each run the responders; the test_tcp_multicast_daemons_netns.py tests show the
    same with avahi-daemon and minidlna, these count every datagram exactly."""
    _need_netns()
    tag = secrets.token_hex(3)
    e, f, ve, vf = _link_pair(request, tag, "ef")
    g = f"tslmc-{tag}-g"
    if ip("netns", "add", g, check=False).returncode != 0:
        pytest.skip("cannot create a network namespace")
    request.addfinalizer(lambda: ip("netns", "del", g, check=False))
    ve2, vg = f"tmc{tag}e2", f"tmc{tag}g"
    ip("link", "add", ve2, "netns", e, "type", "veth", "peer", "name", vg, "netns", g)
    ip("-n", g, "link", "set", "lo", "up")
    for ns, dev, addr in ((e, ve, "10.219.0.1/24"), (f, vf, "10.219.0.7/24"),
                          (e, ve2, "10.219.1.1/24"), (g, vg, "10.219.1.7/24")):
        ip("-n", ns, "addr", "add", addr, "dev", dev)
        ip("-n", ns, "link", "set", dev, "up")
    ip("-n", e, "link", "set", ve2, "multicast", "off")
    far_f = Far(f, {"iface": "10.219.0.7", "tcp_hosts": ["10.219.0.7"], "lifetime": 600}, request)
    far_g = Far(g, {"iface": "10.219.1.7", "tcp_hosts": ["10.219.1.7"], "lifetime": 600}, request)
    return e, far_f, far_g


@pytest.mark.timeout(90)
def test_queries_leave_once_on_each_multicast_card_without_any_route(cards):
    e, far_f, far_g = cards
    report = run_in(e, """
        d = tessul.TcpDiscovery(port=PORT, use_mdns=True, mdns_timeout_ms=300, use_ssdp=True,
                                ssdp_timeout_ms=300, subnets=["127.0.0.1/32"],
                                use_arp_cache=False, probe_command=PROBE)
        out["found"] = [[m.address, m.info.get("source")] for m in d.discover()]
    """, PORT=far_f.port, PROBE=PROBE)
    f, g = far_f.stats(), far_g.stats()
    device = f"10.219.0.7:{far_f.port}"
    assert report["found"] == [[device, "mdns"], [device, "ssdp"]]
    # Once each, from the card's own address; nothing on the card without multicast.
    assert f["mdns"] == [["10.219.0.1", 5353, MDNS_QUERY.hex()]]
    assert [(src, bytes.fromhex(data)) for src, _, data in f["ssdp"]] == [("10.219.0.1",
                                                                          SSDP_SEARCH)]
    assert f["sent"] == {"mdns": 2, "ssdp": 3, "stray": 0}
    assert (g["mdns"], g["ssdp"]) == ([], [])
    assert g["tcp"] == {"10.219.1.7": []}


# ------------------------------------------------------------------ detection


@pytest.fixture(scope="module")
def detect(request):
    _need_netns()
    tag = secrets.token_hex(3)
    c, d, vc, vd = _link_pair(request, tag, "cd")
    for addr in C_ADDRS:
        ip("-n", c, "addr", "add", addr, "dev", vc)
    for addr in D_ADDRS:
        ip("-n", d, "addr", "add", addr, "dev", vd)
    ip("-n", c, "link", "set", vc, "up")
    ip("-n", d, "link", "set", vd, "up")
    far = Far(d, {"iface": D_HOSTS[0], "multicast": False, "tcp_hosts": D_HOSTS,
                  "lifetime": 600}, request)
    return c, far


@pytest.mark.timeout(60)
def test_local_subnets_follow_the_interface_addresses(detect):
    c, _ = detect
    report = run_in(c, """
        out["default"] = tessul.local_subnets()
        out["16"] = tessul.local_subnets(16)
        out["32"] = tessul.local_subnets(32)
    """)
    assert report["default"] == ["10.99.1.0/24", "10.20.30.0/24"]
    assert report["16"] == ["10.99.1.0/24", "10.20.0.0/16"]
    assert report["32"] == ["10.99.1.37/32", "10.20.30.40/32"]


@pytest.mark.timeout(90)
@pytest.mark.parametrize("raw", [True, False], ids=["icmp", "no-cap-net-raw"])
def test_without_subnets_the_detected_ones_are_swept(detect, raw):
    c, far = detect
    prefix = tuple(without_raw_or_skip(not raw))
    far.stats()
    report = run_in(c, """
        d = tessul.TcpDiscovery(port=PORT, use_arp_cache=False, probe_command=b"ID?\\n")
        started = time.monotonic()
        out["found"] = sorted([m.address, m.info] for m in d.discover())
        out["elapsed"] = time.monotonic() - started
        # The host outside the detected /24s can be reached: it was not swept.
        s = socket.create_connection(("10.20.31.5", PORT), timeout=3)
        s.sendall(b"direct\\n")
        out["direct"] = s.recv(16).decode()
        s.close()
    """, prefix=prefix, PORT=far.port)
    if raw:
        assert report["raw"] is True
    else:
        assert report["raw"] is False
    stats = far.stats()
    assert report["found"] == [
        [f"10.20.30.99:{far.port}", {}],
        [f"10.99.1.200:{far.port}", {"source": "heuristic"}],
    ]
    assert report["direct"] == "OK\r\n"
    assert stats["tcp"] == {"10.99.1.200": [b"ID?\n".hex()], "10.20.30.99": [b"ID?\n".hex()],
                            "10.20.31.5": [b"direct\n".hex()]}
    assert report["elapsed"] < 10
