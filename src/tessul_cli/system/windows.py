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
import re
import sys
from collections.abc import Iterable

assert sys.platform == "win32"  # for mypy: the Windows-only parts of ctypes below

from ctypes import wintypes  # noqa: E402

from ..attached import SerialPort, UsbInstrument, parse_windows_instance_id  # noqa: E402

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
#
# The serial ports as the extension's Windows layer lists them: the present devices of
# the Ports class (SetupAPI), each with the COM name in its device key and the USB
# identity in its device instance id (or its parent's, for an interface of a composite
# device), then the ports in HARDWARE\DEVICEMAP\SERIALCOMM that have no device node of
# their own (some virtual port drivers; Wine's). Nothing is opened.


class _Guid(ctypes.Structure):
    _fields_ = [("Data1", wintypes.DWORD), ("Data2", wintypes.WORD), ("Data3", wintypes.WORD),
                ("Data4", ctypes.c_ubyte * 8)]


def _guid(text: str) -> _Guid:
    import uuid

    raw = uuid.UUID(text).bytes_le
    g = _Guid()
    ctypes.memmove(ctypes.byref(g), raw, 16)
    return g


class _DevInfoData(ctypes.Structure):
    _fields_ = [("cbSize", wintypes.DWORD), ("ClassGuid", _Guid), ("DevInst", wintypes.DWORD),
                ("Reserved", ctypes.c_void_p)]


class _DevPropKey(ctypes.Structure):
    _fields_ = [("fmtid", _Guid), ("pid", wintypes.ULONG)]


_PORTS_CLASS = "4d36e978-e325-11ce-bfc1-08002be10318"
_BUS_REPORTED_DESCRIPTION = ("540b947e-8b40-45bc-a8a2-6a0b894cbda2", 4)  # the product string
_DIGCF_PRESENT = 0x2
_DICS_FLAG_GLOBAL, _DIREG_DEV, _KEY_READ = 1, 1, 0x20019
_REG_SZ, _REG_EXPAND_SZ = 1, 2
_DEVPROP_TYPE_STRING = 0x12
_CR_SUCCESS = 0
_KINDS = {"USB": "usb", "FTDIBUS": "usb", "BTHENUM": "bluetooth", "BTHMODEM": "bluetooth",
          "PCI": "pci", "ACPI": "platform"}


def _natural_key(name: str) -> list[tuple[int, int | str]]:
    out: list[tuple[int, int | str]] = []
    for run in re.findall(r"\d+|\D+", name):
        out.append((0, int(run)) if run.isdigit() else (1, run.upper()))
    return out


def _registry_text(advapi32: ctypes.WinDLL, key: int, name: str) -> str | None:
    query = advapi32.RegQueryValueExW
    query.restype = wintypes.LONG
    query.argtypes = [wintypes.HKEY, wintypes.LPCWSTR, ctypes.c_void_p,
                      ctypes.POINTER(wintypes.DWORD), ctypes.c_void_p,
                      ctypes.POINTER(wintypes.DWORD)]
    buffer = ctypes.create_unicode_buffer(512)
    size = wintypes.DWORD(ctypes.sizeof(buffer) - 2)
    kind = wintypes.DWORD(0)
    if query(key, name, None, ctypes.byref(kind), buffer, ctypes.byref(size)) != 0:
        return None
    if kind.value not in (_REG_SZ, _REG_EXPAND_SZ):
        return None
    return buffer.value or None


class _SetupApi:
    def __init__(self) -> None:
        self.setupapi = ctypes.WinDLL("setupapi", use_last_error=True)
        self.advapi32 = ctypes.WinDLL("advapi32")
        self.cfgmgr32 = ctypes.WinDLL("cfgmgr32")
        api = self.setupapi
        api.SetupDiGetClassDevsW.restype = wintypes.HANDLE
        api.SetupDiGetClassDevsW.argtypes = [ctypes.POINTER(_Guid), wintypes.LPCWSTR,
                                             wintypes.HWND, wintypes.DWORD]
        api.SetupDiEnumDeviceInfo.restype = wintypes.BOOL
        api.SetupDiEnumDeviceInfo.argtypes = [wintypes.HANDLE, wintypes.DWORD,
                                              ctypes.POINTER(_DevInfoData)]
        api.SetupDiGetDeviceInstanceIdW.restype = wintypes.BOOL
        api.SetupDiGetDeviceInstanceIdW.argtypes = [wintypes.HANDLE, ctypes.POINTER(_DevInfoData),
                                                    wintypes.LPWSTR, wintypes.DWORD,
                                                    ctypes.POINTER(wintypes.DWORD)]
        api.SetupDiOpenDevRegKey.restype = wintypes.HKEY
        api.SetupDiOpenDevRegKey.argtypes = [wintypes.HANDLE, ctypes.POINTER(_DevInfoData),
                                             wintypes.DWORD, wintypes.DWORD, wintypes.DWORD,
                                             wintypes.DWORD]
        api.SetupDiGetDevicePropertyW.restype = wintypes.BOOL
        api.SetupDiGetDevicePropertyW.argtypes = [wintypes.HANDLE, ctypes.POINTER(_DevInfoData),
                                                  ctypes.POINTER(_DevPropKey),
                                                  ctypes.POINTER(wintypes.ULONG), ctypes.c_void_p,
                                                  wintypes.DWORD, ctypes.POINTER(wintypes.DWORD),
                                                  wintypes.DWORD]
        api.SetupDiDestroyDeviceInfoList.argtypes = [wintypes.HANDLE]
        self.advapi32.RegCloseKey.argtypes = [wintypes.HKEY]
        self.cfgmgr32.CM_Get_Parent.argtypes = [ctypes.POINTER(wintypes.DWORD), wintypes.DWORD,
                                                wintypes.ULONG]
        self.cfgmgr32.CM_Get_Device_IDW.argtypes = [wintypes.DWORD, wintypes.LPWSTR,
                                                    wintypes.ULONG, wintypes.ULONG]

    def parent_ids(self, devinst: int) -> list[str]:
        """The instance ids of the device node's parents, nearest first (at most 4)."""
        out = []
        at = wintypes.DWORD(devinst)
        for _ in range(4):
            parent = wintypes.DWORD(0)
            if self.cfgmgr32.CM_Get_Parent(ctypes.byref(parent), at, 0) != _CR_SUCCESS:
                break
            buffer = ctypes.create_unicode_buffer(512)
            if self.cfgmgr32.CM_Get_Device_IDW(parent, buffer, 511, 0) != _CR_SUCCESS:
                break
            out.append(buffer.value)
            at = parent
        return out

    def ports(self) -> list[SerialPort]:
        api = self.setupapi
        handle = api.SetupDiGetClassDevsW(ctypes.byref(_guid(_PORTS_CLASS)), None, None,
                                          _DIGCF_PRESENT)
        if handle is None or handle == _INVALID_HANDLE_VALUE:
            return []
        out = []
        try:
            for index in range(1024):
                info = _DevInfoData()
                info.cbSize = ctypes.sizeof(_DevInfoData)
                if not api.SetupDiEnumDeviceInfo(handle, index, ctypes.byref(info)):
                    break
                port = self._port(handle, info)
                if port is not None:
                    out.append(port)
        finally:
            api.SetupDiDestroyDeviceInfoList(handle)
        return out

    def _port(self, handle: int, info: _DevInfoData) -> SerialPort | None:
        api = self.setupapi
        key = api.SetupDiOpenDevRegKey(handle, ctypes.byref(info), _DICS_FLAG_GLOBAL, 0,
                                       _DIREG_DEV, _KEY_READ)
        if key is None or key == _INVALID_HANDLE_VALUE:
            return None
        try:
            name = _registry_text(self.advapi32, key, "PortName")
        finally:
            self.advapi32.RegCloseKey(key)
        if name is None or re.fullmatch(r"LPT\d+", name, re.I):
            return None
        buffer = ctypes.create_unicode_buffer(512)
        instance_id = (buffer.value if api.SetupDiGetDeviceInstanceIdW(
            handle, ctypes.byref(info), buffer, 511, None) else "")
        return _port_of(name, instance_id, self.parent_ids(info.DevInst),
                        self._text_property(handle, info, _BUS_REPORTED_DESCRIPTION))

    def _text_property(self, handle: int, info: _DevInfoData,
                       key: tuple[str, int]) -> str | None:
        prop = _DevPropKey(_guid(key[0]), key[1])
        kind = wintypes.ULONG(0)
        buffer = ctypes.create_unicode_buffer(512)
        if not self.setupapi.SetupDiGetDevicePropertyW(
                handle, ctypes.byref(info), ctypes.byref(prop), ctypes.byref(kind), buffer,
                ctypes.sizeof(buffer) - 2, None, 0):
            return None
        return (buffer.value or None) if kind.value == _DEVPROP_TYPE_STRING else None


def _port_of(name: str, instance_id: str, parent_ids: list[str],
             product: str | None) -> SerialPort:
    """One port from its COM name, its instance id and its parents' (nearest first)."""
    kind = _KINDS.get(instance_id.split("\\", 1)[0].upper(), "unknown")
    own = parse_windows_instance_id(instance_id)
    usb = own
    device_id = instance_id
    if own is not None and own.interface is not None:  # the device is a parent
        for parent in parent_ids:
            parsed = parse_windows_instance_id(parent)
            if parsed is not None and parsed.interface is None:
                usb, device_id = parsed, parent
                break
    if usb is None:
        return SerialPort(name, kind, None, None, None, None, None, None, None, None, None, None)
    return SerialPort(name, kind, usb.vendor_id, usb.product_id, usb.serial_number, None,
                      product if kind == "usb" else None,
                      own.interface if own is not None else None, None, device_id, None, None)


def _serialcomm_names() -> list[str]:
    import winreg

    names = []
    try:
        key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"HARDWARE\DEVICEMAP\SERIALCOMM")
    except OSError:
        return []
    with key:
        for index in range(1024):
            try:
                _, value, kind = winreg.EnumValue(key, index)
            except OSError:
                break
            if kind == winreg.REG_SZ and isinstance(value, str) and value:
                names.append(value)
    return names


def serial_ports(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[SerialPort]:
    """The COM ports, in natural name order (COM2 before COM10); the roots are Linux's
    and ignored here."""
    del sys_root, dev_root
    try:
        ports = _SetupApi().ports()
    except (OSError, AttributeError):
        ports = []  # no SetupAPI here: the registry's list alone
    known = {p.device.upper() for p in ports}
    for name in _serialcomm_names():
        if name.upper() not in known:
            known.add(name.upper())
            ports.append(SerialPort(name, "unknown", None, None, None, None, None, None, None,
                                    None, None, None))
    return sorted(ports, key=lambda p: _natural_key(p.device))


# USBTMC instruments: the present devices of the USB enumerator whose compatible ids
# name class 0xFE, subclass 3 (USB\Class_FE&SubClass_03), one per USBTMC interface
# (a composite device's interfaces are device nodes of their own, &MI_nn). Windows
# brings no USBTMC driver: a VISA library installs its own, and pyvisa-py needs a
# libusb-capable one (WinUSB, libusbK, libusb0). A device without a driver carries
# Windows' problem code 28.
_USBTMC_COMPATIBLE = "USB\\CLASS_FE&SUBCLASS_03"
_DIGCF_ALLCLASSES = 0x4
_SPDRP_COMPATIBLEIDS, _SPDRP_SERVICE = 0x2, 0x4
_REG_MULTI_SZ = 7
_DN_HAS_PROBLEM = 0x400
_CM_PROB_FAILED_INSTALL = 28
_LIBUSB_SERVICES = {"winusb", "libusbk", "libusb0"}
_NO_DRIVER_FIX = ("install a VISA library with a USBTMC driver (NI-VISA, Keysight IO "
                  "Libraries Suite), or, for pyvisa-py, give the device the WinUSB driver "
                  "(e.g. with Zadig)")


def _instrument_of(instance_id: str, parent_ids: list[str], compatible_ids: list[str],
                   service: str | None, problem_code: int | None,
                   product: str | None) -> UsbInstrument | None:
    """The USBTMC interface a device node of the USB enumerator is, if it is one:
    from its instance id, its parents' (nearest first), its compatible ids, the
    service of its driver and Windows' problem code for it (None: none)."""
    if not any(c.upper().startswith(_USBTMC_COMPATIBLE) for c in compatible_ids):
        return None
    own = parse_windows_instance_id(instance_id)
    if own is None:
        return None
    usb, device_id = own, instance_id
    if own.interface is not None:
        for parent in parent_ids:
            parsed = parse_windows_instance_id(parent)
            if parsed is not None and parsed.interface is None:
                usb, device_id = parsed, parent
                break
    problem = fix = None
    if problem_code == _CM_PROB_FAILED_INSTALL or (problem_code is None and not service):
        problem, fix = "no driver is installed for it", _NO_DRIVER_FIX
    elif problem_code is not None:
        problem = f"Windows reports problem code {problem_code} for it"
        fix = "see the device's status in Device Manager"
    return UsbInstrument(
        vendor_id=usb.vendor_id, product_id=usb.product_id, serial_number=usb.serial_number,
        manufacturer=None, product=product, interface=own.interface or 0,
        usb_location=device_id, device_node=None, problem=problem, fix=fix)


def _first_interfaces(found: list[UsbInstrument]) -> list[UsbInstrument]:
    """In device and interface order, each marked whether it is its device's first."""
    import dataclasses

    found = sorted(found, key=lambda i: (_natural_key(i.usb_location), i.interface))
    return [dataclasses.replace(i, first_interface=n == 0
                                or found[n - 1].usb_location != i.usb_location)
            for n, i in enumerate(found)]


def _multi_text(raw: ctypes.Array[ctypes.c_wchar], size: int) -> list[str]:
    text = ctypes.wstring_at(ctypes.addressof(raw), size // 2)
    return [part for part in text.split("\0") if part]


class _UsbTmcLister(_SetupApi):
    def instruments(self) -> list[UsbInstrument]:
        api = self.setupapi
        api.SetupDiGetDeviceRegistryPropertyW.restype = wintypes.BOOL
        api.SetupDiGetDeviceRegistryPropertyW.argtypes = [
            wintypes.HANDLE, ctypes.POINTER(_DevInfoData), wintypes.DWORD,
            ctypes.POINTER(wintypes.DWORD), ctypes.c_void_p, wintypes.DWORD,
            ctypes.POINTER(wintypes.DWORD)]
        self.cfgmgr32.CM_Get_DevNode_Status.argtypes = [
            ctypes.POINTER(wintypes.ULONG), ctypes.POINTER(wintypes.ULONG), wintypes.DWORD,
            wintypes.ULONG]
        handle = api.SetupDiGetClassDevsW(None, "USB", None, _DIGCF_ALLCLASSES | _DIGCF_PRESENT)
        if handle is None or handle == _INVALID_HANDLE_VALUE:
            return []
        out = []
        try:
            for index in range(4096):
                info = _DevInfoData()
                info.cbSize = ctypes.sizeof(_DevInfoData)
                if not api.SetupDiEnumDeviceInfo(handle, index, ctypes.byref(info)):
                    break
                compatible = self._property(handle, info, _SPDRP_COMPATIBLEIDS)
                if not any(c.upper().startswith(_USBTMC_COMPATIBLE) for c in compatible):
                    continue
                buffer = ctypes.create_unicode_buffer(512)
                if not api.SetupDiGetDeviceInstanceIdW(handle, ctypes.byref(info), buffer, 511,
                                                       None):
                    continue
                service = self._property(handle, info, _SPDRP_SERVICE)
                instrument = _instrument_of(
                    buffer.value, self.parent_ids(info.DevInst), compatible,
                    service[0] if service else None, self._problem(info.DevInst),
                    self._text_property(handle, info, _BUS_REPORTED_DESCRIPTION))
                if instrument is not None:
                    out.append(instrument)
        finally:
            api.SetupDiDestroyDeviceInfoList(handle)
        return _first_interfaces(out)

    def _property(self, handle: int, info: _DevInfoData, which: int) -> list[str]:
        """A string or multi-string registry property of the device, as a list."""
        buffer = ctypes.create_unicode_buffer(2048)
        kind = wintypes.DWORD(0)
        size = wintypes.DWORD(0)
        if not self.setupapi.SetupDiGetDeviceRegistryPropertyW(
                handle, ctypes.byref(info), which, ctypes.byref(kind), buffer,
                ctypes.sizeof(buffer) - 4, ctypes.byref(size)):
            return []
        if kind.value == _REG_MULTI_SZ:
            return _multi_text(buffer, size.value)
        return [buffer.value] if kind.value in (_REG_SZ, _REG_EXPAND_SZ) and buffer.value else []

    def _problem(self, devinst: int) -> int | None:
        status, problem = wintypes.ULONG(0), wintypes.ULONG(0)
        if self.cfgmgr32.CM_Get_DevNode_Status(ctypes.byref(status), ctypes.byref(problem),
                                               devinst, 0) != _CR_SUCCESS:
            return None
        return problem.value if status.value & _DN_HAS_PROBLEM else None


def usb_instruments(*, sys_root: str = "/sys", dev_root: str = "/dev") -> list[UsbInstrument]:
    """The USBTMC interfaces of the present USB devices; the roots are Linux's and
    ignored here."""
    del sys_root, dev_root
    try:
        return _UsbTmcLister().instruments()
    except (OSError, AttributeError):
        return []
