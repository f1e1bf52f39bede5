"""`tessul instruments` against clients and daemons someone else wrote.

The lab (support/instlab.py): the lab PC's namespace with a bridge on 10.240.0.0/24 and
four instrument namespaces of simulated LAN instruments (VXI-11, HiSLIP, raw socket,
telnet, several per host address), avahi-daemon advertising _lxi._tcp, _scpi-raw._tcp
and _hislip._tcp from one of them (one HiSLIP server on 4881, found only so), an
instrument that is also on a pseudo-terminal, and an open port behind which no
instrument answers. The command runs in the PC's
namespace; pyvisa with pyvisa-py opens every VISA name it prints, `lxi discover` is
the anchor (every instrument it finds, the command finds), and `lxi scpi` reads the
identities over VXI-11 and the raw socket as a second client.

The protocol parsers are also fed bad bytes, from loopback peers or directly (no
namespace)."""

from __future__ import annotations

import json
import os
import secrets
import shutil
import signal
import socket
import struct
import sys
import threading
import time

import pytest

from support import instlab, runner
from support.siminst import Instrument
from tessul_cli import lxi

SERIAL_TWIN = "ACME Instruments,DMM-50,SN5001,1.2"  # on the LAN and on a pseudo-terminal
SILENT = f"{instlab.NET}.40"  # port 5025 open, nothing answers
OFF_PORT = "ACME Instruments,AWG-22,SN2202,2.2"  # HiSLIP on 4881, advertised by avahi


def _need(*programs):
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    for program in ("ip", "unshare", *programs):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed (scripts/setup.sh installs it)")


@pytest.fixture(scope="module")
def lab(request, tmp_path_factory):
    _need("avahi-daemon")
    try:
        lab = instlab.InstrumentLab(request.addfinalizer, tmp_path_factory.mktemp("instlab"))
        served = instlab.ten_instruments(lab, more_services=(("AWG-22 HiSLIP", "_hislip._tcp", 4881),))
        d = lab.host("d", f"{instlab.NET}.50", SILENT)
    except instlab.Unavailable as e:
        pytest.skip(str(e))
    served[SERIAL_TWIN] = lab.instrument(d, f"{instlab.NET}.50", SERIAL_TWIN, ["socket"])
    b = next(ns for ns in lab.links if ns.endswith("-b"))
    awg = runner.spawn(runner.call(instlab.hislip_at, host=f"{instlab.NET}.22", identity=OFF_PORT,
                                   port=4881), netns=b, stdin=runner.PIPE)
    request.addfinalizer(lambda: runner.stop(awg, grace=2))
    served[OFF_PORT] = json.loads(runner.readline(awg, 20))
    child = runner.spawn(runner.call(instlab.silent_listener, host=SILENT, port=5025), netns=d,
                         stdin=runner.PIPE)
    request.addfinalizer(lambda: runner.stop(child, grace=2))
    assert runner.readline(child, 20)
    lab.served = served
    return lab


def tessul(lab, *args, timeout=60, prefix=()):
    """The command in the lab PC's namespace: (completed process, seconds)."""
    started = time.monotonic()
    done = runner.run([sys.executable, "-m", "tessul_cli", "instruments",
                       "--subnet", instlab.SUBNET, *args],
                      netns=lab.pc, timeout=timeout, stdin=runner.DEVNULL, prefix=prefix)
    return done, time.monotonic() - started


def rows_of(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def rows(done):
    assert done.returncode == 0, done.stderr
    return rows_of(done.stdout)


def expected_names(host, ports):
    """(protocol, VISA name) of one identity's instruments; telnet, which VISA has no
    name for, with its address."""
    names = {"socket": f"TCPIP0::{host}::5025::SOCKET", "vxi11": f"TCPIP0::{host}::inst0::INSTR",
             "hislip": f"TCPIP0::{host}::hislip0::INSTR", "telnet": f"{host}:5024"}
    if ports.get("hislip", 4880) != 4880:
        names["hislip"] = f"TCPIP0::{host}::hislip0,{ports['hislip']}::INSTR"
    return {(protocol, names[protocol]) for protocol in ports}


def names_of(row):
    return {(r["protocol"], r["visa"] or r["address"]) for r in row["resources"]}


# The JSON schema docs/guide.md documents.
INSTRUMENT_KEYS = {"kind", "number", "identity", "manufacturer", "model", "serial_number", "firmware",
                   "resources"}
RESOURCE_KEYS = {"protocol", "transport", "address", "visa", "found_by", "baud_rate", "usb", "problem",
                 "fix"}
PORT_KEYS = {"kind", "device", "port_kind", "asked", "visa", "usb", "problem", "fix"}
USB_KEYS = {"vendor_id", "product_id", "serial_number", "manufacturer", "product", "interface",
            "location", "by_id"}

HOSTS = {identity: host for _, host, identity, _, _ in instlab.TEN}
HOSTS[SERIAL_TWIN] = f"{instlab.NET}.50"
HOSTS[OFF_PORT] = f"{instlab.NET}.22"


@pytest.mark.timeout(240)
def test_every_instrument_once_with_the_names_that_open_it(lab):
    done, seconds = tessul(lab, "--json")
    found = rows(done)
    instruments = {r["identity"]: r for r in found if r["kind"] == "instrument"}
    assert all(set(r) == INSTRUMENT_KEYS and all(set(w) == RESOURCE_KEYS for w in r["resources"])
               for r in instruments.values()), found
    assert len(instruments) == len([r for r in found if r["kind"] == "instrument"]), found
    assert set(instruments) == set(lab.served), done.stdout
    for identity, ports in lab.served.items():
        row = instruments[identity]
        assert names_of(row) == expected_names(HOSTS[identity], ports), row
        assert {r["address"].rsplit(":", 1)[0] for r in row["resources"]} == {HOSTS[identity]}, row
        manufacturer, model, serial, firmware = identity.split(",")
        assert (row["manufacturer"], row["model"], row["serial_number"], row["firmware"]) == \
            (manufacturer, model, serial, firmware)
    # avahi-daemon's answers made namespace b's hosts known to the mDNS stage.
    assert any("mdns" in r["found_by"] for i in instruments.values() for r in i["resources"]
               if r["address"].startswith(f"{instlab.NET}.2")), instruments
    # avahi-daemon's answer to the DNS-SD query gave the HiSLIP port off 4880.
    assert [w["found_by"] for w in instruments[OFF_PORT]["resources"]] == [["dns-sd"]]
    # The open port that is no instrument is named, not shown as one.
    assert f"{SILENT}:5025" in done.stderr, done.stderr
    assert "TCP: ICMP echo and SYN narrowing" in done.stderr  # root in the namespace
    print(f"tessul instruments: {seconds:.2f} s for {len(instruments)} instruments")

    # pyvisa with pyvisa-py opens every VISA name printed and reads the identity.
    names = {r["visa"]: identity for identity, row in instruments.items()
             for r in row["resources"] if r["visa"]}
    answers = runner.report("""
        import pyvisa
        rm = pyvisa.ResourceManager("@py")
        out = {}
        for name in names:
            try:
                r = rm.open_resource(name, open_timeout=3000, timeout=3000,
                                     read_termination="\\n", write_termination="\\n")
                out[name] = r.query("*IDN?").strip()
                r.close()
            except Exception as e:
                out[name] = repr(e)
        rm.close()
    """, header="import json\n", values={"names": sorted(names)}, timeout=90, netns=lab.pc)
    assert answers == names


@pytest.mark.timeout(120)
def test_without_raw_sockets_connects_find_the_same(lab):
    from support.loopback import without_raw_or_skip

    done, _ = tessul(lab, "--json", prefix=without_raw_or_skip())
    assert "TCP: a connect to every address" in done.stderr, done.stderr
    identities = {r["identity"] for r in rows(done) if r["kind"] == "instrument"}
    assert identities == set(lab.served)


@pytest.mark.timeout(120)
def test_lxi_tools_find_nothing_the_command_misses(lab):
    _need("lxi")

    def lxi_tool(*args):
        # lxi is not built with the sanitizers that a sanitized run preloads for tessul.
        done = runner.run(["lxi", *args], netns=lab.pc, timeout=30, stdin=runner.DEVNULL,
                          env={"LD_PRELOAD": None})
        assert done.returncode == 0, done
        return done.stdout

    started = time.monotonic()
    anchor = lxi_tool("discover", "-t", "1")
    lxi_seconds = time.monotonic() - started
    found = [line.split('"')[1:] for line in anchor.splitlines() if line.strip().startswith("Found \"")]
    assert len(found) == 3, anchor  # the three VXI-11 instruments answering broadcasts
    done, seconds = tessul(lab, "--json")
    ours = {(r["identity"], w["address"].rsplit(":", 1)[0]) for r in rows(done)
            if r["kind"] == "instrument" for w in r["resources"]}
    for identity, rest in found:
        assert (identity, rest.split()[-1]) in ours, (identity, rest, ours)
    print(f"lxi discover: {lxi_seconds:.2f} s, {len(found)} found; "
          f"tessul instruments: {seconds:.2f} s, {len(ours)} ways")
    # lxi scpi reads the identities over VXI-11 and the raw socket as a second client.
    for identity, ports in lab.served.items():
        host = HOSTS[identity]
        if "vxi11" in ports:
            assert lxi_tool("scpi", "-a", host, "*IDN?").strip() == identity
        if "socket" in ports:
            assert lxi_tool("scpi", "-r", "-a", host, "*IDN?").strip() == identity


@pytest.mark.timeout(120)
def test_an_instrument_on_lan_and_serial_is_one_row(lab):
    pytest.importorskip("serial", reason="pyserial is not installed")
    inst = Instrument((SERIAL_TWIN + "\r\n").encode(), rate=19200, lifetime=90)
    try:
        done, _ = tessul(lab, "--serial-port", inst.path, "--json")
        twins = [r for r in rows(done) if r["kind"] == "instrument" and r["identity"] == SERIAL_TWIN]
        assert len(twins) == 1, done.stdout
        ways = {(w["transport"], w["visa"], w["baud_rate"]) for w in twins[0]["resources"]}
        serial_name = f"ASRL{inst.path}::INSTR"
        assert ways == {("tcp", f"TCPIP0::{instlab.NET}.50::5025::SOCKET", None),
                        ("serial", serial_name, 19200)}, twins
        assert not any(r["kind"] == "port" and r["device"] == inst.path for r in rows(done))
        # pyvisa-py opens the ASRL name at the rate the command found.
        answer = runner.report("""
            import pyvisa
            rm = pyvisa.ResourceManager("@py")
            r = rm.open_resource(name, baud_rate=19200, timeout=3000,
                                 read_termination="\\r\\n", write_termination="\\n")
            out = {"idn": r.query("*IDN?")}
            r.close()
        """, header="import json\n", values={"name": serial_name}, timeout=60)
        assert answer["idn"] == SERIAL_TWIN
    finally:
        inst.close()


@pytest.mark.timeout(120)
def test_a_short_budget_reports_what_was_found_by_then(lab):
    done, seconds = tessul(lab, "--budget", "3", "--stream", "--json", timeout=30)
    assert done.returncode == 0, done.stderr
    assert seconds < 3 + 2.5, seconds  # the budget, and the interpreter's start and end
    events = [json.loads(line) for line in done.stdout.splitlines()]
    assert events and all(e["event"] in ("found", "updated", "port") for e in events), events
    found = [e for e in events if e["event"] == "found"]
    assert len({e["number"] for e in found}) == len(found)  # each instrument found once
    # An instrument's later events carry it whole, as known by then.
    last = {e["number"]: e for e in events if e["event"] != "port"}
    assert {e["identity"] for e in last.values()} <= set(lab.served)
    assert "the budget of 3 s ran out" in done.stderr, done.stderr
    assert f"{SILENT}:5025" in done.stderr  # it was still being asked when time ran out


@pytest.mark.timeout(60)
def test_ctrl_c_shows_what_was_confirmed(lab):
    child = runner.spawn([sys.executable, "-m", "tessul_cli", "instruments", "--subnet",
                          instlab.SUBNET, "--json", "--budget", "60"], netns=lab.pc,
                         stdin=runner.DEVNULL)
    time.sleep(4)  # the sweep is over; the silent port is still being asked
    child.send_signal(signal.SIGINT)
    done = runner.finish(child, 20)
    assert done.returncode == 130, done.stderr
    assert "(interrupted)" in done.stderr
    identities = {r["identity"] for r in rows_of(done.stdout) if r["kind"] == "instrument"}
    assert identities and identities <= set(lab.served), done.stdout  # all, unless slow


@pytest.mark.timeout(120)
def test_the_table_lists_each_instrument_once(lab):
    done, _ = tessul(lab)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split()[:3] == ["#", "INSTRUMENT", "OPEN"]
    numbered = [line for line in lines[1:] if line[:1].isdigit()]
    assert len(numbered) == len(lab.served), done.stdout
    assert sum(f"{instlab.NET}.20" in line for line in lines) == 3  # one row, three names


# ---------------------------------------------------------------- loopback

@pytest.mark.timeout(60)
def test_loopback_instruments_without_a_namespace():
    """Raw-socket, HiSLIP and telnet instruments on loopback addresses, found on their
    usual ports with no multicast sent (the subnet is loopback). The telnet one sits
    off the host numbers the sweep tries first: as root too, loopback hosts are probed,
    not pinged."""
    from support import laninst

    kinds = [("socket", "127.61.0.2", 5025), ("hislip", "127.61.0.10", 4880), ("telnet", "127.61.0.3", 5024)]
    served = []
    try:
        for kind, host, port in kinds:
            identity = f"ACME Instruments,{kind.upper()}-LO,SN-{kind},1.0"
            try:
                served.append(laninst.PROTOCOLS[kind](host, identity, port=port, lifetime=40))
            except OSError as e:
                pytest.skip(f"port {port} on {host} is taken here: {e}")
        done = runner.run([sys.executable, "-m", "tessul_cli", "instruments", "--subnet", "127.61.0.0/28",
                           "--json", "--budget", "10"], timeout=40, stdin=runner.DEVNULL)
    finally:
        for inst in served:
            inst.close()
    found = {r["identity"]: [w["visa"] or w["address"] for w in r["resources"]]
             for r in rows(done) if r["kind"] == "instrument"}
    assert found == {"ACME Instruments,SOCKET-LO,SN-socket,1.0": ["TCPIP0::127.61.0.2::5025::SOCKET"],
                     "ACME Instruments,HISLIP-LO,SN-hislip,1.0": ["TCPIP0::127.61.0.10::hislip0::INSTR"],
                     "ACME Instruments,TELNET-LO,SN-telnet,1.0": ["127.61.0.3:5024"]}, done.stderr
    assert "mDNS" not in done.stderr  # no multicast stage ran, or was warned about


@pytest.mark.timeout(60)
def test_notes_name_the_networks_left_out(request):
    """An interface on a /16: without --subnet only its /24 is scanned, with --subnet
    elsewhere it is left out; the notes say so (nothing is sent: the notes alone)."""
    _need()
    ns = f"tsli-{secrets.token_hex(3)}-notes"
    if runner.ip("netns", "add", ns, check=False).returncode != 0:
        pytest.skip("cannot create a network namespace")
    request.addfinalizer(lambda: runner.remove_namespace(ns))
    runner.ip("-n", ns, "link", "add", "va", "type", "veth", "peer", "name", "vb")
    runner.ip("-n", ns, "addr", "add", "10.77.3.4/16", "dev", "va")
    for dev in ("lo", "va", "vb"):
        runner.ip("-n", ns, "link", "set", dev, "up")
    out = runner.report("""
        from tessul_cli import build_parser, instruments
        out = {}
        for argv in (["instruments"], ["instruments", "--subnet", "10.9.0.0/24"]):
            args = build_parser().parse_args(argv)
            out[" ".join(argv)] = instruments._subnet_notes(args, args.subnet or [])
    """, header="import json\n", netns=ns, timeout=30)
    assert out["instruments"][0] == ("only the /24 around this host's address is scanned of "
                                     "10.77.0.0/16 (give --subnet to scan more)")
    assert out["instruments --subnet 10.9.0.0/24"][0] == (
        "not scanned: 10.77.3.0/24 (this host's subnets left out by --subnet)")


# ---------------------------------------------------------------- attached locally

@pytest.mark.timeout(60)
@pytest.mark.skipif(sys.platform != "linux", reason="a fake Linux sysfs tree")
def test_serial_ports_and_a_usbtmc_instrument_in_a_fake_tree(tmp_path):
    """An FTDI adapter's two ports on real pseudo-terminals, an instrument answering
    behind the first, and a USBTMC device with the instrument's serial number: one row
    with the USB and the serial name; the silent port is a port row with the adapter's
    identity. No network is touched (--no-lan)."""
    from support import fakedev
    from support.fakedev import FakeSysfs
    from support.fakeusb import FakeUsbTree

    reason = fakedev.namespaces_available()
    if reason:
        pytest.skip(reason)
    root = tmp_path / "sys"
    ttys, usb = FakeSysfs(root), FakeUsbTree(root)
    usb.add_device("1-1", 0x0403, 0x6010, manufacturer="FTDI", product="Dual RS232-HS",
                   serial="FT5XYZ", interfaces=(0xFF, 0xFF))
    for n in (0, 1):
        ttys.add_uart(f"ttyUSB{n}", f"{usb.rel(f'1-1:1.{n}')}/ttyUSB{n}", "usb-serial")
    usb.add_usbtmc("1-4", 0x0957, 0x1755, serial="MY123", manufacturer="Keysight",
                   product="DSO-X 2002A")
    (root / "module" / "usbtmc").mkdir(parents=True)
    scope = Instrument(b"Keysight Technologies,DSO-X 2002A,MY123,02.50\r\n", rate=9600, lifetime=40)
    silent = Instrument(mode="never", lifetime=40)
    try:
        done = fakedev.run_argv(root, [sys.executable, "-m", "tessul_cli", "instruments", "--no-lan",
                                       "--probe-serial", "--json", "--budget", "20"],
                                devices={"ttyUSB0": scope.path, "ttyUSB1": silent.path,
                                         "usbtmc0": "/dev/null"})
    finally:
        scope.close()
        silent.close()
    found = rows(done)
    [instrument] = [r for r in found if r["kind"] == "instrument"]
    assert instrument["identity"] == "Keysight Technologies,DSO-X 2002A,MY123,02.50"
    ways = {(w["protocol"], w["visa"]) for w in instrument["resources"]}
    assert ways == {("usbtmc", "USB0::0x0957::0x1755::MY123::INSTR"),
                    ("serial", "ASRL/dev/ttyUSB0::INSTR")}, instrument
    [serial] = [w for w in instrument["resources"] if w["protocol"] == "serial"]
    assert serial["baud_rate"] == 9600
    assert (serial["usb"]["vendor_id"], serial["usb"]["serial_number"], serial["usb"]["interface"]) == \
        ("0x0403", "FT5XYZ", 0)
    ports = [r for r in found if r["kind"] == "port"]
    assert set(instrument) == INSTRUMENT_KEYS and all(set(p) == PORT_KEYS for p in ports)
    assert all(set(w) == RESOURCE_KEYS and set(w["usb"]) == USB_KEYS for w in instrument["resources"])
    assert [(p["device"], p["asked"], p["usb"]["interface"]) for p in ports] == [("/dev/ttyUSB1", True, 1)]


# ---------------------------------------------------------------- bad bytes

class OneShot:
    """A loopback peer that answers each connection's first bytes with reply(request)
    (bytes, or None to say nothing) and then closes."""

    def __init__(self, reply):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(5)
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        for _ in range(4):
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    data = conn.recv(4096)
                    answer = self.reply(data)
                    if answer:
                        conn.sendall(answer)
                    time.sleep(0.05)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


def _record(message: bytes, last: bool = True) -> bytes:
    return struct.pack(">I", (0x80000000 if last else 0) | len(message)) + message


def _rpc_reply(request: bytes, *, xid_delta=0, body=b"\0\0\0\0\0\0\0\0\0\0\0\0" + b"\0\0\x04\x00",
               kind=1, status=0) -> bytes:
    (xid,) = struct.unpack_from(">I", request, 4)  # after the record mark
    return _record(struct.pack(">III", (xid + xid_delta) & 0xFFFFFFFF, kind, status) + body)


# GETPORT replies: the body is verifier (flavor, length), accept status, the port.
RPC_CASES = [
    ("short", lambda q: _record(b"\0\0\0\1\0\0"), "RPC reply of 6 bytes"),
    ("wrong xid", lambda q: _rpc_reply(q, xid_delta=1), "RPC reply to call"),
    ("a call, not a reply", lambda q: _rpc_reply(q, kind=0), "not a reply"),
    ("denied", lambda q: _rpc_reply(q, status=1, body=b"\0\0\0\0\0\0\0\2\0\0\0\2"), "denied"),
    ("program unavailable", lambda q: _rpc_reply(q, body=b"\0" * 8 + b"\0\0\0\1"), "program unavailable"),
    ("results cut short", lambda q: _rpc_reply(q, body=b"\0" * 12 + b"\0\0"), "end early"),
    ("verifier cut short", lambda q: _rpc_reply(q, body=b"\0\0\0\0\0\0\0\x40"), "inside an opaque"),
    ("record cut short", lambda q: struct.pack(">I", 0x80000000 | 100) + b"\0" * 10,
     "closed after 10 of 100 bytes"),
    ("no VXI-11 core", lambda q: _rpc_reply(q, body=b"\0" * 16), "knows no VXI-11"),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("reply, says", [c[1:] for c in RPC_CASES], ids=[c[0] for c in RPC_CASES])
def test_portmapper_replies_that_are_wrong(reply, says):
    peer = OneShot(reply)
    try:
        with pytest.raises(lxi.ProtocolError, match=says):
            lxi.vxi11_core_port("127.0.0.1", time.monotonic() + 3, portmapper=peer.port)
    finally:
        peer.close()


def test_a_good_portmapper_reply_gives_the_core_port():
    peer = OneShot(lambda q: _rpc_reply(q))
    try:
        assert lxi.vxi11_core_port("127.0.0.1", time.monotonic() + 3, portmapper=peer.port) == 1024
    finally:
        peer.close()


def _hs(kind, control=0, param=0, payload=b""):
    return lxi.hislip_message(kind, control, param, payload)


HISLIP_CASES = [
    ("no prologue", lambda q: b"XX" + b"\0" * 14, "no HS prologue"),
    ("short header", lambda q: b"HS\1\0", "closed after 4 of 16"),
    ("fatal error", lambda q: _hs(lxi.HS_FATAL_ERROR, 3, 0, b"unknown sub-address"), "unknown sub-address"),
    ("payload cut short", lambda q: _hs(lxi.HS_INITIALIZE_RESPONSE, 0, 1)[:-8] + struct.pack(">Q", 9),
     "closed after 0 of 9"),
    ("wrong answer", lambda q: _hs(lxi.HS_DATA_END), "where InitializeResponse belongs"),
    ("huge payload", lambda q: _hs(0)[:8] + struct.pack(">Q", 1 << 40), "payload of"),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("reply, says", [c[1:] for c in HISLIP_CASES], ids=[c[0] for c in HISLIP_CASES])
def test_hislip_answers_that_are_wrong(reply, says):
    peer = OneShot(reply)
    try:
        with pytest.raises(lxi.ProtocolError, match=says):
            lxi.hislip_identity("127.0.0.1", peer.port, time.monotonic() + 3)
    finally:
        peer.close()


@pytest.mark.timeout(30)
def test_a_peer_that_says_nothing_ends_at_the_deadline():
    peer = OneShot(lambda q: time.sleep(3))
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            lxi.socket_identity("127.0.0.1", peer.port, time.monotonic() + 0.5)
        assert time.monotonic() - started < 1.5
    finally:
        peer.close()


@pytest.mark.parametrize("pieces, text", [
    ([b"\xff\xfb\x01\xff\xfb\x03Hello"], b"Hello"),            # WILL ECHO, WILL SGA
    ([b"ab\xff", b"\xfd", b"\x18cd"], b"abcd"),                 # DO split over three pieces
    ([b"x\xff\xfa\x18\x01\xff", b"\xf0y"], b"xy"),              # a subnegotiation, split
    ([b"\xff\xff\xff\xf1z"], b"\xffz"),                         # IAC IAC is data; NOP dropped
])
def test_telnet_commands_are_taken_out(pieces, text):
    t = lxi.TelnetText()
    assert b"".join(t.feed(p) for p in pieces) == text


@pytest.mark.parametrize("after_query, identity", [
    (b"*IDN?\r\nACME,X,1,2\r\nX> ", "ACME,X,1,2"),              # echo, answer, prompt
    (b"X> *IDN?\r\n\r\nACME,X,1,2\r\n", "ACME,X,1,2"),          # the prompt before the echo
    (b"*IDN?\r\nACME,X,1,2", None),                             # the line has not ended
    (b"Welcome\r\nACME,Y,2,3\r\n", "ACME,Y,2,3"),               # a late banner line
])
def test_telnet_identity_line(after_query, identity):
    found = lxi.telnet_identity_line(after_query)
    assert (found.text if found else None) == identity


def _dns_response(records: bytes, count: int, query_id: int = 7, flags: int = 0x8400) -> bytes:
    return struct.pack(">6H", query_id, flags, 0, count, 0, 0) + records


def _rr(name: bytes, rtype: int, data: bytes) -> bytes:
    return name + struct.pack(">HHIH", rtype, 1, 120, len(data)) + data


# A PTR to an instance, its SRV (port 4881, target "awg" and a pointer to the first
# name's "local", at offset 25), and the target's A record.
_INSTANCE = b"\x03AWG\x07_hislip\x04_tcp\x05local\x00"
_GOOD = _dns_response(
    _rr(b"\x07_hislip\x04_tcp\x05local\x00", 12, _INSTANCE)
    + _rr(_INSTANCE, 33, struct.pack(">3H", 0, 0, 4881) + b"\x03awg\xc0\x19")
    + _rr(b"\x03awg\x05local\x00", 1, bytes([10, 240, 0, 22])), 3)


def test_a_dns_sd_answer_gives_the_advertised_service():
    from tessul_cli import dnssd

    assert dnssd.services_of(_GOOD, "10.240.0.99", 7) == [
        dnssd.Service("hislip", "10.240.0.22", 4881, "awg._hislip._tcp.local")]


@pytest.mark.parametrize("message, says", [
    (b"\0\7\x84\0\0\0", "message of 6 bytes"),
    (_dns_response(b"", 0, flags=0), "not a response"),
    (_dns_response(b"", 0, query_id=8), "another query"),
    (_dns_response(b"\xc0\x0c", 1), "pointer loop"),                        # points at itself
    (_dns_response(b"\x05abc", 1), "label runs past"),
    (_dns_response(b"\x01a\x00" + struct.pack(">HHIH", 1, 1, 0, 4) + b"\1\2", 1), "data cut short"),
    (_GOOD[:-30], "cut short|runs past"),
])
def test_dns_sd_answers_that_are_wrong(message, says):
    from tessul_cli import dnssd

    with pytest.raises(dnssd.DnsError, match=says):
        dnssd.parse_message(message, 7)
