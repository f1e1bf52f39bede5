"""The command's questions to Windows, through the Win32 functions the extension's
Windows layer uses itself (called with ctypes): the interfaces for the multicast stages
from the IP helper's adapter list, and the serial ports another program holds.

Windows has no permissions on serial ports to get wrong; what keeps a port from a
probe there is another program having it open, since Windows gives a serial port to one
program at a time. Nothing says which ports are held short of trying: each listed port
is opened (and closed again at once) before the run, as the probe itself opens it just
after, so a device that restarts when its port opens (an Arduino's DTR reset) is not
restarted by the check at any other time than by the probe."""

from __future__ import annotations

import ctypes
import sys
from collections.abc import Iterable

assert sys.platform == "win32"  # for mypy: the Windows-only parts of ctypes below

from ctypes import wintypes  # noqa: E402

from ..attached import SerialPort, UsbInstrument  # noqa: E402

MDNS_PORT_HOLDER = "`netstat -a -n -o -p UDP` shows its process id"

_AF_INET = 2
_AF_UNSPEC = 0
_GAA_FLAG_SKIP_ANYCAST, _GAA_FLAG_SKIP_MULTICAST, _GAA_FLAG_SKIP_DNS_SERVER = 0x2, 0x4, 0x8
_ERROR_SUCCESS, _ERROR_NO_DATA, _ERROR_BUFFER_OVERFLOW = 0, 232, 111
_IP_ADAPTER_NO_MULTICAST = 0x10
_IF_TYPE_SOFTWARE_LOOPBACK = 24
_IF_OPER_STATUS_UP = 1


class _SocketAddress(ctypes.Structure):
    _fields_ = [("lpSockaddr", ctypes.POINTER(ctypes.c_ushort)),  # sa_family comes first
                ("iSockaddrLength", ctypes.c_int)]


class _UnicastAddress(ctypes.Structure):
    pass


_UnicastAddress._fields_ = [
    ("Length", wintypes.ULONG),
    ("Flags", wintypes.DWORD),
    ("Next", ctypes.POINTER(_UnicastAddress)),
    ("Address", _SocketAddress),
]  # later fields are not read


class _AdapterAddresses(ctypes.Structure):
    pass


_AdapterAddresses._fields_ = [
    ("Length", wintypes.ULONG),
    ("IfIndex", wintypes.DWORD),
    ("Next", ctypes.POINTER(_AdapterAddresses)),
    ("AdapterName", ctypes.c_char_p),
    ("FirstUnicastAddress", ctypes.POINTER(_UnicastAddress)),
    ("FirstAnycastAddress", ctypes.c_void_p),
    ("FirstMulticastAddress", ctypes.c_void_p),
    ("FirstDnsServerAddress", ctypes.c_void_p),
    ("DnsSuffix", ctypes.c_wchar_p),
    ("Description", ctypes.c_wchar_p),
    ("FriendlyName", ctypes.c_wchar_p),
    ("PhysicalAddress", ctypes.c_ubyte * 8),
    ("PhysicalAddressLength", wintypes.ULONG),
    ("Flags", wintypes.ULONG),
    ("Mtu", wintypes.ULONG),
    ("IfType", wintypes.ULONG),
    ("OperStatus", ctypes.c_int),
]  # later fields are not read


def _adapter_list() -> ctypes.Array[ctypes.c_char] | None:
    """The adapter list with unicast addresses, as the Windows layer reads it, in one
    buffer that holds every entry it links to (empty when there is no adapter); None
    when it cannot be read."""
    try:
        iphlpapi = ctypes.WinDLL("iphlpapi")
    except OSError:
        return None
    get = iphlpapi.GetAdaptersAddresses
    get.restype = wintypes.ULONG
    get.argtypes = [wintypes.ULONG, wintypes.ULONG, ctypes.c_void_p, ctypes.c_void_p,
                    ctypes.POINTER(wintypes.ULONG)]
    flags = _GAA_FLAG_SKIP_ANYCAST | _GAA_FLAG_SKIP_MULTICAST | _GAA_FLAG_SKIP_DNS_SERVER
    size = wintypes.ULONG(16 * 1024)
    for _ in range(4):  # the list can grow between the size asked for and the read
        buffer = ctypes.create_string_buffer(size.value)
        status = get(_AF_UNSPEC, flags, None, buffer, ctypes.byref(size))
        if status == _ERROR_SUCCESS:
            return buffer
        if status == _ERROR_NO_DATA:
            return ctypes.create_string_buffer(0)
        if status != _ERROR_BUFFER_OVERFLOW:
            return None
    return None


def _has_ipv4(adapter: _AdapterAddresses) -> bool:
    unicast = adapter.FirstUnicastAddress
    while unicast:
        family = unicast.contents.Address.lpSockaddr
        if family and family[0] == _AF_INET:
            return True
        unicast = unicast.contents.Next
    return False


def multicast_interfaces() -> list[str] | None:
    """The adapters the mDNS and SSDP stages send on, chosen as the library chooses
    them: operationally up, not the loopback, multicast not switched off, with an IPv4
    address. None when the adapter list cannot be read."""
    buffer = _adapter_list()
    if buffer is None:
        return None
    names = []
    entry = ctypes.cast(buffer, ctypes.POINTER(_AdapterAddresses)) if len(buffer) else None
    while entry:  # the entries point into the buffer, alive until the function returns
        a = entry.contents
        if (a.OperStatus == _IF_OPER_STATUS_UP and a.IfType != _IF_TYPE_SOFTWARE_LOOPBACK
                and not a.Flags & _IP_ADAPTER_NO_MULTICAST and _has_ipv4(a)):
            names.append(a.FriendlyName or (a.AdapterName or b"").decode(errors="replace"))
        entry = a.Next
    return names


_GENERIC_READ, _GENERIC_WRITE = 0x80000000, 0x40000000
_OPEN_EXISTING = 3
_INVALID_HANDLE_VALUE = ctypes.c_void_p(-1).value
# A port another program has open: the serial drivers refuse with "access denied";
# Wine, which maps the port to a Unix device, with a sharing violation.
_ERROR_ACCESS_DENIED, _ERROR_SHARING_VIOLATION = 5, 32


def _held(port: str) -> bool:
    """Whether opening the port as the probe opens it (read and write, no sharing) is
    refused because another program has it open."""
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    create = kernel32.CreateFileW
    create.restype = wintypes.HANDLE
    create.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p,
                       wintypes.DWORD, wintypes.DWORD, wintypes.HANDLE]
    kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    path = port if port.startswith("\\\\.\\") else "\\\\.\\" + port
    handle = create(path, _GENERIC_READ | _GENERIC_WRITE, 0, None, _OPEN_EXISTING, 0, None)
    if handle is None or handle == _INVALID_HANDLE_VALUE:
        return ctypes.get_last_error() in (_ERROR_ACCESS_DENIED, _ERROR_SHARING_VIOLATION)
    kernel32.CloseHandle(handle)
    return False


def unopenable(ports: Iterable[str]) -> list[str]:
    """The ports, in the given order and without repeats, that another program has open
    (a port that is gone, or no port at all, is left out: nothing to say about it)."""
    seen: set[str] = set()
    out = []
    for port in ports:
        if port in seen:
            continue
        seen.add(port)
        if _held(port):
            out.append(port)
    return out


def access_hint(ports: list[str]) -> str:
    many = len(ports) > 1
    return (f"the serial port{'s' if many else ''} {', '.join(ports)} "
            f"{'are' if many else 'is'} open in another program, and Windows lets one "
            f"program at a time open a serial port, so {'they' if many else 'it'} cannot "
            "be probed: close the port there (a terminal, the instrument's software, a "
            "VISA session) and run again")


# ------------------------------------------------------------ attached devices


def serial_ports(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[SerialPort]:
    """The COM ports (the roots are Linux's and ignored here)."""
    del sys_root, dev_root
    return []


def usb_instruments(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[UsbInstrument]:
    """USBTMC instruments are not listed on Windows yet."""
    del sys_root, dev_root
    return []
