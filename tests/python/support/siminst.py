"""Simulated serial instruments on pseudo-terminals.

Each instrument owns the master side of a pty and serves a thread that watches what
is written to the slave (the "port" a discovery opens). When it sees its probe
command at its own line rate (read from the slave's termios through the master) it
answers, possibly after a delay and in bursts with gaps. Everything it does is
bounded in time: the thread stops on close() or after `lifetime` seconds.
"""

from __future__ import annotations

import fcntl
import os
import select
import termios
import threading
import time

TIOCVHANGUP = 0x5437  # hangs up the terminal for every descriptor open on it

RATES = {getattr(termios, f"B{r}"): r for r in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)}


class Instrument:
    def __init__(self, answer: bytes | list = b"ACME,DMM-1\r\n", *, rate: int | None = 9600,
                 command: bytes = b"*IDN?\n", delay: float = 0.0, gap: float = 0.0,
                 mode: str = "answer", ignore_first: int = 0, lifetime: float = 60.0,
                 read_rate: int | None = None):
        """answer: bytes, or a list of byte chunks sent `gap` seconds apart.
        rate: the only line rate it answers at (None: any).
        mode: "answer" (answer each probe), "never" (stay silent), "stream" (after a
        probe, send bytes every few ms without pause until the port is reopened),
        "unprompted" (send the answer every 20 ms whether asked or not), "hangup"
        (after a probe, send the answer, then hang the line up 20 ms later: every open
        descriptor of the port reads end of file and fails to write, while the pty
        stays usable for the next open), "close" (like "hangup", but the master
        is closed: the pty is gone for good), "flood" (write without pause from the start, never
        going quiet, at about the byte rate of a 4 Mbit/s serial line).
        ignore_first: stay silent for that many probes at the right rate.
        read_rate: read what the port writes at most this fast (bytes per second), as
        a device behind a slow line or flow control would: long writes stall."""
        self.chunks = answer if isinstance(answer, list) else [answer]
        self.rate, self.command, self.delay, self.gap, self.mode = rate, command, delay, gap, mode
        self.ignore_first = ignore_first
        self.read_rate = read_rate
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        fcntl.fcntl(self.master, fcntl.F_SETFL, fcntl.fcntl(self.master, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.probes: list[int | None] = []  # the line rate of every probe seen
        self.hangups = 0
        self._closed = False
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _current_rate(self) -> int | None:
        return RATES.get(termios.tcgetattr(self.master)[5])

    def _write(self, data: bytes) -> None:
        try:
            os.write(self.master, data)
        except OSError:
            pass

    def _serve(self) -> None:
        pending = b""
        streaming = False
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            if self.mode == "flood":
                self._flood()
                continue
            ready, _, _ = select.select([self.master], [], [], 0.005 if streaming else 0.02)
            if self.mode == "unprompted":
                self._write(b"".join(self.chunks))
                continue
            if streaming:
                self._write(b"streaming.")
            if not ready:
                continue
            try:
                data = os.read(self.master, 1024)
            except OSError:
                time.sleep(0.01)  # no one has the slave open right now
                continue
            pending += data
            if self.read_rate:
                time.sleep(len(data) / self.read_rate)
            if self.command and self.command not in pending:
                pending = pending[-len(self.command):]  # enough to see it arrive
                continue
            pending = b""
            rate = self._current_rate()
            self.probes.append(rate)
            if self.mode == "never" or (self.rate is not None and rate != self.rate):
                streaming = False
                continue
            if self.ignore_first > 0:
                self.ignore_first -= 1
                continue
            if self.mode == "stream":
                streaming = True
                continue
            time.sleep(self.delay)
            for i, chunk in enumerate(self.chunks):
                if i:
                    time.sleep(self.gap)
                self._write(chunk)
            if self.mode == "hangup":
                time.sleep(0.02)
                self._hang_up()
                self.hangups += 1
            if self.mode == "close":
                time.sleep(0.02)
                self._closed = True
                os.close(self.master)
                return

    def _hang_up(self) -> None:
        # Through a descriptor of its own: one that was hung up cannot do it again.
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return
        try:
            fcntl.ioctl(fd, TIOCVHANGUP)
        finally:
            os.close(fd)

    def _flood(self) -> None:
        """Keeps bytes coming: 512 bytes every 1.25 ms (about 400 kB/s, a fast serial
        line; a pty alone would carry several MB/s), with no gap a reader could take
        for the end of an answer. Reads (and counts) what the probe writes so its
        writes never stall."""
        readable, writable, _ = select.select([self.master], [self.master], [], 0.005)
        if readable:
            try:
                data = os.read(self.master, 1024)
                if self.command and self.command in data:
                    self.probes.append(self._current_rate())
            except OSError:
                time.sleep(0.001)  # no one has the slave open right now
        if writable:
            self._write(b"0123456789abcdef" * 32)
            time.sleep(0.00125)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        for fd in ((self._slave,) if self._closed else (self.master, self._slave)):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
