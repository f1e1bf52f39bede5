"""Transport: three singleton members with integer values."""

import operator

import pytest

from tessul import DeviceMatch, Transport

MEMBERS = [(Transport.Serial, "Serial", 0), (Transport.Usb, "Usb", 1), (Transport.Tcp, "Tcp", 2)]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenIndex:
    def __index__(self):
        raise ValueError("no integer here")


@pytest.mark.parametrize(("member", "name", "value"), MEMBERS)
def test_member_value_repr_and_str(member, name, value):
    assert type(member) is Transport
    assert int(member) == value and type(int(member)) is int
    assert repr(member) == str(member) == f"Transport.{name}"
    assert getattr(Transport, name) is member
    assert DeviceMatch(member, "a").transport is member


def test_members_are_the_only_instances():
    with pytest.raises(TypeError):
        Transport()
    with pytest.raises(TypeError):
        Transport(0)
    with pytest.raises(TypeError):
        Transport.Tcp = Transport.Usb
    assert len({id(m) for m, _, _ in MEMBERS}) == 3


def test_no_index_and_no_hash():
    with pytest.raises(TypeError):
        operator.index(Transport.Tcp)
    with pytest.raises(TypeError):
        hash(Transport.Serial)
    with pytest.raises(TypeError):
        {Transport.Usb}
    with pytest.raises(TypeError):
        {Transport.Tcp: 1}


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        (Transport.Serial, Transport.Serial, True),
        (Transport.Serial, Transport.Usb, False),
        (Transport.Tcp, Transport.Tcp, True),
        (Transport.Serial, 0, True),
        (Transport.Serial, 1, False),
        (Transport.Tcp, 2, True),
        (Transport.Tcp, -2, False),
        (Transport.Usb, True, True),
        (Transport.Serial, False, True),
        (Transport.Usb, Index(1), True),
        (Transport.Usb, Index(2), False),
        (Transport.Tcp, 2**100, False),
        (Transport.Usb, "Usb", False),
        (Transport.Usb, "1", False),
        (Transport.Usb, 1.0, False),
        (Transport.Serial, None, False),
        (Transport.Tcp, BrokenIndex(), False),
    ],
)
def test_equality_with_members_and_integers(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal
    assert (right == left) is equal
    assert (right != left) is not equal


def test_equality_returns_not_implemented_for_non_integers():
    assert Transport.Usb.__eq__("Usb") is NotImplemented
    assert Transport.Usb.__ne__(1.0) is NotImplemented
    assert Transport.Usb.__eq__(BrokenIndex()) is NotImplemented


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [Transport.Usb, 1])
def test_ordering_is_undefined(op, other):
    with pytest.raises(TypeError):
        op(Transport.Serial, other)
