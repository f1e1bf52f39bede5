"""Text arguments of the discovery classes: a str the system could not take as it is
(one holding a NUL, which would end a C string early, or a lone surrogate, which has
no UTF-8 form) raises at construction and names the argument."""

import pytest

import tessul

# Every text keyword of the three classes; the rest of each call is valid.
TEXT_ARGUMENTS = [
    (tessul.SerialDiscovery, "preferred_port", lambda t: t),
    (tessul.SerialDiscovery, "parity", lambda t: t),
    (tessul.SerialDiscovery, "flow_control", lambda t: t),
    (tessul.SerialDiscovery, "port_filter", lambda t: t),
    (tessul.TcpDiscovery, "preferred_host", lambda t: t),
    (tessul.TcpDiscovery, "subnets", lambda t: ["127.0.0.1/32", t]),
    (tessul.UsbDiscovery, "manufacturer", lambda t: t),
    (tessul.UsbDiscovery, "product_string", lambda t: t),
    (tessul.UsbDiscovery, "serial_number", lambda t: t),
]
IDS = [f"{cls.__name__}.{name}" for cls, name, _ in TEXT_ARGUMENTS]


@pytest.mark.parametrize("cls, name, wrap", TEXT_ARGUMENTS, ids=IDS)
def test_an_embedded_nul_is_a_value_error_naming_the_argument(cls, name, wrap):
    with pytest.raises(ValueError, match=f"^argument '{name}': embedded null character$"):
        cls(**{name: wrap("ttyUSB0\0junk")})
    cls(**{name: wrap("ttyUSB0")})  # the same text without it is accepted


@pytest.mark.parametrize("cls, name, wrap", TEXT_ARGUMENTS, ids=IDS)
def test_a_lone_surrogate_names_the_argument(cls, name, wrap):
    with pytest.raises(UnicodeEncodeError) as info:
        cls(**{name: wrap("tty\ud800")})
    assert str(info.value).endswith(f"surrogates not allowed in argument '{name}'")
    assert isinstance(info.value, ValueError)


def test_a_match_address_is_data_and_keeps_its_nul():
    m = tessul.DeviceMatch(tessul.Transport.Serial, "a\0b", None, {"k\0": "v\0"})
    assert m.address == "a\0b" and m.info == {"k\0": "v\0"}
    with pytest.raises(UnicodeEncodeError, match="in argument 'address'$"):
        tessul.DeviceMatch(tessul.Transport.Serial, "\udc80")
