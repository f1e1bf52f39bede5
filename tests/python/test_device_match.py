"""DeviceMatch: construction, derived properties, text form, comparisons and hash."""

import operator
import struct

import pytest

from tessul import DeviceMatch, Transport

Serial, Usb, Tcp = Transport.Serial, Transport.Usb, Transport.Tcp


# ---------------------------------------------------------------- reference SipHash

_MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & _MASK


def siphash(data: bytes, k0: int = 0, k1: int = 0, c: int = 1, d: int = 3) -> int:
    """Plain SipHash-c-d; the defaults give SipHash-1-3 with both keys zero."""
    v = [
        k0 ^ 0x736F6D6570736575,
        k1 ^ 0x646F72616E646F6D,
        k0 ^ 0x6C7967656E657261,
        k1 ^ 0x7465646279746573,
    ]

    def sip_round():
        v[0] = (v[0] + v[1]) & _MASK
        v[1] = _rotl(v[1], 13) ^ v[0]
        v[0] = _rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & _MASK
        v[3] = _rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & _MASK
        v[3] = _rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & _MASK
        v[1] = _rotl(v[1], 17) ^ v[2]
        v[2] = _rotl(v[2], 32)

    full = len(data) - len(data) % 8
    blocks = [int.from_bytes(data[i : i + 8], "little") for i in range(0, full, 8)]
    blocks.append(((len(data) & 0xFF) << 56) | int.from_bytes(data[full:], "little"))
    for m in blocks:
        v[3] ^= m
        for _ in range(c):
            sip_round()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        sip_round()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def expected_hash(transport, address, response):
    data = struct.pack("<Q", int(transport)) + address.encode() + b"\xff"
    data += struct.pack("<Q", response is not None)
    if response is not None:
        data += struct.pack("<Q", len(response)) + response
    (signed,) = struct.unpack("<q", struct.pack("<Q", siphash(data)))
    return signed


def test_reference_siphash_matches_published_vector():
    # SipHash-2-4, key 00..0f, empty message: the reference implementation's first vector.
    k0 = int.from_bytes(bytes(range(8)), "little")
    k1 = int.from_bytes(bytes(range(8, 16)), "little")
    assert siphash(b"", k0, k1, c=2, d=4) == 0x726FDB47DD0E0E31


# ---------------------------------------------------------------- construction


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BytesNoIter(bytes):
    def __iter__(self):
        raise AssertionError("bytes are copied, not iterated")


class ByteArrayNoIter(bytearray):
    def __iter__(self):
        raise AssertionError("bytearrays are copied, not iterated")


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.fixture(params=["call", "__new__"])
def make(request):
    """Builds a DeviceMatch by calling the class or through __new__ (the two entries
    must agree)."""
    if request.param == "call":
        return DeviceMatch
    return lambda *args, **kwargs: DeviceMatch.__new__(DeviceMatch, *args, **kwargs)


def test_construction_by_position_and_keyword(make):
    a = make(Tcp, "h:1", b"ok", {"k": "v"})
    b = make(info={"k": "v"}, response=b"ok", address="h:1", transport=Tcp)
    c = make(Tcp, "h:1", info={"k": "v"}, response=b"ok")
    assert a == b == c
    assert type(a) is DeviceMatch
    assert (a.transport, a.address, a.response, a.info) == (Tcp, "h:1", b"ok", {"k": "v"})
    bare = make(Serial, "COM1")
    assert bare.response is None and bare.info == {}
    assert make(Serial, "COM1", None, None) == bare


@pytest.mark.parametrize(
    ("response", "expected"),
    [
        (b"\x00\xff", b"\x00\xff"),
        (b"", b""),
        (bytearray(b"ab"), b"ab"),
        (BytesNoIter(b"xy"), b"xy"),
        (ByteArrayNoIter(b"xy"), b"xy"),
        ([0, 1, 255], b"\x00\x01\xff"),
        ((7,), b"\x07"),
        ([], b""),
        (range(3), b"\x00\x01\x02"),
        ([True, False], b"\x01\x00"),
        ([Index(5)], b"\x05"),
        (memoryview(b"mv"), b"mv"),
    ],
    ids=repr,
)
def test_response_conversions(make, response, expected):
    m = make(Serial, "p", response)
    assert type(m.response) is bytes
    assert m.response == expected


def test_address_and_info_accept_subclasses_and_give_plain_types():
    m = DeviceMatch(Serial, StrSub("COM1"), info=DictSub({StrSub("k"): StrSub("v")}))
    assert type(m.address) is str and m.address == "COM1"
    assert type(m.info) is dict and m.info == {"k": "v"}
    (key, value), = m.info.items()
    assert type(key) is str and type(value) is str


def test_inputs_are_copied_and_reads_are_fresh():
    response = bytearray(b"abc")
    info = {"k": "v"}
    m = DeviceMatch(Usb, "1:2", response, info)
    response[0] = 0
    info["k"] = "changed"
    info["new"] = "x"
    assert m.response == b"abc"
    assert m.info == {"k": "v"}
    m.info["k"] = "mutated"
    assert m.info == {"k": "v"}
    assert m.info is not m.info


@pytest.mark.parametrize(
    "name", ["transport", "address", "response", "info", "baud_rate", "host", "port",
             "vendor_id", "product_id", "is_hid", "other"]
)
def test_attributes_cannot_be_set(name):
    m = DeviceMatch(Tcp, "h:1")
    with pytest.raises(AttributeError):
        setattr(m, name, None)
    with pytest.raises(AttributeError):
        delattr(m, name)


@pytest.mark.parametrize(
    ("kwargs", "exc", "arg"),
    [
        ({"transport": 0}, TypeError, "transport"),
        ({"transport": 2}, TypeError, "transport"),
        ({"transport": None}, TypeError, "transport"),
        ({"transport": "Tcp"}, TypeError, "transport"),
        ({"transport": Transport}, TypeError, "transport"),
        ({"address": None}, TypeError, "address"),
        ({"address": b"h:1"}, TypeError, "address"),
        ({"address": 5}, TypeError, "address"),
        ({"response": "abc"}, TypeError, "response"),
        ({"response": StrSub("abc")}, TypeError, "response"),
        ({"response": 1.5}, TypeError, "response"),
        ({"response": 5}, TypeError, "response"),
        ({"response": {1, 2}}, TypeError, "response"),
        ({"response": {0: 1}}, TypeError, "response"),
        ({"response": iter([1, 2])}, TypeError, "response"),
        ({"response": object()}, TypeError, "response"),
        ({"response": [1.0]}, TypeError, "response"),
        ({"response": [None]}, TypeError, "response"),
        ({"response": ["a"]}, TypeError, "response"),
        ({"response": [b"a"]}, TypeError, "response"),
        ({"response": [256]}, OverflowError, "response"),
        ({"response": [1, -1]}, OverflowError, "response"),
        ({"response": [2**64]}, OverflowError, "response"),
        ({"response": [2**100]}, OverflowError, "response"),
        ({"response": [-(2**100)]}, OverflowError, "response"),
        ({"info": {"a": 1}}, TypeError, "info"),
        ({"info": {1: "a"}}, TypeError, "info"),
        ({"info": {"a": None}}, TypeError, "info"),
        ({"info": {"a": b"x"}}, TypeError, "info"),
        ({"info": [("a", "b")]}, TypeError, "info"),
        ({"info": "a"}, TypeError, "info"),
        ({"info": 5}, TypeError, "info"),
    ],
    ids=repr,
)
def test_bad_arguments_name_the_argument(make, kwargs, exc, arg):
    full = {"transport": Tcp, "address": "h:1", **kwargs}
    with pytest.raises(exc) as info:
        make(**full)
    assert type(info.value) is exc
    assert str(info.value).startswith(f"argument '{arg}': ")


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {}),
        ((Tcp,), {}),
        ((), {"address": "a"}),
        ((Tcp, "a", None, None, None), {}),
        ((Tcp, "a"), {"colour": "red"}),
        ((Tcp, "a"), {"address": "b"}),
        ((Tcp, "a", None), {"response": None}),
    ],
    ids=repr,
)
def test_missing_extra_or_repeated_arguments_raise_type_error(make, args, kwargs):
    with pytest.raises(TypeError):
        make(*args, **kwargs)


class RaisingItems:
    """A sequence whose items cannot be read."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.exc


class RaisingIter(RaisingItems):
    def __iter__(self):
        raise self.exc


@pytest.mark.parametrize("kind", [RaisingItems, RaisingIter])
def test_errors_of_a_response_sequence_propagate(make, kind):
    boom = ValueError("boom")
    with pytest.raises(ValueError) as info:
        make(Tcp, "h:1", kind(boom))
    assert info.value is boom

    with pytest.raises(TypeError) as info:
        make(Tcp, "h:1", kind(TypeError("bad item")))
    assert str(info.value) == "argument 'response': bad item"


@pytest.mark.parametrize(
    "kwargs",
    [{"address": "\ud800"}, {"info": {"k": "\udfff"}}, {"info": {"\ud800": "v"}}],
    ids=["address", "info-value", "info-key"],
)
def test_text_that_is_not_encodable_as_utf8_is_refused(make, kwargs):
    with pytest.raises(UnicodeEncodeError):
        make(**{"transport": Tcp, "address": "h:1", **kwargs})


# ---------------------------------------------------------------- derived properties


@pytest.mark.parametrize(
    ("transport", "address", "host", "port"),
    [
        (Tcp, "10.0.0.5:502", "10.0.0.5", 502),
        (Tcp, "[fe80::1]:80", "[fe80::1]", 80),
        (Tcp, "10.0.0.5", None, None),
        (Tcp, "10.0.0.5:70000", "10.0.0.5", None),
        (Tcp, "h:+80", "h", 80),
        (Tcp, "h:65535", "h", 65535),
        (Tcp, "h:65536", "h", None),
        (Tcp, "h:0", "h", 0),
        (Tcp, ":80", "", 80),
        (Tcp, "h:", "h", None),
        (Tcp, "h:++80", "h", None),
        (Tcp, "h:-80", "h", None),
        (Tcp, "h: 80", "h", None),
        (Tcp, "h:80 ", "h", None),
        (Tcp, "h:0x50", "h", None),
        (Tcp, "a:b:c:443", "a:b:c", 443),
        (Serial, "10.0.0.5:502", None, None),
        (Usb, "10.0.0.5:502", None, None),
    ],
)
def test_host_and_port(transport, address, host, port):
    m = DeviceMatch(transport, address)
    assert (m.host, m.port) == (host, port)


@pytest.mark.parametrize(
    ("transport", "address", "vendor", "product"),
    [
        (Usb, "303a:1001", 0x303A, 0x1001),
        (Usb, "0x303a:0x1001", 0x303A, 0x1001),
        (Usb, "303A:1001:extra", 0x303A, 0x1001),
        (Usb, "0x303a:0x1001:XYZ", 0x303A, 0x1001),
        (Usb, "303a", None, None),
        (Usb, "0X303A:1001", None, 0x1001),
        (Usb, "303a:0X1001", 0x303A, None),
        (Usb, "0x0x303a:0x0x0x1", 0x303A, 1),
        (Usb, "+303a:+ffFF", 0x303A, 0xFFFF),
        (Usb, "10000:1", None, 1),
        (Usb, "0x:1", None, 1),
        (Usb, ":1001", None, 0x1001),
        (Usb, "303a:", 0x303A, None),
        (Usb, "303a::1001", 0x303A, None),
        (Usb, "30 3a:1001", None, 0x1001),
        (Usb, "-1:1001", None, 0x1001),
        (Usb, "0xg:1001", None, 0x1001),
        (Tcp, "303a:1001", None, None),
        (Serial, "303a:1001", None, None),
    ],
)
def test_vendor_and_product_ids(transport, address, vendor, product):
    m = DeviceMatch(transport, address)
    assert (m.vendor_id, m.product_id) == (vendor, product)


@pytest.mark.parametrize(
    ("transport", "info", "expected"),
    [
        (Usb, {"device_class": "3"}, True),
        (Usb, {"device_class": "+003"}, True),
        (Usb, {"device_class": "03"}, True),
        (Usb, {"device_class": "03x"}, False),
        (Usb, {"device_class": "259"}, False),
        (Usb, {"device_class": "0x03"}, False),
        (Usb, {"device_class": " 3"}, False),
        (Usb, {"device_class": ""}, False),
        (Usb, {"device_class": "9"}, False),
        (Usb, {"vendor_id": "3"}, False),
        (Usb, {}, False),
        (Tcp, {"device_class": "3"}, False),
        (Serial, {"device_class": "3"}, False),
    ],
)
def test_is_hid(transport, info, expected):
    assert DeviceMatch(transport, "1:2", info=info).is_hid is expected


@pytest.mark.parametrize("transport", [Serial, Usb, Tcp])
@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("9600", 9600),
        ("+9600", 9600),
        ("4294967295", 4294967295),
        ("4294967296", None),
        ("9600 ", None),
        (" 9600", None),
        ("-1", None),
        ("", None),
        ("+", None),
        ("96_00", None),
        ("fast", None),
        (None, None),
    ],
)
def test_baud_rate_on_any_transport(transport, text, expected):
    info = {} if text is None else {"baud_rate": text}
    assert DeviceMatch(transport, "a:1", info=info).baud_rate == expected


# ---------------------------------------------------------------- text form


@pytest.mark.parametrize(
    ("match", "text"),
    [
        (
            DeviceMatch(Tcp, "10.0.0.5:502"),
            'DeviceMatch(transport=Tcp, address="10.0.0.5:502", response=None, info={})',
        ),
        (
            DeviceMatch(Serial, "COM1", b""),
            'DeviceMatch(transport=Serial, address="COM1", response=Some([]), info={})',
        ),
        (
            DeviceMatch(Usb, "1:2", b"\x00\x01\xff", {"k": "v"}),
            'DeviceMatch(transport=Usb, address="1:2", response=Some([0, 1, 255]), '
            'info={"k": "v"})',
        ),
        (
            DeviceMatch(Tcp, "a\\b\"c'd\te\rf\ng\0h"),
            'DeviceMatch(transport=Tcp, address="a\\\\b\\"c\'d\\te\\rf\\ng\\0h", '
            "response=None, info={})",
        ),
        (
            DeviceMatch(Tcp, "\x01\x1b\x7f\x85"),
            'DeviceMatch(transport=Tcp, address="\\u{1}\\u{1b}\\u{7f}\\u{85}", '
            "response=None, info={})",
        ),
        (
            DeviceMatch(Tcp, "caf\u00e9 \u03a9 \U0001f600"),
            'DeviceMatch(transport=Tcp, address="caf\u00e9 \u03a9 \U0001f600", '
            "response=None, info={})",
        ),
        (
            DeviceMatch(Serial, "p", None, {'k"\\': "v\n\x02"}),
            'DeviceMatch(transport=Serial, address="p", response=None, '
            'info={"k\\"\\\\": "v\\n\\u{2}"})',
        ),
    ],
    ids=range(7),
)
def test_repr(match, text):
    assert repr(match) == text


def test_repr_lists_every_info_entry_in_some_order():
    m = DeviceMatch(Serial, "p", None, {"a": "1", "b": "2"})
    head = 'DeviceMatch(transport=Serial, address="p", response=None, info={'
    assert repr(m) in {head + '"a": "1", "b": "2"})', head + '"b": "2", "a": "1"})'}


# ---------------------------------------------------------------- comparisons


BASE = DeviceMatch(Tcp, "10.0.0.1:502", b"OK", {"a": "1", "b": "2"})


@pytest.mark.parametrize(
    "other",
    [
        DeviceMatch(Usb, "10.0.0.1:502", b"OK", {"a": "1", "b": "2"}),
        DeviceMatch(Tcp, "10.0.0.1:503", b"OK", {"a": "1", "b": "2"}),
        DeviceMatch(Tcp, "10.0.0.1:502", None, {"a": "1", "b": "2"}),
        DeviceMatch(Tcp, "10.0.0.1:502", b"", {"a": "1", "b": "2"}),
        DeviceMatch(Tcp, "10.0.0.1:502", b"OK!", {"a": "1", "b": "2"}),
        DeviceMatch(Tcp, "10.0.0.1:502", b"OK", {"a": "1", "b": "3"}),
        DeviceMatch(Tcp, "10.0.0.1:502", b"OK", {"a": "1"}),
        DeviceMatch(Tcp, "10.0.0.1:502", b"OK", {"a": "1", "b": "2", "c": "3"}),
        DeviceMatch(Tcp, "10.0.0.1:502", b"OK", {"A": "1", "b": "2"}),
    ],
    ids=range(9),
)
def test_a_difference_in_any_field_makes_matches_unequal(other):
    assert (BASE == other, BASE != other) == (False, True)
    assert (other == BASE, other != BASE) == (False, True)


def test_equal_matches_regardless_of_info_insertion_order():
    a = DeviceMatch(Serial, "COM1", None, {"x": "1", "y": "2"})
    b = DeviceMatch(Serial, "COM1", None, {"y": "2", "x": "1"})
    assert a == b and not a != b
    assert hash(a) == hash(b)
    assert len({a, b}) == 1


def test_empty_and_absent_responses_differ():
    empty = DeviceMatch(Tcp, "h:1", b"")
    absent = DeviceMatch(Tcp, "h:1")
    assert empty != absent
    assert repr(empty) != repr(absent)


def test_info_is_not_hashed():
    a = DeviceMatch(Tcp, "h:1", b"x", {"k": "1"})
    b = DeviceMatch(Tcp, "h:1", b"x", {"k": "2"})
    assert a != b
    assert hash(a) == hash(b)


@pytest.mark.parametrize("other", ["10.0.0.1:502", 1, None, (Tcp, "10.0.0.1:502"), Tcp])
def test_comparison_with_other_types(other):
    assert BASE.__eq__(other) is NotImplemented
    assert BASE.__ne__(other) is NotImplemented
    assert BASE.__lt__(other) is NotImplemented
    assert (BASE == other, BASE != other) == (False, True)
    with pytest.raises(TypeError):
        BASE < other


def test_less_than_orders_by_address_bytes_only():
    a = DeviceMatch(Usb, "COM1", b"\xff", {"z": "z"})
    b = DeviceMatch(Serial, "COM10")
    c = DeviceMatch(Tcp, "COM2")
    assert a < b < c and not b < a
    assert b > a  # reflected to a < b
    same_address = DeviceMatch(Serial, "COM1")
    assert not a < same_address and not same_address < a
    assert DeviceMatch(Tcp, "Z") < DeviceMatch(Tcp, "a") < DeviceMatch(Tcp, "\u00e9")
    shuffled = [c, DeviceMatch(Tcp, ""), b, a]
    assert [m.address for m in sorted(shuffled)] == ["", "COM1", "COM10", "COM2"]


@pytest.mark.parametrize("op", [operator.le, operator.ge])
def test_le_and_ge_are_undefined(op):
    a, b = DeviceMatch(Tcp, "a"), DeviceMatch(Tcp, "b")
    assert getattr(a, f"__{op.__name__}__")(b) is NotImplemented
    with pytest.raises(TypeError):
        op(a, b)
    with pytest.raises(TypeError):
        op(a, a)


# ---------------------------------------------------------------- hash


@pytest.mark.parametrize(
    ("transport", "address", "response"),
    [
        (Serial, "", None),
        (Serial, "COM7", None),
        (Usb, "0x303a:0x1001:XYZ", b""),
        (Tcp, "192.168.1.20:502", b"OK\r\n"),
        (Tcp, "abcdefg", b"1234567"),
        (Usb, "caf\u00e9 \U0001f600", bytes(range(256))),
    ],
)
def test_hash_is_siphash13_of_transport_address_and_response(transport, address, response):
    m = DeviceMatch(transport, address, response, {"ignored": "yes"})
    assert hash(m) == expected_hash(transport, address, response)

