# Type information for the tessul extension module (a stub-only package: type
# checkers find it as "tessul-stubs" beside the module in site-packages).
# Every signature and default here is checked against the built module by
# `python -m mypy.stubtest tessul` in the test suite.

import asyncio
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Never, Self, TypeAlias, final

from typing_extensions import disjoint_base

__all__ = [
    "Transport",
    "DeviceMatch",
    "CancellationToken",
    "SerialDiscovery",
    "UsbDiscovery",
    "TcpDiscovery",
    "local_subnets",
]

# A byte-string argument: bytes, bytearray or a sequence of ints 0..255. A str is
# refused at run time (no text encoding is ever applied): encode it first.
_Bytes: TypeAlias = bytes | bytearray | Sequence[int]
# A callback of discover_streaming() or watch(); its return value is ignored.
_OnMatch: TypeAlias = Callable[[DeviceMatch], object]

@final
class Transport:
    """Which physical transport was used to discover the device."""

    Serial: ClassVar[Transport]
    Usb: ClassVar[Transport]
    Tcp: ClassVar[Transport]
    # Members compare equal to their integer value (Serial == 0) but are unhashable.
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __int__(self) -> int: ...
    # Pickles by qualified name ("Transport.Tcp"): it loads, and copies, as the same member.
    def __reduce__(self) -> str: ...

@final
class DeviceMatch:
    """A device found during discovery."""

    # `case DeviceMatch(Transport.Tcp, address):` binds the fields in this order.
    __match_args__ = ("transport", "address", "response", "info")

    def __new__(
        cls,
        transport: Transport,
        address: str,
        response: _Bytes | None = None,
        info: dict[str, str] | None = None,
    ) -> Self: ...
    @property
    def transport(self) -> Transport:
        """Transport layer that found this device."""
    @property
    def address(self) -> str:
        """Human-readable address: port path, `VID:PID`, or `IP:port`."""
    @property
    def response(self) -> bytes | None:
        """Raw bytes returned by the device (None when nothing was asked)."""
    @property
    def info(self) -> dict[str, str]:
        """Transport-specific metadata (baud rate, firmware response, hostname, ...)."""
    @property
    def baud_rate(self) -> int | None:
        """For Serial transport: baud rate confirmed during discovery."""
    @property
    def host(self) -> str | None:
        """For TCP transport: hostname or IP address part of the connection address."""
    @property
    def port(self) -> int | None:
        """For TCP transport: port number part of the connection address."""
    @property
    def vendor_id(self) -> int | None:
        """For USB transport: vendor ID as an integer."""
    @property
    def product_id(self) -> int | None:
        """For USB transport: product ID as an integer."""
    @property
    def is_hid(self) -> bool:
        """For USB transport: True if the device reports HID class (0x03) at the device level."""
    def bus_params(self) -> dict[str, Any]:
        """Keyword arguments for opening the device with a bus library.

        Serial: port (str), baudrate, bytesize, stopbits (int), parity (str);
        USB: vendor, product (int), serial_number (str); TCP: host (str), port (int).
        Keys whose source is missing are left out.
        """
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    # Matches sort by address with `<` (`>` works through reflection); `<=` and
    # `>=` exist but always give NotImplemented, so Python raises TypeError: no
    # operand type is accepted for them.
    def __lt__(self, value: DeviceMatch, /) -> bool: ...
    def __gt__(self, value: DeviceMatch, /) -> bool: ...
    def __le__(self, value: Never, /) -> bool: ...
    def __ge__(self, value: Never, /) -> bool: ...
    def __hash__(self) -> int: ...
    # Pickles, copies and deep-copies as the class called with the four fields.
    def __reduce__(
        self,
    ) -> tuple[type[DeviceMatch], tuple[Transport, str, bytes | None, dict[str, str]]]: ...

@disjoint_base
class CancellationToken:
    """Token that can be used to cancel ongoing discovery operations."""

    def __new__(cls) -> Self: ...
    def cancel(self) -> None:
        """Cancel the operation."""
    def is_cancelled(self) -> bool:
        """Check if cancellation has been requested."""
    def reset(self) -> None:
        """Reset the token for reuse."""

@final
class SerialDiscovery:
    """Discovers devices connected over serial ports."""

    def __new__(
        cls,
        probe_command: _Bytes | None = None,
        baud_rates: Sequence[int] = ...,
        timeout_ms: int = 500,
        preferred_port: str | None = None,
        preferred_retry: int = 0,
        preferred_retry_delay_ms: int = 500,
        include_bluetooth: bool = False,
        data_bits: int | None = None,
        parity: str | None = None,
        stop_bits: int | None = None,
        flow_control: str | None = None,
        port_filter: str | None = None,
        response_terminator: _Bytes | None = None,
        response_filter: _Bytes | None = None,
        cancellation_token: CancellationToken | None = None,
    ) -> Self: ...
    def discover(self) -> list[DeviceMatch]:
        """Run discovery and return a list of matching devices."""
    def discover_streaming(self, callback: _OnMatch) -> list[DeviceMatch]:
        """Run discovery and call `callback(match)` for each device found."""
    def discover_async(self) -> asyncio.Future[list[DeviceMatch]]:
        """Run discovery as a Python coroutine, returning all matches when awaited."""
    def watch(self, on_added: _OnMatch, on_removed: _OnMatch, interval_ms: int | None) -> None:
        """Watch for serial ports appearing or disappearing (polls; default 2000 ms)."""

@final
class UsbDiscovery:
    """Discovers USB devices, optionally filtered by Vendor ID and/or Product ID."""

    def __new__(
        cls,
        vid: int | None = None,
        pid: int | None = None,
        manufacturer: str | None = None,
        product_string: str | None = None,
        serial_number: str | None = None,
        device_class: int | None = None,
        cancellation_token: CancellationToken | None = None,
    ) -> Self: ...
    def discover(self) -> list[DeviceMatch]:
        """Return all connected USB devices matching the configured filters."""
    def discover_streaming(self, callback: _OnMatch) -> list[DeviceMatch]:
        """Run discovery and call `callback(match)` for each device found."""
    def discover_async(self) -> asyncio.Future[list[DeviceMatch]]:
        """Run discovery as a Python coroutine, returning all matches when awaited."""
    def watch(self, on_added: _OnMatch, on_removed: _OnMatch, interval_ms: int | None) -> None:
        """Watch for USB devices appearing or disappearing using OS-level hotplug
        events; `interval_ms` is ignored."""

@final
class TcpDiscovery:
    """Discovers devices reachable over TCP/IP."""

    def __new__(
        cls,
        port: int | None = None,
        ports: Sequence[int] = ...,
        subnets: Sequence[str] = ...,
        probe_command: _Bytes | None = None,
        connect_timeout_ms: int = 50,
        io_timeout_ms: int = 500,
        max_concurrent: int = 500,
        preferred_host: str | None = None,
        preferred_retry: int = 0,
        preferred_retry_delay_ms: int = 500,
        use_arp_cache: bool = True,
        use_mdns: bool = False,
        mdns_timeout_ms: int = 1000,
        use_ssdp: bool = False,
        ssdp_timeout_ms: int = 1000,
        response_filter: _Bytes | None = None,
        cancellation_token: CancellationToken | None = None,
        subnet_prefix: int = 24,
        tcp_linger_seconds: int | None = None,
    ) -> Self: ...
    def discover(self) -> list[DeviceMatch]:
        """Run discovery and return a list of matching devices."""
    def discover_streaming(self, callback: _OnMatch) -> list[DeviceMatch]:
        """Run discovery and call `callback(match)` for every device found."""
    def discover_async(self) -> asyncio.Future[list[DeviceMatch]]:
        """Run discovery as a Python coroutine, returning all matches when awaited."""
    def watch(self, on_added: _OnMatch, on_removed: _OnMatch, interval_ms: int | None) -> None:
        """Watch for devices appearing or disappearing (polls; default 30000 ms)."""

def local_subnets(max_prefix: int = 24) -> list[str]:
    """Return CIDR strings for all active non-loopback IPv4 interfaces."""
