"""The Windows wheel as a user has it: installed by pip into python.org's CPython 3.13
for Windows, and the `tessul` command run from the tessul.exe that pip made.

Run by scripts/windows_test.sh under Wine, with the interpreter the wheel was installed
into, as
    python.exe wheel_test.py
unittest's tests (there is no pytest here). The serial tests need the simulated
instrument that the script puts behind a COM port (TESSUL_WINE_SERIAL_PORT, and
TESSUL_WINE_SERIAL_RATE, the one rate it answers at); the multicast warnings are asked
for only where the script says that loopback is the only interface
(TESSUL_ONLY_LOOPBACK=1), since the stages send on every other. Every command is
bounded in time.
"""

import ctypes
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest

TESSUL = os.path.join(sys.prefix, "Scripts", "tessul.exe")
SERIAL_PORT = os.environ.get("TESSUL_WINE_SERIAL_PORT")
SERIAL_RATE = os.environ.get("TESSUL_WINE_SERIAL_RATE")
ANSWER = b"SIM-TCP,1\r\n"


def tessul_exe(*args, timeout=120):
    return subprocess.run([TESSUL, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def json_rows(done):
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


class Responders:
    """TCP servers on several loopback addresses, on one port, that answer any probe
    with ANSWER and close; they serve for at most two minutes."""

    def __init__(self, hosts):
        first = socket.create_server((hosts[0], 0))
        self.port = first.getsockname()[1]
        self.socks = [first] + [socket.create_server((h, self.port)) for h in hosts[1:]]
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._serve, args=(s,), daemon=True)
                        for s in self.socks]
        for t in self.threads:
            t.start()

    def _serve(self, sock):
        sock.settimeout(0.1)
        deadline = time.monotonic() + 120
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = sock.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    if conn.recv(64):
                        conn.sendall(ANSWER)
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        for t in self.threads:
            t.join(10)
        for s in self.socks:
            s.close()


class InstalledTest(unittest.TestCase):
    def test_the_module_and_the_command_come_from_the_installed_wheel(self):
        import tessul
        import tessul_cli

        site = os.path.join(sys.prefix, "Lib", "site-packages")
        for module in (tessul, tessul_cli):
            self.assertEqual(os.path.commonpath([module.__file__, site]), site, module.__file__)
        self.assertTrue(os.path.isfile(os.path.join(site, "tessul-stubs", "__init__.pyi")))
        self.assertEqual(len(tessul.__all__), 7)

    def test_version_and_start_up_time(self):
        times = []
        for _ in range(3):
            started = time.monotonic()
            done = tessul_exe("--version", timeout=60)
            times.append(time.monotonic() - started)
            self.assertEqual(done.returncode, 0, done.stderr)
        from importlib import metadata
        self.assertEqual(done.stdout.strip(), f"tessul {metadata.version('tessul')}")
        print(f"tessul.exe --version: {statistics.median(times):.2f} s (median of 3;"
              f" {', '.join(f'{t:.2f}' for t in times)})", file=sys.stderr)


class UsbTest(unittest.TestCase):
    def test_usb_lists_nothing_and_succeeds(self):
        # Wine's device tree has no USB devices: an empty list, for a table and JSON.
        table = tessul_exe("usb")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertIn("0 devices found", table.stderr)
        rows = tessul_exe("usb", "--json", "-q")
        self.assertEqual((rows.returncode, rows.stdout), (0, ""), rows.stderr)


class AttachedTest(unittest.TestCase):
    def test_serial_ports_are_the_extensions_with_their_identity(self):
        # From SetupAPI's Ports class and SERIALCOMM, as the extension lists them; Wine
        # has no USB devices, so no port has a USB identity and there is no instrument.
        import tessul
        from tessul_cli import attached

        ports = attached.serial_ports()
        listed = [m.address for m in tessul.SerialDiscovery(include_bluetooth=True).discover()]
        self.assertEqual([p.device for p in ports], listed)
        if SERIAL_PORT:
            self.assertIn(SERIAL_PORT, listed)
        for p in ports:
            self.assertIsNone(p.vendor_id, p)
            self.assertIsNone(p.problem, p)  # listing opens no port
        self.assertEqual(attached.usb_instruments(), [])


class TcpTest(unittest.TestCase):
    HOSTS = ["127.0.0.1", "127.0.0.7", "127.0.0.42"]

    def setUp(self):
        self.responders = Responders(self.HOSTS)
        self.addCleanup(self.responders.close)

    def test_sweep_of_loopback_finds_each_responder(self):
        port = self.responders.port
        done = tessul_exe("tcp", "--subnet", "127.0.0.0/24", "--port", str(port),
                          "--probe", r"*IDN?\n", "--connect-timeout-ms", "500", "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = json_rows(done)
        self.assertEqual(sorted(r["address"] for r in rows),
                         sorted(f"{h}:{port}" for h in self.HOSTS), done.stderr)
        for r in rows:
            self.assertEqual(r["response"], ANSWER.decode())
            host = r["bus_params"]["host"]
            self.assertEqual(r["visa_resource"], f"TCPIP0::{host}::{port}::SOCKET")
        self.assertIn("254 hosts", done.stderr)

    @unittest.skipUnless(os.environ.get("TESSUL_ONLY_LOOPBACK") == "1",
                         "the multicast stages would send on this machine's interfaces")
    def test_multicast_stages_that_cannot_run_are_named(self):
        # Loopback alone: the adapter list (GetAdaptersAddresses) has nothing to send on.
        done = tessul_exe("tcp", "--subnet", "127.0.0.1/32", "--port", str(self.responders.port),
                          "--mdns", "--ssdp", "--json", "-q")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("mDNS and SSDP cannot run: no network interface is up", done.stderr)


@unittest.skipUnless(SERIAL_PORT and SERIAL_RATE, "no simulated instrument behind a COM port")
class SerialTest(unittest.TestCase):
    def test_probe_finds_the_instrument_at_its_rate(self):
        done = tessul_exe("serial", "--probe", r"*IDN?\n", "--json", timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {r["address"]: r for r in json_rows(done)}
        self.assertIn(SERIAL_PORT, rows, done.stdout + done.stderr)
        row = rows[SERIAL_PORT]
        self.assertEqual(row["info"]["baud_rate"], SERIAL_RATE)
        self.assertEqual(row["bus_params"], {"port": SERIAL_PORT, "baudrate": int(SERIAL_RATE)})
        self.assertTrue(row["response"].startswith(f"SIM,{SERIAL_RATE},8N1"), row)
        self.assertEqual(row["visa_resource"], f"ASRL{SERIAL_PORT.removeprefix('COM')}::INSTR")

    def test_port_another_program_holds_is_named(self):
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.CreateFileW.restype = ctypes.c_void_p
        kernel32.CreateFileW.argtypes = [ctypes.c_wchar_p, ctypes.c_uint32, ctypes.c_uint32,
                                         ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                         ctypes.c_void_p]
        kernel32.CloseHandle.argtypes = [ctypes.c_void_p]
        invalid = (None, ctypes.c_void_p(-1).value)

        def open_port():  # as a terminal program opens it: read and write, no sharing
            return kernel32.CreateFileW("\\\\.\\" + SERIAL_PORT, 0xC0000000, 0, None, 3, 0, None)

        handle = open_port()
        self.assertNotIn(handle, invalid, ctypes.get_last_error())
        self.addCleanup(kernel32.CloseHandle, handle)
        second = open_port()
        if second not in invalid:
            kernel32.CloseHandle(second)
            self.skipTest("Wine lets a second handle open a COM port that one holds "
                          "(Windows refuses it): nothing to name")
        done = tessul_exe("serial", "--probe", r"*IDN?\n", "--baud", SERIAL_RATE,
                          "--port-filter", SERIAL_PORT, "--json", timeout=120)
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        self.assertIn(f"the serial port {SERIAL_PORT} is open in another program", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
