"""Every constructor and method of the module called with random types and values.

The only acceptable outcomes are a result, TypeError, OverflowError or ValueError
(UnicodeEncodeError, raised for a str holding a lone surrogate, is a ValueError).
Two more are part of the contract and allowed where they apply:

- `Boom`, the exception this file's own hostile objects and callbacks raise from
  `__index__`, `__iter__`, `__getitem__`, `__len__`, `__eq__` or a call: the module
  lets an exception raised by the caller's own code pass through unchanged (as
  `int()` and `list()` do), so seeing it again is correct;
- RuntimeError from the runs of SerialDiscovery and UsbDiscovery: it is how they
  report that the machine's port or device list cannot be read (an environment
  problem, not an argument problem), and it must not be hidden as one of the others.

A crash (segfault, abort) would kill the interpreter, and a hang would stop it: the
generated cases therefore run in a child pytest process (test_random_api_calls)
with a time limit, and the parent reports how the child ended. Inside the child each
generated test is bounded by max_examples and a pytest timeout; the whole file takes a
few tens of seconds. For a longer search, run the child alone with more examples:
TESSUL_API_RANDOM_CHILD=1 TESSUL_API_RANDOM_SCALE=10 python -m pytest -k generated
tests/python/test_api_random.py

Runs never leave loopback nor touch a real device: TcpDiscovery runs sweep only
127.77.3.0/30 (a loopback peer answers on one port, another port refuses), with no
mDNS or SSDP and a preferred host that is a loopback literal; SerialDiscovery runs use
a port filter no port name contains and a preferred port that does not exist, so no
port is ever opened; UsbDiscovery only reads this machine's device list (read-only)
and its hot-plug notifications, and a watch always has a token that a helper thread
cancels. What is random there is the run methods' own arguments (callbacks, tokens,
interval_ms, extra arguments) and the remaining settings, kept short in time.
"""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import threading
import time

import pytest

from support import runner

CHILD = os.environ.get("TESSUL_API_RANDOM_CHILD") == "1"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


@pytest.mark.timeout(240)
def test_random_api_calls():
    """Runs the generated cases in a child interpreter: a crash or hang shows here."""
    if CHILD:
        pytest.skip("the child runs the generated cases themselves")
    pytest.importorskip("hypothesis")
    env = {"TESSUL_API_RANDOM_CHILD": "1", "PYTHONFAULTHANDLER": "1"}
    try:
        r = runner.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "generated",
             os.path.abspath(__file__)],
            cwd=ROOT, env=env, timeout=200,
        )
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"")[-4000:] if isinstance(e.stdout, bytes) else (e.stdout or "")[-4000:]
        pytest.fail(f"the generated cases hung (no end within 200 s):\n{out}")
    report = (r.stdout[-6000:] + "\n" + r.stderr[-6000:]).strip()
    if r.returncode < 0:
        pytest.fail(f"the interpreter died with signal {-r.returncode}:\n{report}")
    assert r.returncode == 0, report
    summary = [line for line in r.stdout.splitlines() if line.strip()][-1]
    assert " passed" in summary and not any(w in summary for w in ("failed", "error", "skipped")), report


if not CHILD:
    # The parent only launches the child; nothing below is needed there.
    pass
else:
    import tessul
    from hypothesis import HealthCheck, event, example, given, settings
    from hypothesis import strategies as st

    from support import loopback

    class Boom(Exception):
        """Raised by this file's own objects and callbacks."""

    ALLOWED = (TypeError, OverflowError, ValueError, Boom)
    RUN_ALLOWED = ALLOWED + (RuntimeError,)  # the list cannot be read (Serial, USB)

    def attempt(fn, *args, allowed=ALLOWED, **kwargs):
        """Calls fn; returns (True, result) or (False, allowed exception). Anything else
        (another Exception, or a BaseException such as tessul.InternalFault) fails."""
        name = getattr(fn, "__name__", "call")
        try:
            result = fn(*args, **kwargs)
            event(f"{name}: result")
            return True, result
        except allowed as e:
            event(f"{name}: {type(e).__name__}")
            return False, e
        except BaseException as e:  # noqa: BLE001  (InternalFault derives from it)
            raise AssertionError(
                f"{getattr(fn, '__qualname__', fn)!s} raised {type(e).__module__}.{type(e).__name__}: {e}"
            ) from e

    # ---- hostile and odd objects -------------------------------------------------

    class IndexRaises:
        def __index__(self):
            raise Boom("__index__")

    class IndexReturns:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

        def __repr__(self):
            return f"IndexReturns({self.value!r})"

    class IterRaises:
        def __iter__(self):
            raise Boom("__iter__")

        def __getitem__(self, i):
            raise Boom("__getitem__")

        def __len__(self):
            return 3

    class GetitemRaises:
        """A sequence (no __iter__) whose items cannot be read."""

        def __getitem__(self, i):
            raise Boom("__getitem__")

        def __len__(self):
            return 2

    class LenRaises:
        def __len__(self):
            raise Boom("__len__")

        def __getitem__(self, i):
            if i < 3:
                return 9600
            raise IndexError(i)

    class IterYieldsThenRaises:
        def __getitem__(self, i):
            return 1

        def __iter__(self):
            yield 80
            raise Boom("mid-iteration")

    class EqRaises:
        def __eq__(self, other):
            raise Boom("__eq__")

        def __ne__(self, other):
            raise Boom("__ne__")

        def __lt__(self, other):
            raise Boom("__lt__")

        def __gt__(self, other):
            raise Boom("__gt__")

        __hash__ = object.__hash__

    class BoolRaises:
        def __bool__(self):
            raise Boom("__bool__")

    class StrSub(str):
        pass

    class BytesSub(bytes):
        pass

    class IntSub(int):
        def __index__(self):
            raise Boom("an int subclass's __index__ is not used")

    class DictSub(dict):
        def items(self):
            raise Boom("items")

        def __iter__(self):
            raise Boom("__iter__")

    def mutating_list():
        """A list whose second item empties the list when read as an integer."""
        box = [80]

        class Clears:
            def __index__(self):
                box.clear()
                return 81

        box.append(Clears())
        box.append(82)
        return box

    hostile = st.one_of(
        st.builds(IndexRaises),
        st.builds(IndexReturns, st.one_of(st.integers(), st.just("7"), st.just(7.0), st.none(),
                                          st.just(True))),
        st.builds(IterRaises), st.builds(GetitemRaises), st.builds(LenRaises),
        st.builds(IterYieldsThenRaises), st.builds(EqRaises), st.builds(BoolRaises),
        st.builds(StrSub, st.text(max_size=8)), st.builds(BytesSub, st.binary(max_size=8)),
        st.builds(IntSub, st.integers(-3, 70000)),
        st.builds(DictSub, st.dictionaries(st.text(max_size=3), st.text(max_size=3), max_size=2)),
        st.builds(mutating_list), st.builds(object), st.just(object), st.just(int), st.just(...),
        st.just(NotImplemented), st.just(float("nan")), st.just(float("inf")),
        st.builds(lambda: tessul.CancellationToken()), st.just(tessul.Transport.Tcp),
        st.builds(lambda: tessul.DeviceMatch(tessul.Transport.Usb, "303a:1001")),
    )

    texts = st.one_of(
        st.text(max_size=12),
        st.text(alphabet="\x00/.:%[]+0123456789abcdefx", max_size=16),
        # Lone surrogates cannot be encoded as UTF-8.
        st.text(alphabet=st.characters(min_codepoint=0xD7FE, max_codepoint=0xE001), max_size=4),
        st.sampled_from(["", "\x00", "127.0.0.1/30", "::1/128", "none", "odd", "even", "hardware",
                         "software", "/dev/ttyS0", "Espressif", "é\u2028"]),
    )
    ints = st.one_of(
        st.integers(-10, 70000), st.integers(-(2**70), 2**70),
        st.sampled_from([0, 1, 2, 3, 5, 8, 9, 15, 16, 24, 32, 33, 255, 256, 65535, 65536,
                         2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -1, -(2**63)]),
    )
    scalars = st.one_of(
        st.none(), st.booleans(), ints, st.floats(), st.complex_numbers(max_magnitude=10), texts,
        st.binary(max_size=16), st.builds(bytearray, st.binary(max_size=8)),
        st.builds(memoryview, st.binary(max_size=4)), hostile,
    )
    hashable = st.one_of(st.none(), st.booleans(), ints, texts, st.binary(max_size=4))
    anything = st.recursive(
        scalars,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4), st.tuples(inner, inner),
            st.dictionaries(hashable, inner, max_size=3), st.frozensets(hashable, max_size=3),
            st.builds(range, st.integers(-3, 300)),
        ),
        max_leaves=8,
    )

    def plausible_list(item):
        return st.one_of(st.lists(item, max_size=4), st.tuples(item), st.lists(item, max_size=2).map(tuple))

    byteish = st.one_of(st.none(), st.binary(max_size=12), st.builds(bytearray, st.binary(max_size=4)),
                        plausible_list(ints), texts)
    boolish = st.one_of(st.booleans(), st.none(), st.sampled_from([0, 1, "True"]))

    def value(plausible):
        return st.one_of(anything, plausible, plausible)

    SERIAL_PARAMS = {
        "probe_command": byteish, "baud_rates": plausible_list(ints), "timeout_ms": ints,
        "preferred_port": texts, "preferred_retry": ints, "preferred_retry_delay_ms": ints,
        "include_bluetooth": boolish, "data_bits": ints, "parity": texts, "stop_bits": ints,
        "flow_control": texts, "port_filter": texts, "response_terminator": byteish,
        "response_filter": byteish, "cancellation_token": st.builds(tessul.CancellationToken),
    }
    USB_PARAMS = {
        "vid": ints, "pid": ints, "manufacturer": texts, "product_string": texts,
        "serial_number": texts, "device_class": ints,
        "cancellation_token": st.builds(tessul.CancellationToken),
    }
    TCP_PARAMS = {
        "port": ints, "ports": plausible_list(ints), "subnets": plausible_list(texts),
        "probe_command": byteish, "connect_timeout_ms": ints, "io_timeout_ms": ints,
        "max_concurrent": ints, "preferred_host": texts, "preferred_retry": ints,
        "preferred_retry_delay_ms": ints, "use_arp_cache": boolish, "use_mdns": boolish,
        "mdns_timeout_ms": ints, "use_ssdp": boolish, "ssdp_timeout_ms": ints,
        "response_filter": byteish, "cancellation_token": st.builds(tessul.CancellationToken),
        "subnet_prefix": ints, "tcp_linger_seconds": ints,
    }

    def call_args(params: dict):
        """Positional arguments, then keyword arguments (a few of them unknown names)."""
        optional = {name: value(s) for name, s in params.items()}
        optional["bogus"] = anything
        optional[""] = anything
        return st.tuples(st.lists(anything, max_size=2) | st.just([]),
                         st.fixed_dictionaries({}, optional=optional))

    # TESSUL_API_RANDOM_SCALE=N multiplies every example count (for a longer search).
    SCALE = max(1, int(os.environ.get("TESSUL_API_RANDOM_SCALE", "1")))
    COMMON = dict(deadline=None, database=None, derandomize=False,
                  suppress_health_check=list(HealthCheck))

    # ---- the result types, the token and local_subnets --------------------------------

    def exercise_match(m):
        assert isinstance(m, tessul.DeviceMatch)
        for name in ("transport", "address", "response", "info", "baud_rate", "host", "port",
                     "vendor_id", "product_id", "is_hid"):
            getattr(m, name)
        text = repr(m)
        assert isinstance(text, str) and text.startswith("DeviceMatch(transport=")
        assert not any(ord(c) < 0x20 for c in text)
        assert hash(m) == hash(m) and hash(m) != -1
        params = m.bus_params()
        assert isinstance(params, dict)

    @pytest.mark.timeout(90 * SCALE)
    @settings(max_examples=400 * SCALE, **COMMON)
    @given(args=st.lists(anything, max_size=5),
           kwargs=st.fixed_dictionaries({}, optional={
               "transport": value(st.sampled_from([tessul.Transport.Serial, tessul.Transport.Usb,
                                                    tessul.Transport.Tcp])),
               "address": value(texts), "response": value(byteish),
               "info": value(st.dictionaries(texts, texts, max_size=3)), "extra": anything}),
           other=anything, method_args=st.lists(anything, max_size=2))
    # Pinned: an address holding a NUL and a lone surrogate (UnicodeEncodeError).
    @example(args=[tessul.Transport.Tcp, "a\x00\ud800"], kwargs={}, other=None, method_args=[])
    def test_generated_transport_and_device_match(args, kwargs, other, method_args):
        for t in (tessul.Transport.Serial, tessul.Transport.Usb, tessul.Transport.Tcp):
            assert isinstance(int(t), int) and str(t) == repr(t)
            ok, eq = attempt(lambda: t == other)
            assert not ok or isinstance(eq, bool)
            attempt(lambda: t != other)
            attempt(lambda: t < other)
            attempt(hash, t)
        attempt(tessul.Transport, *method_args)

        ok, m = attempt(tessul.DeviceMatch, *args, **kwargs)
        if not ok:
            return
        exercise_match(m)
        attempt(m.bus_params, *method_args) if method_args else m.bus_params()
        for op in (lambda: m == other, lambda: m != other, lambda: m < other, lambda: m <= other,
                   lambda: other < m, lambda: sorted([m, other])):
            attempt(op)
        attempt(lambda: tessul.DeviceMatch(m.transport, m.address, m.response, m.info) == m)

    @pytest.mark.timeout(60 * SCALE)
    @settings(max_examples=200 * SCALE, **COMMON)
    @given(args=st.lists(anything, max_size=3), kwargs=st.dictionaries(texts, anything, max_size=2),
           prefix=value(st.integers(0, 40)))
    def test_generated_token_and_local_subnets(args, kwargs, prefix):
        token = tessul.CancellationToken()
        attempt(tessul.CancellationToken, *args, **kwargs)
        for method in (token.cancel, token.is_cancelled, token.reset):
            attempt(method, *args, **kwargs) if (args or kwargs) else method()
        token.cancel()
        assert token.is_cancelled() is True
        token.reset()
        assert token.is_cancelled() is False
        ok, subnets = attempt(tessul.local_subnets, prefix)
        if ok:
            assert isinstance(subnets, list) and all(isinstance(s, str) for s in subnets)
        attempt(tessul.local_subnets, prefix, *args)
        attempt(tessul.local_subnets, **{str(k): v for k, v in kwargs.items()})

    # ---- the discovery constructors ----------------------------------------------------

    @pytest.mark.timeout(90 * SCALE)
    @settings(max_examples=300 * SCALE, **COMMON)
    @given(which=st.sampled_from(["serial", "usb", "tcp"]), serial=call_args(SERIAL_PARAMS),
           usb=call_args(USB_PARAMS), tcp=call_args(TCP_PARAMS))
    # Pinned: a run-time-only check (the subnet text) must not be made at construction.
    @example(which="tcp", serial=([], {}), usb=([], {}),
             tcp=([], {"subnets": ["127.0.0.1 junk/30"], "port": 1}))
    def test_generated_discovery_constructors(which, serial, usb, tcp):
        cls, (args, kwargs) = {"serial": (tessul.SerialDiscovery, serial),
                               "usb": (tessul.UsbDiscovery, usb),
                               "tcp": (tessul.TcpDiscovery, tcp)}[which]
        ok, d = attempt(cls, *args, **kwargs)
        if ok:
            assert isinstance(d, cls)
            for name in ("discover", "discover_streaming", "discover_async", "watch"):
                assert callable(getattr(d, name))

    # ---- the run methods ---------------------------------------------------------------

    class Canceller:
        """Cancels a token again and again from `after` seconds on, until stopped, so a
        watch ends even when a callback resets the token."""

        def __init__(self, token, after: float = 0.15):
            self.token, self.after = token, after
            self.stop = threading.Event()
            self.thread = threading.Thread(target=self._run, daemon=True)

        def _run(self):
            if self.stop.wait(self.after):
                return
            while not self.stop.is_set():
                self.token.cancel()
                self.stop.wait(0.02)

        def __enter__(self):
            self.thread.start()
            return self

        def __exit__(self, *exc):
            self.stop.set()
            self.thread.join(5)

    CALLBACK_NAMES = ["record", "raise_boom", "raise_value", "cancel", "reset", "reenter",
                      "wrong_arity", "print", "len", "repr", "str"]

    def callback(choice, token_ref):
        """The callable a drawn choice names (bound to the run's token), else the drawn
        object itself (most of which are not callable)."""
        def record(m):
            exercise_match(m)

        def raise_boom(m):
            raise Boom("callback")

        def raise_value(m):
            raise ValueError("callback")

        def cancel(m):
            if token_ref:
                token_ref[0].cancel()

        def reset(m):
            if token_ref:
                token_ref[0].reset()

        def reenter(m):
            assert isinstance(tessul.UsbDiscovery().discover(), list)

        def wrong_arity():
            pass

        named = dict(record=record, raise_boom=raise_boom, raise_value=raise_value, cancel=cancel,
                     reset=reset, reenter=reenter, wrong_arity=wrong_arity, print=print, len=len,
                     repr=repr, str=str)
        return named.get(choice, choice) if isinstance(choice, str) else choice

    callback_choices = st.one_of(st.sampled_from(CALLBACK_NAMES), st.sampled_from(CALLBACK_NAMES), anything)

    def callbacks(token_ref):
        return callback_choices.map(lambda c: callback(c, token_ref))

    def run_one(d, mode, extra, cb1, cb2, interval, token, delay, allowed):
        """Calls one run method of d and checks its result."""
        if mode == "discover":
            ok, r = attempt(d.discover, *extra, allowed=allowed)
            if ok:
                assert isinstance(r, list)
                for m in r:
                    exercise_match(m)
        elif mode == "discover_streaming":
            ok, r = attempt(d.discover_streaming, cb1, *extra, allowed=allowed)
            if ok:
                assert isinstance(r, list)
        elif mode == "discover_async":
            async def main():
                ok, fut = attempt(d.discover_async, *extra, allowed=allowed)
                if not ok:
                    return
                task = asyncio.ensure_future(fut)
                if delay is not None:
                    await asyncio.sleep(delay)
                    task.cancel()
                try:
                    r = await asyncio.wait_for(task, 20)
                except asyncio.CancelledError:
                    assert delay is not None
                    return
                except allowed:
                    return
                assert isinstance(r, list)
            asyncio.run(main())
        else:
            with Canceller(token) if token is not None else _nothing():
                ok, r = attempt(d.watch, cb1, cb2, interval, *extra, allowed=allowed)
            if ok:
                assert r is None

    class _nothing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            pass

    modes = st.sampled_from(["discover", "discover_streaming", "discover_async", "watch"])
    extras = st.one_of(st.just([]), st.just([]), st.just([]), st.lists(anything, min_size=1, max_size=2))
    intervals = st.one_of(st.none(), st.integers(0, 100), st.integers(0, 100), anything)
    delays = st.one_of(st.none(), st.floats(0, 0.05))
    token_kinds = st.sampled_from(["none", "fresh", "fresh", "cancelled"])

    def make_token(kind):
        if kind == "none":
            return None
        t = tessul.CancellationToken()
        if kind == "cancelled":
            t.cancel()
        return t

    @pytest.fixture(scope="module")
    def peer():
        with loopback.Peer("127.77.3.1", loopback.answer(b"ACME OK\r\n"), lifetime=600) as p:
            refused, refused_port = loopback.refused_port("127.77.3.1")
            try:
                yield p, refused_port
            finally:
                refused.close()

    tcp_configs = st.fixed_dictionaries({
        "ports": st.lists(st.sampled_from(["answering", "refused"]), min_size=1, max_size=2),
        "subnets": st.sampled_from([["127.77.3.0/30"], ["127.77.3.1/32", "127.77.3.2/32"]]),
        "probe_command": st.one_of(st.none(), st.binary(max_size=8), st.just(b"*IDN?\n")),
        "response_filter": st.one_of(st.none(), st.binary(max_size=3), st.just(b"ACME")),
        "connect_timeout_ms": st.integers(0, 30),
        "io_timeout_ms": st.integers(0, 150),
        "max_concurrent": st.one_of(st.integers(0, 4), st.just(2**64 - 1)),
        "preferred_host": st.sampled_from([None, "127.77.3.1", "127.77.3.2"]),
        "preferred_retry": st.integers(0, 1),
        "preferred_retry_delay_ms": st.integers(0, 10),
        "use_arp_cache": st.booleans(),
        "tcp_linger_seconds": st.one_of(st.none(), st.integers(0, 1)),
    })

    @pytest.mark.timeout(120 * SCALE)
    @settings(max_examples=60 * SCALE, **COMMON)
    @given(config=tcp_configs, mode=modes, extra=extras, interval=intervals, delay=delays,
           token_kind=token_kinds, cb1=callback_choices, cb2=callback_choices)
    # Found: a watch polling an answering peer with a short io_timeout_ms aborted the
    # interpreter (a probe deadline's handler threw on the runtime thread when it found
    # the attempt's socket already closed). The race is a matter of timing, so this
    # only makes it likely: many polls, each with attempts whose deadline is tight.
    @example(config={"ports": ["answering", "refused"], "subnets": ["127.77.3.0/30"],
                     "probe_command": b"*IDN?\n", "response_filter": None, "connect_timeout_ms": 5,
                     "io_timeout_ms": 1, "max_concurrent": 4, "preferred_host": None,
                     "preferred_retry": 0, "preferred_retry_delay_ms": 0, "use_arp_cache": False,
                     "tcp_linger_seconds": None},
             mode="watch", extra=[], interval=0, delay=None, token_kind="fresh",
             cb1="record", cb2="record")
    def test_generated_tcp_runs(peer, config, mode, extra, interval, delay, token_kind, cb1, cb2):
        p, refused_port = peer
        token = make_token(token_kind)
        token_ref = [token] if token else []
        ports = [p.port if name == "answering" else refused_port for name in config["ports"]]
        d = tessul.TcpDiscovery(**dict(config, ports=ports), use_mdns=False, use_ssdp=False,
                                cancellation_token=token)
        run_one(d, mode, extra, callback(cb1, token_ref), callback(cb2, token_ref), interval, token,
                delay, ALLOWED)

    NO_PORT = "tessul-no-such-port-7f3a"
    # Texts that construct: a NUL in a text argument, or a lone surrogate (no UTF-8 for
    # it), is refused at construction, which the argument tests cover; the run tests need
    # an object to run.
    run_texts = st.text(alphabet=st.characters(codec="utf-8", exclude_characters="\0"), max_size=4)
    line_texts = st.one_of(st.none(), run_texts,
                           st.sampled_from(["none", "odd", "even", "mark", "hardware", "software"]))

    @pytest.mark.timeout(90 * SCALE)
    @settings(max_examples=80 * SCALE, **COMMON)
    @given(data=st.data(), mode=modes, extra=extras, interval=intervals, delay=delays,
           token_kind=token_kinds)
    def test_generated_serial_runs(data, mode, extra, interval, delay, token_kind):
        token = make_token(token_kind)
        token_ref = [token] if token else []
        d = tessul.SerialDiscovery(
            probe_command=data.draw(st.one_of(st.none(), st.binary(max_size=6))),
            baud_rates=data.draw(st.lists(st.sampled_from([0, 1, 9600, 115200, 2**32 - 1]), max_size=3)),
            timeout_ms=data.draw(st.integers(0, 30)),
            preferred_port=data.draw(st.sampled_from([None, "/dev/" + NO_PORT])),
            preferred_retry=data.draw(st.integers(0, 2)),
            preferred_retry_delay_ms=data.draw(st.integers(0, 10)),
            include_bluetooth=data.draw(st.booleans()),
            data_bits=data.draw(st.one_of(st.none(), st.integers(0, 255))),
            parity=data.draw(line_texts),
            stop_bits=data.draw(st.one_of(st.none(), st.integers(0, 3))),
            flow_control=data.draw(line_texts),
            port_filter=NO_PORT,  # no port name contains it: nothing is opened
            response_terminator=data.draw(st.one_of(st.none(), st.binary(max_size=2))),
            response_filter=data.draw(st.one_of(st.none(), st.binary(max_size=2))),
            cancellation_token=token,
        )
        cb1, cb2 = data.draw(callbacks(token_ref)), data.draw(callbacks(token_ref))
        run_one(d, mode, extra, cb1, cb2, interval, token, delay, RUN_ALLOWED)

    @pytest.mark.timeout(90 * SCALE)
    @settings(max_examples=80 * SCALE, **COMMON)
    @given(data=st.data(), mode=modes, extra=extras, interval=intervals, delay=delays,
           token_kind=token_kinds)
    def test_generated_usb_runs(data, mode, extra, interval, delay, token_kind):
        token = make_token(token_kind)
        token_ref = [token] if token else []
        d = tessul.UsbDiscovery(
            vid=data.draw(st.one_of(st.none(), st.integers(0, 0xFFFF))),
            pid=data.draw(st.one_of(st.none(), st.integers(0, 0xFFFF))),
            manufacturer=data.draw(st.one_of(st.none(), run_texts)),
            product_string=data.draw(st.one_of(st.none(), run_texts)),
            serial_number=data.draw(st.one_of(st.none(), run_texts)),
            device_class=data.draw(st.one_of(st.none(), st.integers(0, 255))),
            cancellation_token=token,
        )
        cb1, cb2 = data.draw(callbacks(token_ref)), data.draw(callbacks(token_ref))
        run_one(d, mode, extra, cb1, cb2, interval, token, delay, RUN_ALLOWED)
