"""The mDNS and SSDP stages against real responders that tessul did not write:
avahi-daemon answers mDNS and minidlna answers SSDP, both in namespace B, the
instrument LAN (10.232.0.0/24). tessul runs in namespace A, the lab PC, in the
set-ups users have:

- "no-gateway": A's only link is the instrument LAN, with no default route and no
  multicast route;
- "second-card": A has a default route through a first card to an office namespace C
  (where nothing answers) and a second card, without any route of its own, to B;
- "own-query": A's only link is B's, with its default route there, and A itself
  listens on the probed port, so a report of A's own query looped back would be a
  match;
- "responder-on-the-lab-pc": as "own-query", and A runs avahi-daemon too: its answer
  is a real one, and A is found (only the query itself is left out).

Each run asks mDNS and SSDP, then sweeps only 127.0.0.1/32 (where nothing listens),
so every match comes from a multicast stage. The probed port is minidlna's own HTTP
port: B is found once by each stage, A only when its own avahi-daemon answers.

The daemons run only inside the test's namespaces, with configuration, database and service files
written by the test in its temporary directory; avahi has no D-Bus, IPv4 only, and
a private /run and /etc/avahi/services in a mount namespace of its own. Every
process started in a namespace is killed and every namespace removed by finalizers.
Needs root, `ip netns`, avahi-daemon and minidlnad; skipped otherwise.
"""

import os
import secrets
import shutil
import sys
import textwrap
import time

import pytest

from support import runner
from support.avahi import avahi_command
from support.runner import ip

A_ADDR, B_ADDR, NET = "10.232.0.1", "10.232.0.7", "10.232.0.0/24"
C_ADDR, A_OFFICE = "10.233.0.1", "10.233.0.5"
HTTP_PORT = 8200  # minidlna's HTTP server: the TCP port every run probes


def _need(*programs):
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    for program in ("ip", "unshare", *programs):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed (scripts/setup.sh installs it)")


class Lab:
    """Namespaces made for one test, each removed by a finalizer after every process
    started in it has been killed. Daemons are only ever started through `start`,
    inside one of these namespaces."""

    def __init__(self, request, tmp_path):
        self.request = request
        self.tmp = tmp_path
        self.tag = secrets.token_hex(3)
        self.namespaces = set()

    def namespace(self, role):
        ns = f"tslmd-{self.tag}-{role}"
        if ip("netns", "add", ns, check=False).returncode != 0:
            pytest.skip("cannot create a network namespace")
        self.request.addfinalizer(lambda: runner.remove_namespace(ns))
        self.namespaces.add(ns)
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def link(self, ns1, addr1, ns2, addr2, name):
        """A veth pair between two namespaces, with a /24 address on each end."""
        v1, v2 = f"tmd{self.tag}{name}1", f"tmd{self.tag}{name}2"
        if ip("link", "add", v1, "netns", ns1, "type", "veth", "peer", "name", v2, "netns", ns2,
               check=False).returncode != 0:
            pytest.skip("cannot create a veth pair")
        ip("-n", ns1, "addr", "add", f"{addr1}/24", "dev", v1)
        ip("-n", ns2, "addr", "add", f"{addr2}/24", "dev", v2)
        ip("-n", ns1, "link", "set", v1, "up")
        ip("-n", ns2, "link", "set", v2, "up")
        return v1, v2

    def start(self, ns, argv, log_name, ready, timeout=20):
        """Starts argv inside `ns` (never elsewhere), its output going to a log file,
        and waits at most `timeout` seconds for `ready` to appear in that log."""
        assert ns in self.namespaces
        log = self.tmp / log_name
        with open(log, "wb") as out:
            proc = runner.spawn(argv, netns=ns, stdin=runner.DEVNULL, stdout=out,
                                stderr=runner.STDOUT, text=False)
        self.request.addfinalizer(lambda: runner.stop(proc, kill=True))
        deadline = time.monotonic() + timeout
        while ready not in log.read_text(errors="replace"):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"{argv[0]} did not get ready: {log.read_text(errors='replace')[-3000:]}")
            time.sleep(0.05)
        return proc


def start_avahi(lab, ns, iface):
    """avahi-daemon on `iface` only, publishing one static service, without D-Bus and
    with a private /run (its pid file and socket) and services folder."""
    role = ns.rsplit("-", 1)[1]
    command = avahi_command(lab.tmp / f"avahi-{role}", f"tessul-peer-{lab.tag}-{role}", iface,
                            [(f"tessul lab instrument {role}", "_http._tcp", HTTP_PORT)])
    return lab.start(ns, command, f"avahi-{role}.log",
                     f'Service "tessul lab instrument {role}"')


def start_minidlna(lab, ns, iface):
    """minidlnad bound to `iface`, with its own database, log and media folders."""
    for d in ("media", "db", "log"):
        (lab.tmp / d).mkdir()
    conf = lab.tmp / "minidlna.conf"
    conf.write_text(textwrap.dedent(f"""\
        port={HTTP_PORT}
        network_interface={iface}
        media_dir={lab.tmp / "media"}
        db_dir={lab.tmp / "db"}
        log_dir={lab.tmp / "log"}
        friendly_name=tessul lab
        inotify=no
        """))
    return lab.start(ns, ["minidlnad", "-d", "-f", str(conf), "-P", str(lab.tmp / "minidlna.pid")],
                     "minidlna.log", "Sending ssdp:alive")


def run_in(ns, code, timeout=60, **values):
    """Runs `code` with tessul in namespace `ns` and returns its `out` dict."""
    header = "import json, socket, threading, time\nimport tessul\nout = {}\n"
    return runner.report(code, header=header, values=values, timeout=timeout, netns=ns)


DISCOVER = """
listener = None
if LISTEN_ON:
    # The lab PC serves the probed port itself: a report of its own query would be a
    # match.
    listener = socket.create_server((LISTEN_ON, PORT))
    def accept():
        listener.settimeout(0.2)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                listener.accept()[0].close()
            except OSError:
                if listener.fileno() < 0:
                    return
    threading.Thread(target=accept, daemon=True).start()
d = tessul.TcpDiscovery(port=PORT, use_mdns=True, mdns_timeout_ms=1500, use_ssdp=True,
                        ssdp_timeout_ms=1500, subnets=["127.0.0.1/32"], use_arp_cache=False)
out["found"] = [[m.address, m.info.get("source")] for m in d.discover()]
if listener is not None:
    listener.close()
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("layout", ["no-gateway", "second-card", "own-query",
                                    "responder-on-the-lab-pc"])
def test_real_responders_are_found_on_every_interface_and_the_own_query_is_not(
        request, tmp_path, layout):
    _need("avahi-daemon", "minidlnad")
    lab = Lab(request, tmp_path)
    a, b = lab.namespace("a"), lab.namespace("b")
    va, vb = lab.link(a, A_ADDR, b, B_ADDR, "i")
    if layout == "second-card":
        c = lab.namespace("c")
        lab.link(a, A_OFFICE, c, C_ADDR, "o")
        ip("-n", a, "route", "add", "default", "via", C_ADDR)
    elif layout in ("own-query", "responder-on-the-lab-pc"):
        ip("-n", a, "route", "add", "default", "via", B_ADDR)
    routes = ip("-n", a, "route", "show").stdout
    assert ("default" in routes) == (layout != "no-gateway"), routes
    assert "224.0.0.0" not in routes and "239." not in routes, routes

    start_avahi(lab, b, vb)
    start_minidlna(lab, b, vb)
    expected = [[f"{B_ADDR}:{HTTP_PORT}", "mdns"], [f"{B_ADDR}:{HTTP_PORT}", "ssdp"]]
    if layout == "responder-on-the-lab-pc":
        start_avahi(lab, a, va)
        expected.insert(0, [f"{A_ADDR}:{HTTP_PORT}", "mdns"])
    listen = layout in ("own-query", "responder-on-the-lab-pc")
    report = run_in(a, DISCOVER, PORT=HTTP_PORT, LISTEN_ON=A_ADDR if listen else None)
    assert sorted(report["found"]) == expected, \
        (report, (tmp_path / "avahi-b.log").read_text()[-2000:])


TESSUL = shutil.which("tessul", path=os.path.dirname(sys.executable)) or "tessul"


@pytest.mark.timeout(120)
def test_command_line_shows_a_device_found_by_every_stage_once(request, tmp_path):
    """avahi-daemon and minidlna make B known to both multicast stages, and the sweep
    of its subnet finds it a third time: one row, its sources listed together."""
    _need("avahi-daemon", "minidlnad")
    lab = Lab(request, tmp_path)
    a, b = lab.namespace("a"), lab.namespace("b")
    _, vb = lab.link(a, A_ADDR, b, B_ADDR, "i")
    ip("-n", a, "route", "add", "default", "via", B_ADDR)  # one plain LAN
    start_avahi(lab, b, vb)
    start_minidlna(lab, b, vb)
    done = runner.run([TESSUL, "tcp", "--port", str(HTTP_PORT), "--mdns", "--ssdp", "--subnet", NET,
                       "--no-arp-cache"], timeout=60, netns=a, stdin=runner.DEVNULL)
    assert done.returncode == 0, done.stderr
    heading, *rows = done.stdout.splitlines()
    assert heading.split()[:3] == ["ADDRESS", "FOUND", "BY"]
    assert len(rows) == 1, done.stdout
    address, sources = rows[0].split()[:2]
    assert address == f"{B_ADDR}:{HTTP_PORT}"
    assert sources.split(",")[:2] == ["mdns", "ssdp"] and len(sources.split(",")) == 3
    assert "1 device found" in done.stderr and "warning" not in done.stderr


WARN = """
from support import runner
holder = None
if HOLD_5353:
    # Held without address reuse, as some other mDNS daemons do.
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 5353))
done = runner.run([TESSUL, "tcp", "--port", "9", "--subnet", "127.0.0.1/32", "--mdns", "--ssdp",
                   "-q"], timeout=30, stdin=runner.DEVNULL)
out["status"] = done.returncode
out["warnings"] = [line for line in done.stderr.splitlines() if "warning" in line]
d = tessul.TcpDiscovery(port=9, subnets=["127.0.0.1/32"], use_mdns=True, mdns_timeout_ms=200)
started = time.monotonic()
d.discover()
out["mdns_ran"] = time.monotonic() - started >= 0.2
"""


@pytest.mark.timeout(60)
@pytest.mark.parametrize("layout, hold, expected", [
    ("loopback-only", False,
     ["mDNS and SSDP cannot run: no network interface is up with multicast and an IPv4 address"]),
    ("one-link", True, ["mDNS cannot run: UDP port 5353 is held by a program that does not "
                        "share it (`ss -ulpn 'sport = :5353'` shows which)"]),
    ("one-link", False, []),
])
def test_command_line_warns_when_a_multicast_stage_cannot_run(request, tmp_path, layout, hold,
                                                              expected):
    """The warning says exactly when the library's stage cannot run (the mDNS window is
    not waited out then), even with -q."""
    _need()
    lab = Lab(request, tmp_path)
    a = lab.namespace("a")
    if layout == "one-link":
        lab.link(a, A_ADDR, lab.namespace("b"), B_ADDR, "i")
    report = run_in(a, WARN, TESSUL=TESSUL, HOLD_5353=hold)
    assert report["status"] == 0
    assert report["warnings"] == [f"tessul: warning: {w}" for w in expected]
    assert report["mdns_ran"] == (not expected)
