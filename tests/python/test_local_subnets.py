"""local_subnets(): the machine's IPv4 networks as CIDR strings.

Only local_subnets itself is called: these tests never look at the interfaces
another way and send nothing on the network.
"""

import ipaddress

import pytest

from tessul import local_subnets


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_default_is_24():
    default = local_subnets()
    assert type(default) is list
    assert all(type(s) is str for s in default)
    assert local_subnets(24) == default
    assert local_subnets(max_prefix=24) == default
    assert local_subnets(Index(24)) == default
    assert local_subnets() is not local_subnets()


@pytest.mark.parametrize("max_prefix", [16, 20, 24, 31, 32])
def test_results_are_distinct_canonical_networks_no_broader_than_max_prefix(max_prefix):
    subnets = local_subnets(max_prefix)
    assert len(set(subnets)) == len(subnets)
    link_local = ipaddress.IPv4Network("169.254.0.0/16")
    for text in subnets:
        net = ipaddress.IPv4Network(text)  # strict: no host bits set
        assert str(net) == text
        assert net.prefixlen >= max_prefix
        assert not net.is_loopback
        assert not net.subnet_of(link_local)


@pytest.mark.parametrize("max_prefix", [16, 24])
def test_networks_match_the_interface_addresses(max_prefix):
    # At /32 every entry is one interface address; at a broader width each entry is
    # the network around one or more of those addresses.
    addresses = [ipaddress.IPv4Network(s) for s in local_subnets(32)]
    assert all(a.prefixlen == 32 for a in addresses)
    networks = [ipaddress.IPv4Network(s) for s in local_subnets(max_prefix)]
    for address in addresses:
        assert any(address.subnet_of(net) for net in networks), address
    for net in networks:
        assert any(address.subnet_of(net) for address in addresses), net


@pytest.mark.parametrize("max_prefix", [15, 33, 0, 1, 255])
def test_prefix_outside_16_to_32_raises_value_error(max_prefix):
    expected = (
        f"invalid subnet: subnet prefix /{max_prefix} out of range; "
        "must be /16..=/32 (max 65k hosts)"
    )
    for call in (lambda: local_subnets(max_prefix), lambda: local_subnets(max_prefix=max_prefix)):
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError
        assert str(info.value) == expected


@pytest.mark.parametrize(
    ("value", "exc"),
    [
        (256, OverflowError),
        (-1, OverflowError),
        (2**64, OverflowError),
        (-(2**100), OverflowError),
        (24.0, TypeError),
        ("24", TypeError),
        (None, TypeError),
        (b"\x18", TypeError),
    ],
    ids=repr,
)
def test_max_prefix_that_is_no_8_bit_unsigned_integer(value, exc):
    with pytest.raises(exc) as info:
        local_subnets(value)
    assert type(info.value) is exc
    assert str(info.value).startswith("argument 'max_prefix': ")


def test_wrong_arguments():
    with pytest.raises(TypeError):
        local_subnets(24, 24)
    with pytest.raises(TypeError):
        local_subnets(prefix=24)
