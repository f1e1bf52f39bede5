"""Simulated instruments for the examples: a serial device on a pseudo-terminal and
network devices on loopback addresses. Nothing here touches a real port or leaves
127.0.0.0/8. Each simulation runs on a daemon thread until `stop` is set."""

from __future__ import annotations

import os
import select
import socket
import termios
import threading
import time

RATES = {getattr(termios, f"B{r}"): r for r in (9600, 19200, 38400, 57600, 115200)}


def serial_instrument(stop: threading.Event, answer: bytes = b"ACME Instruments,DMM-1,SN1234,1.0\r\n",
                      command: bytes = b"*IDN?\n", rate: int = 19200) -> str:
    """Serves a pty whose device answers `command` at `rate` baud; returns its path
    (a /dev/pts/N name to use as the port)."""
    master, slave = os.openpty()
    path = os.ttyname(slave)

    def serve() -> None:
        pending = b""
        while not stop.is_set():
            if not select.select([master], [], [], 0.05)[0]:
                continue
            try:
                pending += os.read(master, 256)
            except OSError:
                time.sleep(0.05)  # nobody has the port open
                continue
            if command in pending:
                pending = b""
                if RATES.get(termios.tcgetattr(master)[5]) == rate:
                    os.write(master, answer)
        os.close(master)
        os.close(slave)

    threading.Thread(target=serve, daemon=True).start()
    return path


def network_instrument(stop: threading.Event, address: str, answer: bytes | None,
                       port: int = 5025) -> None:
    """A loopback server on address:port. With `answer`, it answers every request and
    keeps the connection open for the next one until the client closes it, as SCPI
    and Modbus TCP devices do; without, it only accepts connections (an open port)."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(64)
    server.settimeout(0.1)

    def session(conn: socket.socket) -> None:
        with conn:
            conn.settimeout(0.1)
            while not stop.is_set():
                try:
                    request = conn.recv(256)
                except TimeoutError:
                    continue
                except OSError:
                    return
                if not request:
                    return  # the client closed the connection
                if answer is not None:
                    try:
                        conn.sendall(answer)
                    except OSError:
                        return

    def serve() -> None:
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except OSError:
                continue
            threading.Thread(target=session, args=(conn,), daemon=True).start()
        server.close()

    threading.Thread(target=serve, daemon=True).start()


def main() -> None:
    """Runs a small simulated lab until Ctrl+C, for trying the `tessul` command."""
    stop = threading.Event()
    pty = serial_instrument(stop)
    for address, name in (("127.42.9.10", b"PSU-3"), ("127.42.9.100", b"SCOPE-4")):
        network_instrument(stop, address, b"ACME Instruments," + name + b"\r\n")
    print(f"""Simulated lab running; Ctrl+C stops it. Try, in another shell:

  tessul serial --probe '*IDN?\\n' --baud 9600,19200 --terminator '\\r\\n' \\
                --preferred-port {pty} --port-filter none
  tessul tcp --port 5025 --subnet 127.42.9.0/24 --probe '*IDN?\\n'
""", flush=True)
    try:
        stop.wait()
    except KeyboardInterrupt:
        stop.set()


if __name__ == "__main__":
    main()
