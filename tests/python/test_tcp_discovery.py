"""TcpDiscovery: signature and docstrings, argument conversion, the port merge and the
checks made before a run starts."""

import asyncio
import inspect

import pytest

import tessul
from support import stub
from support.loopback import NOWHERE_SUBNET, Peer, answer

PARAMETERS = [
    ("port", None), ("ports", ...), ("subnets", ...), ("probe_command", None),
    ("connect_timeout_ms", 50), ("io_timeout_ms", 500), ("max_concurrent", 500),
    ("preferred_host", None), ("preferred_retry", 0), ("preferred_retry_delay_ms", 500),
    ("use_arp_cache", True), ("use_mdns", False), ("mdns_timeout_ms", 1000),
    ("use_ssdp", False), ("ssdp_timeout_ms", 1000), ("response_filter", None),
    ("cancellation_token", None), ("subnet_prefix", 24), ("tcp_linger_seconds", None),
]

METHOD_SIGNATURES = {
    "discover": "($self)",
    "discover_streaming": "($self, callback)",
    "discover_async": "($self)",
    "watch": "($self, on_added, on_removed, interval_ms)",
}

NO_PORTS = "TcpDiscovery requires at least one port (use port= or ports=)"
NO_TOKEN = "TcpDiscovery.watch() requires a cancellation_token to know when to stop"


def test_signature():
    sig = inspect.signature(tessul.TcpDiscovery)
    assert [(p.name, p.default) for p in sig.parameters.values()] == PARAMETERS
    assert {p.kind for p in sig.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert tessul.TcpDiscovery.__text_signature__ == "(" + ", ".join(
        f"{n}={'...' if d is ... else d}" for n, d in PARAMETERS) + ")"


def test_class_docstring():
    assert tessul.TcpDiscovery.__doc__ == stub.doc("TcpDiscovery")


@pytest.mark.parametrize("name", list(METHOD_SIGNATURES))
def test_method_docstrings(name):
    # Each docstring is the stub's, its errors in one paragraph after "# Errors":
    # test_module.py checks that for every discovery class.
    method = getattr(tessul.TcpDiscovery, name)
    assert method.__text_signature__ == METHOD_SIGNATURES[name]
    assert method.__doc__ == stub.doc(f"TcpDiscovery.{name}")


def test_all_nineteen_arguments_by_position_and_keyword():
    token = tessul.CancellationToken()
    values = [80, [443], ["127.77.0.0/28"], b"ID?", 10, 20, 30, "127.77.0.1", 1, 5, False,
              False, 100, False, 100, b"OK", token, 24, 0]
    tessul.TcpDiscovery(*values)
    tessul.TcpDiscovery(**{n: v for (n, _), v in zip(PARAMETERS, values)})
    with pytest.raises(TypeError):
        tessul.TcpDiscovery(*values, 1)
    with pytest.raises(TypeError):
        tessul.TcpDiscovery(bogus=1)


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"port": -1}, OverflowError, "port"),
        ({"port": 65536}, OverflowError, "port"),
        ({"port": "80"}, TypeError, "port"),
        ({"port": 80.0}, TypeError, "port"),
        ({"ports": "80"}, TypeError, "ports"),
        ({"ports": None}, TypeError, "ports"),
        ({"ports": 80}, TypeError, "ports"),
        ({"ports": [80, 65536]}, OverflowError, "ports"),
        ({"ports": [-1]}, OverflowError, "ports"),
        ({"ports": ["80"]}, TypeError, "ports"),
        ({"subnets": "127.77.0.0/28"}, TypeError, "subnets"),
        ({"subnets": None}, TypeError, "subnets"),
        ({"subnets": [b"127.77.0.0/28"]}, TypeError, "subnets"),
        ({"subnets": [1]}, TypeError, "subnets"),
        ({"probe_command": "ID?"}, TypeError, "probe_command"),
        ({"probe_command": [73, 256]}, OverflowError, "probe_command"),
        ({"probe_command": [-1]}, OverflowError, "probe_command"),
        ({"probe_command": 5}, TypeError, "probe_command"),
        ({"connect_timeout_ms": -1}, OverflowError, "connect_timeout_ms"),
        ({"connect_timeout_ms": 2**64}, OverflowError, "connect_timeout_ms"),
        ({"connect_timeout_ms": None}, TypeError, "connect_timeout_ms"),
        ({"connect_timeout_ms": 1.5}, TypeError, "connect_timeout_ms"),
        ({"io_timeout_ms": -1}, OverflowError, "io_timeout_ms"),
        ({"max_concurrent": 2**64}, OverflowError, "max_concurrent"),
        ({"max_concurrent": None}, TypeError, "max_concurrent"),
        ({"preferred_host": 5}, TypeError, "preferred_host"),
        ({"preferred_host": b"localhost"}, TypeError, "preferred_host"),
        ({"preferred_retry": 2**32}, OverflowError, "preferred_retry"),
        ({"preferred_retry": -1}, OverflowError, "preferred_retry"),
        ({"preferred_retry": None}, TypeError, "preferred_retry"),
        ({"preferred_retry_delay_ms": -1}, OverflowError, "preferred_retry_delay_ms"),
        ({"use_arp_cache": None}, TypeError, "use_arp_cache"),
        ({"use_arp_cache": 1}, TypeError, "use_arp_cache"),
        ({"use_mdns": "yes"}, TypeError, "use_mdns"),
        ({"mdns_timeout_ms": -1}, OverflowError, "mdns_timeout_ms"),
        ({"use_ssdp": None}, TypeError, "use_ssdp"),
        ({"ssdp_timeout_ms": 2**64}, OverflowError, "ssdp_timeout_ms"),
        ({"response_filter": "OK"}, TypeError, "response_filter"),
        ({"response_filter": [256]}, OverflowError, "response_filter"),
        ({"cancellation_token": object()}, TypeError, "cancellation_token"),
        ({"cancellation_token": True}, TypeError, "cancellation_token"),
        ({"subnet_prefix": 256}, OverflowError, "subnet_prefix"),
        ({"subnet_prefix": -1}, OverflowError, "subnet_prefix"),
        ({"subnet_prefix": None}, TypeError, "subnet_prefix"),
        ({"tcp_linger_seconds": -1}, OverflowError, "tcp_linger_seconds"),
        ({"tcp_linger_seconds": 2**32}, OverflowError, "tcp_linger_seconds"),
        ({"tcp_linger_seconds": "0"}, TypeError, "tcp_linger_seconds"),
    ],
)
def test_bad_arguments_name_the_argument(kwargs, error, name):
    with pytest.raises(error) as info:
        tessul.TcpDiscovery(**kwargs)
    assert name in str(info.value)


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        # the first failing conversion, in signature order, is the one raised
        ({"tcp_linger_seconds": -1, "port": "80"}, TypeError, "port"),
        ({"response_filter": "x", "probe_command": [300]}, OverflowError, "probe_command"),
        # conversions all come before the subnet_prefix range check
        ({"subnet_prefix": 15, "tcp_linger_seconds": -1}, OverflowError, "tcp_linger_seconds"),
    ],
)
def test_conversion_order(kwargs, error, name):
    with pytest.raises(error) as info:
        tessul.TcpDiscovery(**kwargs)
    assert name in str(info.value)


@pytest.mark.parametrize("prefix", [15, 33, 0, 255])
def test_subnet_prefix_range_message(prefix):
    with pytest.raises(ValueError) as info:
        tessul.TcpDiscovery(port=80, subnet_prefix=prefix)
    assert str(info.value) == f"subnet_prefix /{prefix} out of range; must be in [16, 32]"


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"subnet_prefix": 16},
        {"subnet_prefix": 32},
        {"port": 0},
        {"port": None, "ports": (80, 443)},
        {"ports": range(1, 4)},
        {"subnets": ("127.77.0.0/28", "not a subnet")},  # checked only when a run sweeps
        {"subnets": []},
        {"probe_command": b""},
        {"probe_command": bytearray(b"ID?")},
        {"probe_command": [73, 68, 63]},
        {"response_filter": (79, 75)},
        {"preferred_host": None, "probe_command": None, "response_filter": None},
        {"tcp_linger_seconds": 0},
        {"tcp_linger_seconds": None},
        {"tcp_linger_seconds": 2**32 - 1},
        {"connect_timeout_ms": 2**64 - 1, "io_timeout_ms": 0, "max_concurrent": 0},
        {"cancellation_token": None},
        {"use_arp_cache": False, "use_mdns": True, "use_ssdp": True},
    ],
)
def test_accepted_arguments(kwargs):
    assert type(tessul.TcpDiscovery(**kwargs)) is tessul.TcpDiscovery


def test_token_subclass_is_accepted():
    class Token(tessul.CancellationToken):
        pass

    tessul.TcpDiscovery(cancellation_token=Token())


def test_no_attributes():
    d = tessul.TcpDiscovery(port=80)
    for name in ("ports", "port", "subnets"):
        assert not hasattr(d, name)
    with pytest.raises(AttributeError):
        d.ports = [1]


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.discover(),
        lambda d: d.discover_streaming(lambda m: None),
    ],
    ids=["discover", "discover_streaming"],
)
@pytest.mark.parametrize("kwargs", [{}, {"ports": []}, {"port": None, "ports": ()}])
def test_a_run_needs_a_port(call, kwargs):
    d = tessul.TcpDiscovery(subnets=[NOWHERE_SUBNET], **kwargs)
    with pytest.raises(ValueError) as info:
        call(d)
    assert str(info.value) == NO_PORTS


def test_discover_async_raises_the_port_check_from_the_call():
    d = tessul.TcpDiscovery(subnets=[NOWHERE_SUBNET])

    async def main():
        with pytest.raises(ValueError) as info:
            d.discover_async()  # no await: the call itself raises
        return str(info.value)

    assert asyncio.run(main()) == NO_PORTS
    # Outside a running loop the port check still comes first.
    with pytest.raises(ValueError):
        d.discover_async()


def test_watch_checks():
    calls = []
    # Without a token the token message wins, even with no ports configured.
    for kwargs in ({}, {"port": 80}):
        d = tessul.TcpDiscovery(subnets=[NOWHERE_SUBNET], **kwargs)
        with pytest.raises(ValueError) as info:
            d.watch(calls.append, calls.append, 10)
        assert str(info.value) == NO_TOKEN
    # interval_ms is converted before the token check.
    with pytest.raises(OverflowError):
        tessul.TcpDiscovery(subnets=[NOWHERE_SUBNET]).watch(calls.append, calls.append, -1)
    with pytest.raises(TypeError):
        tessul.TcpDiscovery(subnets=[NOWHERE_SUBNET]).watch(calls.append, calls.append)
    # With a token but no ports, the first poll fails with the port message.
    d = tessul.TcpDiscovery(subnets=[NOWHERE_SUBNET], cancellation_token=tessul.CancellationToken())
    with pytest.raises(ValueError) as info:
        d.watch(calls.append, calls.append, None)
    assert str(info.value) == NO_PORTS
    assert calls == []


def test_watch_reports_a_device_until_cancelled():
    token = tessul.CancellationToken()
    added, removed = [], []
    with Peer("127.77.6.1", answer(b"OK\r\n")) as peer:
        d = tessul.TcpDiscovery(port=peer.port, probe_command=b"ID?", preferred_host="127.77.6.1",
                                subnets=[NOWHERE_SUBNET], cancellation_token=token,
                                io_timeout_ms=2000)

        def on_added(m):
            added.append(m)
            token.cancel()

        assert d.watch(on_added, removed.append, 0) is None
    assert [(m.address, m.response) for m in added] == [(peer.address, b"OK\r\n")]
    assert removed == []


@pytest.mark.parametrize(
    "subnets",
    [["not-a-subnet"], ["127.77.5.0/28", "127.77.5.0/33"], ["127.77.5.0/28", "127.77.5.0"],
     ["127.77.5.0/28", "127.77.5.0/28", "127.77.5.256/28"]],
)
def test_invalid_subnet_fails_the_run_before_any_probe(subnets):
    message = "invalid subnet: invalid IP address syntax"
    with Peer("127.77.5.1", answer()) as peer:  # .1 would be a priority target of the /28
        d = tessul.TcpDiscovery(port=peer.port, subnets=subnets, connect_timeout_ms=200)
        with pytest.raises(ValueError) as info:
            d.discover()
        assert str(info.value) == message
        seen = []
        with pytest.raises(ValueError) as info:
            d.discover_streaming(seen.append)
        assert str(info.value) == message and seen == []

        async def main():
            return await d.discover_async()  # the sweep's error surfaces when awaited

        with pytest.raises(ValueError) as info:
            asyncio.run(main())
        assert str(info.value) == message
        peer.settle()
        assert peer.count == 0


def test_port_merge_order():
    # With a single attempt in flight the priority targets of 127.77.7.1/32 are probed
    # strictly one after the other, in the merged port order.
    order = []

    def recording(name):
        def serve(conn, record):
            order.append(name)
            answer(b"OK")(conn, record)
        return serve

    a = Peer("127.77.7.1", recording("a"))
    b = Peer("127.77.7.1", recording("b"))
    c = Peer("127.77.7.1", recording("c"))
    try:
        cases = [
            (dict(port=b.port, ports=[a.port, b.port, c.port, a.port]), ["b", "a", "c"]),
            (dict(ports=[c.port, a.port, c.port]), ["c", "a"]),
            (dict(port=a.port, ports=[a.port]), ["a"]),
        ]
        for kwargs, expected in cases:
            order.clear()
            d = tessul.TcpDiscovery(subnets=["127.77.7.1/32"], probe_command=b"?", max_concurrent=1,
                                    io_timeout_ms=2000, connect_timeout_ms=500, **kwargs)
            found = d.discover()
            assert order == expected, kwargs
            assert sorted(m.address for m in found) == sorted(
                {"a": a.address, "b": b.address, "c": c.address}[n] for n in expected)
    finally:
        for p in (a, b, c):
            p.close()
