"""Peers that run in a process of their own (often inside a network namespace),
started with `runner.call`: each prints one line when it is ready and ends when its
stdin closes."""

from __future__ import annotations

import asyncio
import json
import resource
import socket
import sys
import threading


def _until_stdin_closes() -> None:
    sys.stdin.readline()


def loopback_peers(spec: list[list], lifetime: float = 150) -> None:
    """Peers of loopback.py: `spec` is a list of [host, port, behaviour expression] (an
    expression over loopback's names, such as "answer(b'OK')"). Prints their ports."""
    from support import loopback

    names = vars(loopback)
    peers = [loopback.Peer(h, eval(e, dict(names)), port=p, lifetime=lifetime) for h, p, e in spec]
    print(json.dumps([p.port for p in peers]), flush=True)
    _until_stdin_closes()
    for p in peers:
        p.close()


def answering_hosts(hosts: list[str], answer: str, lifetime: float = 300) -> None:
    """Answers `answer` on one port shared by every host. Prints the port."""
    from support.loopback import Peers
    from support.loopback import answer as answering

    with Peers(hosts, answering(answer.encode("latin-1")), lifetime=lifetime) as peers:
        print(peers.port, flush=True)
        _until_stdin_closes()  # until the test closes the pipe (or ends)


def hanging_hosts(nets: int) -> None:
    """Hosts whose connection requests go unanswered (full-backlog listeners), with one
    answering peer at .33 of each /26 of 127.77.70.0 and on, kept in a process of their
    own so that their descriptors do not count against the limit of the process that
    sweeps. Prints the port."""
    from support.loopback import FullBacklog, Peer, answer

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    peers = [Peer("127.77.70.33", answer(b"OK"), lifetime=120)]
    port = peers[0].port
    silent = []
    for n in range(nets):
        for h in range(1, 63):
            if h == 33:
                if n:
                    peers.append(Peer(f"127.77.{70 + n}.33", answer(b"OK"), port=port, lifetime=120))
            else:
                silent.append(FullBacklog(f"127.77.{70 + n}.{h}", port=port))
    print(port, flush=True)
    _until_stdin_closes()


def acceptor(port: int) -> None:
    """Accepts and closes every connection on 0.0.0.0:port (each local address
    answers). Prints {}."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(4096)
    s.settimeout(0.2)
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            try:
                c, _ = s.accept()
                c.close()
            except OSError:
                pass
    threading.Thread(target=loop, daemon=True).start()
    print("{}", flush=True)
    _until_stdin_closes()
    stop.set()


def modbus(address: str) -> None:
    """The pymodbus TCP server on address:502, holding registers 1..16 all 1234.
    Prints {} once it accepts."""
    from pymodbus import datastore
    from pymodbus.server import StartAsyncTcpServer

    block = datastore.ModbusSequentialDataBlock(1, [1234] * 16)
    if hasattr(datastore, "ModbusDeviceContext"):
        context = datastore.ModbusServerContext(devices=datastore.ModbusDeviceContext(hr=block),
                                                single=True)
    else:
        context = datastore.ModbusServerContext(slaves=datastore.ModbusSlaveContext(hr=block),
                                                single=True)

    async def main():
        server = asyncio.create_task(StartAsyncTcpServer(context=context, address=(address, 502)))
        for _ in range(200):  # ready once it accepts
            await asyncio.sleep(0.05)
            try:
                _, w = await asyncio.open_connection(address, 502)
                w.close()
                break
            except OSError:
                pass
        print("{}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        server.cancel()

    asyncio.run(main())


def lan_instrument(host: str, identity: str, protocols: list[str], broadcast: bool = False,
                   lifetime: float = 120) -> None:
    """Simulated LAN instruments of laninst.py on host, one for each protocol named
    ("vxi11", "hislip", "socket", "telnet"), each on its usual port; the VXI-11 one answers
    broadcast GETPORTs with `broadcast`. Prints {protocol: port} when ready, and the
    requests each saw, {protocol: log}, when stdin closes."""
    from support import laninst

    instruments = {}
    for name in protocols:
        extra = {"broadcast": broadcast} if name == "vxi11" else {}
        instruments[name] = laninst.PROTOCOLS[name](host, identity, lifetime=lifetime, **extra)
    print(json.dumps({name: i.port for name, i in instruments.items()}), flush=True)
    _until_stdin_closes()
    for i in instruments.values():
        i.close()
    print(json.dumps({name: i.log for name, i in instruments.items()}), flush=True)
