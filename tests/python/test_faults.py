"""Faults, each run a few times: TCP peers that reset mid-answer, trickle forever or
never read; serial ports that hang up mid-probe or never go quiet; USB devices removed
while listed or watched; interfaces that vanish during subnet detection; a process
out of descriptors. Each gives its promised outcome within its time-outs and leaves
no descriptor or thread behind. The checks live in fault_scenarios.py, which
bench/reliability.py repeats many more times."""

import time

import pytest

from support import fakedev
from support import fakeusb
from support import fault_scenarios as fs
from support import loopback
from support.reliability import Snapshot
from support.siminst import Instrument


def assert_clean(row, threads: bool = True):
    assert row.failures == 0, "\n".join(row.notes)
    assert row.after.fds <= row.before.fds, (row.before, row.after)
    if threads:
        assert row.after.threads <= row.before.threads, (row.before, row.after)


# ---------------------------------------------------------------------- TCP


@pytest.fixture
def tcp_peers():
    peers = fs.TcpFaultPeers(lifetime=120)
    yield peers
    peers.close()


def test_a_sweep_over_faulty_peers_in_every_run_mode(tcp_peers):
    """Reset after part of an answer (a match with those bytes), a trickle that never
    ends (a match with what came by the I/O deadline), a reset before any byte, a peer
    that never reads, one that never answers (no match each), and one good answer:
    the same outcome in every run mode, within
    the time-outs, with every connection closed afterwards."""
    for mode in fs.MODES:  # pools, the runtimes and the coroutine bridge started
        tcp_peers.sweep_once(mode)
    tcp_peers.settle()
    before = Snapshot.take(settle=0.2)
    for mode in fs.MODES:
        tcp_peers.sweep_once(mode)
    tcp_peers.settle()
    after = Snapshot.take(settle=0.2)
    assert after.fds <= before.fds, (before, after)


LONE = "127.78.3.1"


# peer_sees_close: the peer notices the probe's close at once. Not so when the probe's
# own command still fills the buffers: a graceful close queues its end behind data the
# peer never reads (the kernel, not the process, keeps that connection for a while);
# with tcp_linger_seconds=0 the close is a reset and the peer sees it at once.
@pytest.mark.parametrize("behaviour, command, linger, expected, ends_at_deadline, peer_sees_close", [
    pytest.param(lambda: loopback.reset_after(b"PARTIAL ANS"), fs.IDN, None, b"PARTIAL ANS", False,
                 False, id="reset-mid-answer"),
    pytest.param(loopback.reset_at_once, fs.IDN, None, None, False, False, id="reset-before-answer"),
    pytest.param(lambda: loopback.trickle(b".", 0.02), fs.IDN, None, fs.TRICKLED, True, True,
                 id="trickle-forever"),
    pytest.param(lambda: loopback.never_read(), fs.IDN, None, None, True, True, id="never-read"),
    pytest.param(lambda: loopback.never_read(2.0), fs.BIG_COMMAND, None, None, True, False,
                 id="never-read-buffers-full"),
    pytest.param(lambda: loopback.never_read(), fs.BIG_COMMAND, 0, None, True, True,
                 id="never-read-buffers-full-linger-0"),
    pytest.param(lambda: loopback.hold(b"", 10.0), fs.IDN, None, None, True, True, id="never-answer"),
])
def test_one_faulty_peer(behaviour, command, linger, expected, ends_at_deadline, peer_sees_close):
    """The attempt's outcome, the I/O deadline as what ends the endless cases, no
    descriptor left behind, and the connection closed by the probe rather than kept."""
    with loopback.Peer(LONE, behaviour(), lifetime=60) as peer:
        d = fs.tessul.TcpDiscovery(ports=[peer.port], subnets=[f"{LONE}/32"], probe_command=command,
                                   connect_timeout_ms=fs.CONNECT_MS, io_timeout_ms=fs.IO_MS,
                                   use_arp_cache=False, tcp_linger_seconds=linger)
        d.discover()  # warm-up
        peer.settle(timeout=3.0, expect=1)
        before = Snapshot.take()
        started = time.monotonic()
        found = d.discover()
        elapsed = time.monotonic() - started
        peer.settle(timeout=3.0, expect=2)  # the peer's side of the connection ends too
        after = Snapshot.take()
        if expected is None:
            assert found == []
        elif callable(expected):  # a connection kept open: the answer at the deadline
            assert [m.address for m in found] == [peer.address] and expected(found[0].response), found
        else:
            assert [(m.address, m.response) for m in found] == [(peer.address, expected)]
        if ends_at_deadline:
            assert elapsed >= 0.9 * fs.IO_MS / 1000, elapsed
        assert elapsed < fs.TcpFaultPeers.BOUND, elapsed
        assert after.fds <= before.fds, (before, after)
        if peer_sees_close:
            # a close, or a reset when the peer's bytes were left unread
            assert [c.end in ("eof", "reset") for c in peer.connections] == [True, True], \
                peer.connections


# ---------------------------------------------------------------------- serial


@pytest.mark.parametrize("case", list(fs.SERIAL_CASES))
@pytest.mark.parametrize("mode", ["discover", "async"])
def test_preferred_port_that_hangs_up_closes_or_floods(case, mode):
    inst_settings = fs.SERIAL_CASES[case][0]
    if fs.one_shot(case):  # the pty is gone after one probe
        with Instrument(**inst_settings, lifetime=60) as inst:
            fs.serial_preferred_once(case, inst, mode)  # warm-up
        before = Snapshot.take(settle=0.1)
        with Instrument(**inst_settings, lifetime=60) as inst:
            fs.serial_preferred_once(case, inst, mode)
            assert len(inst.probes) == 1
        after = Snapshot.take(settle=0.1)
        assert after.fds <= before.fds, (before, after)
        return
    with Instrument(**inst_settings, lifetime=60) as inst:
        fs.serial_preferred_once(case, inst, mode)  # warm-up
        before = Snapshot.take(settle=0.1)
        fs.serial_preferred_once(case, inst, mode)
        after = Snapshot.take(settle=0.1)
        assert after.fds <= before.fds, (before, after)
        assert len(inst.probes) == 2 * len(fs.SERIAL_CASES[case][1].get("baud_rates", [9600]))


def test_swept_ports_that_hang_up_or_flood():
    reason = fakedev.namespaces_available()
    if reason:
        pytest.skip(reason)
    # Threads are not compared here: idle threads of the blocking pool retire only
    # after 10 s (the scenario waits for that; a test need not).
    assert_clean(fs.serial_sweep_faults("serial sweep faults", runs=3, warmup=1, settle=0.3),
                 threads=False)


# ---------------------------------------------------------------------- USB


def test_usb_device_removed_while_listed():
    reason = fakeusb.namespaces_available()
    if reason:
        pytest.skip(reason)
    assert_clean(fs.usb_removal_faults("usb removal", runs=5, watch=False, warmup=1, listings=40))


def test_usb_device_removed_while_watched():
    reason = fakeusb.namespaces_available()
    if reason:
        pytest.skip(reason)
    assert_clean(fs.usb_removal_faults("usb watch removal", runs=3, watch=True, warmup=1, cycles=8))


# ---------------------------------------------------------------------- interfaces


def test_interfaces_that_come_and_go_during_subnet_detection():
    reason = fs.netns_available()
    if reason:
        pytest.skip(reason)
    assert_clean(fs.interface_churn_faults("interface churn", runs=4, warmup=1))


# ---------------------------------------------------------------------- descriptors


def test_out_of_descriptors_tcp_serial_async_and_watch():
    """With no descriptor left every TCP mode ends at once with no match (it does not
    wait for descriptors nothing of its own holds), the serial runs report the
    unreadable port list; with four left and after the pressure, everything is found."""
    assert_clean(fs.exhaustion_faults("descriptor exhaustion", runs=2, warmup=1))


def test_out_of_descriptors_usb():
    reason = fakeusb.namespaces_available()
    if reason:
        pytest.skip(reason)
    assert_clean(fs.usb_exhaustion_faults("usb descriptor exhaustion", runs=2, warmup=1))


# ---------------------------------------------------------------------- interpreter exit

EXIT_RIGHT_AFTER_AWAIT = """
import asyncio, tessul
d = tessul.TcpDiscovery(port=9, subnets=["127.78.4.0/30"], connect_timeout_ms=50)
d.discover()
loop = asyncio.new_event_loop()
async def go():
    return await d.discover_async()
print(loop.run_until_complete(go()))
"""


def test_interpreter_exits_cleanly_right_after_an_awaited_discovery(python_subprocess):
    """The loop's thread gets the result while the bridge thread that handed it over
    is still inside the wake-up call; the interpreter then finalises at once and ends
    that thread when it asks for the interpreter back. The process must exit normally
    (it used to abort with "exception not rethrown" about one time in three)."""
    codes = []
    for _ in range(15):
        done = python_subprocess(EXIT_RIGHT_AFTER_AWAIT, timeout=30)
        assert done.stdout.strip() == "[]", done.stderr
        codes.append((done.returncode, done.stderr.strip()[-200:]))
    assert [c for c, _ in codes] == [0] * 15, codes
