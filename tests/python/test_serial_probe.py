"""Probing serial ports: simulated instruments on pseudo-terminals, the preferred
port in-process, and sweeps in a fake device environment."""

import asyncio
import fcntl
import json
import os
import select
import struct
import termios
import threading
import time

import pytest

from support import fakedev, runner
import tessul
from support.siminst import Instrument

IDN = b"*IDN?\n"
# The preferred port may be any path; this filter keeps the sweep that follows an
# unanswered preferred port away from the machine's real serial ports.
NO_SWEEP = "no port has this name"


def probing(inst, **kwargs):
    settings = dict(probe_command=IDN, baud_rates=[9600], timeout_ms=300,
                    preferred_port=inst.path, port_filter=NO_SWEEP)
    settings.update(kwargs)
    return tessul.SerialDiscovery(**settings)


def test_first_answering_rate_wins_and_later_rates_are_not_tried():
    with Instrument(b"ACME,DMM\r\n", rate=19200) as inst:
        found = probing(inst, baud_rates=[9600, 19200, 38400], response_terminator=b"\r\n").discover()
        assert [(m.address, m.response, m.info) for m in found] == [
            (inst.path, b"ACME,DMM\r\n", {"baud_rate": "19200"})]
        assert inst.probes == [9600, 19200]
        assert found[0].bus_params() == {"port": inst.path, "baudrate": 19200}


def test_a_repeated_rate_is_probed_again():
    with Instrument(rate=9600, ignore_first=1) as inst:
        found = probing(inst, baud_rates=[9600, 9600], response_terminator=b"\n").discover()
        assert len(found) == 1 and inst.probes == [9600, 9600]


@pytest.mark.parametrize(
    "chunks, kwargs, expected",
    [
        # the terminator arrives split over two writes and ends the reading
        ([b"ACME\r", b"\n", b"MORE"], {"response_terminator": b"\r\n"}, b"ACME\r\n"),
        # the filter is found across the boundary of two reads
        ([b"AC", b"ME"], {"response_filter": b"CM"}, b"ACME"),
        # an answer shorter than the filter fails
        ([b"AB"], {"response_filter": b"ABC"}, None),
        # an empty terminator ends the reading after the first read with bytes
        ([b"AB", b"CD"], {"response_terminator": b""}, b"AB"),
        # an empty filter accepts any non-empty answer
        ([b"OK"], {"response_filter": b""}, b"OK"),
    ],
)
def test_answer_reading_and_testing(chunks, kwargs, expected):
    with Instrument(chunks, gap=0.05) as inst:
        found = probing(inst, **kwargs).discover()
        assert [m.response for m in found] == ([expected] if expected is not None else [])


def test_line_settings_reach_the_port_and_only_non_defaults_are_recorded():
    with Instrument(rate=9600) as inst:
        plain = probing(inst, data_bits=8, parity="none", stop_bits=1, flow_control="none",
                        response_terminator=b"\n").discover()
        assert plain[0].info == {"baud_rate": "9600"}
        custom = probing(inst, data_bits=7, parity="even", stop_bits=2, flow_control="software",
                         response_terminator=b"\n").discover()
        assert custom[0].info == {"baud_rate": "9600", "data_bits": "7", "parity": "even",
                                  "stop_bits": "2", "flow_control": "software"}
        assert custom[0].bus_params() == {"port": inst.path, "baudrate": 9600, "bytesize": 7,
                                          "parity": "E", "stopbits": 2}


def test_empty_command_with_a_device_that_talks_unprompted():
    with Instrument(b"TEMP 21.5\n", mode="unprompted") as inst:
        found = probing(inst, probe_command=b"", response_terminator=b"\n").discover()
        assert len(found) == 1 and found[0].response.endswith(b"TEMP 21.5\n")


def test_zero_timeout_takes_only_what_is_already_there():
    with Instrument(delay=0.05) as inst:
        started = time.monotonic()
        assert probing(inst, timeout_ms=0).discover() == []
        assert time.monotonic() - started < 1.0


def test_retries_of_an_unanswered_preferred_port_wait_between_attempts():
    with Instrument(mode="never") as inst:
        started = time.monotonic()
        assert probing(inst, timeout_ms=100, preferred_retry=2,
                       preferred_retry_delay_ms=200).discover() == []
        elapsed = time.monotonic() - started
        assert inst.probes == [9600, 9600, 9600]
        assert elapsed >= 3 * 0.1 + 2 * 0.2 - 0.05, elapsed


def test_a_port_locked_by_another_program_is_never_written():
    with Instrument() as inst:
        holder = os.open(inst.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            assert probing(inst).discover() == []
            time.sleep(0.1)
            assert inst.probes == []
        finally:
            os.close(holder)
        assert len(probing(inst, response_terminator=b"\n").discover()) == 1


TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): is the tty in exclusive mode?
TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2)


def exclusive(fd: int) -> bool:
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0


@pytest.mark.parametrize("hold", ["exclusive", "exclusive+flock"])
def test_a_port_in_exclusive_use_is_left_exactly_as_it_is(hold):
    """As root a port in exclusive mode (TIOCEXCL, as terminal programs set it) opens
    all the same; it is still another program's: nothing is written to it, and its
    exclusive mode and line settings are what the holder left."""
    if os.geteuid() != 0:
        pytest.skip("needs root: without it the kernel itself refuses the open")
    with Instrument() as inst:
        holder = os.open(inst.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.ioctl(holder, termios.TIOCEXCL)
            if "flock" in hold:
                fcntl.flock(holder, fcntl.LOCK_EX)
            settings = termios.tcgetattr(holder)
            assert probing(inst, response_terminator=b"\n").discover() == []
            time.sleep(0.1)
            assert inst.probes == []
            assert exclusive(holder)
            assert termios.tcgetattr(holder) == settings
            fcntl.ioctl(holder, termios.TIOCNXCL)  # the holder lets go (the pty stays open)
        finally:
            os.close(holder)
        assert len(probing(inst, response_terminator=b"\n").discover()) == 1


@pytest.mark.parametrize("hold", ["exclusive", "flock"])
def test_a_held_port_keeps_the_output_its_holder_queued(hold):
    """The output queue is the tty's: a probe that finds the port taken must not
    flush what the holder wrote and the device side has not read yet."""
    if hold == "exclusive" and os.geteuid() != 0:
        pytest.skip("needs root: without it the kernel itself refuses the open")
    master, holder = os.openpty()
    try:
        if hold == "exclusive":
            fcntl.ioctl(holder, termios.TIOCEXCL)
        else:
            fcntl.flock(holder, fcntl.LOCK_EX)
        os.write(holder, b"QUEUED")
        d = tessul.SerialDiscovery(probe_command=IDN, baud_rates=[9600], timeout_ms=50,
                                   preferred_port=os.ttyname(holder), port_filter=NO_SWEEP)
        assert d.discover() == []
        assert select.select([master], [], [], 2.0)[0], "the queued output is gone"
        assert os.read(master, 100) == b"QUEUED"
    finally:
        os.close(holder)
        os.close(master)


@pytest.mark.parametrize("name_form", ["base", "below_dev"])
@pytest.mark.parametrize("content, held", [
    ("ascii", True),   # HDB UUCP: the pid in ten characters and a newline
    ("binary", True),  # old UUCP: the pid as a binary int
    ("stale", False),  # its process has ended
])
def test_uucp_lock_files_of_live_processes_keep_the_port_off(name_form, content, held):
    """Terminal programs and modem tools mark a port theirs with LCK..<name> in
    /run/lock (also /var/lock); the names are the node's base name or its path below
    /dev with '/' as '_'. A stale lock is ignored and left in place."""
    if not os.path.isdir("/run/lock") or not os.access("/run/lock", os.W_OK):
        pytest.skip("needs a writable /run/lock")
    with Instrument() as inst:
        below = os.path.relpath(inst.path, "/dev")
        name = os.path.basename(inst.path) if name_form == "base" else below.replace("/", "_")
        lock = f"/run/lock/LCK..{name}"
        if os.path.exists(lock):
            pytest.skip(f"{lock} exists already")
        if content == "stale":
            ended = runner.spawn(["true"], stdout=None, stderr=None)
            ended.wait(10)
            data = f"{ended.pid:10d}\n".encode()
        elif content == "ascii":
            data = f"{os.getpid():10d}\n".encode()
        else:
            data = struct.pack("i", os.getpid())
        with open(lock, "wb") as f:
            f.write(data)
        try:
            found = probing(inst, response_terminator=b"\n").discover()
            assert [m.address for m in found] == ([] if held else [inst.path])
            time.sleep(0.05)
            assert len(inst.probes) == (0 if held else 1)
            with open(lock, "rb") as f:
                assert f.read() == data  # never removed nor rewritten
        finally:
            os.unlink(lock)


def termios2_speeds(fd: int) -> tuple[int, int]:
    """(input rate, output rate) as the kernel keeps them."""
    raw = fcntl.ioctl(fd, TCGETS2, b"\0" * 44)
    return struct.unpack_from("II", raw, 36)


def test_a_custom_rate_leaves_input_and_output_alike():
    """250000 is outside the B* table (set through termios2); the next rate, a
    standard one, must not leave the input rate behind at 250000."""
    with Instrument(rate=9600) as inst:
        found = probing(inst, baud_rates=[250000, 9600], response_terminator=b"\n").discover()
        assert [m.info["baud_rate"] for m in found] == ["9600"]
        # the master reads the port's (the slave's) settings
        assert termios2_speeds(inst.master) == (9600, 9600)
        assert probing(inst, baud_rates=[250000], timeout_ms=50).discover() == []
        assert termios2_speeds(inst.master) == (250000, 250000)


@pytest.mark.parametrize("mode", ["discover", "async"])
def test_a_flooding_device_ends_its_answer_early_and_bounded(mode):
    """A device that never goes quiet: the answer stops at 64 KiB, long before the
    read deadline, instead of growing with it."""
    with Instrument(mode="flood", rate=None) as inst:
        d = probing(inst, timeout_ms=5000)

        async def run_async():
            return await d.discover_async()

        started = time.monotonic()
        found = d.discover() if mode == "discover" else asyncio.run(run_async())
        elapsed = time.monotonic() - started
        assert [len(m.response) for m in found] == [64 * 1024]
        assert elapsed < 5.0, elapsed  # ended by the bound, not by the deadline


@pytest.mark.parametrize("kwargs", [{"preferred_port": "/dev/ttyUSB0\0junk"},
                                    {"port_filter": "USB\0"}])
def test_a_port_name_with_a_nul_is_refused(kwargs):
    (name,) = kwargs
    with pytest.raises(ValueError, match=f"^argument '{name}': embedded null character$"):
        tessul.SerialDiscovery(probe_command=IDN, baud_rates=[9600], **kwargs)


def test_a_missing_port_and_a_cancelled_token_give_no_match():
    assert tessul.SerialDiscovery(probe_command=IDN, baud_rates=[9600], preferred_port="/dev/nonexistent",
                                  port_filter=NO_SWEEP).discover() == []
    token = tessul.CancellationToken()
    token.cancel()
    with Instrument() as inst:
        assert probing(inst, cancellation_token=token).discover() == []
        time.sleep(0.1)
        assert inst.probes == []


def test_preferred_port_in_every_run_mode():
    with Instrument(rate=9600) as inst:
        d = probing(inst, response_terminator=b"\n")
        seen = []
        assert [m.address for m in d.discover_streaming(seen.append)] == [inst.path]
        assert [m.address for m in seen] == [inst.path]

        async def run_async():
            return await d.discover_async()

        assert [m.address for m in asyncio.run(run_async())] == [inst.path]

        token = tessul.CancellationToken()
        watcher = probing(inst, response_terminator=b"\n", cancellation_token=token)
        added = []

        def on_added(m):
            added.append(m.address)
            token.cancel()

        assert watcher.watch(on_added, print, 0) is None
        assert added == [inst.path]


def start_instruments(specs):
    return {name: Instrument(**kwargs) for name, kwargs in specs.items()}


def sweep(fake_sysfs, instruments, code, timeout=60):
    for i, name in enumerate(instruments):
        fake_sysfs.add_usb_serial(name, port=i + 1)
    devices = {name: inst.path for name, inst in instruments.items()}
    try:
        done = fakedev.run(fake_sysfs.root, code, timeout=timeout, devices=devices)
    finally:
        for inst in instruments.values():
            inst.close()
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_sweep_collects_in_completion_order(fake_sysfs):
    rates = [1200, 2400, 4800, 9600, 19200, 38400]
    instruments = start_instruments({
        "ttyUSB0": {"answer": b"SLOW\n", "rate": 1200, "delay": 0.4},
        "ttyUSB1": {"answer": b"FAST\n", "rate": 1200},
        "ttyUSB2": {"mode": "never"},
        # answers only at the sixth rate: every rate gets its time
        "ttyUSB3": {"answer": b"LATE\n", "rate": 38400},
        "ttyUSB4": {"answer": b"", "mode": "stream", "rate": 1200},
    })
    out = sweep(fake_sysfs, instruments, f"""
        import json, time, tessul
        d = tessul.SerialDiscovery(probe_command={IDN!r}, baud_rates={rates!r}, timeout_ms=300)
        seen = []
        started = time.monotonic()
        found = d.discover_streaming(seen.append)
        elapsed = time.monotonic() - started
        print(json.dumps({{"found": [[m.address, m.response.decode()] for m in found],
                          "seen": [m.address for m in seen], "elapsed": elapsed}}))
    """)
    addresses = [a for a, _ in out["found"]]
    assert addresses[:2] == ["/dev/ttyUSB1", "/dev/ttyUSB4"] or addresses[:2] == ["/dev/ttyUSB4", "/dev/ttyUSB1"]
    assert addresses[2:] == ["/dev/ttyUSB0", "/dev/ttyUSB3"]
    assert out["seen"] == addresses
    stream = dict(out["found"])["/dev/ttyUSB4"]
    assert stream.startswith("streaming.") and len(stream) < 2000  # the burst was cut off
    assert dict(out["found"])["/dev/ttyUSB3"] == "LATE\n"
    assert out["elapsed"] < 6 * (0.3 + 1.0)  # within the guards of six rates


def test_every_rate_gets_its_time_in_a_sweep_as_on_the_preferred_port(fake_sysfs):
    """Four rates of 600 ms each outlast one guard of timeout + 1 s: a device that
    answers only at the fourth is found all the same, by the sweep as by the
    preferred-port phase."""
    instruments = start_instruments({"ttyUSB0": {"answer": b"LATE\n", "rate": 9600}})
    out = sweep(fake_sysfs, instruments, f"""
        import json, tessul
        settings = dict(probe_command={IDN!r}, baud_rates=[1200, 2400, 4800, 9600], timeout_ms=600)
        swept = tessul.SerialDiscovery(**settings).discover()
        preferred = tessul.SerialDiscovery(**settings, preferred_port="/dev/ttyUSB0").discover()
        print(json.dumps([[m.address, m.info["baud_rate"]] for m in swept + preferred]))
    """)
    assert out == [["/dev/ttyUSB0", "9600"]] * 2


def test_a_probe_stopped_by_its_guard_lets_go_of_the_port_before_the_run_returns(fake_sysfs):
    """A megabyte of probe command to a device that reads 40 kB/s stalls the write
    past the guard (timeout + 1 s): the probe is stopped there and closes the port,
    so a second run started at once opens it and finds the device."""
    instruments = start_instruments({"ttyUSB0": {"answer": b"SLOW\n", "rate": 9600,
                                                 "read_rate": 40_000}})
    out = sweep(fake_sysfs, instruments, f"""
        import json, time, tessul
        settings = dict(baud_rates=[9600], timeout_ms=300, response_terminator=b"\\n")
        started = time.monotonic()
        first = tessul.SerialDiscovery(probe_command=b"x" * 2**20, **settings).discover()
        first_took = time.monotonic() - started
        second = tessul.SerialDiscovery(probe_command={IDN!r}, **settings).discover()
        print(json.dumps({{"first": [m.address for m in first], "first_took": first_took,
                          "second": [m.address for m in second]}}))
    """)
    assert out["first"] == [] and out["first_took"] < 5.0, out  # not the 25 s write
    assert out["second"] == ["/dev/ttyUSB0"], out


def test_a_flooding_swept_port_ends_its_answer_early_and_bounded(fake_sysfs):
    """The sweep's blocking probe has the same bound on an answer."""
    instruments = start_instruments({"ttyUSB0": {"mode": "flood", "rate": None}})
    out = sweep(fake_sysfs, instruments, f"""
        import json, time, tessul
        d = tessul.SerialDiscovery(probe_command={IDN!r}, baud_rates=[9600], timeout_ms=5000)
        started = time.monotonic()
        found = d.discover()
        print(json.dumps({{"sizes": [len(m.response) for m in found],
                          "took": time.monotonic() - started}}))
    """)
    assert out["sizes"] == [64 * 1024] and out["took"] < 5.0, out


@pytest.mark.parametrize("ending", ["cancel", "ctrl_c"])
def test_a_run_that_ends_early_lets_go_of_its_ports_before_it_returns(fake_sysfs, ending):
    """The first run ends while a probe still waits for an answer (a token cancelled,
    or Ctrl+C); the next run, started at once, can open that port and finds the device
    (it stays silent for the first probe only)."""
    instruments = start_instruments({
        "ttyUSB0": {"answer": b"HELD\n", "rate": 9600, "ignore_first": 1},
        "ttyUSB1": {"answer": b"QUICK\n", "rate": 9600, "delay": 0.6},
    })
    out = sweep(fake_sysfs, instruments, f"""
        import json, os, signal, threading, time, tessul
        token = tessul.CancellationToken()
        d = tessul.SerialDiscovery(probe_command={IDN!r}, baud_rates=[9600], timeout_ms=4000,
                                   response_terminator=b"\\n", cancellation_token=token)
        if {ending!r} == "cancel":
            threading.Timer(0.3, token.cancel).start()
        else:
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            first = [m.address for m in d.discover()]
        except KeyboardInterrupt:
            first = "interrupted"
        first_took = time.monotonic() - started
        token.reset()
        started = time.monotonic()
        second = sorted(m.address for m in d.discover())
        print(json.dumps({{"first": first, "first_took": first_took, "second": second,
                          "second_took": time.monotonic() - started}}))
    """)
    assert out["first"] == ([] if ending == "cancel" else "interrupted")
    assert out["first_took"] < 3.0, out  # not the 4 s read window
    assert out["second"] == ["/dev/ttyUSB0", "/dev/ttyUSB1"], out


def test_cancelling_during_a_sweep_returns_what_was_collected(fake_sysfs):
    instruments = start_instruments({
        "ttyUSB0": {"answer": b"FAST\n", "rate": 9600, "delay": 0.05},
        "ttyUSB1": {"answer": b"SLOW\n", "rate": 9600, "delay": 1.0},
        "ttyUSB2": {"answer": b"SLOW\n", "rate": 9600, "delay": 1.0},
    })
    out = sweep(fake_sysfs, instruments, f"""
        import json, threading, time, tessul
        token = tessul.CancellationToken()
        d = tessul.SerialDiscovery(probe_command={IDN!r}, baud_rates=[9600], timeout_ms=3000,
                                   response_terminator=b"\\n", cancellation_token=token)
        threading.Timer(0.3, token.cancel).start()
        started = time.monotonic()
        found = d.discover()
        print(json.dumps({{"found": [m.address for m in found], "elapsed": time.monotonic() - started}}))
    """)
    assert out["found"] == ["/dev/ttyUSB0"]
    assert out["elapsed"] < 2.0  # ended when the next probe finished, not at the guard


def test_preferred_answer_skips_the_port_list_and_an_unanswered_one_reads_it(tmp_path):
    reason = fakedev.namespaces_available()
    if reason:
        pytest.skip(reason)
    empty = tmp_path / "empty"
    empty.mkdir()
    with Instrument(rate=9600) as answering, Instrument(mode="never") as silent:
        done = fakedev.run(empty, f"""
            import tessul
            for path in ({answering.path!r}, {silent.path!r}):
                d = tessul.SerialDiscovery(probe_command={IDN!r}, baud_rates=[9600], timeout_ms=200,
                                           preferred_port=path, response_terminator=b"\\n")
                try:
                    print([m.address for m in d.discover()])
                except RuntimeError as e:
                    print(e)
        """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == repr([answering.path])
    assert lines[1].startswith("serial: cannot read /sys/class/tty")
