"""The simulated LAN instruments (support/laninst.py) against clients someone else wrote:
pyvisa with its pure-Python backend pyvisa-py opens each one by its VISA name and
reads its identity; Debian's lxi-tools finds the VXI-11 one with `lxi discover` (a
broadcast GETPORT) and queries it with `lxi scpi` over VXI-11 and the raw socket; and
busybox's telnet client reads the telnet one's answer between its prompts.

A VXI-11 client asks the portmapper on port 111, which needs root to bind, and the
default HiSLIP port 4880 could be taken on the machine: those cases run in a private
network namespace holding only loopback. lxi discover broadcasts on every interface,
so it runs only in a namespace of its own, joined to the instrument's namespace by a
veth pair. Cases that need a namespace (or a tool) skip without root (or it)."""

import json
import os
import secrets
import select
import shutil
import time

import pytest

from support import laninst, runner, servers
from support.runner import ip

# protocol, keyword arguments, VISA name ({port}: the instrument's), needs a namespace,
# opens, requests the instrument must see in this order (others may come between). A
# name the instrument does not serve (inst1, hislip1) is refused at once when opened.
CASES = [
    ("socket", {"port": 0}, "TCPIP0::127.0.0.1::{port}::SOCKET", False, True, ["*IDN?", "*IDN?"]),
    ("hislip", {"port": 0}, "TCPIP0::127.0.0.1::hislip0,{port}::INSTR", False, True,
     ["initialize", "async_initialize", "data_end", "data_end"]),
    ("hislip", {"port": 4880}, "TCPIP0::127.0.0.1::hislip0::INSTR", True, True,
     ["initialize", "async_initialize", "data_end", "data_end"]),
    ("vxi11", {"udp": False}, "TCPIP0::127.0.0.1::inst0::INSTR", True, True,
     ["tcp portmapper procedure 3", "create_link", "device_write", "device_read", "device_write",
      "device_read", "destroy_link"]),
    ("hislip", {"port": 0}, "TCPIP0::127.0.0.1::hislip1,{port}::INSTR", False, False, ["initialize"]),
    ("vxi11", {"udp": False}, "TCPIP0::127.0.0.1::inst1::INSTR", True, False,
     ["tcp portmapper procedure 3", "create_link"]),
]

CLIENT = """
    import json
    import pyvisa
    from support import laninst

    out = {}
    with laninst.PROTOCOLS[protocol]("127.0.0.1", identity, lifetime=30, **kwargs) as inst:
        rm = pyvisa.ResourceManager("@py")
        try:
            r = rm.open_resource(name.format(port=inst.port), open_timeout=3000, timeout=3000,
                                 read_termination="\\n", write_termination="\\n")
        except Exception as e:
            out["refused"] = repr(e)
        else:
            out["answers"] = [r.query("*IDN?"), r.query("*IDN?")]  # the session stays usable
            r.close()
        rm.close()
        time.sleep(0.2)  # the instrument sees the close
    out["log"] = inst.log
"""


def _need_root(*programs):
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace (and port 111)")
    for program in ("ip", "unshare", *programs):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed (scripts/setup.sh installs it)")


def _in_order(wanted, seen):
    it = iter(seen)
    return all(any(w == s for s in it) for w in wanted)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("protocol, kwargs, name, namespace, opens, exchange", CASES,
                         ids=[f"{c[0]}-{c[2].split('::')[2].replace('{port}', 'port')}" for c in CASES])
def test_pyvisa_reads_the_identity(protocol, kwargs, name, namespace, opens, exchange):
    if namespace:
        _need_root()
    identity = f"ACME Instruments,{protocol.upper()}-{secrets.token_hex(2)},SN42,2.1"
    out = runner.report(CLIENT, header="import time\n", timeout=40, private_net=namespace,
                        loopback_up=namespace,
                        values={"protocol": protocol, "kwargs": kwargs, "name": name, "identity": identity})
    assert _in_order(exchange, out["log"]), out["log"]
    if not opens:  # refused, not left to time out
        assert "answers" not in out and "timeout" not in out["refused"].lower(), out
        return
    assert out["answers"] == [identity, identity]
    if protocol == "vxi11":
        assert out["log"][-1] == "destroy_link"  # the link is given back on close


class Lab:
    """Two namespaces made for one test, the lab PC and an instrument, joined by a veth
    pair on 10.231.0.0/24; removed with whatever still runs in them."""

    PC, INSTRUMENT = "10.231.0.1", "10.231.0.7"

    def __init__(self, request):
        tag = secrets.token_hex(3)
        self.pc, self.inst = f"tsl30-{tag}-pc", f"tsl30-{tag}-inst"
        for ns in (self.pc, self.inst):
            if ip("netns", "add", ns, check=False).returncode != 0:
                pytest.skip("cannot create a network namespace")
            request.addfinalizer(lambda ns=ns: runner.remove_namespace(ns))
            ip("-n", ns, "link", "set", "lo", "up")
        a, b = f"t30{tag}a", f"t30{tag}b"
        if ip("link", "add", a, "netns", self.pc, "type", "veth", "peer", "name", b, "netns", self.inst,
              check=False).returncode != 0:
            pytest.skip("cannot create a veth pair")
        for ns, dev, addr in ((self.pc, a, self.PC), (self.inst, b, self.INSTRUMENT)):
            ip("-n", ns, "addr", "add", f"{addr}/24", "brd", "+", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")


@pytest.mark.timeout(90)
def test_lxi_tools_find_and_query_the_vxi11_instrument(request):
    _need_root("lxi")
    lab = Lab(request)
    identity = f"ACME Instruments,LXI-{secrets.token_hex(2)},SN7,1.0"
    argv = runner.call(servers.lan_instrument, host=lab.INSTRUMENT, identity=identity,
                       protocols=["vxi11", "socket"], broadcast=True, lifetime=60)
    with runner.serving(argv, netns=lab.inst) as inst:
        assert json.loads(runner.readline(inst, 20)) == {"vxi11": 111, "socket": 5025}

        def lxi(*args):
            # lxi is not built with the sanitizers that a sanitized run preloads for tessul.
            done = runner.run(["lxi", *args], netns=lab.pc, timeout=20, stdin=runner.DEVNULL,
                              env={"LD_PRELOAD": None})
            assert done.returncode == 0, done
            return done.stdout

        found = lxi("discover", "-t", "1")
        assert f'Found "{identity}" on address {lab.INSTRUMENT}' in found, found
        assert lxi("scpi", "-a", lab.INSTRUMENT, "*IDN?").strip() == identity
        assert lxi("scpi", "-r", "-a", lab.INSTRUMENT, "*IDN?").strip() == identity
        runner.stop(inst)
        log = json.loads(inst.stdout.readline())
    # The discovery's GETPORT came as a datagram: the broadcast reached the instrument.
    assert "udp portmapper procedure 3" in log["vxi11"], log
    assert log["vxi11"].count("create_link") == log["vxi11"].count("destroy_link") == 2, log


def _read_until(child, seen, prompts, deadline):
    """What the child wrote, read until `prompts` prompts have come (or the deadline)."""
    while seen.count(b"> ") < prompts and time.monotonic() < deadline:
        if select.select([child.stdout], [], [], 0.2)[0]:
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen


@pytest.mark.timeout(30)
def test_busybox_telnet_reads_the_identity():
    """busybox's telnet client answers the telnet instrument's option offers and sends
    its line as a terminal would; the answer comes after the echo, then a prompt."""
    if shutil.which("busybox") is None:
        pytest.skip("busybox is not installed (scripts/setup.sh installs busybox-static)")
    identity = f"ACME Instruments,TEL-{secrets.token_hex(2)},SN9,1.0"
    with laninst.TelnetScpiInstrument("127.0.0.1", identity, port=0, lifetime=20) as inst:
        client = runner.spawn(["busybox", "telnet", "127.0.0.1", str(inst.port)], stdin=runner.PIPE,
                              text=False)
        try:
            deadline = time.monotonic() + 10
            seen = _read_until(client, b"", 1, deadline)  # the banner and the first prompt
            client.stdin.write(b"*IDN?\n")
            client.stdin.flush()
            seen = _read_until(client, seen, 2, deadline)  # the echo, the answer, the next prompt
        finally:
            runner.stop(client, grace=2)
    assert f"> *IDN?\r\n{identity}\r\n".encode() in seen, seen
    assert inst.log[0] == "*IDN?", inst.log
