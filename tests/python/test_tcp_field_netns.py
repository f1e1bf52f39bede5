"""TCP discovery against peers someone else wrote, on real links between network
namespaces:

- the pymodbus Modbus TCP server, and a line-based SCPI server on 5025, both of which
  answer and keep the connection open, as real instruments do;
- a /23 of 510 live hosts (a local route inside a namespace: the kernel answers the
  pings and the connections), with nmap -sT -Pn as the oracle of what is open;
- an on-link host that drops ping (net.ipv4.icmp_echo_ignore_all) with its port open;
- an on-link subnet with more hosts than the kernel's neighbour table holds;
- a peer whose receive window is full, so that a lingering close has to wait.

Each test makes its own namespaces (names unique to the run, removed by finalizers)
and runs tessul in a child inside one of them, as root or without CAP_NET_RAW. No
packet leaves them. Needs root and `ip netns`; skipped otherwise. The SCPI server and
the stalled peer are our own small servers (tests/python/loopback.py); the TCP
stacks, the ICMP and ARP answers and the Modbus server are not.
"""

import json
import os
import shutil
import struct

import pytest

from support import runner, servers
from support.loopback import without_raw_or_skip
from support.runner import ip

pytestmark = pytest.mark.timeout(180)

HERE = os.path.dirname(os.path.abspath(__file__))

# Read Holding Registers: transaction 1, protocol 0, length 6, unit 1, function 3,
# start 0, count 1; the server holds 1234 in every register.
READ_REGISTER = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 1)
MODBUS_REPLY = struct.pack(">HHHBBBH", 1, 0, 5, 1, 3, 2, 1234)
IDENTITY = b"ACME Instruments,DMM-7,SN42,1.3\n"


@pytest.fixture
def lab(request):
    """Makes namespaces and veth pairs for one test; everything is removed after it."""
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    if shutil.which("ip") is None:
        pytest.skip("ip (iproute2) is not installed")
    return Lab(request, f"{os.getpid() % 100000}{request.node.nodeid.__hash__() % 1000:03d}")


class Lab:
    def __init__(self, request, tag):
        self.request, self.tag, self.count = request, tag, 0

    def namespace(self):
        self.count += 1
        ns = f"tslf-{self.tag}-{self.count}"
        if ip("netns", "add", ns, check=False).returncode != 0:
            pytest.skip("cannot create a network namespace")
        self.request.addfinalizer(lambda: ip("netns", "del", ns, check=False))
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def pair(self, a_addrs, b_addrs):
        """Two namespaces joined by a veth pair holding the given addresses (CIDR)."""
        a, b = self.namespace(), self.namespace()
        va, vb = f"tf{self.tag}a{self.count}", f"tf{self.tag}b{self.count}"
        if ip("link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b,
               check=False).returncode != 0:
            pytest.skip("cannot create a veth pair")
        for ns, dev, addrs in ((a, va, a_addrs), (b, vb, b_addrs)):
            for addr in addrs:
                ip("-n", ns, "addr", "add", addr, "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
        return a, b

    def serve(self, ns, argv):
        """Starts a peer of support.servers (argv from runner.call) in ns; it prints one
        JSON line when ready and ends when its stdin closes. Returns that line, decoded."""
        proc = runner.spawn(argv, netns=ns, stdin=runner.PIPE)
        self.request.addfinalizer(lambda: runner.stop(proc))
        line = runner.readline(proc, 30)
        if not line:
            proc.kill()
            raise AssertionError(f"the server in {ns} did not start: {proc.stderr.read()[-2000:]}")
        return json.loads(line)


def run_in(ns, code, without_raw=False, timeout=120, **values):
    """Runs code with tessul in ns (as root, or without CAP_NET_RAW); `out` is printed
    as JSON at the end and returned."""
    prefix = without_raw_or_skip(without_raw)
    header = """
        import json, threading, time
        import tessul
        from support.loopback import raw_icmp_allowed
        out = {"raw": raw_icmp_allowed()}
    """
    out = runner.report(code, header=header, values=values, timeout=timeout, netns=ns,
                        prefix=prefix)
    assert out["raw"] is not without_raw, "the child's raw-socket right is not as intended"
    return out


def nmap_open(ns, target, port, exclude=()):
    """The hosts nmap -sT -Pn finds with the port open, from inside ns."""
    if shutil.which("nmap") is None:
        pytest.skip("nmap is not installed")
    args = ["nmap", "-sT", "-Pn", "-n", "-T5", "--max-retries", "1",
            "--open", "-oG", "-", "-p", str(port)]
    if exclude:
        args += ["--exclude", ",".join(exclude)]
    done = runner.run([*args, target], timeout=120, netns=ns)
    assert done.returncode == 0, done.stderr
    return sorted(line.split()[1] for line in done.stdout.splitlines()
                  if line.startswith("Host:") and "/open/" in line)


PRIVILEGE = pytest.mark.parametrize("without_raw", [False, True], ids=["root", "no-raw-socket"])


@PRIVILEGE
def test_instruments_that_keep_their_connections_open_are_found(lab, without_raw):
    """The pymodbus server answers the Modbus request and the SCPI server answers
    *IDN?, and both keep the connection open: each answer counts once the I/O time-out
    has passed, in the ICMP-narrowed sweep as in the full one."""
    pytest.importorskip("pymodbus")
    a, b = lab.pair(["10.218.0.1/24"], ["10.218.0.30/24", "10.218.0.31/24"])
    lab.serve(b, runner.call(servers.modbus, address="10.218.0.30"))
    lab.serve(b, runner.call(servers.loopback_peers,
                             spec=[["10.218.0.31", 5025, f"scpi({IDENTITY!r})"]]))
    report = run_in(a, """
        found = {}
        for port, command, filt in ((502, READ_REGISTER, None), (5025, b"*IDN?\\n", b"ACME")):
            d = tessul.TcpDiscovery(port=port, subnets=["10.218.0.0/24"], probe_command=command,
                                    response_filter=filt, connect_timeout_ms=100,
                                    io_timeout_ms=300, use_arp_cache=False)
            found[port] = [[m.address, m.response.hex(), m.info] for m in d.discover()]
        out["found"] = found
    """, without_raw=without_raw, READ_REGISTER=READ_REGISTER)
    assert report["found"] == {
        "502": [["10.218.0.30:502", MODBUS_REPLY.hex(), {}]],
        "5025": [["10.218.0.31:5025", IDENTITY.hex(), {}]],
    }


@PRIVILEGE
def test_a_slash_23_of_live_hosts_is_found_whole(lab, without_raw):
    """510 hosts on a local route answer ping and accept on the port: tessul finds
    every one, with the ICMP pre-filter (whose replies all arrive at once) as without
    it, and nmap agrees."""
    ns = lab.namespace()
    ip("-n", ns, "route", "add", "local", "10.219.0.0/23", "dev", "lo")
    port = 7400
    lab.serve(ns, runner.call(servers.acceptor, port=port))
    everyone = sorted(f"10.219.{i // 256}.{i % 256}" for i in range(1, 511))
    report = run_in(ns, """
        d = tessul.TcpDiscovery(port=PORT, subnets=["10.219.0.0/23"], use_arp_cache=False,
                                connect_timeout_ms=200)
        out["found"] = sorted(m.host for m in d.discover())
    """, without_raw=without_raw, PORT=port)
    assert len(report["found"]) == 510
    assert report["found"] == everyone
    if not without_raw:
        assert nmap_open(ns, "10.219.0.0/23", port, exclude=("10.219.0.0", "10.219.1.255")) == everyone


@PRIVILEGE
def test_an_on_link_host_that_drops_ping_is_found(lab, without_raw):
    """The host ignores echo requests but answers ARP and accepts on the port: as root
    the neighbour table shows it alive after the echo window, as nmap's ARP discovery
    does; without raw sockets the full sweep finds it anyway."""
    a, b = lab.pair(["10.220.0.1/24"], ["10.220.0.77/24"])
    sysctl = runner.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"], timeout=20, netns=b,
                        stdout=None, stderr=None)
    assert sysctl.returncode == 0
    (port,) = lab.serve(b, runner.call(servers.loopback_peers,
                                       spec=[["10.220.0.77", 7400, "answer(b'OK')"]]))
    report = run_in(a, """
        d = tessul.TcpDiscovery(port=PORT, subnets=["10.220.0.0/24"], use_arp_cache=False,
                                connect_timeout_ms=100)
        out["found"] = [[m.address, m.info] for m in d.discover()]
    """, without_raw=without_raw, PORT=port)
    assert report["found"] == [[f"10.220.0.77:{port}", {}]]
    if not without_raw:
        assert nmap_open(a, "10.220.0.77", port) == ["10.220.0.77"]


def _neighbour_table_limit():
    """The kernel's hard limit on neighbour entries (shared by every namespace)."""
    try:
        with open("/proc/sys/net/ipv4/neigh/default/gc_thresh3") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def test_an_on_link_subnet_larger_than_the_neighbour_table_loses_no_host_to_privilege(lab):
    """An on-link subnet with twice as many hosts as the neighbour table holds, and two
    listening hosts near its end. Pinging every host at once would fill the table with
    unresolved entries, so the kernel would never resolve the hosts pinged last and the
    pre-filter would call them silent. Root must find every host the unprivileged sweep
    finds; the sweep is paced (few attempts in flight) so that its own connects never
    fill the table, and then both find the two hosts."""
    limit = _neighbour_table_limit()
    if limit > 4096:
        pytest.skip(f"the neighbour table holds {limit} entries: a subnet that overflows it "
                    "takes too long to sweep here")
    prefix = 32 - max(11, (2 * limit - 1).bit_length())  # about twice the limit: /21 for 1024
    size = 1 << (32 - prefix)
    net = f"10.222.0.0/{prefix}"
    last = size - 2  # the highest host number
    listeners = [f"10.222.{(last - k) // 256}.{(last - k) % 256}" for k in (50, 150)]
    a, b = lab.pair([f"10.222.0.1/{prefix}"], [f"{h}/{prefix}" for h in listeners])
    lab.serve(b, runner.call(servers.acceptor, port=7400))
    # About limit / 6 connects a second: an unanswered address stays in the table for
    # about 3 s (three ARP requests), so the sweep's own entries stay below half of it.
    in_flight = max(4, limit // 32)
    found = {}
    for without_raw in (True, False):
        ip("-n", a, "neigh", "flush", "all", check=False)
        report = run_in(a, """
            d = tessul.TcpDiscovery(port=7400, subnets=[NET], use_arp_cache=False,
                                    connect_timeout_ms=200, max_concurrent=IN_FLIGHT)
            out["found"] = sorted(m.host for m in d.discover())
        """, without_raw=without_raw, timeout=150, NET=net, IN_FLIGHT=in_flight)
        found["no-raw-socket" if without_raw else "root"] = report["found"]
    expected = sorted(listeners)
    assert found["no-raw-socket"] == expected, (
        "the unprivileged sweep itself missed hosts (another run filling the neighbour table?)", found)
    assert found["root"] == expected, found


def test_a_lingering_close_does_not_stall_other_runs(lab):
    """Four peers never read, so an 8 MiB command fills their receive windows and
    every close with tcp_linger_seconds=4 has to wait for them. Meanwhile another run in
    the same process probes an answering peer: it ends at once, while the lingering
    run still waits its closes out."""
    a, b = lab.pair(["10.221.0.1/24"], ["10.221.0.2/24"] + [f"10.221.0.{i}/24" for i in range(40, 44)])
    spec = [["10.221.0.2", 7402, "answer(b'OK')"]] + [[f"10.221.0.{i}", 7401, "never_read(20.0)"]
                                                       for i in range(40, 44)]
    ports = lab.serve(b, runner.call(servers.loopback_peers, spec=spec))
    report = run_in(a, """
        lingering = {}
        def stall():
            d = tessul.TcpDiscovery(port=STALLED_PORT, subnets=[f"10.221.0.{i}/32" for i in range(40, 44)],
                                    probe_command=bytes(8 << 20), connect_timeout_ms=500,
                                    io_timeout_ms=300, tcp_linger_seconds=4, use_arp_cache=False)
            t0 = time.monotonic()
            lingering["found"] = d.discover()
            lingering["elapsed"] = time.monotonic() - t0
        t = threading.Thread(target=stall)
        t.start()
        time.sleep(1.0)  # the exchanges are over by now; the closes are lingering
        quick = tessul.TcpDiscovery(port=QUICK_PORT, preferred_host="10.221.0.2", probe_command=b"ID?",
                                    io_timeout_ms=2000, subnets=["10.221.0.250/32"])
        t0 = time.monotonic()
        out["quick"] = [m.address for m in quick.discover()]
        out["quick_elapsed"] = time.monotonic() - t0
        out["lingering_running"] = t.is_alive()
        t.join(30)
        out["lingering_found"] = len(lingering["found"])
        out["lingering_elapsed"] = lingering["elapsed"]
    """, without_raw=True, STALLED_PORT=7401, QUICK_PORT=7402)
    assert report["quick"] == ["10.221.0.2:7402"]
    # The stalled connections really lingered (4 s), and the other run did not wait
    # for them (without the fix it waited about as long).
    assert report["lingering_found"] == 0
    assert report["lingering_elapsed"] >= 3.5, report
    assert report["lingering_running"], report
    assert report["quick_elapsed"] < 2.0, report
