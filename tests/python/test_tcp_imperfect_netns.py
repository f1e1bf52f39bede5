"""TCP sweeps over an imperfect link: a lossy one, and a slow one.

The lab (support/imperfect_lab.py) joins a scanner's namespace to a lab's through a
wire of our own (support/wire.py): a process that copies frames between two veth
devices over packet sockets, delaying each by half the round trip and dropping a
seeded share of each direction's frames (seeded, so that a run's losses are much the
same from run to run; the exact frames lost still shift with the frames' order). The
lab's networks are local routes: every host there answers ping and resets connections,
and the listening ones accept.

- Lossy: 5 % of the frames of each direction dropped, 1 ms round trip, a /23 of live
  hosts with 40 listening. A sweep that believes every silence loses about a tenth of
  the listening hosts (each attempt's SYN or SYN-ACK is lost with a chance of 1 in 10);
  one that tries again what it has reason to think was lost finds them all.
- Slow: a 150 ms round trip without loss, the defaults' 50 ms connect time-out: every
  answer comes after the time-out, so the sweep has to learn the round trip first.

Each path (as root, and without CAP_NET_RAW) is run. Needs root, `ip`, `nft` and capsh
for the unprivileged path; skipped otherwise. No packet leaves the namespaces.
"""

import json
import os

import pytest

from support import runner
from support.imperfect_lab import ImperfectLab, spread_hosts
from support.loopback import without_raw_or_skip

pytestmark = pytest.mark.timeout(240)

PORT = 7448
PRIVILEGE = pytest.mark.parametrize("without_raw", [False, True], ids=["root", "no-raw-socket"])


@pytest.fixture
def lab_factory(request):
    why = ImperfectLab.unavailable()
    if why:
        pytest.skip(why)
    labs = []

    def make(nets, **kw):
        tag = f"{os.getpid() % 10000}{len(labs)}"
        try:
            lab = ImperfectLab(tag, nets, **kw)
        except RuntimeError as e:
            pytest.skip(f"cannot build the lab: {e}")
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.close()


def sweep(lab, subnets, without_raw, budget=60):
    """The hosts a default sweep of `subnets` on PORT finds from the scanner's namespace,
    how long it took, and its matches in order as [host, info]."""
    prefix = without_raw_or_skip(without_raw)
    out = runner.report("""
        d = tessul.TcpDiscovery(port=PORT, subnets=SUBNETS, use_arp_cache=False)
        t0 = time.monotonic()
        found = d.discover()
        out["elapsed"] = time.monotonic() - t0
        out["hosts"] = sorted({m.host for m in found})
        out["matches"] = [[m.host, dict(m.info)] for m in found]
    """, header="""
        import json, time
        import tessul
        from support.loopback import raw_icmp_allowed
        out = {"raw": raw_icmp_allowed()}
    """, values={"PORT": PORT, "SUBNETS": subnets}, timeout=budget, netns=lab.scanner,
        prefix=prefix)
    assert out["raw"] is not without_raw, "the child's raw-socket right is not as intended"
    return out


@PRIVILEGE
def test_a_lossy_link_loses_no_listening_host(lab_factory, without_raw):
    """5 % loss each way, fixed seeds: every one of the 40 listening hosts is found, as
    root (ping, SYN and connect stages each retrying) and with connects alone."""
    net = "10.233.0.0/23"
    listening = spread_hosts(net, 40, 31)
    lab = lab_factory([net], delay_ms=1, wire_loss=5, seed=2814 if without_raw else 2815)
    lab.listen(listening, PORT)
    out = sweep(lab, [net], without_raw)
    missed = sorted(set(listening) - set(out["hosts"]))
    assert not missed, f"missed {len(missed)} of {len(listening)}: {missed} ({out['elapsed']:.2f} s)"
    assert set(out["hosts"]) == set(listening)


@PRIVILEGE
def test_a_slow_link_is_learnt_and_swept(lab_factory, without_raw):
    """150 ms round trip, no loss, connect_timeout_ms left at 50: every listening host is
    found, among live hosts that reset the port and hosts that do not exist."""
    dense, sparse = "10.234.0.0/24", "10.235.0.0/24"
    listening = spread_hosts(dense, 6, 41) + spread_hosts(sparse, 4, 42)
    alive = [h for h in listening if h.startswith("10.235.")] + spread_hosts(sparse, 4, 43, avoid=set(listening))
    lab = lab_factory([dense, sparse], sparse=[sparse], live=alive, delay_ms=150)
    lab.listen(listening, PORT)
    out = sweep(lab, [dense, sparse], without_raw)
    assert sorted(out["hosts"]) == sorted(listening), json.dumps(out)


@PRIVILEGE
def test_a_slow_link_keeps_the_likely_hosts_first_and_labelled(lab_factory, without_raw):
    """150 ms round trip: the listeners on likely host numbers (.1, .100, .254), which
    every answer reaches only after the 50 ms time-out, are still found by their own
    batch: first, labelled "heuristic"; the others follow without a label."""
    net = "10.236.0.0/24"
    likely = ["10.236.0.1", "10.236.0.100", "10.236.0.254"]
    others = spread_hosts(net, 3, 44)
    lab = lab_factory([net], delay_ms=150)
    lab.listen(likely + others, PORT)
    out = sweep(lab, [net], without_raw)
    matches = out["matches"]
    assert sorted(h for h, _ in matches) == sorted(likely + others), json.dumps(out)
    first = matches[:len(likely)]
    assert sorted(h for h, _ in first) == sorted(likely), json.dumps(out)
    assert all(info == {"source": "heuristic"} for _, info in first), json.dumps(out)
    assert all(info == {} for _, info in matches[len(likely):]), json.dumps(out)
