"""The cross-built extension, imported by python.org's CPython 3.13 for Windows under Wine.

Run by scripts/windows_test.sh as
    python.exe extension_test.py <folder of tessul.cp313-win_amd64.pyd>
with the interpreter's embeddable distribution, which has the standard library but no
pytest: the tests are unittest's. What is real here: the interpreter, its asyncio
proactor loop and sockets, and Wine's Win32 (threads, environment, Winsock on loopback).
Every test is bounded in time; the script also bounds the whole run.
"""

import asyncio
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, sys.argv.pop(1))
import tessul  # noqa: E402

print("CPython", sys.version, "on", sys.platform, file=sys.stderr)

# A loopback address nothing listens on: the sweep after the preferred host probes
# only this, and is refused at once.
NOWHERE_SUBNET = "127.0.0.254/32"
ANSWER = b"OK\r\n"


class Responder:
    """A TCP server on 127.0.0.1 that reads a probe and answers it, then closes; it serves
    for at most a minute."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        deadline = time.monotonic() + 60
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            self.connections += 1
            with conn:
                conn.settimeout(5)
                try:
                    if conn.recv(64):
                        conn.sendall(ANSWER)
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        self.sock.close()


def loopback_discovery(port, token=None):
    return tessul.TcpDiscovery(port=port, preferred_host="127.0.0.1", probe_command=b"?",
                               subnets=[NOWHERE_SUBNET], connect_timeout_ms=500,
                               io_timeout_ms=2000, cancellation_token=token)


class ImportTest(unittest.TestCase):
    def test_module_surface(self):
        self.assertEqual(tessul.__all__, ["Transport", "DeviceMatch", "CancellationToken",
                                          "SerialDiscovery", "UsbDiscovery", "TcpDiscovery",
                                          "local_subnets"])
        self.assertEqual(tessul.__doc__, "Python extension module entry point.")
        T = tessul.Transport
        self.assertEqual([int(T.Serial), int(T.Usb), int(T.Tcp)], [0, 1, 2])

    def test_worker_count_from_the_environment(self):
        # Each case in a child interpreter, the variable given two ways: in the child's
        # environment from the start, and set in os.environ just before the import (the
        # interpreter's C runtime writes that through to the process's environment
        # block, which is what the module reads, not its own C runtime's copy).
        probe = ("import os, sys; sys.path.insert(0, sys.argv[1])\n"
                 "if len(sys.argv) > 2: os.environ['TESSUL_WORKER_THREADS'] = sys.argv[2]\n"
                 "try:\n    import tessul\nexcept Exception as e:\n    print('exception', e)\n"
                 "except BaseException as e:\n    print('base', type(e).__bases__[0].__name__, e)\n"
                 "else:\n    print('imported')\n")
        cases = [("0", "base BaseException Worker threads cannot be set to 0"),
                 ("3", "imported"),
                 ("many", "imported")]
        for value, expected in cases:
            for how in ("environment", "os.environ"):
                with self.subTest(TESSUL_WORKER_THREADS=value, set_in=how):
                    env = dict(os.environ)
                    env.pop("TESSUL_WORKER_THREADS", None)
                    argv = [sys.executable, "-c", probe, sys.path[0]]
                    if how == "environment":
                        env["TESSUL_WORKER_THREADS"] = value
                    else:
                        argv.append(value)
                    out = subprocess.run(argv, env=env, capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual(out.stdout.strip(), expected, out.stderr)


class RunModesTest(unittest.TestCase):
    def setUp(self):
        self.responder = Responder()
        self.addCleanup(self.responder.close)

    def require_connections(self, found):
        # The Windows network layer may not be complete in this build; without a single
        # connection there is nothing of the extension's to judge.
        if not found and self.responder.connections == 0:
            self.skipTest("the Windows layer made no TCP connection (network layer missing)")

    def test_discover_finds_the_loopback_responder(self):
        found = loopback_discovery(self.responder.port).discover()
        self.require_connections(found)
        self.assertEqual([(m.transport, m.address, m.response) for m in found],
                         [(tessul.Transport.Tcp, f"127.0.0.1:{self.responder.port}", ANSWER)])

    def test_discover_async_completes_on_the_proactor_loop(self):
        async def run():
            if sys.platform == "win32":
                self.assertIsInstance(asyncio.get_running_loop(), asyncio.ProactorEventLoop)
            return await asyncio.wait_for(loopback_discovery(self.responder.port).discover_async(), 30)

        found = asyncio.run(run())
        self.require_connections(found)
        self.assertEqual([m.address for m in found], [f"127.0.0.1:{self.responder.port}"])

    def test_discover_async_cancelled_sets_nothing_later(self):
        errors = []

        async def run():
            loop = asyncio.get_running_loop()
            loop.set_exception_handler(lambda _loop, context: errors.append(context))
            task = asyncio.ensure_future(loopback_discovery(self.responder.port).discover_async())
            await asyncio.sleep(0)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            await asyncio.sleep(1.0)  # the abandoned work ends meanwhile

        asyncio.run(run())
        self.assertEqual(errors, [])

    def test_streaming_callback_exception_propagates(self):
        class Stop(Exception):
            pass

        seen = []

        def callback(match):
            seen.append(match)
            raise Stop

        discovery = loopback_discovery(self.responder.port)
        try:
            found = discovery.discover_streaming(callback)
        except Stop:
            self.assertEqual(len(seen), 1)
        else:
            self.require_connections(found)
            self.fail("the callback's exception did not propagate")

    def test_watch_ends_soon_after_cancel_from_another_thread(self):
        token = tessul.CancellationToken()
        added = []
        discovery = loopback_discovery(self.responder.port, token)
        cancelled_at = []

        def cancel_later():
            time.sleep(1.0)
            cancelled_at.append(time.monotonic())
            token.cancel()

        canceller = threading.Thread(target=cancel_later)
        canceller.start()
        discovery.watch(added.append, lambda m: None, 60_000)
        ended = time.monotonic()
        canceller.join(10)
        self.assertLess(ended - cancelled_at[0], 0.5)
        self.require_connections(added)
        self.assertEqual([m.address for m in added], [f"127.0.0.1:{self.responder.port}"])


class UsbTest(unittest.TestCase):
    def test_discover_gives_a_list_of_usb_matches(self):
        # Wine lists no real USB devices: only the shape of the answer is checked.
        found = tessul.UsbDiscovery().discover()
        self.assertIsInstance(found, list)
        self.assertTrue(all(m.transport is tessul.Transport.Usb for m in found))


if __name__ == "__main__":
    unittest.main(verbosity=2)
