"""SerialDiscovery: configuration, run checks and list-only discovery of real
enumeration code over a fake device tree."""

import inspect
import json

import pytest

from support import children, fakedev, runner, stub
import tessul


SIGNATURE = (
    "(probe_command=None, baud_rates=Ellipsis, timeout_ms=500, preferred_port=None, "
    "preferred_retry=0, preferred_retry_delay_ms=500, include_bluetooth=False, data_bits=None, "
    "parity=None, stop_bits=None, flow_control=None, port_filter=None, "
    "response_terminator=None, response_filter=None, cancellation_token=None)"
)


def test_signature_and_docstrings():
    assert str(inspect.signature(tessul.SerialDiscovery)) == SIGNATURE
    doc = tessul.SerialDiscovery.__doc__
    assert doc == stub.doc("SerialDiscovery")
    assert "SCPI (`\\r\\n`) or Modbus ASCII (`\\r\\n`)." in doc
    assert "\n# Platform notes\n" in doc
    # The methods' docstrings are the stub's, each with its "# Errors": test_module.py.
    watch = tessul.SerialDiscovery.watch
    assert watch.__text_signature__ == "($self, on_added, on_removed, interval_ms)"
    assert list(inspect.signature(watch).parameters) == ["self", "on_added", "on_removed", "interval_ms"]
    assert tessul.SerialDiscovery.discover_streaming.__text_signature__ == "($self, callback)"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"probe_command": "AT"}, TypeError),
        ({"probe_command": [42, 256]}, OverflowError),
        ({"baud_rates": "9600"}, TypeError),
        ({"baud_rates": [-1]}, OverflowError),
        ({"baud_rates": [2**32]}, OverflowError),
        ({"timeout_ms": -1}, OverflowError),
        ({"timeout_ms": 1.5}, TypeError),
        ({"preferred_port": b"/dev/ttyUSB0"}, TypeError),
        ({"preferred_retry": 2**32}, OverflowError),
        ({"include_bluetooth": 1}, TypeError),
        ({"data_bits": 256}, OverflowError),
        ({"stop_bits": -1}, OverflowError),
        ({"parity": 1}, TypeError),
        ({"response_filter": "OK"}, TypeError),
        ({"cancellation_token": object()}, TypeError),
    ],
)
def test_bad_arguments_name_the_argument(kwargs, error):
    (name,) = kwargs
    with pytest.raises(error, match=f"'{name}'"):
        tessul.SerialDiscovery(**kwargs)


def test_line_settings_are_only_checked_when_probing():
    odd = dict(parity="EVEN", data_bits=9, stop_bits=0, flow_control="rts")
    tessul.SerialDiscovery(**odd).discover()  # list-only: ignored
    with pytest.raises(ValueError, match="^baud_rates is required when probe_command is set$"):
        tessul.SerialDiscovery(probe_command=[42, 10]).discover()
    cases = [
        ({"data_bits": 9}, "invalid data bits: must be 5, 6, 7, or 8"),
        ({"parity": "EVEN"}, "invalid parity: must be 'none', 'even', or 'odd'"),
        ({"stop_bits": 0}, "invalid stop bits: must be 1 or 2"),
        ({"flow_control": "rts"}, "invalid flow control: must be 'none', 'hardware', or 'software'"),
    ]
    for kwargs, message in cases:
        d = tessul.SerialDiscovery(probe_command=b"*IDN?\n", baud_rates=[9600], **kwargs)
        with pytest.raises(ValueError) as info:
            d.discover()
        assert str(info.value) == message


def test_list_only_over_fake_devices_in_every_mode(fake_sysfs):
    fake_sysfs.add_usb_serial("ttyUSB0")
    fake_sysfs.add_acm("ttyACM0")
    fake_sysfs.add_pci("ttyS4")
    fake_sysfs.add_rfcomm("rfcomm0")
    fake_sysfs.add_legacy_8250("ttyS0")  # placeholder without a UART: not listed
    fake_sysfs.add_virtual("tty1")       # virtual console: not listed
    cases = {
        "default": {},
        "bluetooth": {"include_bluetooth": True},
        "filter": {"port_filter": "USB"},
        "filter_case": {"port_filter": "usb"},
        "empty_filter": {"port_filter": ""},
        "preferred_missing": {"preferred_port": "/dev/ttyUSB9", "parity": "bad"},
    }
    done = fakedev.run_argv(fake_sysfs.root, runner.call(
        children.list_in_every_mode, cls="SerialDiscovery", transport="Serial",
        cases={name: [[], kwargs] for name, kwargs in cases.items()}))
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    expected = {
        "default": ["/dev/ttyACM0", "/dev/ttyS4", "/dev/ttyUSB0"],
        "bluetooth": ["/dev/rfcomm0", "/dev/ttyACM0", "/dev/ttyS4", "/dev/ttyUSB0"],
        "filter": ["/dev/ttyUSB0"],
        "filter_case": [],
        "empty_filter": ["/dev/ttyACM0", "/dev/ttyS4", "/dev/ttyUSB0"],
        "preferred_missing": ["/dev/ttyACM0", "/dev/ttyS4", "/dev/ttyUSB0"],
    }
    for name, ports in expected.items():
        for mode, matches in result[name].items():
            assert [m[0] for m in matches] == ports, (name, mode)
            assert all(m[1] is None and m[2] == {} and m[3] for m in matches), (name, mode)


def test_bluetooth_only_machine_and_empty_list(fake_sysfs):
    fake_sysfs.add_rfcomm("rfcomm0")
    done = fakedev.run(fake_sysfs.root, """
        import tessul
        print([m.address for m in tessul.SerialDiscovery().discover()])
        print([m.address for m in tessul.SerialDiscovery(include_bluetooth=True).discover()])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[]", "['/dev/rfcomm0']"]


def test_unreadable_port_list_is_an_error(fake_sysfs, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    done = fakedev.run(empty, """
        import asyncio, tessul
        d = tessul.SerialDiscovery()
        async def run_async():
            return await asyncio.wait_for(d.discover_async(), 10)
        for run in (d.discover, lambda: d.discover_streaming(print), lambda: asyncio.run(run_async())):
            try:
                run()
            except RuntimeError as e:
                print(str(e))
    """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    assert all(line.startswith("serial: ") for line in lines), lines


def test_watch_reports_ports_plugged_and_pulled_between_polls(fake_sysfs):
    fake_sysfs.add_usb_serial("ttyUSB0", port=1)
    child = fakedev.spawn(fake_sysfs.root, """
        import signal, sys, tessul
        token = tessul.CancellationToken()
        signal.signal(signal.SIGUSR1, lambda *a: token.cancel())
        def report(kind):
            def cb(m):
                print(kind, m.address, flush=True)
            return cb
        d = tessul.SerialDiscovery(cancellation_token=token)
        print("result", d.watch(report("added"), report("removed"), 20), flush=True)
    """)
    try:
        assert child.stdout.readline().split() == ["added", "/dev/ttyUSB0"]
        fake_sysfs.add_usb_serial("ttyUSB1", port=2)
        assert child.stdout.readline().split() == ["added", "/dev/ttyUSB1"]
        fake_sysfs.remove("ttyUSB0")
        assert child.stdout.readline().split() == ["removed", "/dev/ttyUSB0"]
        child.send_signal(10)  # SIGUSR1: cancel the token
        assert child.stdout.readline().split() == ["result", "None"]
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.wait()


# (name, how the kernel shows it, listed?) The layouts follow what these drivers
# register in a real kernel: SoC UARTs on their platform device with a serial-core
# `type`, vendor USB drivers on a USB interface, 8250 ports on PNP or on the legacy
# platform device (type 0 there: a placeholder without a UART).
DRIVERS = [
    ("ttySTM0", dict(device="platform/soc/40011000.serial", uart_type=115), True),  # stm32-usart
    ("ttyMV0", dict(device="platform/soc/d0012000.serial", uart_type=122), True),  # mvebu-uart
    ("ttyAML0", dict(device="platform/soc/ff803000.serial", uart_type=112), True),  # meson_uart
    ("ttyHSL0", dict(device="platform/soc/78af000.serial", uart_type=42), True),  # msm_serial
    ("ttyTCU0", dict(device="platform/soc/3c10000.tcu", uart_type=123), True),  # tegra-tcu
    ("ttyCH343USB0", dict(), True),  # ch343 vendor driver
    ("ttyMXUSB0", dict(), True),  # Moxa UPort vendor driver
    ("ttyS0", dict(device="pnp0/00:04", subsystem="pnp", uart_type=4), True),  # a real 16550A
    ("ttyS2", dict(device="platform/serial8250", uart_type=4), True),  # a real one without PNP
    ("ttyS1", dict(device="platform/serial8250", uart_type=0), False),  # a placeholder
    ("ttyS3", dict(device="platform/serial8250", uart_type=0), False),
]


def test_the_port_list_is_every_tty_with_hardware_but_placeholders(fake_sysfs):
    """The driver names are real kernels'; the tree around them is our own fake, so
    this checks only how the list reads it (the guest tests check real drivers)."""
    for name, layout, _ in DRIVERS:
        fake_sysfs.add_uart(name, **layout)
    fake_sysfs.add_usb_serial("ttyUSB0")
    fake_sysfs.add_acm("ttyACM0")
    fake_sysfs.add_rfcomm("rfcomm0")
    for virtual in ("tty1", "console", "ptmx", "ttyprintk"):  # no device link
        fake_sysfs.add_virtual(virtual)
    done = fakedev.run(fake_sysfs.root, """
        import tessul
        print(" ".join(m.address for m in tessul.SerialDiscovery().discover()))
        print(" ".join(m.address for m in tessul.SerialDiscovery(include_bluetooth=True).discover()))
    """)
    assert done.returncode == 0, done.stderr
    listed = sorted(["/dev/" + n for n, _, shown in DRIVERS if shown] +
                    ["/dev/ttyUSB0", "/dev/ttyACM0"])
    assert done.stdout.splitlines() == [" ".join(listed), " ".join(sorted(listed + ["/dev/rfcomm0"]))]
