# Type information for the tessul extension module (a stub-only package: type
# checkers find it as "tessul-stubs" beside the module in site-packages).
# Every signature and default here is checked against the built module by
# `python -m mypy.stubtest tessul` in the test suite, and every docstring is the
# module's own, word for word (the tests compare them and the text signatures).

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
    # None when nothing was asked.
    @property
    def response(self) -> bytes | None:
        """Raw bytes returned by the device."""
    @property
    def info(self) -> dict[str, str]:
        """Transport-specific metadata (baud rate, firmware response, hostname, …)."""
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
        """For USB transport: True if the device reports HID class (0x03) at the device level.

        Note: devices that report HID only at the interface level will return False.
        """
    # Serial: port (str), baudrate, bytesize, stopbits (int), parity (str);
    # USB: vendor, product (int), serial_number (str); TCP: host (str), port (int).
    # Keys whose source is missing are left out.
    def bus_params(self) -> dict[str, Any]:
        """Return the keyword arguments for the bus library's factory function that opens this device."""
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
    """Discovers devices connected over serial ports.

    When `probe_command` is `None`, `discover()` returns all available ports
    without opening them — useful for enumerating what is connected. When
    `probe_command` is supplied, it is sent to each port and only ports that
    respond (optionally matching `response_filter`) are returned.

    When `preferred_port` is supplied, that port is probed first at each
    configured baud rate. Only if it produces no response does the library
    sweep every available port. Use `preferred_retry` to retry the preferred
    port before falling back.

    A `cancellation_token` can be used to abort an in-progress sweep from
    another thread by calling `.cancel()` on the token.

    When `response_terminator` is set, the read loop exits as soon as the
    accumulated response ends with those bytes, instead of waiting for the
    full `timeout_ms`. This is useful for line-delimited protocols such as
    SCPI (`\\r\\n`) or Modbus ASCII (`\\r\\n`).

    # Platform notes

    **Windows**: Bluetooth SPP virtual COM ports can stall for several seconds
    per port when the paired device is off. They are excluded from the sweep
    by default; set `include_bluetooth = True` to include them.

    **macOS**: Each physical port appears as both `/dev/tty.XXX` and
    `/dev/cu.XXX`. The `tty.*` variant is automatically filtered from sweeps
    to avoid DCD-assertion stalls. If you supply a `preferred_port`, you may
    pass either form — both are tried as-is.
    """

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
        """Run discovery and return a list of matching devices.

        When `probe_command` is `None`, returns all available ports without
        opening them (list-only mode). When `probe_command` is set, probes
        each port and returns only those that respond.

        # Errors

        Raises `ValueError` if `probe_command` is set and `baud_rates` is empty
        (or a line setting is invalid), and `RuntimeError` if the system's serial
        port list cannot be read.
        """
    def discover_streaming(self, callback: _OnMatch) -> list[DeviceMatch]:
        """Run discovery and call `callback(match)` for each device found.

        Calls the callback immediately as each port responds rather than
        waiting for all ports to complete. Useful for sweeps across many
        ports where early results matter.

        # Errors

        Raises `RuntimeError` if the system's serial port list cannot be read,
        and re-raises any exception the callback raises.
        """
    def discover_async(self) -> asyncio.Future[list[DeviceMatch]]:
        """Run discovery as a Python coroutine, returning all matches when awaited.

        Equivalent to `discover()` but non-blocking — suitable for use in
        `asyncio` event loops without `run_in_executor`.

        # Errors

        Raises `ValueError` if `probe_command` is set and `baud_rates` is empty
        (or a line setting is invalid); awaiting raises `RuntimeError` if the
        system's serial port list cannot be read.
        """
    def watch(self, on_added: _OnMatch, on_removed: _OnMatch, interval_ms: int | None) -> None:
        """Watch for serial ports appearing or disappearing.

        Polls `discover()` every `interval_ms` milliseconds. Requires a
        `cancellation_token` to know when to stop.

        Args:
          `on_added`: Called with each newly-found `DeviceMatch`.
          `on_removed`: Called with each `DeviceMatch` that disappeared.
          `interval_ms`: Poll interval in milliseconds (default 2000).

        # Errors

        Raises `ValueError` if no `cancellation_token` was configured, and
        re-raises any exception a callback raises.
        """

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
        """Return all connected USB devices matching the configured filters.

        # Errors

        Raises `RuntimeError` if the operating system's USB device list cannot be read.
        """
    def discover_streaming(self, callback: _OnMatch) -> list[DeviceMatch]:
        """Run discovery and call `callback(match)` for each device found.

        # Errors

        Raises `RuntimeError` if the USB device list cannot be read, and re-raises
        any exception the callback raises.
        """
    def discover_async(self) -> asyncio.Future[list[DeviceMatch]]:
        """Run discovery as a Python coroutine, returning all matches when awaited.

        Equivalent to `discover()` but non-blocking — suitable for use in
        `asyncio` event loops without `run_in_executor`.

        # Errors

        Awaiting raises `RuntimeError` if the USB device list cannot be read.
        """
    def watch(self, on_added: _OnMatch, on_removed: _OnMatch, interval_ms: int | None) -> None:
        """Watch for USB devices appearing or disappearing using OS-level hotplug events.

        Calls `on_added` immediately for all currently-connected matching devices,
        then blocks until the cancellation token is cancelled, calling `on_added`
        or `on_removed` as devices connect or disconnect.

        Args:
          `on_added`: Called with each newly-found `DeviceMatch`.
          `on_removed`: Called with each `DeviceMatch` that disappeared.
          `interval_ms`: Ignored — retained for API compatibility. Events are
            delivered immediately via OS hotplug notifications.

        # Errors

        Raises `ValueError` if no `cancellation_token` was configured, `RuntimeError`
        if the OS hot-plug watcher cannot be started, and re-raises any exception a
        callback raises.
        """

@final
class TcpDiscovery:
    """Discovers devices reachable over TCP/IP.

    When `probe_command` is set, it is written to each connection and the raw
    response is returned in `DeviceMatch.response`. Any non-empty response
    (optionally filtered by `response_filter`) counts as a match. When
    `probe_command` is not set, a successful TCP connection alone counts as a
    match (port-open check).

    When `preferred_host` is set (hostname or IP address) it is resolved via DNS
    and probed first. Only if no match is found does the library fall back to
    sweeping the provided subnets. Use `preferred_retry` to control how many
    times the preferred host is retried before falling back.

    Before the full subnet sweep, the library probes a priority set of addresses
    drawn from the kernel ARP cache and common device address heuristics
    (`.1`, `.100`, `.254`, etc.). This typically finds active devices within
    milliseconds on a LAN without scanning the full subnet.

    When running with root / `CAP_NET_RAW`, ICMP echo requests pre-filter the
    remaining sweep to only alive hosts; on Linux a raw SYN scan then further
    narrows to open ports — both happen automatically, no configuration needed.

    When no subnets are provided, the library automatically discovers all
    active network interfaces and sweeps their connected subnets.
    """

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
        """Run discovery and return a list of matching devices.

        # Errors

        Raises `ValueError` if no ports are configured, or if a subnet string is
        not valid CIDR notation.
        """
    def discover_streaming(self, callback: _OnMatch) -> list[DeviceMatch]:
        """Run discovery and call `callback(match)` for every device found.

        Unlike `discover()`, this method calls the Python callback as soon as
        each device is found rather than waiting for the full sweep to finish.
        Useful for large subnet scans where you want to act on results immediately.

        The GIL is held while calling the callback. Other Python threads are
        blocked until the callback returns for each match.

        # Errors

        Raises `ValueError` if no ports are configured or a subnet string is not
        valid CIDR notation, and re-raises any exception the callback raises.
        """
    def discover_async(self) -> asyncio.Future[list[DeviceMatch]]:
        """Run discovery as a Python coroutine, returning all matches when awaited.

        Equivalent to `discover()` but non-blocking — suitable for use in
        `asyncio` event loops without `run_in_executor`.

        # Errors

        Raises `ValueError` if no ports are configured (from the call itself), or
        when awaited if a subnet string is not valid CIDR notation.
        """
    def watch(self, on_added: _OnMatch, on_removed: _OnMatch, interval_ms: int | None) -> None:
        """Watch for devices appearing or disappearing, calling `on_added` /
        `on_removed` as the device set changes.

        Polls `discover()` every `interval_ms` milliseconds. Each poll is
        compared against the previous result; new devices trigger `on_added`
        and vanished devices trigger `on_removed`. Runs until the
        `cancellation_token` is cancelled or a callback raises an exception.

        Args:
          `on_added`: Called with each newly-found `DeviceMatch`.
          `on_removed`: Called with each `DeviceMatch` that disappeared.
          `interval_ms`: Poll interval in milliseconds (default 30000).

        # Errors

        Raises `ValueError` if no cancellation token is configured or no ports
        are set, and re-raises any exception a callback raises.
        """

def local_subnets(max_prefix: int = 24) -> list[str]:
    """Return CIDR strings for all active non-loopback IPv4 interfaces.

    This is the same list [`TcpDiscovery`] uses when no subnets are configured.
    Link-local (`169.254.x.x`) and loopback addresses are excluded. IPv6
    interfaces are skipped.

    `max_prefix` is the broadest subnet width auto-detection will widen *to*.
    Defaults to /24 (≤254 hosts). Must be in `[16, 32]`; values outside that
    range raise `ValueError` to prevent accidental /15-or-wider sweeps.

    # Errors

    Raises `ValueError` when `max_prefix` is outside `16..=32`.
    """
