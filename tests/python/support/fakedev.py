"""A fake device environment: a made-up /sys seen by a child process.

The child runs in its own mount namespace (``unshare -m``) with a prepared directory
bind-mounted over /sys, so the real enumeration code reads the fake device tree.
The tree may be changed from the test while the child runs (devices plugged in or
pulled out between polls).
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from support import runner


def namespaces_available() -> str | None:
    """Why the fake environment cannot be used here, or None if it can."""
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = runner.run(["unshare", "--mount", "--propagation", "private", "true"], timeout=10,
                       text=False)
    if probe.returncode != 0:
        return "unshare --mount is refused: " + probe.stderr.decode(errors="replace").strip()
    return None


class FakeSysfs:
    """Builds a sysfs-like tree: /sys/class/tty entries linked to device directories."""

    def __init__(self, root: Path):
        self.root = root
        (root / "class" / "tty").mkdir(parents=True)
        for bus in ("usb", "usb-serial", "pci", "pnp", "platform", "bluetooth"):
            (root / "bus" / bus).mkdir(parents=True)

    def _device(self, path: str, subsystem: str) -> Path:
        d = self.root / "devices" / path
        d.mkdir(parents=True, exist_ok=True)
        link = d / "subsystem"
        if not link.is_symlink():
            link.symlink_to(f"/sys/bus/{subsystem}")
        return d

    def _tty(self, name: str, tty_dir: Path, device: Path | None,
             uart_type: int | None = None) -> None:
        node = tty_dir / name
        node.mkdir(parents=True, exist_ok=True)
        (node / "dev").write_text("188:0\n")
        if uart_type is not None:  # serial-core ports have it; 0 is PORT_UNKNOWN
            (node / "type").write_text(f"{uart_type}\n")
        if device is not None:
            (node / "device").symlink_to("/sys/" + str(device.relative_to(self.root)))
        (self.root / "class" / "tty" / name).symlink_to("/sys/" + str(node.relative_to(self.root)))

    def add_usb_serial(self, name: str = "ttyUSB0", port: int = 1) -> None:
        self._device("pci0000:00/0000:00:14.0", "pci")
        self._device(f"pci0000:00/0000:00:14.0/usb1/1-{port}", "usb")
        intf = self._device(f"pci0000:00/0000:00:14.0/usb1/1-{port}/1-{port}:1.0", "usb")
        dev = self._device(
            f"pci0000:00/0000:00:14.0/usb1/1-{port}/1-{port}:1.0/{name}", "usb-serial")
        self._tty(name, dev / "tty", dev)
        del intf

    def add_acm(self, name: str = "ttyACM0") -> None:
        self._device("pci0000:00/0000:00:14.0", "pci")
        self._device("pci0000:00/0000:00:14.0/usb1/1-9", "usb")
        intf = self._device("pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0", "usb")
        self._tty(name, intf / "tty", intf)

    def add_pci(self, name: str = "ttyS4") -> None:
        dev = self._device("pci0000:00/0000:00:16.3", "pci")
        self._tty(name, dev / "tty", dev)

    def add_rfcomm(self, name: str = "rfcomm0") -> None:
        self._tty(name, self.root / "devices" / "virtual" / "tty", None)

    def add_legacy_8250(self, name: str = "ttyS0", uart_type: int = 0) -> None:
        """A port of the 8250 driver's legacy platform device: with the default type 0
        one of the placeholders it registers whether or not a UART exists."""
        dev = self._device("platform/serial8250", "platform")
        self._tty(name, dev / "tty", dev, uart_type)

    def add_uart(self, name: str, device: str | None = None, subsystem: str = "platform",
                 uart_type: int | None = None) -> None:
        """A port of any driver on the device at devices/<device> (a SoC UART on its
        platform device, a PNP 8250 port, ...); without a device, on a USB interface,
        as vendor USB serial drivers of the CDC-ACM kind register their ports."""
        if device is None:
            self._device("pci0000:00/0000:00:14.0", "pci")
            self._device("pci0000:00/0000:00:14.0/usb1/1-7", "usb")
            device, subsystem = "pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0", "usb"
        dev = self._device(device, subsystem)
        self._tty(name, dev / "tty", dev, uart_type)

    def add_virtual(self, name: str = "tty1") -> None:
        self._tty(name, self.root / "devices" / "virtual" / "tty", None)

    def remove(self, name: str) -> None:
        (self.root / "class" / "tty" / name).unlink()


def spawn_argv(sys_root: Path | None, argv: list[str], devices: dict[str, str] | None = None,
               run_as: list[str] | None = None, **spawn_kwargs) -> subprocess.Popen:
    """Starts argv as spawn starts Python code."""
    return runner.spawn(argv, private_mounts=True, sys_root=sys_root, devices=devices,
                        prefix=run_as or [], **spawn_kwargs)


def spawn(sys_root: Path | None, code: str, devices: dict[str, str] | None = None,
          run_as: list[str] | None = None, **popen_kwargs) -> subprocess.Popen:
    """Starts Python code in a child whose /sys is sys_root (None leaves the real one).

    devices maps names to existing character devices (pty slaves); when given, the
    child's /dev is replaced by a small one holding null, zero, random, urandom and
    those names, each bind-mounted onto its device, so /dev/<name> opens the pty.
    run_as is a command that runs the interpreter once the mounts are made (such
    as setpriv with fewer rights)."""
    return spawn_argv(sys_root, runner.python(code), devices, run_as, **popen_kwargs)


def run_argv(sys_root: Path | None, argv: list[str], timeout: float = 60,
             devices: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """spawn_argv, then the child's outcome; a child still running after timeout
    seconds fails the test."""
    return runner.run(argv, timeout=timeout, hang="fail", private_mounts=True,
                      sys_root=sys_root, devices=devices)


def run(sys_root: Path | None, code: str, timeout: float = 60,
        devices: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """spawn, then the child's outcome; a child still running after timeout seconds
    fails the test."""
    return run_argv(sys_root, runner.python(code), timeout, devices)


@pytest.fixture
def fake_sysfs(tmp_path):
    reason = namespaces_available()
    if reason:
        pytest.skip(reason)
    return FakeSysfs(tmp_path / "sys")
