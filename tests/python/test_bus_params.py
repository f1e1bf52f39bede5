"""DeviceMatch.bus_params(): keyword arguments for opening a found device."""

import pytest

from tessul import DeviceMatch, Transport

Serial, Usb, Tcp = Transport.Serial, Transport.Usb, Transport.Tcp


@pytest.mark.parametrize(
    ("transport", "address", "info", "expected"),
    [
        # Serial: port, baudrate, bytesize, parity, stopbits, in that order.
        (Serial, "COM7", {"baud_rate": "115200", "parity": "even"},
         [("port", "COM7"), ("baudrate", 115200), ("parity", "E")]),
        (Serial, "/dev/ttyUSB0",
         {"flow_control": "hardware", "stop_bits": "2", "parity": "odd", "data_bits": "7",
          "baud_rate": "9600"},
         [("port", "/dev/ttyUSB0"), ("baudrate", 9600), ("bytesize", 7), ("parity", "O"),
          ("stopbits", 2)]),
        (Serial, "COM1", {"parity": "none"}, [("port", "COM1"), ("parity", "N")]),
        (Serial, "COM1", {"parity": "mark"}, [("port", "COM1"), ("parity", "N")]),
        (Serial, "COM1", {"parity": "Even"}, [("port", "COM1"), ("parity", "N")]),
        (Serial, "COM1", {"parity": ""}, [("port", "COM1"), ("parity", "N")]),
        (Serial, "COM1", {"baud_rate": "fast"}, [("port", "COM1")]),
        (Serial, "COM1", {"baud_rate": "4294967296", "data_bits": "256", "stop_bits": "-1"},
         [("port", "COM1")]),
        (Serial, "COM1", {"data_bits": "+8", "stop_bits": "255"},
         [("port", "COM1"), ("bytesize", 8), ("stopbits", 255)]),
        (Serial, "", {}, [("port", "")]),
        (Serial, "host:1234", {"serial_number": "S"}, [("port", "host:1234")]),
        # USB: vendor, product, serial_number.
        (Usb, "0x303a:0x1001:XYZ", {"serial_number": "XYZ"},
         [("vendor", 12346), ("product", 4097), ("serial_number", "XYZ")]),
        (Usb, "303a:1001", {"baud_rate": "9600"}, [("vendor", 0x303A), ("product", 0x1001)]),
        (Usb, "303a", {"serial_number": ""}, [("serial_number", "")]),
        (Usb, "zz:1001", {}, [("product", 0x1001)]),
        # TCP: host, port.
        (Tcp, "192.168.1.20:502", {}, [("host", "192.168.1.20"), ("port", 502)]),
        (Tcp, "192.168.1.20", {"serial_number": "S"}, []),
        (Tcp, "[fe80::1]:80", {}, [("host", "[fe80::1]"), ("port", 80)]),
        (Tcp, "printer:http", {"baud_rate": "9600"}, [("host", "printer")]),
        (Tcp, ":1", {}, [("host", ""), ("port", 1)]),
    ],
)
def test_bus_params(transport, address, info, expected):
    params = DeviceMatch(transport, address, b"x", info).bus_params()
    assert type(params) is dict
    typed = [(key, type(value), value) for key, value in params.items()]
    assert typed == [(key, type(value), value) for key, value in expected]


def test_bus_params_returns_a_new_dict_each_call():
    m = DeviceMatch(Tcp, "h:1")
    first = m.bus_params()
    first["port"] = 2
    assert m.bus_params() == {"host": "h", "port": 1}
    assert m.bus_params() is not m.bus_params()


def test_bus_params_takes_no_arguments():
    with pytest.raises(TypeError):
        DeviceMatch(Tcp, "h:1").bus_params(1)
