"""TCP probing against peers on loopback addresses: one attempt's outcomes through the
preferred host, the priority targets of small sweeps, and (in a child process without
CAP_NET_RAW, where the ICMP pre-filter is unavailable) full sweeps, cancellation and
a low descriptor limit.

All traffic goes to 127.77.0.0/16 (and 127.0.0.1 for the host-name case)."""

import asyncio
import socket
import threading
import time

import pytest

import tessul
from support import runner, servers
from support.loopback import (
    NOWHERE_SUBNET,
    FullBacklog,
    Peer,
    Peers,
    answer,
    answer_after,
    answer_and_watch_close,
    answer_from,
    banner,
    call_then,
    close_silently,
    dribble,
    flood,
    hold,
    observe,
    refused_port,
    reset_after,
    reset_at_once,
    without_raw_or_skip,
)

OK = b"OK\r\n"


def discovery(host, port, **kwargs):
    """Probes host:port as the preferred host; a run that finds nothing there sweeps
    only an unused loopback address."""
    settings = dict(preferred_host=host, port=port, subnets=[NOWHERE_SUBNET],
                    connect_timeout_ms=200, io_timeout_ms=1000)
    settings.update(kwargs)
    return tessul.TcpDiscovery(**settings)


def outcome(found):
    return [(m.transport, m.address, m.response, m.info) for m in found]


TEN_THOUSAND = bytes(i % 251 for i in range(10_000))
# Larger than the socket buffers: written in several partial writes.
LONG_COMMAND = bytes(i % 253 for i in range(8 << 20))


# waits: the answer does not end by itself, so the attempt ends at its I/O deadline.
@pytest.mark.parametrize(
    "behaviour, kwargs, expected, received, waits",
    [
        pytest.param(answer(OK), {}, OK, b"ID?\n", False, id="answer-close"),
        # a reply, then the connection is kept open past io_timeout (as instruments
        # do): the reply is the answer once the deadline has passed
        pytest.param(hold(OK, 2.0), {"io_timeout_ms": 300}, OK, b"ID?\n", True, id="keep-open"),
        # a reply, then a reset: the bytes before it count
        pytest.param(reset_after(OK), {}, OK, b"ID?\n", False, id="reply-reset"),
        # reads the command and closes without a word
        pytest.param(close_silently(), {}, None, b"ID?\n", False, id="silent-close"),
        # reads the command, never answers, keeps the connection open
        pytest.param(hold(b"", 2.0), {"io_timeout_ms": 300}, None, b"ID?\n", True,
                     id="open-and-silent"),
        # several reads' worth, all kept in order
        pytest.param(answer(TEN_THOUSAND), {}, TEN_THOUSAND, b"ID?\n", False, id="10000-bytes"),
        # an empty command writes nothing; a banner followed by a close is a match
        pytest.param(banner(b"BANNER v1\r\n"), {"probe_command": b""}, b"BANNER v1\r\n", b"",
                     False, id="banner"),
        # the command forms all put the same bytes on the wire
        pytest.param(answer(OK), {"probe_command": bytearray(b"ID?\n")}, OK, b"ID?\n", False,
                     id="bytearray-command"),
        pytest.param(answer(OK), {"probe_command": [73, 68, 63, 10]}, OK, b"ID?\n", False,
                     id="list-command"),
        pytest.param(answer(OK), {"probe_command": bytes(range(256))}, OK, bytes(range(256)), False,
                     id="all-byte-values"),
        pytest.param(answer_after(len(LONG_COMMAND)),
                     {"probe_command": LONG_COMMAND, "io_timeout_ms": 20000}, OK, LONG_COMMAND,
                     False, id="long-command"),
        # an answer in pieces 100 ms apart, ending well inside io_timeout
        pytest.param(dribble([b"A" * 5000, b"B", b"C" * 3000], 0.1), {},
                     b"A" * 5000 + b"B" + b"C" * 3000, b"ID?\n", False, id="pieces"),
        # the same pieces, but the last one would come after io_timeout: the answer is
        # what came before the deadline
        pytest.param(dribble([b"A", b"B", b"C"], 0.4), {"io_timeout_ms": 600}, b"AB", b"ID?\n",
                     True, id="pieces-too-slow"),
        # an answer that never ends: the first 64 KiB are the answer, taken at once
        pytest.param(flood(TEN_THOUSAND), {"io_timeout_ms": 20000},
                     (TEN_THOUSAND * 7)[:65536], b"ID?\n", False, id="endless-answer"),
        # a reset before any byte: nothing to test
        pytest.param(reset_at_once(), {}, None, b"ID?\n", False, id="reset-first"),
    ],
)
def test_one_attempt(behaviour, kwargs, expected, received, waits):
    host = "127.77.1.1"
    with Peer(host, behaviour) as peer:
        settings = {"probe_command": b"ID?\n", **kwargs}
        started = time.monotonic()
        found = discovery(host, peer.port, **settings).discover()
        elapsed = time.monotonic() - started
        peer.settle(expect=1)
        if expected is None:
            assert found == []
        else:
            assert outcome(found) == [(tessul.Transport.Tcp, peer.address, expected,
                                       {"hostname": host})]
        assert [c.received for c in peer.connections] == [received]
        if waits:
            # the answer did not end by itself: the attempt waited out its I/O time-out
            assert elapsed >= kwargs["io_timeout_ms"] / 1000 - 0.02
        elif "io_timeout_ms" in kwargs:
            assert elapsed < kwargs["io_timeout_ms"] / 1000


@pytest.mark.parametrize(
    "response_filter, matches",
    [
        (b"OK", True),
        (b"K\r", True),
        (b"OK\r\n", True),
        ([79, 75], True),
        (bytearray(b"\r\n"), True),
        (b"", True),  # an empty filter accepts any non-empty answer
        (b"ERR", False),
        (b"ok", False),  # case matters
        (b"OK\r\nX", False),  # longer than the answer
        (b"OK\n", False),  # not a contiguous run
    ],
)
def test_response_filter(response_filter, matches):
    host = "127.77.2.1"
    with Peer(host, answer(OK)) as peer:
        found = discovery(host, peer.port, probe_command=b"?", response_filter=response_filter).discover()
        assert [m.response for m in found] == ([OK] if matches else [])


def test_an_empty_answer_never_matches_even_with_an_empty_filter():
    host = "127.77.2.2"
    with Peer(host, close_silently()) as peer:
        assert discovery(host, peer.port, probe_command=b"?", response_filter=b"").discover() == []


def test_without_a_command_an_open_port_is_a_match_and_nothing_is_sent():
    host = "127.77.3.1"
    with Peer(host, observe()) as peer:
        found = discovery(host, peer.port).discover()
        peer.settle(expect=1)
        assert outcome(found) == [(tessul.Transport.Tcp, peer.address, None, {"hostname": host})]
        assert found[0].host == host and found[0].port == peer.port
        assert [(c.received, c.end) for c in peer.connections] == [(b"", "eof")]


@pytest.mark.parametrize("probe_command", [None, b"?"])
def test_a_refused_port_is_given_up_at_once(probe_command):
    host = "127.77.3.2"
    closed, closed_port = refused_port(host)
    try:
        with Peer(host, answer(OK)) as peer:
            d = discovery(host, None, ports=[closed_port, peer.port], connect_timeout_ms=5000,
                          probe_command=probe_command)
            started = time.monotonic()
            found = d.discover()
            elapsed = time.monotonic() - started
        assert [m.address for m in found] == [peer.address]
        assert elapsed < 1.5, "a refused connection must not wait for connect_timeout"
    finally:
        closed.close()


def test_a_silent_port_uses_up_connect_timeout_and_no_more():
    # The full-backlog listener drops the connection request: only the connect
    # time-out ends that attempt. The run waits for it, then ends with the other match.
    host = "127.77.3.5"
    with FullBacklog(host) as silent, Peer(host, answer(OK)) as peer:
        d = discovery(host, None, ports=[silent.port, peer.port], connect_timeout_ms=400,
                      probe_command=b"?")
        started = time.monotonic()
        found = d.discover()
        elapsed = time.monotonic() - started
    assert [m.address for m in found] == [peer.address]
    assert 0.38 <= elapsed < 1.5, elapsed


def test_an_empty_preferred_host_probes_nothing():
    """"" names no host; it used to resolve to this machine and match a local peer."""
    with Peer("127.0.0.1", answer(OK)) as local:
        found = tessul.TcpDiscovery(port=local.port, preferred_host="", probe_command=b"?",
                                    subnets=[NOWHERE_SUBNET]).discover()
        local.settle()
        assert found == []
        assert local.count == 0


def test_preferred_host_by_name_carries_the_given_text():
    try:
        resolved = {a[4][0] for a in socket.getaddrinfo("localhost", 80, type=socket.SOCK_STREAM)}
    except OSError as e:
        pytest.skip(f"localhost does not resolve here: {e}")
    if not resolved or not all(a.startswith("127.") for a in resolved):
        pytest.skip(f"localhost resolves to more than loopback IPv4 here: {sorted(resolved)}")
    with Peer("127.0.0.1", answer(OK)) as peer:
        found = discovery("localhost", peer.port, probe_command=b"?").discover()
    assert outcome(found) == [(tessul.Transport.Tcp, f"127.0.0.1:{peer.port}", OK,
                               {"hostname": "localhost"})]


def test_preferred_host_matches_reach_every_mode():
    host = "127.77.3.3"
    with Peers([host, "127.77.3.2"], answer(OK)) as peers:
        # Two ports on the preferred host; the run ends with exactly its matches.
        other = Peer(host, answer(OK))
        try:
            d = discovery(host, None, ports=[peers.port, other.port], probe_command=b"?",
                          subnets=["127.77.3.0/28"])
            expected = sorted([peers[host].address, other.address])
            found = d.discover()
            assert sorted(m.address for m in found) == expected
            seen = []
            streamed = d.discover_streaming(seen.append)
            assert sorted(m.address for m in seen) == expected
            assert streamed == seen

            async def main():
                return await d.discover_async()

            assert sorted(m.address for m in asyncio.run(main())) == expected
            # No sweep followed: 127.77.3.2, a priority host of the subnet, was never probed.
            assert peers["127.77.3.2"].count == 0
        finally:
            other.close()


@pytest.mark.parametrize(
    "answer_on, connections, matched",
    [(None, 3, False), (2, 2, True), (1, 1, True)],
)
def test_preferred_retries_and_their_pauses(answer_on, connections, matched):
    host = "127.77.4.1"
    behaviour = close_silently() if answer_on is None else answer_from(answer_on, OK)
    with Peer(host, behaviour) as peer:
        d = discovery(host, peer.port, probe_command=b"?", preferred_retry=2,
                      preferred_retry_delay_ms=250, connect_timeout_ms=50)
        started = time.monotonic()
        found = d.discover()
        elapsed = time.monotonic() - started
        peer.settle(expect=connections)
        assert peer.count == connections
        assert [m.address for m in found] == ([peer.address] if matched else [])
        pauses = connections - 1
        assert elapsed >= pauses * 0.25 - 0.02
        assert elapsed < pauses * 0.25 + 2.0


def test_a_cancel_during_the_retry_pause_ends_the_run_at_the_next_attempt():
    token = tessul.CancellationToken()
    host = "127.77.4.3"
    with Peer(host, call_then(close_silently(), token.cancel)) as peer:
        d = discovery(host, peer.port, probe_command=b"?", preferred_retry=3,
                      preferred_retry_delay_ms=300, cancellation_token=token,
                      connect_timeout_ms=2000)
        started = time.monotonic()
        assert d.discover() == []
        elapsed = time.monotonic() - started
        peer.settle(expect=1)
        assert peer.count == 1
    # the pause is not cut short, and no sweep (with its 4 s listening window) follows
    assert 0.28 <= elapsed < 2.0, elapsed


def test_an_already_cancelled_token_probes_nothing():
    token = tessul.CancellationToken()
    token.cancel()
    with Peers(["127.77.4.2", "127.77.4.10"], answer(OK)) as peers:
        # preferred host: the run ends before its first attempt
        d = discovery("127.77.4.2", peers.port, probe_command=b"?", cancellation_token=token,
                      connect_timeout_ms=2000, subnets=["127.77.4.0/28"])
        started = time.monotonic()
        assert d.discover() == []
        assert time.monotonic() - started < 1.0
        # no preferred host: the sweep starts no priority attempt either
        d = tessul.TcpDiscovery(port=peers.port, subnets=["127.77.4.0/28"], probe_command=b"?",
                                cancellation_token=token)
        assert d.discover() == []
        peers["127.77.4.2"].settle()
        assert peers.counts() == {"127.77.4.2": 0, "127.77.4.10": 0}
        # resetting the token lets later runs proceed
        token.reset()
        assert sorted(m.address for m in d.discover()) == sorted(
            p.address for p in peers.peers.values())


@pytest.mark.parametrize("linger, end", [(None, "eof"), (0, "reset"), (1, "eof")])
def test_linger_decides_how_the_connection_ends(linger, end):
    host = "127.77.5.1"
    with Peer(host, answer_and_watch_close(OK)) as peer:
        found = discovery(host, peer.port, probe_command=b"?", tcp_linger_seconds=linger).discover()
        peer.settle(expect=1)
        assert [m.response for m in found] == [OK]
        assert [c.end for c in peer.connections] == [end]


@pytest.mark.parametrize("max_concurrent", [0, 1, 500])
def test_priority_targets_of_a_small_sweep_are_labelled(max_concurrent):
    # .1, .2 and .10 are the host numbers of 127.77.8.0/28 that are probed first.
    hosts = ["127.77.8.2", "127.77.8.10"]
    with Peers(hosts, answer(OK)) as peers:
        d = tessul.TcpDiscovery(port=peers.port, subnets=["127.77.8.0/28"], probe_command=b"?",
                                connect_timeout_ms=200, io_timeout_ms=1000,
                                max_concurrent=max_concurrent)
        found = d.discover()
        assert sorted(outcome(found)) == sorted(
            (tessul.Transport.Tcp, peers[h].address, OK, {"source": "heuristic"}) for h in hosts)
        assert peers.counts() == {h: 1 for h in hosts}


def test_runs_of_one_object_may_overlap():
    hosts = ["127.77.9.2", "127.77.9.10"]
    with Peers(hosts, answer(OK)) as peers:
        d = tessul.TcpDiscovery(port=peers.port, subnets=["127.77.9.0/28"], probe_command=b"?",
                                connect_timeout_ms=200, io_timeout_ms=2000)
        results = {}

        def run(i):
            results[i] = sorted(m.address for m in d.discover())

        threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        expected = sorted(peers[h].address for h in hosts)
        assert results == {i: expected for i in range(4)}
        assert peers.counts() == {h: 4 for h in hosts}


# ---------------------------------------------------------------------------------
# Full sweeps: run in a child that cannot open a raw ICMP socket, so that every host
# of the subnets is probed. The peers live in that child.

CHILD_HEADER = """
import asyncio, json, resource, sys, threading, time
import tessul
from support.loopback import *
if raw_icmp_allowed():
    print(json.dumps({"error": "the child can still open raw ICMP sockets"}))
    sys.exit(0)
def rows(found):
    return [(m.address, m.response.decode() if m.response is not None else None, m.info)
            for m in found]
out = {}
"""


def run_without_raw(code, timeout=90):
    prefix = without_raw_or_skip()
    report = runner.report(code, header=CHILD_HEADER, timeout=timeout, prefix=prefix)
    assert "error" not in report, report["error"]
    return report


def test_full_sweep_modes_labels_and_merge():
    report = run_without_raw("""
        hosts = ["127.77.20.5", "127.77.20.10"]   # .10 is a priority host number, .5 is not
        with Peers(hosts, answer(b"OK")) as peers:
            P = peers.port
            def make(subnets):
                return tessul.TcpDiscovery(port=P, subnets=subnets, probe_command=b"?",
                                           connect_timeout_ms=300, io_timeout_ms=2000)
            def counted(run):
                before = peers.counts()
                result = run()
                for p in peers.peers.values():
                    p.settle()
                return result, {h: c - before[h] for h, c in peers.counts().items()}
            single = make(["127.77.20.0/28"])
            out["port"] = P
            out["discover"] = counted(lambda: rows(single.discover()))
            seen = []
            returned, counts = counted(lambda: single.discover_streaming(seen.append))
            out["streaming"] = (rows(seen), rows(returned) == rows(seen), counts)
            async def awaited(d):
                return await d.discover_async()
            out["async"] = counted(lambda: rows(asyncio.run(awaited(single))))
            # .5 lies in both subnets (the /29 spans .0 to .7)
            for subnets in (["127.77.20.0/28", "127.77.20.0/29"], ["127.77.20.0/28", "127.77.20.0/28"]):
                overlap = make(subnets)
                merged = counted(lambda: rows(overlap.discover()))
                seen = []
                counted(lambda: overlap.discover_streaming(seen.append))
                out.setdefault("overlap", []).append((merged, rows(seen)))
    """)
    p = report["port"]
    ten = [f"127.77.20.10:{p}", "OK", {"source": "heuristic"}]
    five = [f"127.77.20.5:{p}", "OK", {}]
    once = {"127.77.20.5": 1, "127.77.20.10": 1}
    # priority matches come first; the swept host carries no "source"
    assert report["discover"] == [[ten, five], once]
    assert report["streaming"] == [[ten, five], True, once]
    assert report["async"] == [[ten, five], once]
    for (merged, counts), streamed in report["overlap"]:
        # swept twice, delivered twice, listed once
        assert merged == [ten, five]
        assert counts == {"127.77.20.5": 2, "127.77.20.10": 1}
        assert streamed == [ten, five, five]


@pytest.mark.parametrize("without_raw", [False, True], ids=["raw-sockets", "connects"])
def test_a_loopback_sweep_probes_every_host_with_or_without_raw_sockets(without_raw):
    """The echo counts no reply from a loopback source, so a process that may ping must
    still probe loopback hosts, not drop them as silent: a sweep with raw-socket rights
    finds the hosts off the common host numbers (.3, .5) as one without them does."""
    prefix = without_raw_or_skip(without_raw)
    report = runner.report("""
        import json
        import tessul
        from support.loopback import Peers, answer, raw_icmp_allowed
        out = {"raw": raw_icmp_allowed()}
        with Peers(["127.77.40.3", "127.77.40.5", "127.77.40.10"], answer(b"OK")) as peers:
            d = tessul.TcpDiscovery(port=peers.port, subnets=["127.77.40.0/28"],
                                    probe_command=b"?", connect_timeout_ms=300,
                                    io_timeout_ms=2000)
            out["found"] = sorted(m.host for m in d.discover())
    """, timeout=60, prefix=prefix)
    if not without_raw and not report["raw"]:
        pytest.skip("this process may not open raw sockets")
    assert report["raw"] is not without_raw
    assert report["found"] == ["127.77.40.10", "127.77.40.3", "127.77.40.5"]


def test_cancelling_during_a_sweep_stops_further_chunks():
    # 127.77.32.0/20 holds 4094 hosts: with one port and max_concurrent 64 the sweep
    # walks them in chunks of 1024 (about four /22s). The peer at 127.77.33.1 (first
    # chunk) cancels the token when it is reached and holds the attempt until its I/O
    # time-out, so the first chunk is still running when the flag is set.
    report = run_without_raw("""
        token = tessul.CancellationToken()
        first, second, last = "127.77.35.5", "127.77.38.8", "127.77.46.6"
        behaviours = {"127.77.33.1": call_then(observe(), token.cancel)}
        with Peers(["127.77.33.1", first, second, last], answer(b"OK"), behaviours=behaviours) as peers:
            def make(**kw):
                return tessul.TcpDiscovery(port=peers.port, subnets=["127.77.32.0/20"],
                                           probe_command=b"?", connect_timeout_ms=200,
                                           io_timeout_ms=600, max_concurrent=64, **kw)
            started = time.monotonic()
            found = make(cancellation_token=token).discover()
            out["elapsed"] = time.monotonic() - started
            out["cancelled"] = [m.address.split(":")[0] for m in found]
            out["counts"] = peers.counts()
            out["flag"] = token.is_cancelled()
            before = peers.counts()
            found = make().discover()
            out["control"] = sorted(m.address.split(":")[0] for m in found)
            out["control_counts"] = {h: c - before[h] for h, c in peers.counts().items()}
    """)
    assert report["flag"] is True
    # the chunk that was running finished and its match is returned ...
    assert report["cancelled"] == ["127.77.35.5"]
    # ... and no later chunk started
    assert report["counts"] == {"127.77.33.1": 1, "127.77.35.5": 1, "127.77.38.8": 0, "127.77.46.6": 0}
    assert report["elapsed"] < 5
    # the same sweep without a token reaches every chunk
    assert report["control"] == ["127.77.35.5", "127.77.38.8", "127.77.46.6"]
    assert report["control_counts"] == {"127.77.33.1": 1, "127.77.35.5": 1, "127.77.38.8": 1,
                                        "127.77.46.6": 1}


@pytest.mark.parametrize("raise_hard", [False, True], ids=["hard-64", "soft-64"])
def test_a_low_descriptor_limit_loses_no_target(raise_hard):
    report = run_without_raw(f"""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard if {raise_hard!r} else 64))
        hosts = ["127.77.50.%d" % (3 + 12 * i) for i in range(20)]
        # Each answer takes 150 ms, so that many attempts would be open at once: with
        # the peers' own descriptors, more than the limit allows.
        with Peers(hosts, answer(b"OK", delay=0.15)) as peers:
            d = tessul.TcpDiscovery(port=peers.port, subnets=["127.77.50.0/24"], probe_command=b"?",
                                    connect_timeout_ms=1000, io_timeout_ms=3000, max_concurrent=500)
            started = time.monotonic()
            found = d.discover()
            out["elapsed"] = time.monotonic() - started
            out["found"] = sorted(m.address.split(":")[0] for m in found)
            out["responses"] = sorted({{m.response.decode() for m in found}})
            out["hosts"] = sorted(hosts)
            out["counts"] = peers.counts()
    """)
    assert report["found"] == report["hosts"]
    assert report["responses"] == ["OK"]
    assert set(report["counts"].values()) == {1}


@pytest.mark.parametrize("stagger", [0.0, 0.1], ids=["together", "one-first"])
def test_concurrent_sweeps_under_a_descriptor_limit_lose_nothing_and_do_not_stall(stagger):
    # Four sweeps at once in a process limited to 128 descriptors: together they run
    # out of descriptors and must wait for each other's attempts to end. Every sweep
    # still finds its one answering host; 62 silent hosts of 300 ms each, about 50 at
    # a time, take a second or two, not tens of seconds. Also when one sweep starts
    # first and holds most descriptors as the others start: they must not size
    # themselves to the few left over and then go one attempt at a time (18 s).
    nets = 4
    without_raw_or_skip()
    with runner.serving(runner.call(servers.hanging_hosts, nets=nets), grace=10,
                        stderr=None) as helper:
        port = int(helper.stdout.readline())
        report = run_without_raw(f"""
            resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
            results = {{}}
            def sweep(n):
                d = tessul.TcpDiscovery(port={port}, subnets=[f"127.77.{{70 + n}}.0/26"],
                                        connect_timeout_ms=300, max_concurrent=500)
                if n:
                    time.sleep({stagger})
                started = time.monotonic()
                found = d.discover()
                results[n] = ([m.address for m in found], time.monotonic() - started)
            threads = [threading.Thread(target=sweep, args=(n,)) for n in range({nets})]
            for t in threads:
                t.start()
            for t in threads:
                t.join(80)
            out["results"] = {{str(n): r for n, r in sorted(results.items())}}
        """, timeout=100)
    results = report["results"]
    assert {n: r[0] for n, r in results.items()} == {
        str(n): [f"127.77.{70 + n}.33:{port}"] for n in range(nets)}
    assert max(r[1] for r in results.values()) < 10, results
