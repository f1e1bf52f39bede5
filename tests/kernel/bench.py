"""The real-kernel bench: boots the machine's own Linux kernel under qemu with real USB
devices and real drivers, and runs the guest tests (tests/kernel/guest) in it with this
tree's interpreter and build.

Host side, step by step:
  1. Find qemu, the kernel and its modules, a static busybox and the tree's .venv;
     without one of them the bench is skipped (exit 0) with the reason, unless
     TESSUL_KERNEL_BENCH_REQUIRED=1 makes a skip a failure. The kernel is the
     machine's own (/boot/vmlinuz-*-amd64, modules in /lib/modules) or, when /boot has
     none or TESSUL_KERNEL_IGNORE_BOOT=1, the current Debian kernel package unpacked
     under build/kernel (fetched with apt-get download and unpacked with dpkg-deb -x,
     nothing installed; the set-up fetches it, as the tests run without a network).
  2. Unpack the kernel (an uncompressed kernel boots about twice as fast under
     software emulation) and build a busybox initramfs holding the modules the guest
     needs, decompressed here; both go to build/kernel-bench/, nothing is committed.
  3. Start a simulated instrument on a host pseudo-terminal; qemu's FTDI serial
     device uses that pty as its far end, so the guest's ftdi_sio driver sets the line
     rate the instrument sees.
  4. Boot: no network device; the host's root is shared read-only over virtio-9p and a
     results folder writable; the guest's init (tests/kernel/init.sh) loads the
     drivers, chroots into the host root and runs pytest on the guest tests.
  5. While the guest runs, serve its requests on a virtio-serial channel: QMP
     commands (hot-plug by device_add/device_del) and questions to the instrument.
  6. Report pytest's outcome; the whole run is bounded in time.

Run it through scripts/kernel_bench.sh (arguments after the options go to the guest's
pytest, e.g. `-k hotplug`).
"""

from __future__ import annotations

import argparse
import glob
import gzip
import io
import json
import lzma
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

from support import siminst  # noqa: E402  (the simulated instruments of the serial tests)

# Drivers the guest loads, in this order (each after the modules it depends on).
BOOT_MODULES = ["virtio_pci", "virtio_console", "9pnet_virtio", "9p"]
USB_MODULES = ["xhci_pci", "usbserial", "ftdi_sio", "cdc_acm", "usbhid", "usb_storage",
               "usbtmc", "dummy_hcd", "libcomposite", "usb_f_acm", "usb_f_fs"]
# Parameters of the drivers that take some: two dummy_hcd controllers, one for the
# CDC-ACM gadget and one for the USBTMC gadget made from FunctionFS.
MODULE_PARAMS = {"dummy_hcd": "num=2"}

# The instrument behind the FTDI adapter: it answers only at one rate of several.
INSTRUMENT_RATE = 38400
INSTRUMENT_ANSWER = b"ACME Instruments,KB-1,SN0042,1.0\r\n"
INSTRUMENT_COMMAND = b"*IDN?\n"

# Serial numbers given to qemu's devices; the guest tests read them back.
DEVICES = {
    "keyboard": "TSKBD1",
    "ftdi": "TSFTDI1",
    "hub": "TSHUB1",
    "tablet": "TSTAB1",
    "storage": "TSDISK0001",
    "cable": "TSCABLE1",  # an FTDI adapter attached only while the host holds its socket
}


class Skip(Exception):
    """A facility the bench needs is missing."""


def log(message: str) -> None:
    print(f"kernel-bench: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- prerequisites


def is_static_elf(path: str) -> bool:
    """True for an ELF executable without a program interpreter (statically linked)."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] != b"\x7fELF" or head[4] != 2:  # 64-bit only
                return False
            phoff, = struct.unpack_from("<Q", head, 32)
            phentsize, phnum = struct.unpack_from("<HH", head, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return False
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != 3 for i in range(phnum))


KERNEL_PACKAGE = "linux-image-amd64"  # Debian's metapackage of the current amd64 kernel


def modules_of(root: Path, version: str) -> Path | None:
    """The modules folder of kernel `version` under the file tree `root` (/lib/modules,
    or /usr/lib/modules where a package puts them there), if it is complete."""
    for folder in ("lib/modules", "usr/lib/modules"):
        modules = root / folder / version
        if (modules / "modules.dep").is_file():
            return modules
    return None


def kernels_under(root: Path) -> list[tuple[str, str, Path]]:
    """(kernel, version, modules folder) of each readable amd64 kernel in root/boot
    whose modules are there too, newest first."""
    found = []
    for candidate in sorted(glob.glob(str(root / "boot" / "vmlinuz-*-amd64")), key=os.path.getmtime,
                            reverse=True):
        version = os.path.basename(candidate)[len("vmlinuz-"):]
        modules = modules_of(root, version)
        if modules is not None and os.access(candidate, os.R_OK):
            found.append((candidate, version, modules))
    return found


def unpacked_kernel(kernel_dir: Path) -> dict | None:
    """A kernel that fetch_kernel() unpacked under kernel_dir, if there is one."""
    folders = [p for p in kernel_dir.glob("*") if p.is_dir() and not p.name.endswith(".part")]
    for unpacked in sorted(folders, key=os.path.getmtime, reverse=True):
        for kernel, version, modules in kernels_under(unpacked):
            return {"kernel": kernel, "version": version, "modules": str(modules),
                    "source": f"the package {unpacked.name}, unpacked in {kernel_dir}"}
    return None


def find_kernel(kernel_dir: Path) -> dict | None:
    """The kernel to boot: the machine's own (/boot, modules in /lib/modules) unless
    TESSUL_KERNEL_IGNORE_BOOT=1, else one unpacked from its Debian package under
    kernel_dir; None when there is neither."""
    return boot_kernel() or unpacked_kernel(kernel_dir)


def boot_kernel() -> dict | None:
    """The machine's own newest kernel with its modules, unless TESSUL_KERNEL_IGNORE_BOOT=1."""
    if os.environ.get("TESSUL_KERNEL_IGNORE_BOOT") != "1":
        for kernel, version, modules in kernels_under(Path("/")):
            return {"kernel": kernel, "version": version, "modules": str(modules), "source": "/boot"}
    return None


def fetch_kernel(kernel_dir: Path) -> dict:
    """Fetches the current Debian kernel package with apt-get download and unpacks it
    with dpkg-deb -x under kernel_dir: nothing is installed, /boot and the package
    database are not touched. The metapackage linux-image-amd64 is resolved to the
    kernel package it depends on; an unpacked package other than that one is removed."""
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        raise Skip("no kernel in /boot, and no apt-get and dpkg-deb to fetch one with")
    depends = subprocess.run(["apt-cache", "depends", "--important", KERNEL_PACKAGE],
                             capture_output=True, text=True, timeout=60)
    names = re.findall(r"^\s*Depends:\s*(linux-image-\S+)", depends.stdout, re.MULTILINE)
    if depends.returncode != 0 or not names:
        raise Skip(f"the package archive does not say which kernel {KERNEL_PACKAGE} is: "
                   f"{depends.stderr.strip() or depends.stdout.strip()}")
    package = names[0]
    kernel_dir.mkdir(parents=True, exist_ok=True)
    for old in kernel_dir.iterdir():
        if old.is_dir() and not old.name.startswith(package + "_"):
            log(f"removing {old}, unpacked from another kernel package")
            shutil.rmtree(old, ignore_errors=True)
    found = unpacked_kernel(kernel_dir)
    if found is not None:
        return found
    log(f"fetching {package} (for {KERNEL_PACKAGE}) with apt-get download, to unpack in {kernel_dir}")
    with tempfile.TemporaryDirectory(dir=kernel_dir, prefix="download-") as tmp:
        try:  # apt downloads as the user _apt where there is one: let it write here
            import pwd
            os.chown(tmp, pwd.getpwnam("_apt").pw_uid, -1)
        except (KeyError, PermissionError, ImportError):
            pass
        download = ["apt-get", "download", "-q", package]
        got = subprocess.run(download, cwd=tmp, capture_output=True, text=True, timeout=900)
        if got.returncode != 0 and os.geteuid() == 0:  # stale package lists: refresh them once
            subprocess.run(["apt-get", "update", "-q"], capture_output=True, timeout=900)
            got = subprocess.run(download, cwd=tmp, capture_output=True, text=True, timeout=900)
        debs = sorted(Path(tmp).glob(f"{package}_*.deb"))
        if got.returncode != 0 or not debs:
            raise Skip(f"apt-get download {package} failed: {got.stderr.strip()[-500:]}")
        target = kernel_dir / debs[0].name.removesuffix(".deb")
        part = target.with_name(target.name + ".part")
        shutil.rmtree(part, ignore_errors=True)
        unpacked = subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(part)], capture_output=True,
                                  text=True, timeout=900)
        if unpacked.returncode != 0:
            shutil.rmtree(part, ignore_errors=True)
            raise Skip(f"dpkg-deb -x {debs[0].name} failed: {unpacked.stderr.strip()[-500:]}")
    # The package leaves modules.dep to its install script: made here with depmod.
    depmod = shutil.which("depmod", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"]))
    for modules in [*part.glob("lib/modules/*"), *part.glob("usr/lib/modules/*")]:
        if depmod is None:
            shutil.rmtree(part, ignore_errors=True)
            raise Skip("depmod (Debian package kmod) is missing: cannot index the kernel's modules")
        made = subprocess.run([depmod, "-b", str(part), modules.name], capture_output=True, text=True,
                              timeout=600)
        if made.returncode != 0:
            shutil.rmtree(part, ignore_errors=True)
            raise Skip(f"depmod for {modules.name} failed: {made.stderr.strip()[-500:]}")
    shutil.rmtree(target, ignore_errors=True)
    part.rename(target)
    found = unpacked_kernel(kernel_dir)
    if found is None:
        raise Skip(f"{target} holds no kernel with its modules")
    return found


def find_prerequisites(venv: Path, kernel_dir: Path) -> dict:
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        raise Skip("qemu-system-x86_64 is not installed (Debian package qemu-system-x86)")
    accels = subprocess.run([qemu, "-accel", "help"], capture_output=True, text=True, timeout=30)
    if "tcg" not in accels.stdout.split():
        raise Skip("this qemu has no software emulation (tcg)")
    kernel = find_kernel(kernel_dir) or fetch_kernel(kernel_dir)
    busybox = next((p for p in ("/bin/busybox", "/usr/bin/busybox") if is_static_elf(p)), None)
    if busybox is None:
        raise Skip("no statically linked busybox (Debian package busybox-static)")
    python = venv / "bin" / "python"
    if not python.exists():
        raise Skip(f"{python} is missing: run scripts/setup.sh first")
    return {"qemu": qemu, "kernel": kernel["kernel"], "version": kernel["version"],
            "modules": Path(kernel["modules"]), "kernel_source": kernel["source"],
            "busybox": busybox, "python": str(python)}


# ---------------------------------------------------------------- kernel and initramfs


def unpack_kernel(bzimage: str, out: Path) -> str:
    """The kernel's uncompressed ELF image (cached in `out`), or the bzImage itself when
    its payload is in a format Python cannot unpack. The payload's place is in the
    boot header (boot protocol 2.08 and later)."""
    st = os.stat(bzimage)
    target = out / f"vmlinux-{os.path.basename(bzimage)}-{st.st_size}-{int(st.st_mtime)}"
    if target.exists():
        return str(target)
    data = Path(bzimage).read_bytes()
    try:
        setup_sects = data[0x1F1] or 4
        offset, length = struct.unpack_from("<II", data, 0x248)
        payload = data[(setup_sects + 1) * 512 + offset:][:length]
        if payload.startswith(b"\xfd7zXZ\x00"):
            image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
        elif payload.startswith(b"\x1f\x8b"):
            image = gzip.GzipFile(fileobj=io.BytesIO(payload)).read()
        else:
            return bzimage
    except (lzma.LZMAError, OSError, EOFError, struct.error, IndexError):
        return bzimage
    if not image.startswith(b"\x7fELF"):
        return bzimage
    for old in out.glob("vmlinux-*"):
        old.unlink()
    tmp = target.with_suffix(".part")
    tmp.write_bytes(image)
    tmp.rename(target)
    return str(target)


def module_closure(base: Path, names: list[str]) -> list[str]:
    """The module files (relative to the kernel's modules folder `base`, such as
    /lib/modules/<version>) that loading `names` in order needs, each after its
    dependencies; built-in modules are left out."""
    version = base.name
    deps: dict[str, list[str]] = {}
    by_name: dict[str, str] = {}
    for line in (base / "modules.dep").read_text().splitlines():
        path, _, rest = line.partition(":")
        deps[path] = rest.split()
        by_name[re.sub(r"\.ko(\.\w+)?$", "", os.path.basename(path)).replace("-", "_")] = path
    builtin = set()
    if (base / "modules.builtin").exists():
        for line in (base / "modules.builtin").read_text().splitlines():
            builtin.add(re.sub(r"\.ko$", "", os.path.basename(line)).replace("-", "_"))
    order: list[str] = []

    def visit(path: str) -> None:
        if path in order:
            return
        for dep in reversed(deps.get(path, [])):  # modules.dep lists the nearest last
            visit(dep)
        order.append(path)

    for name in names:
        key = name.replace("-", "_")
        if key in builtin:
            continue
        if key not in by_name:
            raise Skip(f"the kernel {version} has no module {name}")
        visit(by_name[key])
    return order


def module_bytes(path: Path) -> bytes:
    """A module file's contents, decompressed (.ko, .ko.xz, .ko.gz, .ko.zst)."""
    data = path.read_bytes()
    if path.name.endswith(".xz"):
        return lzma.decompress(data)
    if path.name.endswith(".gz"):
        return gzip.decompress(data)
    if path.name.endswith(".zst"):
        if shutil.which("zstd") is None:
            raise Skip(f"{path} is zstd-compressed and zstd is not installed")
        return subprocess.run(["zstd", "-dc", str(path)], capture_output=True, check=True,
                              timeout=60).stdout
    return data


class Cpio:
    """A "newc" cpio archive, the format the kernel unpacks as its initramfs."""

    def __init__(self) -> None:
        self.parts: list[bytes] = []
        self.names: set[str] = set()
        self.inode = 1

    def _entry(self, name: str, mode: int, data: bytes = b"", rdev: tuple[int, int] = (0, 0)) -> None:
        fields = [self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
        self.inode += 1
        self.names.add(name)
        header = b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
        header += b"\0" * (-len(header) % 4)
        self.parts += [header, data, b"\0" * (-len(data) % 4)]

    def directory(self, name: str) -> None:
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name: str, data: bytes, mode: int = 0o644) -> None:
        self._entry(name, stat.S_IFREG | mode, data)

    def char_device(self, name: str, major: int, minor: int) -> None:
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def finish(self) -> bytes:
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def build_initramfs(pre: dict, out: Path, env: dict[str, str]) -> Path:
    archive = Cpio()
    for d in ("bin", "dev", "proc", "sys", "host", "modules", "etc"):
        archive.directory(d)
    archive.char_device("dev/console", 5, 1)
    archive.file("bin/busybox", Path(pre["busybox"]).read_bytes(), 0o755)
    archive.file("init", (HERE / "init.sh").read_bytes(), 0o755)
    lines = [f"{k}={shlex_quote(v)}" for k, v in env.items()]
    archive.file("etc/bench.env", ("\n".join(lines) + "\n").encode())
    for group, names in (("boot", BOOT_MODULES), ("usb", USB_MODULES)):
        order = []
        for rel in module_closure(pre["modules"], names):
            name = re.sub(r"\.ko(\.\w+)?$", ".ko", os.path.basename(rel))
            if f"modules/{name}" not in archive.names:
                archive.file(f"modules/{name}", module_bytes(pre["modules"] / rel))
            params = MODULE_PARAMS.get(name[:-len(".ko")])
            order.append(f"{name} {params}" if params else name)
        archive.file(f"modules/{group}.order", ("\n".join(order) + "\n").encode())
    target = out / "initramfs.cpio"
    target.write_bytes(archive.finish())
    return target


def shlex_quote(value: str) -> str:
    return "'" + value.replace("'", "'\"'\"'") + "'"


# ---------------------------------------------------------------- qemu and QMP


class Qmp:
    """A QMP client on qemu's unix socket: one command at a time, events skipped."""

    def __init__(self, path: Path, deadline: float, qemu: subprocess.Popen):
        self.sock = connect_unix(path, deadline, qemu)
        self.sock.settimeout(30)
        self.reader = self.sock.makefile("rb")
        self.lock = threading.Lock()
        json.loads(self.reader.readline())  # greeting
        self.execute("qmp_capabilities")

    def execute(self, command: str, arguments: dict | None = None) -> dict:
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        with self.lock:
            self.sock.sendall(json.dumps(message).encode() + b"\n")
            while True:
                line = self.reader.readline()
                if not line:
                    raise ConnectionError("qemu closed its QMP socket")
                reply = json.loads(line)
                if "event" not in reply:
                    return reply

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class QemuEnded(Exception):
    """qemu ended before the guest could run (a bad option, a missing device)."""


def connect_unix(path: Path, deadline: float, qemu: subprocess.Popen | None = None) -> socket.socket:
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(path))
            return s
        except OSError:
            s.close()
            if qemu is not None and qemu.poll() is not None:
                raise QemuEnded(f"qemu ended with status {qemu.returncode} before opening {path.name}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"qemu did not open {path} in time")
            time.sleep(0.05)


class Control:
    """Serves the guest's requests, one JSON object a line on the virtio-serial channel:
    {"op": "qmp", "command": ..., "arguments": {...}} runs a QMP command;
    {"op": "instrument"} tells the line rates of the probes the instrument saw;
    {"op": "cable", "plugged": bool} connects to or disconnects from the socket behind
    the second FTDI adapter, which qemu attaches while the socket is connected, as if
    a cable were plugged in; {"op": "ping"}. Each gets one JSON line back."""

    def __init__(self, path: Path, qmp: Qmp, instrument: siminst.Instrument, cable: Path,
                 deadline: float, qemu: subprocess.Popen):
        self.sock = connect_unix(path, deadline, qemu)
        self.qmp, self.instrument = qmp, instrument
        self.cable_path, self.cable = cable, None
        self.requests = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, request: dict) -> dict:
        op = request.get("op")
        if op == "qmp":
            return self.qmp.execute(request["command"], request.get("arguments"))
        if op == "instrument":
            return {"probes": list(self.instrument.probes), "rate": self.instrument.rate}
        if op == "cable":
            if request["plugged"] and self.cable is None:
                self.cable = connect_unix(self.cable_path, time.monotonic() + 10)
            elif not request["plugged"] and self.cable is not None:
                self.cable.close()
                self.cable = None
            return {"plugged": self.cable is not None}
        if op == "ping":
            return {"pong": True}
        return {"error": f"unknown op {op!r}"}

    def _serve(self) -> None:
        buffer = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                buffer += data
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    if not line.strip():
                        continue
                    try:
                        reply = self._answer(json.loads(line))
                    except Exception as e:  # reported to the guest, which fails its test
                        reply = {"error": f"{type(e).__name__}: {e}"}
                    self.requests += 1
                    self.sock.sendall(json.dumps(reply).encode() + b"\n")
        except OSError:
            return

    def close(self) -> None:
        for s in (self.sock, self.cable):
            try:
                if s is not None:
                    s.close()
            except OSError:
                pass


def qemu_command(pre: dict, kernel: str, initramfs: Path, work: Path, sockets: Path, results: Path,
                 pty: str, disk: Path) -> list[str]:
    ser = DEVICES
    return [
        pre["qemu"], "-nodefaults", "-no-user-config", "-no-reboot", "-display", "none",
        "-accel", "tcg", "-cpu", "max", "-smp", "1", "-m", "1024", "-M", "pc",
        "-nic", "none",
        "-kernel", kernel, "-initrd", str(initramfs),
        "-append", "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=4 8250.nr_uarts=4",
        "-chardev", f"file,id=console,path={work / 'console.log'}", "-serial", "chardev:console",
        "-qmp", f"unix:{sockets / 'qmp'},server=on,wait=off",
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
        "-virtfs", f"local,path={results},mount_tag=results,security_model=none,multidevs=remap",
        "-device", "virtio-serial-pci",
        "-chardev", f"socket,id=control,path={sockets / 'control'},server=on,wait=off",
        "-device", "virtserialport,chardev=control,name=tessul.control",
        "-device", "qemu-xhci,id=xhci,p2=8,p3=8",
        "-device", f"usb-kbd,bus=xhci.0,port=1,serial={ser['keyboard']}",
        "-chardev", f"serial,id=ftdi,path={pty}",
        "-device", f"usb-serial,bus=xhci.0,port=2,chardev=ftdi,serial={ser['ftdi']}",
        "-device", f"usb-hub,bus=xhci.0,port=3,serial={ser['hub']}",
        "-device", f"usb-tablet,bus=xhci.0,port=3.1,serial={ser['tablet']}",
        "-chardev", f"socket,id=cable,path={sockets / 'cable'},server=on,wait=off",
        "-device", f"usb-serial,bus=xhci.0,port=7,chardev=cable,serial={ser['cable']}",
        "-drive", f"if=none,id=stick,format=raw,readonly=on,file={disk}",
        "-device", f"usb-storage,bus=xhci.0,port=4,drive=stick,serial={ser['storage']}",
    ]


# ---------------------------------------------------------------- one run


def run_bench(pre: dict, build: Path, pytest_args: list[str], budget: float) -> int:
    started = time.monotonic()
    deadline = started + budget
    build.mkdir(parents=True, exist_ok=True)
    kernel = unpack_kernel(pre["kernel"], build)
    for old in build.glob("run-*"):  # kept by failed runs whose process is gone
        pid = old.name[len("run-"):]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            shutil.rmtree(old, ignore_errors=True)
    work = build / f"run-{os.getpid()}"
    shutil.rmtree(work, ignore_errors=True)
    results = work / "results"
    results.mkdir(parents=True)
    disk = work / "stick.img"
    with open(disk, "wb") as f:
        f.truncate(1 << 20)

    env = {
        "BENCH_ROOT": str(ROOT),
        "BENCH_PYTHON": pre["python"],
        "BENCH_PYTEST_ARGS": json.dumps(pytest_args),
        "BENCH_DEVICES": json.dumps(DEVICES),
        "BENCH_INSTRUMENT": json.dumps({"rate": INSTRUMENT_RATE, "command": INSTRUMENT_COMMAND.decode(),
                                        "answer": INSTRUMENT_ANSWER.decode()}),
    }
    initramfs = build_initramfs(pre, work, env)
    log(f"kernel {pre['version']} from {pre['kernel_source']} "
        f"({'uncompressed' if kernel != pre['kernel'] else 'compressed'}), "
        f"initramfs {initramfs.stat().st_size // 1024} KiB, prepared in {time.monotonic() - started:.1f} s")

    # Unix socket paths are short-lived and must stay short (108 bytes at most).
    sockets = Path(tempfile.mkdtemp(prefix="tessul-kb-"))
    instrument = siminst.Instrument(INSTRUMENT_ANSWER, rate=INSTRUMENT_RATE, command=INSTRUMENT_COMMAND,
                                    lifetime=budget + 30)
    qemu = None
    qmp = control = None
    qemu_log = work / "qemu.log"
    status = 1
    try:
        # qemu takes the slave's line settings from the guest: the instrument reads
        # them through the master.
        command = qemu_command(pre, kernel, initramfs, work, sockets, results, instrument.path, disk)
        with open(qemu_log, "wb") as out:
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        qmp = Qmp(sockets / "qmp", min(deadline, time.monotonic() + 30), qemu)
        control = Control(sockets / "control", qmp, instrument, sockets / "cable",
                          min(deadline, time.monotonic() + 30), qemu)
        status = wait_for_guest(qemu, work / "console.log", results, deadline)
    except (QemuEnded, TimeoutError, ConnectionError) as e:
        log(str(e))
    finally:
        if qemu is not None and qemu.poll() is None:
            os.killpg(qemu.pid, signal.SIGKILL)
        if qemu is not None:
            qemu.wait(timeout=30)
            said = qemu_log.read_bytes().strip()
            if said:
                log("qemu said:\n" + said.decode(errors="replace"))
        for part in (control, qmp):
            if part is not None:
                part.close()
        instrument.close()
        shutil.rmtree(sockets, ignore_errors=True)
    took = time.monotonic() - started
    log(f"guest pytest exit status {status}, whole run {took:.1f} s")
    if status == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log(f"kept {work} (console.log, results/)")
    return status


def wait_for_guest(qemu: subprocess.Popen, console: Path, results: Path, deadline: float) -> int:
    """Echoes the guest's console while it runs; pytest's exit status from the results
    share, or 1 when the guest ended without one or overran the deadline."""
    shown = 0
    def echo() -> None:
        nonlocal shown
        try:
            with open(console, "rb") as f:
                f.seek(shown)
                data = f.read()
        except FileNotFoundError:
            return
        shown += len(data)
        if data:
            sys.stdout.write(data.decode(errors="replace").replace("\r\n", "\n"))
            sys.stdout.flush()

    while qemu.poll() is None:
        echo()
        if time.monotonic() > deadline:
            log("the guest overran the bench's time budget: stopped")
            os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
            echo()
            return 1
        time.sleep(0.2)
    echo()
    status_file = results / "status"
    if not status_file.exists():
        log("the guest ended without a pytest status (see the console above)")
        return 1
    text = status_file.read_text().strip()
    return int(text) if text.isdigit() else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1, help="boot this many times in a row")
    parser.add_argument("--budget", type=float, default=420.0, help="seconds one run may take")
    parser.add_argument("--fetch-kernel", action="store_true",
                        help="only find the kernel to boot, fetching and unpacking its package when "
                             "/boot has none; print it as JSON")
    parser.add_argument("--kernel-dir", type=Path, default=ROOT / "build" / "kernel",
                        help="where kernel packages are unpacked (default build/kernel)")
    parser.add_argument("pytest_args", nargs=argparse.REMAINDER,
                        help="arguments for the guest's pytest (after --)")
    args = parser.parse_args()
    pytest_args = [a for a in args.pytest_args if a != "--"] if args.pytest_args else []
    required = os.environ.get("TESSUL_KERNEL_BENCH_REQUIRED") == "1"
    kernel_dir = args.kernel_dir.resolve()
    if args.fetch_kernel:
        try:  # a kernel unpacked before is kept only while it is still the current one
            kernel = boot_kernel() or fetch_kernel(kernel_dir)
        except Skip as e:
            log(f"no kernel: {e}")
            return 1
        log(f"kernel {kernel['version']} from {kernel['source']}")
        print(json.dumps(kernel))
        return 0
    try:
        pre = find_prerequisites(ROOT / ".venv", kernel_dir)
    except Skip as e:
        log(f"skipped: {e}")
        return 1 if required else 0
    build = ROOT / "build" / "kernel-bench"
    for run in range(args.runs):
        if args.runs > 1:
            log(f"run {run + 1} of {args.runs}")
        try:
            status = run_bench(pre, build, pytest_args, args.budget)
        except Skip as e:
            log(f"skipped: {e}")
            return 1 if required else 0
        if status != 0:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
