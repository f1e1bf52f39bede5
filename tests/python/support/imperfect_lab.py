"""A lab network with a slow, lossy link, for the tests and the bench.

Three namespaces: the scanner's, the wire's and the lab's. The scanner's end of one
veth pair and the lab's end of another are joined by the wire (support/wire.py), which
delays every frame by half the round trip and may drop a seeded share of them. The lab
holds the networks it is built with as local routes (every address is the lab's own,
so the kernel answers every ping and every connection), routed to it from the scanner.
In the `sparse` networks only the `live` hosts answer: nftables drops at the lab's input
whatever goes to the others, as an absent host would be; `nft_loss` drops that percentage of all frames at random in both directions
inside the lab (the kernel's own random numbers, not seeded).

Needs root, `ip` and `nft`; `ImperfectLab.unavailable()` says why it cannot be built.
Everything is removed by close() (or at the end of a `with` block).
"""

from __future__ import annotations

import ipaddress
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

SCANNER_ADDRESS = "10.230.0.1"
LAB_ADDRESS = "10.230.0.2"


def _run(args, *, input=None, timeout=20, check=True):
    done = subprocess.run(args, input=input, capture_output=True, text=True, timeout=timeout,
                          stdin=None if input is not None else subprocess.DEVNULL)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {done.stderr.strip()}")
    return done


class ImperfectLab:
    @staticmethod
    def unavailable() -> str | None:
        if os.geteuid() != 0:
            return "needs root for network namespaces and packet sockets"
        for tool in ("ip", "nft"):
            if shutil.which(tool) is None:
                return f"{tool} is not installed"
        return None

    def __init__(self, tag: str, nets: list[str], sparse: list[str] = (), live: list[str] = (), *,
                 delay_ms: float = 0.0, wire_loss: float = 0.0, seed: int = 1,
                 nft_loss: float = 0.0):
        self.tag = tag
        self.scanner = f"til-{tag}-s"
        self.wire_ns = f"til-{tag}-w"
        self.lab = f"til-{tag}-l"
        self.nets = list(nets)
        self.names: list[str] = []
        self.wire = None
        self.wire_counts = None
        self.listeners: list[subprocess.Popen] = []
        try:
            self._build(sparse, live, delay_ms, wire_loss, seed, nft_loss)
        except BaseException:
            self.close()
            raise

    def _ns(self, name):
        _run(["ip", "netns", "add", name])
        self.names.append(name)
        _run(["ip", "-n", name, "link", "set", "lo", "up"])

    def _build(self, sparse, live, delay_ms, wire_loss, seed, nft_loss):
        for name in (self.scanner, self.wire_ns, self.lab):
            self._ns(name)
        s0, w0, w1, l0 = (f"ti{self.tag}{x}" for x in ("s", "w", "x", "l"))
        _run(["ip", "link", "add", s0, "netns", self.scanner, "type", "veth", "peer", "name", w0,
              "netns", self.wire_ns])
        _run(["ip", "link", "add", l0, "netns", self.lab, "type", "veth", "peer", "name", w1,
              "netns", self.wire_ns])
        for ns in (self.scanner, self.wire_ns, self.lab):
            _run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"],
                 check=False)
        _run(["ip", "-n", self.scanner, "addr", "add", f"{SCANNER_ADDRESS}/24", "dev", s0])
        _run(["ip", "-n", self.lab, "addr", "add", f"{LAB_ADDRESS}/24", "dev", l0])
        for ns, dev in ((self.scanner, s0), (self.wire_ns, w0), (self.wire_ns, w1), (self.lab, l0)):
            _run(["ip", "-n", ns, "link", "set", dev, "up"])
        for dev in (w0, w1):
            _run(["ip", "-n", self.wire_ns, "link", "set", dev, "promisc", "on"])
        for net in self.nets:
            _run(["ip", "-n", self.scanner, "route", "add", net, "via", LAB_ADDRESS, "dev", s0])
            _run(["ip", "-n", self.lab, "route", "add", "local", net, "dev", "lo"])
        # Each end knows the other's link address for good: no ARP crosses the wire,
        # whose losses would otherwise slow the first probes by a second.
        mac = {}
        for ns, dev in ((self.scanner, s0), (self.lab, l0)):
            mac[dev] = json.loads(_run(["ip", "-j", "-n", ns, "link", "show", dev]).stdout)[0]["address"]
        _run(["ip", "-n", self.scanner, "neigh", "replace", LAB_ADDRESS, "lladdr", mac[l0],
              "dev", s0, "nud", "permanent"])
        _run(["ip", "-n", self.lab, "neigh", "replace", SCANNER_ADDRESS, "lladdr", mac[s0],
              "dev", l0, "nud", "permanent"])
        rules = ["table inet imperfect {"]
        if sparse:
            rules.append(f"  set live {{ type ipv4_addr; elements = {{ {', '.join(live) or '0.0.0.0'} }} }}")
        rules.append("  counter echoes { }")
        rules.append("  chain input {")
        rules.append("    type filter hook input priority -10;")
        if nft_loss:
            rules.append(f"    iifname \"{l0}\" numgen random mod 100 < {int(nft_loss)} drop")
        if sparse:
            rules.append(f"    ip daddr {{ {', '.join(sparse)} }} ip daddr != @live drop")
        rules.append("    icmp type echo-request counter name echoes")
        rules.append("  }")
        if nft_loss:
            rules.append("  chain output {")
            rules.append("    type filter hook output priority -10;")
            rules.append(f"    oifname \"{l0}\" numgen random mod 100 < {int(nft_loss)} drop")
            rules.append("  }")
        rules.append("}")
        _run(["ip", "netns", "exec", self.lab, "nft", "-f", "-"], input="\n".join(rules) + "\n")
        params = {"a": w0, "b": w1, "delay_ms": delay_ms / 2, "loss_percent": wire_loss,
                  "seed": seed}
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE.parent), env.get("PYTHONPATH")) if p)
        self.wire = subprocess.Popen(
            ["ip", "netns", "exec", self.wire_ns, sys.executable, "-m", "support.wire",
             json.dumps(params)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=env)
        line = self.wire.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"the wire did not start: {line!r} {self.wire.stderr.read()[-800:]}")
    def listen(self, hosts: list[str], port: int):
        """Listeners on `port` of each host in the lab, accepting and closing at once,
        until the lab is closed."""
        code = (
            "import select, socket, sys\n"
            "port = int(sys.argv[1])\n"
            "ls = []\n"
            "for h in sys.argv[2:]:\n"
            "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    s.bind((h, port)); s.listen(512); s.setblocking(False); ls.append(s)\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    r, _, _ = select.select(ls + [sys.stdin], [], [], 1.0)\n"
            "    if sys.stdin in r and not sys.stdin.readline():\n"
            "        break\n"
            "    for s in r:\n"
            "        if s is sys.stdin: continue\n"
            "        try:\n"
            "            while True: s.accept()[0].close()\n"
            "        except BlockingIOError: pass\n")
        proc = subprocess.Popen(["ip", "netns", "exec", self.lab, sys.executable, "-c", code,
                                 str(port), *hosts], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.listeners.append(proc)
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError(f"the listeners did not start: {proc.stderr.read()[-800:]}")

    def close(self):
        for proc in self.listeners:
            try:
                proc.communicate(input="", timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.listeners = []
        if self.wire is not None:
            try:
                out, _ = self.wire.communicate(input="", timeout=10)
                lines = out.strip().splitlines()
                self.wire_counts = json.loads(lines[-1]) if lines and lines[-1].startswith("{") else None
            except (subprocess.TimeoutExpired, ValueError):
                self.wire.kill()
                self.wire.wait()
            self.wire = None
        for name in reversed(self.names):
            _run(["ip", "netns", "del", name], check=False)
        self.names = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def spread_hosts(net: str, count: int, seed: int, avoid=()) -> list[str]:
    """`count` host addresses of `net` picked by a seeded sequence, away from the host
    numbers a sweep tries first (below .11 of any /24, and the avoided ones), sorted."""
    network = ipaddress.ip_network(net)
    import random

    rng = random.Random(seed)
    chosen: set[str] = set()
    hosts = list(network.hosts())
    while len(chosen) < count:
        h = rng.choice(hosts)
        if int(h) & 0xFF < 11 or int(h) & 0xFF > 250 or str(h) in avoid:
            continue
        chosen.add(str(h))
    return sorted(chosen, key=lambda h: int(ipaddress.ip_address(h)))
