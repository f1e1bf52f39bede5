"""Soak and load, reduced: the scenarios of the reliability report
(bench/reliability.py, which runs them with their full counts) with few repetitions,
so that a wrong result under repetition, a call that does not return, a leaked
descriptor, thread or memory, or an unclean exit shows up in the normal test run."""

import pytest

from support import soak_scenarios as soak


def run_scenario(scenario):
    reason = scenario.skip_reason()
    if reason:
        pytest.skip(reason)
    row = scenario.run()
    assert row.failures == 0, "\n".join(row.notes)
    assert row.flat(), f"resources grew: {row.before} -> {row.after}; new descriptors: {row.grown_fds()}"
    return row


@pytest.mark.timeout(120)
def test_repeated_discover_over_a_loopback_subnet_of_mixed_peers():
    # 40 sweeps of a /24 with answering, silent, resetting, slow, late, half-open and
    # unreachable peers: each run returns exactly the expected matches, every peer is
    # probed once per run, and descriptors, threads and RSS stay put from run 10 on.
    run_scenario(soak.TcpDiscoverSoak(runs=40))


@pytest.mark.timeout(240)
def test_eight_threads_on_three_transports_with_random_cancels():
    # 16 rounds of 8 threads cover every transport and run mode at least twice.
    run_scenario(soak.MixedThreadsLoad(rounds=16))


@pytest.mark.timeout(120)
def test_raising_callbacks_and_cancelled_awaitables_leave_nothing_behind():
    run_scenario(soak.StreamingAndAsyncCancel(runs=25))


@pytest.mark.timeout(3600)
def test_free_threaded_interpreter_runs_tests_and_the_load():
    # Builds a venv of its own; needs a free-threaded CPython 3.13 on the machine.
    run_scenario(soak.FreeThreaded(rounds=12, suite=(
        "tests/python/test_run_modes.py", "tests/python/test_cancellation_token.py",
        "tests/python/test_tcp_probe.py", "tests/python/test_soak.py")))


# The process ends while discover_async runs that nobody awaits or cancels are still
# going: their outcome reaches the interpreter while it finalises (held up here by an
# object whose finaliser sleeps), and the thread that brings it is ended by the
# interpreter. That used to abort the process ("FATAL: exception not rethrown").
EXIT_WHILE_RUNS_END = """
import asyncio, time, tessul

class Linger:
    def __del__(self):
        time.sleep(0.6)

keep = Linger()
d = tessul.TcpDiscovery(preferred_host=HOST, port=PORT, probe_command=b"?",
                        subnets=[HOST + "/32"], connect_timeout_ms=50, io_timeout_ms=300)

async def main():
    global pending
    pending = [d.discover_async() for _ in range(4)]
    await asyncio.sleep(0.05)

asyncio.run(main())
"""


def test_exit_while_async_runs_end_during_finalisation(python_subprocess):
    from support.loopback import Peer, observe

    host = f"{soak.STREAM_NET}.250"
    with Peer(host, observe()) as peer:  # accepts and never answers
        code = f"HOST = {host!r}\nPORT = {peer.port}\n" + EXIT_WHILE_RUNS_END
        for _ in range(3):
            done = python_subprocess(code, timeout=30)
            assert (done.returncode, done.stderr) == (0, "")
