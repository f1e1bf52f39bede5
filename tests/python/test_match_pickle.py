"""Matches that travel: pickle (every protocol), copy and deepcopy, a real
multiprocessing pool, and class patterns in `match` statements.

The pool's workers run real discoveries (blocking and asyncio) against loopback
peers (tests/python/loopback.py) and the pty instrument of siminst.py, under every
start method; the parent compares what comes back with its own runs, hash for
hash."""

from __future__ import annotations

import asyncio
import copy
import multiprocessing
import pickle

import pytest

import tessul
from support import runner
from support.loopback import Peer, answer
from support.siminst import Instrument
from tessul import DeviceMatch, Transport

Serial, Usb, Tcp = Transport.Serial, Transport.Usb, Transport.Tcp
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# Every transport, with and without response and info, and the corners of each
# field: an empty response (not the same as none), text that needs escaping.
MATCHES = [
    DeviceMatch(Serial, "/dev/ttyUSB0"),
    DeviceMatch(Serial, "/dev/ttyUSB0", b"ACME,DMM-1\r\n",
                {"baud_rate": "115200", "parity": "even", "data_bits": "7"}),
    DeviceMatch(Serial, "/dev/ttyACM0", b""),
    DeviceMatch(Usb, "303a:1001"),
    DeviceMatch(Usb, "0x303a:0x1001:F4:12", None,
                {"vendor_id": "0x303a", "product_id": "0x1001", "device_class": "3",
                 "serial_number": "F4:12", "product": "JTAG \u00b5 \"unit\"\n"}),
    DeviceMatch(Tcp, "127.0.0.1:5025"),
    DeviceMatch(Tcp, "127.0.0.1:5025", b"\x00\xff\r\n", {"source": "heuristic"}),
    DeviceMatch(Tcp, "[fe80::1]:80", None, {"hostname": "scope.lab", "source": "mdns"}),
]
IDS = [f"{m.transport}-{m.address}-{'r' if m.response is not None else '-'}"
       f"{'i' if m.info else '-'}" for m in MATCHES]


def same(a: DeviceMatch, b: DeviceMatch) -> None:
    """Equal in every field, by value and by hash; the transport the same singleton."""
    assert type(b) is DeviceMatch
    assert b == a and hash(b) == hash(a)
    assert b.transport is a.transport
    assert (b.address, b.response, b.info) == (a.address, a.response, a.info)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("m", MATCHES, ids=IDS)
def test_pickle_round_trip(m, protocol):
    data = pickle.dumps(m, protocol)
    same(m, pickle.loads(data))
    # Stored under the module's public name, so any process with tessul loads it.
    assert b"tessul" in data and b"DeviceMatch" in data


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_transport_members_load_as_the_same_singletons(protocol):
    members = [Serial, Usb, Tcp]
    assert pickle.loads(pickle.dumps(members, protocol)) == members
    for t in members:
        assert pickle.loads(pickle.dumps(t, protocol)) is t
        assert copy.copy(t) is t and copy.deepcopy(t) is t


def test_a_list_of_matches_keeps_shared_objects_shared():
    m = MATCHES[1]
    a, b = pickle.loads(pickle.dumps([m, m]))
    assert a is b and a == m


@pytest.mark.parametrize("m", MATCHES, ids=IDS)
def test_copy_and_deepcopy_give_equal_matches(m):
    same(m, copy.copy(m))
    config = {"instruments": [m, m], "settings": {"timeout_ms": 500}}
    cloned = copy.deepcopy(config)
    same(m, cloned["instruments"][0])
    assert cloned["instruments"][0] is cloned["instruments"][1]  # the memo is honoured


def test_pickle_loads_in_a_fresh_interpreter_with_the_same_hash():
    data = pickle.dumps(MATCHES, protocol=0)
    code = ("import pickle, sys\n"
            "ms = pickle.loads(sys.stdin.buffer.read())\n"
            "print([hash(m) for m in ms])\n"
            "sys.stdout.flush()\n")
    done = runner.run(runner.python(code), input=data, timeout=60, text=False)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().strip() == str([hash(m) for m in MATCHES])


# ---------------------------------------------------------------- a real pool

def _find_tcp(host: str, port: int, mine: DeviceMatch) -> tuple[list[DeviceMatch], int]:
    """Runs in a pool worker: a real TCP discovery of one loopback host, and the
    worker's hash of a match the parent sent."""
    found = tessul.TcpDiscovery(port=port, subnets=[f"{host}/32"], probe_command=b"*IDN?\n",
                                use_arp_cache=False).discover()
    return found, hash(mine)


def _find_tcp_async(host: str, port: int) -> list[DeviceMatch]:
    """Runs in a pool worker: the same discovery through discover_async."""
    d = tessul.TcpDiscovery(port=port, subnets=[f"{host}/32"], probe_command=b"*IDN?\n",
                            use_arp_cache=False)

    async def run() -> list[DeviceMatch]:
        return await d.discover_async()
    return asyncio.run(run())


def _find_serial(path: str) -> list[DeviceMatch]:
    """Runs in a pool worker: a real serial probe of one pty instrument."""
    return tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[9600],
                                  timeout_ms=1000, preferred_port=path,
                                  response_terminator=b"\r\n",
                                  port_filter="no such port").discover()


# "fork" (Linux's default here) copies a parent whose runtimes are running: the
# worker must build its own instead of waiting forever on threads it does not have.
@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
@pytest.mark.filterwarnings("ignore:.*multi-threaded.*fork:DeprecationWarning")
@pytest.mark.timeout(120)
def test_a_multiprocessing_pool_returns_the_matches_it_found(method):
    hosts = ["127.94.0.10", "127.94.0.100"]
    peers = [Peer(h, answer(f"ACME,{h}\r\n".encode())) for h in hosts]
    instrument = Instrument(b"ACME,DMM-1\r\n", rate=9600)
    try:
        expected = [_find_tcp(p.host, p.port, MATCHES[0])[0] for p in peers]
        expected_serial = _find_serial(instrument.path)
        expected_async = _find_tcp_async(peers[0].host, peers[0].port)
        ctx = multiprocessing.get_context(method)
        with ctx.Pool(2) as pool:
            tcp = pool.starmap_async(_find_tcp, [(p.host, p.port, m)
                                                 for p, m in zip(peers, MATCHES)])
            serial = pool.apply_async(_find_serial, (instrument.path,))
            by_async = pool.apply_async(_find_tcp_async, (peers[0].host, peers[0].port))
            tcp_results = tcp.get(timeout=60)
            serial_result = serial.get(timeout=60)
            async_result = by_async.get(timeout=60)
            pool.terminate()
    finally:
        for p in peers:
            p.close()
        instrument.close()
    assert [len(found) for found in expected] == [1, 1]
    for (found, their_hash), mine, want in zip(tcp_results, MATCHES, expected):
        assert their_hash == hash(mine)  # the hash is the same in every process
        assert found == want and [hash(m) for m in found] == [hash(m) for m in want]
        assert found[0].transport is Tcp and found[0].response.startswith(b"ACME,127.94.0.")
    assert async_result == expected_async == expected[0]
    assert len(expected_serial) == 1 and serial_result == expected_serial
    assert serial_result[0].transport is Serial and serial_result[0].baud_rate == 9600
    assert {m: 1 for m in serial_result} == {m: 1 for m in expected_serial}  # dict keys


# ---------------------------------------------------------------- match statements

def describe(m: DeviceMatch) -> str:
    match m:
        case DeviceMatch(Transport.Tcp, address, None):
            return f"open port {address}"
        case DeviceMatch(Transport.Tcp, _, bytes() as answer_, {"hostname": name}):
            return f"{name} said {answer_!r}"
        case DeviceMatch(Transport.Serial, port, info={"baud_rate": rate}):
            return f"{port} at {rate}"
        case DeviceMatch(transport=Transport.Usb, address=address, response=None):
            return f"usb {address}"
        case DeviceMatch():
            return "other"
    return "not a match"


@pytest.mark.parametrize(("m", "text"), [
    (DeviceMatch(Tcp, "127.0.0.1:502"), "open port 127.0.0.1:502"),
    (DeviceMatch(Tcp, "127.0.0.1:502", b"OK", {"hostname": "psu"}), "psu said b'OK'"),
    (DeviceMatch(Tcp, "127.0.0.1:502", b"OK"), "other"),
    (DeviceMatch(Serial, "/dev/ttyUSB0", b"x", {"baud_rate": "9600"}), "/dev/ttyUSB0 at 9600"),
    (DeviceMatch(Serial, "/dev/ttyUSB0"), "other"),
    (DeviceMatch(Usb, "303a:1001"), "usb 303a:1001"),
    ("303a:1001", "not a match"),
])
def test_class_patterns_bind_fields_by_position_and_by_keyword(m, text):
    assert describe(m) == text


def test_match_args_name_the_constructor_fields_in_order():
    assert DeviceMatch.__match_args__ == ("transport", "address", "response", "info")
    m = DeviceMatch(Usb, "303a:1001")
    with pytest.raises(TypeError, match="accepts 4 positional sub-patterns"):
        match m:
            case DeviceMatch(_, _, _, _, _):
                pass
    with pytest.raises(TypeError, match="immutable"):
        DeviceMatch.__match_args__ = ()  # type: ignore[misc]
