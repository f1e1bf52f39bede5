"""The raw SYN narrowing of the sweep, against the kernel's own TCP stack and nmap.

A scanner namespace reaches two links: one with hosts that answer ping, one whose host
ignores echo requests (net.ipv4.icmp_echo_ignore_all) but answers ARP. Between them
they hold every kind of (host, port) pair: open (a listener), closed (the kernel
answers RST), and filtered (an nft rule drops the SYN). A root run, whose sweep narrows
by SYN, must find exactly what a run without CAP_NET_RAW finds with plain connects, and
what nmap -sS says is open. The nft counters show that the root run really sent raw
SYNs and connected to no pair that did not answer SYN-ACK, while the unprivileged run
sent no raw SYN.

The listeners are our own small servers (support/loopback.py); the TCP stacks that
answer SYN-ACK and RST, the ARP answers, nftables and nmap are not. Needs root, `ip
netns`, nft and nmap; skipped otherwise. Each test makes its own namespaces (names
unique to the run, removed by finalizers); no packet leaves them.
"""

import os
import re
import shutil

import pytest

from support import runner, servers
from support.loopback import without_raw_or_skip
from support.runner import ip

pytestmark = pytest.mark.timeout(180)

PORTS = (7401, 7402)
PINGING = "10.224.0"   # scanner .1; hosts answer ping
SILENT = "10.224.1"    # scanner .1; the host drops ping
# (host, port) pairs by what the peer does with a SYN. Host numbers stay off the
# sweep's fixed first guesses (.1, .2, .10, .50, ...), so that every pair goes through
# the narrowing.
OPEN = {(f"{PINGING}.31", 7401), (f"{PINGING}.33", 7402), (f"{PINGING}.34", 7401),
        (f"{SILENT}.41", 7401)}
# An open pair whose first raw SYN is dropped, as a lost answer would be: only the
# resend finds it.
FIRST_LOST = (f"{PINGING}.34", 7401)
FILTERED = {(f"{PINGING}.32", 7401), (f"{PINGING}.32", 7402), (f"{PINGING}.33", 7401)}
# Every other (host, port) of .31 to .34 and of .41 is closed: the kernel resets it.
HOSTS = [f"{PINGING}.{n}" for n in (31, 32, 33, 34)] + [f"{SILENT}.41"]


@pytest.fixture
def lab(request):
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    for tool in ("ip", "nft", "nmap"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    tag = f"{os.getpid() % 100000}{request.node.nodeid.__hash__() % 1000:03d}"
    names = []

    def namespace(suffix):
        ns = f"tsls-{tag}-{suffix}"
        if ip("netns", "add", ns, check=False).returncode != 0:
            pytest.skip("cannot create a network namespace")
        request.addfinalizer(lambda: ip("netns", "del", ns, check=False))
        ip("-n", ns, "link", "set", "lo", "up")
        names.append(ns)
        return ns

    scanner, pinging, silent = namespace("s"), namespace("p"), namespace("q")
    for peer, net, dev in ((pinging, PINGING, "a"), (silent, SILENT, "b")):
        ours, theirs = f"ts{tag}{dev}0", f"ts{tag}{dev}1"
        if ip("link", "add", ours, "netns", scanner, "type", "veth", "peer", "name", theirs,
              "netns", peer, check=False).returncode != 0:
            pytest.skip("cannot create a veth pair")
        ip("-n", scanner, "addr", "add", f"{net}.1/24", "dev", ours)
        ip("-n", scanner, "link", "set", ours, "up")
        for host in HOSTS:
            if host.startswith(net + "."):
                ip("-n", peer, "addr", "add", f"{host}/24", "dev", theirs)
        ip("-n", peer, "link", "set", theirs, "up")
    ignore = runner.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"], timeout=20,
                        netns=silent, stdout=None, stderr=None)
    assert ignore.returncode == 0

    # Filtered pairs drop the SYN. Counters: SYNs without SACK-permitted are raw probes
    # (the kernel's own connects always offer SACK); the kernel's SYNs to closed pairs
    # are connects the narrowing should have spared, and those to filtered pairs are
    # connects made because the scan measured loss. The quota lets the first raw SYN to
    # FIRST_LOST be dropped, and no later one.
    closed = ", ".join(f"{h} . {p}" for h in HOSTS for p in PORTS
                       if (h, p) not in OPEN and (h, p) not in FILTERED)
    filtered = ", ".join(f"{h} . {p}" for h, p in sorted(FILTERED))
    for ns in (pinging, silent):
        dropped = ", ".join(f"{h} . {p}" for h, p in FILTERED) or "0.0.0.0 . 0"
        rules = f"""
            table inet syn_lab {{
                counter raw_syns {{}}
                counter wasted_connects {{}}
                counter filtered_connects {{}}
                counter first_lost {{}}
                quota first_syn {{ until 50 bytes }}
                chain input {{
                    type filter hook input priority 0;
                    tcp flags & (syn | ack) == syn tcp option sack-perm missing counter name raw_syns
                    tcp flags & (syn | ack) == syn tcp option sack-perm exists ip daddr . tcp dport {{ {closed} }} counter name wasted_connects
                    tcp flags & (syn | ack) == syn tcp option sack-perm exists ip daddr . tcp dport {{ {filtered} }} counter name filtered_connects
                    ip daddr . tcp dport {{ {dropped} }} drop
                    tcp flags & (syn | ack) == syn tcp option sack-perm missing ip daddr . tcp dport {{ {FIRST_LOST[0]} . {FIRST_LOST[1]} }} quota name first_syn counter name first_lost drop
                }}
            }}
        """
        done = runner.run(["nft", "-f", "-"], timeout=20, netns=ns, input=rules)
        if done.returncode != 0:
            pytest.skip(f"nft cannot load the lab's rules: {done.stderr.strip()}")

    procs = []
    for ns in (pinging, silent):
        spec = [[h, p, "answer(b'OK')"] for h, p in sorted(OPEN) if (ns == silent) == h.startswith(SILENT)]
        proc = runner.spawn(runner.call(servers.loopback_peers, spec=spec), netns=ns,
                            stdin=runner.PIPE)
        request.addfinalizer(lambda proc=proc: runner.stop(proc))
        assert runner.readline(proc, 30), f"the listeners in {ns} did not start"
        procs.append(proc)
    return {"scanner": scanner, "peers": (pinging, silent)}


def counters(ns):
    out = runner.run(["nft", "list", "counters"], timeout=20, netns=ns).stdout
    return {name: int(n) for name, n in re.findall(r"counter (\w+) \{\s*packets (\d+)", out)}


def reset_counters(ns):
    runner.run(["nft", "reset", "counters"], timeout=20, netns=ns)
    runner.run(["nft", "reset", "quotas"], timeout=20, netns=ns)


def sweep(ns, without_raw):
    prefix = without_raw_or_skip(without_raw)
    header = """
        import json
        import tessul
        from support.loopback import raw_icmp_allowed
        out = {"raw": raw_icmp_allowed()}
    """
    out = runner.report("""
        d = tessul.TcpDiscovery(ports=list(PORTS), subnets=[PINGING + ".0/24", SILENT + ".0/24"],
                                use_arp_cache=False, connect_timeout_ms=150, probe_command=b"?")
        out["found"] = sorted([m.host, m.port, m.response.decode()] for m in d.discover())
    """, header=header, values={"PORTS": PORTS, "PINGING": PINGING, "SILENT": SILENT},
        timeout=120, netns=ns, prefix=prefix)
    assert out["raw"] is not without_raw, "the child's raw-socket right is not as intended"
    return out["found"]


def nmap_open(ns):
    args = ["nmap", "-sS", "-Pn", "-n", "-T4", "--max-retries", "2", "--open", "-oG", "-",
            "-p", ",".join(map(str, PORTS)), *HOSTS]
    done = runner.run(args, timeout=120, netns=ns)
    assert done.returncode == 0, done.stderr
    found = set()
    for line in done.stdout.splitlines():
        if line.startswith("Host:") and "Ports:" in line:
            host = line.split()[1]
            found |= {(host, int(p.split("/")[0])) for p in line.split("Ports:")[1].split(",")
                      if "/open/" in p}
    return found


# A firewall on the scanner that refuses every raw SYN it sends (the kernel's own
# connects offer SACK, the raw probes do not): the narrowing cannot work at all.
REFUSE_RAW_SYNS = """
    table inet refuse_raw {
        chain output {
            type filter hook output priority 0;
            tcp flags & (syn | ack) == syn tcp option sack-perm missing drop
        }
    }
"""


@pytest.mark.parametrize("raw_sends_refused", [False, True], ids=["syn", "raw-sends-refused"])
def test_the_syn_narrowed_sweep_finds_what_connects_and_nmap_find(lab, raw_sends_refused):
    """Open, closed and filtered ports on hosts that answer ping and on one that only
    answers ARP: the root run and the unprivileged run (connects) give the same matches,
    and nmap -sS agrees on what is open. The root run narrows by SYN: it sent raw SYNs
    and spared every closed pair (the filtered ones it connects, having seen one SYN
    lost), while the unprivileged run sent no raw SYN. When the scanner's firewall refuses the raw SYNs, the root run falls
    back to connecting every pair of the alive hosts and still finds them all."""
    assert nmap_open(lab["scanner"]) == OPEN
    if raw_sends_refused:
        done = runner.run(["nft", "-f", "-"], timeout=20, netns=lab["scanner"], input=REFUSE_RAW_SYNS)
        assert done.returncode == 0, done.stderr
    expected = sorted([h, p, "OK"] for h, p in OPEN)
    runs = {}
    for without_raw in (True, False):
        for ns in lab["peers"]:
            reset_counters(ns)
        found = sweep(lab["scanner"], without_raw)
        seen = [counters(ns) for ns in lab["peers"]]
        runs[without_raw] = (found, {k: sum(c.get(k, 0) for c in seen)
                                     for k in ("raw_syns", "wasted_connects", "first_lost",
                                               "filtered_connects")})
    assert runs[True][0] == expected, runs
    assert runs[False][0] == runs[True][0], runs
    unprivileged, root = runs[True][1], runs[False][1]
    assert unprivileged["raw_syns"] == 0, runs
    assert unprivileged["wasted_connects"] > 0, "the lab's counters do not see connects"
    if raw_sends_refused:
        assert root["raw_syns"] == unprivileged["raw_syns"] == 0, runs
        assert root["wasted_connects"] == unprivileged["wasted_connects"], runs
        return
    # One probe per pair, and one resend to each pair still silent: the filtered ones
    # and the one whose first SYN was dropped. That one answers its resend: the scan
    # has measured loss, so the filtered pairs, still silent, get two resends more and
    # are then connected (their hosts are alive), while no closed pair is.
    assert root["first_lost"] == 1, runs
    assert root["raw_syns"] == len(HOSTS) * len(PORTS) + 3 * len(FILTERED) + 1, runs
    assert root["wasted_connects"] == 0, runs
    assert root["filtered_connects"] >= len(FILTERED), runs
