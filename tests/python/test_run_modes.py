"""The run modes, driven through the serial source."""

import asyncio
import gc
import json
import signal
import threading
import time

import pytest

from support import children, fakedev, runner
import tessul


def serial_ports(d):
    return [m.address for m in d.discover()]


def test_watch_argument_rules():
    d = tessul.SerialDiscovery()
    with pytest.raises(TypeError):
        d.watch(print, print)  # interval_ms is required
    with pytest.raises(TypeError, match="'interval_ms'"):
        d.watch(print, print, 1.5)
    with pytest.raises(OverflowError, match="'interval_ms'"):
        d.watch(print, print, -1)  # converted before the token check
    with pytest.raises(ValueError, match="^SerialDiscovery.watch\\(\\) requires a cancellation_token$"):
        d.watch(print, print, None)


def test_cancelled_token_returns_at_once_without_polling():
    token = tessul.CancellationToken()
    token.cancel()
    calls = []
    d = tessul.SerialDiscovery(cancellation_token=token)
    assert d.watch(calls.append, calls.append, 0) is None
    assert calls == []


def test_token_outlives_the_python_object_and_is_shared():
    token = tessul.CancellationToken()
    serial = tessul.SerialDiscovery(cancellation_token=token)
    other = tessul.SerialDiscovery(cancellation_token=token)
    token.cancel()
    del token
    gc.collect()
    calls = []
    assert serial.watch(calls.append, calls.append, 0) is None
    assert other.watch(calls.append, calls.append, None) is None
    assert calls == []


def test_watch_cancelled_from_another_thread_returns_within_a_slice():
    token = tessul.CancellationToken()
    d = tessul.SerialDiscovery(cancellation_token=token)
    cancelled_at = []

    def cancel():
        time.sleep(0.3)
        cancelled_at.append(time.monotonic())
        token.cancel()

    threading.Thread(target=cancel).start()
    assert d.watch(lambda m: None, lambda m: None, 60_000) is None
    latency = time.monotonic() - cancelled_at[0]
    assert latency < 0.25, latency  # noticed in the next 50 ms slice


@pytest.mark.parametrize("interval_ms", [9_300_000_000_000, 2**64 - 1])
@pytest.mark.parametrize("kind", ["tcp", "serial"])
def test_a_huge_watch_interval_waits_instead_of_polling_again(kind, interval_ms):
    """Intervals beyond what a nanosecond count holds saturate like every other
    millisecond value: one poll, then a wait until the token is cancelled (the
    overflowed interval used to poll back to back)."""
    from support.loopback import NOWHERE_SUBNET, Peer, answer
    from support.siminst import Instrument

    token = tessul.CancellationToken()
    threading.Timer(0.6, token.cancel).start()
    if kind == "tcp":
        with Peer("127.77.9.1", answer(b"OK")) as peer:
            d = tessul.TcpDiscovery(port=peer.port, preferred_host="127.77.9.1", probe_command=b"?",
                                    subnets=[NOWHERE_SUBNET], cancellation_token=token)
            assert d.watch(lambda m: None, lambda m: None, interval_ms) is None
            peer.settle(expect=1)
            assert peer.count == 1
    else:
        with Instrument(b"ACME\r\n") as inst:
            d = tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[9600], timeout_ms=300,
                                       preferred_port=inst.path, port_filter="no port has this name",
                                       cancellation_token=token)
            assert d.watch(lambda m: None, lambda m: None, interval_ms) is None
            assert len(inst.probes) == 1


def test_watch_callback_exception_ends_the_watch():
    token = tessul.CancellationToken()
    d = tessul.SerialDiscovery(cancellation_token=token)
    if not serial_ports(d):
        pytest.skip("this machine lists no serial port")

    class Stop(Exception):
        pass

    def added(m):
        raise Stop(m.address)

    with pytest.raises(Stop):
        d.watch(added, print, 0)
    assert not token.is_cancelled()


def test_async_runs_on_the_loop_and_keeps_context():
    import contextvars

    var = contextvars.ContextVar("var", default="unset")
    d = tessul.SerialDiscovery()

    async def main():
        var.set("caller")
        result = await d.discover_async()
        return result, var.get()

    result, seen = asyncio.run(main())
    assert [m.address for m in result] == serial_ports(d)
    assert seen == "caller"

    with pytest.raises(RuntimeError):
        d.discover_async()  # no running loop

    async def bad_check():
        return tessul.SerialDiscovery(probe_command=b"x").discover_async()

    with pytest.raises(ValueError, match="baud_rates is required"):
        asyncio.run(bad_check())  # raised by the call itself, before any await


def test_cancelling_the_awaiting_task_sets_nothing_later():
    errors = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, ctx: errors.append(ctx))
        d = tessul.SerialDiscovery()
        futures = [d.discover_async() for _ in range(20)]
        tasks = [asyncio.ensure_future(f) for f in futures]
        for t in tasks:
            t.cancel()
        for t in tasks:
            with pytest.raises(asyncio.CancelledError):
                await t
        await asyncio.sleep(0.3)  # give late completions a chance to misbehave
        return futures

    futures = asyncio.run(main())
    assert all(f.cancelled() for f in futures)
    assert errors == []


def test_streaming_backpressure_order_and_callback_errors(fake_sysfs):
    # More ports than the channel holds, so the run has to wait for the callback.
    for i in range(300):
        fake_sysfs.add_usb_serial(f"ttyUSB{i}", port=i + 1)
    done = fakedev.run_argv(fake_sysfs.root, runner.call(children.serial_streaming_order_and_errors))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert len(out["seen"]) == 300
    assert out["seen"] == out["listed"]  # nothing lost, list order kept
    assert out["same"]
    assert out["raised"] and out["calls"] == out["listed"][:1]


CTRL_C = """
import sys, time, tessul
from support.siminst import Instrument
token = tessul.CancellationToken()
d = tessul.SerialDiscovery(cancellation_token=token)
silent = Instrument(mode="never")
# Probes a port that never answers, with a long read window (and no sweep after it).
slow = tessul.SerialDiscovery(probe_command=b"*IDN?\\n", baud_rates=[9600], timeout_ms=60_000,
                              preferred_port=silent.path, port_filter="no port has this name")
print("ready", flush=True)
try:
    MODE()
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("mode", [
    "lambda: d.watch(lambda m: None, lambda m: None, 600_000)",
    "slow.discover",
    "lambda: slow.discover_streaming(print)",
])
def test_ctrl_c_ends_a_blocking_call(mode):
    child = runner.spawn(runner.python(CTRL_C.replace("MODE", f"({mode})")))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line and line[0] == "interrupted", child.stderr.read()
        assert float(line[1]) - sent < 0.5
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.wait()


def test_interpreter_exit_right_after_async_work_is_clean(python_subprocess):
    # The bridge's completion may still be handing the result over while the
    # interpreter finalises; the process must still exit cleanly.
    code = """
        import asyncio, tessul
        async def main():
            return await tessul.SerialDiscovery().discover_async()
        asyncio.run(main())
    """
    for _ in range(30):
        done = python_subprocess(code, timeout=30)
        assert done.returncode == 0, done.stderr
