"""TCP sweeps of a /16 on loopback: tessul.TcpDiscovery against a minimal epoll
connect loop in C++ (bench/epoll_scan.cpp), nmap and a plain asyncio scanner, and, on a
filtered lab in network namespaces, tessul with and without raw sockets against the
stateless scanners zmap and masscan.

Every tool gets the same settings: 500 attempts in flight, 50 ms to connect, 500 ms
for the exchange. The targets are the 65,534 hosts of 127.88.0.0/16 on one port, in
these settings (each picked with --only):

- refusing:  about 50 hosts listen (sockets bound to chosen 127.88.x.y), the rest refuse;
- accepting: every host accepts (a listener on 0.0.0.0);
- answering: every host answers a probe command with "OK\\r\\n" and closes;
- silent:    every host is silent, in a network namespace made for the purpose, where
             connects to 10.215.0.0/20 and /16 time out (root only);
- live:      every host of 10.217.0.0/16 answers ping and refuses, in a namespace where
             the /16 is local; tessul as root against tessul without raw sockets (root only);
- filtered:  every host of 10.219.0.0/16 answers ping, the port is dropped on all but 50,
             which accept; the /16 is local to a lab namespace and routed to it over a
             veth pair from a scanner's namespace; tessul as root and without raw
             sockets, zmap and masscan (root only);
- memory:    RSS and descriptors of a child sweeping 127.0.0.0/8 (refused port) for a
             while, cancelled with a CancellationToken.

The listeners are bench/epoll_serve.cpp; both C++ files are compiled with g++ -O2 by
the project's CMake (TESSUL_BUILD_BENCH) into build/bench. tessul runs in a child
without CAP_NET_RAW (capsh --drop=cap_net_raw when this process has it), because with
it tessul pre-filters the sweep with ICMP echo, which sees no loopback host alive; only
the live and filtered settings also run it as root. Figures are printed, with the goals
the team tracks, never enforced. No traffic leaves 127.0.0.0/8 or the namespaces the
script creates and removes.

    .venv/bin/python bench/tcp_sweep.py
        [--only refusing,accepting,answering,silent,live,filtered,memory]
        [--repeat 3] [--budget 20] [--slow-budget 60] [--memory-seconds 10]
        [--scanner-wait 1]
"""

import argparse
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import tcp_children
from common import (Skipped, add_sections_option, build_baselines, check_range,
                    child_env, chosen_sections, drop_raw_prefix, ip, namespaces_unavailable,
                    network_namespaces, raw_socket_allowed, set_up, tessul_location, verdict)
from support import runner

NET = "127.88.0.0/16"
HOSTS = 65534  # 127.88.0.1 .. 127.88.255.254
IN_FLIGHT = 500
CONNECT_MS = 50
IO_MS = 500
THREADS = 2  # of the epoll loop, and of the servers
LISTENERS = 50
PROBE = b"*IDN?\n"
REPLY = b"OK\r\n"
SILENT_NET = "10.215.0.0/16"
SILENT_SMALL = "10.215.0.0/20"
SILENT_GATEWAY = "10.216.0.2"  # the unreachable next hop; never a target
LIVE_NET = "10.217.0.0/16"  # a local route inside a namespace: every host is this one
FILTERED_NET = "10.219.0.0/16"  # local in the lab namespace, routed to it from the scanner's
FILTERED_LINK = ("10.218.0.1", "10.218.0.2")  # the scanner's and the lab's end of the veth pair
SECTIONS = ["refusing", "accepting", "answering", "silent", "live", "filtered", "memory"]

RATE_GOAL = 0.67  # tessul rate / epoll rate, at least
ANSWER_GOAL = 1.1  # tessul time / epoll time, at most
FLOOR_GOAL = 1.15  # tessul time / (N x connect time-out / in flight), at most
MEMORY_GOAL_MIB = 50
RAW_SPEEDUP_GOAL = 10  # tessul without raw sockets / tessul as root, at least
RAW_TIME_GOAL = 0.7  # seconds, tessul as root, at most

class Env:
    """What the runs need: the compiled tools, how to start a child without
    CAP_NET_RAW, the interpreter with tessul."""

    def __init__(self):
        self.python = sys.executable
        self.scan = self.serve = None
        self.compile_error = None
        self.capsh = shutil.which("capsh")
        self.nmap = shutil.which("nmap")
        self.zmap = shutil.which("zmap")
        self.masscan = shutil.which("masscan")
        self.need_drop = raw_socket_allowed()

    def compile(self):
        try:
            built = build_baselines(("epoll_scan", "epoll_serve"))
        except RuntimeError as e:
            self.compile_error = str(e)
            return
        self.scan, self.serve = built["epoll_scan"], built["epoll_serve"]

    def tessul_prefix(self):
        """The command prefix that drops CAP_NET_RAW, [] when it is not held, or None
        when it is held and cannot be dropped."""
        return drop_raw_prefix(self.capsh) if self.need_drop else []


def free_ports(count):
    """Ports below the ephemeral range that nothing on this machine has bound (on any
    address), so that connects to them are refused until the script listens."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rng = random.Random()
    ports = []
    for _ in range(400):
        if len(ports) == count:
            break
        p = rng.randrange(20000, max(20001, min(low, 32768)))
        if p in ports:
            continue
        s = socket.socket()
        try:
            s.bind(("0.0.0.0", p))
            ports.append(p)
        except OSError:
            pass
        finally:
            s.close()
    if len(ports) < count:
        raise RuntimeError("no free ports found")
    return ports


def cpu_seconds(pid):
    """User plus system time of a process so far, in seconds (None if unreadable)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


class Server:
    """bench/epoll_serve running; stats() reads its totals; close() stops it."""

    def __init__(self, env, port, reply=None, bind=(), netns=None):
        cmd = (["ip", "netns", "exec", netns] if netns else []) + [env.serve, str(port),
                                                                   str(THREADS)]
        if reply is not None:
            cmd += ["--reply", reply.decode("latin-1").encode("unicode_escape").decode()]
        for a in bind:
            cmd += ["--bind", a]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.close()
            raise RuntimeError(f"the server did not start: {line!r} {err}")

    def stats(self):
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        m = re.match(r"accepted=(\d+) answered=(\d+)", self.proc.stdout.readline())
        return (int(m[1]), int(m[2])) if m else (None, None)

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def run_tessul(env, cidr, port, budget, probe=None, netns=None, raw=False):
    """raw: keep CAP_NET_RAW (the ICMP pre-filter on), which this process must hold."""
    prefix = [] if raw else env.tessul_prefix()
    if prefix is None:
        return {"skip": "this process holds CAP_NET_RAW and capsh (libcap2-bin) is missing"}
    params = {"port": port, "subnets": [cidr], "budget": budget,
              "reply": REPLY.decode("latin-1"),
              "probe": probe.decode("latin-1") if probe is not None else None,
              "max_concurrent": IN_FLIGHT, "connect_timeout_ms": CONNECT_MS,
              "io_timeout_ms": IO_MS}
    return tcp_children.run_sweep(params, grace=40, netns=netns, prefix=prefix)


def run_epoll(env, cidr, port, budget, probe=None, netns=None):
    cmd = (["ip", "netns", "exec", netns] if netns else []) + [
        env.scan, "--list", "--io-timeout", str(IO_MS), cidr, str(port), str(IN_FLIGHT),
        str(CONNECT_MS), str(THREADS)]
    if probe is not None:
        cmd.append(probe.decode("latin-1").encode("unicode_escape").decode())
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=budget,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"timed_out": True, "elapsed": None, "found": None}
    lines = r.stdout.strip().splitlines()
    if r.returncode != 0 or not lines or not lines[-1].startswith("found="):
        return {"error": f"epoll_scan failed ({r.returncode}): {r.stderr.strip()[-800:]}"}
    fields = dict(kv.split("=", 1) for kv in lines[-1].split())
    hosts = lines[:-1]
    return {"elapsed": float(fields["elapsed"]), "found": int(fields["found"]),
            "timed_out_attempts": int(fields["timed_out"]), "failed": int(fields["failed"]),
            "hosts": hosts if len(hosts) <= 1000 else None, "timed_out": False}


def run_nmap(env, port, budget, net=NET, exclude="127.88.0.0,127.88.255.255", netns=None):
    if env.nmap is None:
        return {"skip": "nmap is not installed (Debian package nmap)"}
    cmd = (["ip", "netns", "exec", netns] if netns else []) + [
           env.nmap, "-sT", "-n", "-Pn", "-T5", "--min-parallelism", str(IN_FLIGHT),
           "--max-parallelism", str(IN_FLIGHT), "--max-retries", "0",
           "--initial-rtt-timeout", f"{CONNECT_MS}ms", "--max-rtt-timeout", f"{CONNECT_MS}ms",
           "--exclude", exclude, "--open", "-oG", "-", "-p", str(port), net]
    t0 = time.perf_counter()
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=budget,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"timed_out": True, "elapsed": None, "found": None}
    wall = time.perf_counter() - t0
    if r.returncode != 0:
        return {"error": f"nmap failed ({r.returncode}): {r.stderr.strip()[-800:]}"}
    hosts = sorted({m[1] for m in re.finditer(rf"Host: (\S+) .*Ports: {port}/open/", r.stdout)})
    scanned = re.search(r"scanned in ([\d.]+) seconds", r.stdout)
    return {"elapsed": float(scanned[1]) if scanned else wall, "wall": wall, "found": len(hosts),
            "hosts": hosts if len(hosts) <= 1000 else None, "timed_out": False}


def run_asyncio(env, port, budget):
    params = {"cidr": NET, "port": port, "in_flight": IN_FLIGHT, "connect_ms": CONNECT_MS,
              "budget": budget}
    out, why = tcp_children.child(tcp_children.asyncio_sweep, params, budget + 30)
    return {"error": why} if why is not None else out


def fmt_rate(targets, elapsed):
    return f"{targets / elapsed:>11,.0f}" if elapsed else f"{'-':>11}"


def rounds(kinds, repeat, deadline):
    """The orders in which the tools take turns: alternating, up to `repeat` rounds
    while the section's deadline allows."""
    for r in range(repeat):
        if r and time.monotonic() > deadline:
            return
        yield kinds if r % 2 == 0 else list(reversed(kinds))


def best_of(results):
    ok = [r for r in results if r.get("elapsed") is not None and not r.get("timed_out")
          and not r.get("error")]
    return min(ok, key=lambda r: r["elapsed"]) if ok else None


def describe(label, results, targets, expected=None, extra=""):
    """One table row: the best run's wall time, rate, hosts found; all runs' times
    in brackets."""
    if not results:
        return
    first = results[0]
    if first.get("skip"):
        print(f"  {label:<12} skipped: {first['skip']}")
        return
    errors = [r["error"] for r in results if r.get("error")]
    best = best_of(results)
    every = ", ".join("time-out" if r.get("timed_out") else
                      ("error" if r.get("error") else f"{r['elapsed']:.3f}") for r in results)
    if best is None:
        if errors:
            print(f"  {label:<12} error: {errors[0]}")
        else:
            found = results[0].get("found")
            part = f", {found:,} found before it" if found is not None else ""
            print(f"  {label:<12} time-out (bounded{part})")
        return
    founds = [r["found"] for r in results if r.get("found") is not None]
    low = min(founds)
    found_text = f"{best['found']:>7,}" + (f" (min {low:,})" if low != best["found"] else "")
    print(f"  {label:<12}{best['elapsed']:>9.3f}{fmt_rate(targets, best['elapsed'])}"
          f"   {found_text:<18}{extra}  [{every}]")
    for e in errors:
        print(f"    error in one run: {e}")
    if any(r.get("raw") for r in results):
        print("    warning: the tessul child could open a raw socket; its ICMP pre-filter "
              "was on and the figures mean little")


def mark_root_runs_without_raw(runs):
    """A run meant to hold raw-socket rights that could not open a raw socket is an
    error; the flag itself is dropped, since describe() warns only of unprivileged rows."""
    for r in runs:
        if r.get("raw") is False:
            r["error"] = "the child could not open a raw socket"
        r.pop("raw", None)


def header():
    print(f"  {'tool':<12}{'wall s':>9}{'targets/s':>11}   {'found':<18}")


# ---------------------------------------------------------------- sections


def section_refusing(env, args):
    port = free_ports(1)[0]
    rng = random.Random(20240613)
    numbers = {1, 65534} | set(rng.sample(range(2, 65534), LISTENERS - 2))
    listeners = sorted(f"127.88.{n >> 8}.{n & 255}" for n in numbers)
    print(f"\nrefusing: {NET} port {port}, {len(listeners)} listening hosts "
          f"(127.88.0.1, 127.88.255.254 and {len(listeners) - 2} random ones), the rest refusing")
    server = Server(env, port, bind=listeners)
    try:
        results = {"tessul": [], "epoll": []}
        deadline = time.monotonic() + 4 * args.budget
        for order in rounds(["epoll", "tessul"], args.repeat, deadline):
            for kind in order:
                if kind == "tessul":
                    results[kind].append(run_tessul(env, NET, port, args.slow_budget))
                else:
                    results[kind].append(run_epoll(env, NET, port, args.slow_budget))
        results["nmap"] = [run_nmap(env, port, args.slow_budget)]
        results["asyncio"] = [run_asyncio(env, port, args.slow_budget)]
    finally:
        server.close()
    header()
    expected = set(listeners)
    for label, kind in [("tessul", "tessul"), ("epoll loop", "epoll"), ("nmap", "nmap"),
                        ("asyncio", "asyncio")]:
        rs = results[kind]
        best = best_of(rs)
        extra = ""
        if best is not None and best.get("hosts") is not None:
            misses = [len(expected - set(r["hosts"])) for r in rs if r.get("hosts") is not None]
            extras = [len(set(r["hosts"]) - expected) for r in rs if r.get("hosts") is not None]
            extra = ("all listeners found" if max(misses) == 0 else
                     f"listeners MISSED: up to {max(misses)}")
            if max(extras):
                extra += f", {max(extras)} hosts that do not listen"
        describe(label, rs, HOSTS, extra=extra)
    if results["nmap"][0].get("wall"):
        print(f"  (nmap's time is its own 'scanned in'; wall time with start-up "
              f"{results['nmap'][0]['wall']:.3f} s)")
    rate_ratio(results)


def rate_ratio(results):
    t, e = best_of(results["tessul"]), best_of(results["epoll"])
    if t and e:
        ratio = e["elapsed"] / t["elapsed"]
        short = "" if ratio >= RATE_GOAL else f", {RATE_GOAL / ratio:.2f}x too slow"
        print(f"  tessul rate / epoll rate: {ratio:.2f}  (goal >= {RATE_GOAL}: "
              f"{verdict(ratio >= RATE_GOAL)}{short})")
    else:
        print("  tessul rate / epoll rate: not available")


def section_accepting(env, args):
    port = free_ports(1)[0]
    print(f"\naccepting: {NET} port {port}, every host accepting "
          f"(one listener on 0.0.0.0, {THREADS} threads, accepting and closing)")
    server = Server(env, port)
    cpu = {"tessul": [], "epoll": []}
    try:
        results = {"tessul": [], "epoll": []}
        deadline = time.monotonic() + 4 * args.budget
        for order in rounds(["epoll", "tessul"], args.repeat, deadline):
            for kind in order:
                c0 = server.cpu()
                if kind == "tessul":
                    r = run_tessul(env, NET, port, args.budget)
                else:
                    r = run_epoll(env, NET, port, args.budget + 5)
                c1 = server.cpu()
                results[kind].append(r)
                if c0 is not None and c1 is not None and r.get("elapsed"):
                    cpu[kind].append((c1 - c0, r["elapsed"]))
        results["nmap"] = [run_nmap(env, port, args.budget)]
        results["asyncio"] = [run_asyncio(env, port, args.budget)]
    finally:
        server.close()
    header()
    for label, kind in [("tessul", "tessul"), ("epoll loop", "epoll"), ("nmap", "nmap"),
                        ("asyncio", "asyncio")]:
        describe(label, results[kind], HOSTS)
    lost(results["tessul"], "host")
    rate_ratio(results)
    server_cpu(cpu)


def lost(results, what):
    founds = [r["found"] for r in results if r.get("found") is not None and not r.get("timed_out")]
    if not founds:
        return
    worst = HOSTS - min(founds)
    print(f"  tessul {what}s lost: {worst} in the worst of {len(founds)} runs "
          f"(goal 0: {verdict(worst == 0)})")


def server_cpu(cpu):
    pieces = []
    for kind, label in [("tessul", "tessul"), ("epoll", "epoll loop")]:
        if cpu[kind]:
            used, wall = min(cpu[kind], key=lambda x: x[1])
            pieces.append(f"{used:.2f} s in {wall:.2f} s of {label}")
    if pieces:
        print(f"  server CPU (both threads, best run): {'; '.join(pieces)}")


def section_answering(env, args):
    port = free_ports(1)[0]
    print(f"\nanswering: {NET} port {port}, every host answering {PROBE!r} with {REPLY!r} "
          f"and closing (one listener on 0.0.0.0, {THREADS} threads)")
    server = Server(env, port, reply=REPLY)
    cpu = {"tessul": [], "epoll": []}
    answered = {"tessul": [], "epoll": []}
    try:
        results = {"tessul": [], "epoll": []}
        deadline = time.monotonic() + 4 * args.budget
        for order in rounds(["epoll", "tessul"], args.repeat, deadline):
            for kind in order:
                c0, (_, a0) = server.cpu(), server.stats()
                if kind == "tessul":
                    r = run_tessul(env, NET, port, args.budget, probe=PROBE)
                    if r.get("found") is not None:
                        r["found"] = r["answers"]
                else:
                    r = run_epoll(env, NET, port, args.budget + 5, probe=PROBE)
                c1, (_, a1) = server.cpu(), server.stats()
                results[kind].append(r)
                if a0 is not None and a1 is not None:
                    answered[kind].append(a1 - a0)
                if c0 is not None and c1 is not None and r.get("elapsed"):
                    cpu[kind].append((c1 - c0, r["elapsed"]))
    finally:
        server.close()
    header()
    for label, kind in [("tessul", "tessul"), ("epoll loop", "epoll")]:
        describe(label, results[kind], HOSTS)
    odd = max((r.get("odd_answers") or 0 for r in results["tessul"]), default=0)
    if odd:
        print(f"    warning: tessul reported {odd} answers other than {REPLY!r}")
    print(f"  answers the server sent per run: tessul {answered['tessul']}, "
          f"epoll loop {answered['epoll']}")
    lost(results["tessul"], "answer")
    t, e = best_of(results["tessul"]), best_of(results["epoll"])
    if t and e:
        ratio = t["elapsed"] / e["elapsed"]
        over = "" if ratio <= ANSWER_GOAL else f", {ratio / ANSWER_GOAL:.2f}x over"
        print(f"  tessul time / epoll time: {ratio:.2f}x  (goal <= {ANSWER_GOAL}x: "
              f"{verdict(ratio <= ANSWER_GOAL)}{over})")
    server_cpu(cpu)


def silent_runs(env, args, ns, port):
    """The silent setting's runs inside the namespace `ns`: sets it up, checks that its
    connects time out, then times both sweeps. Raises Skipped when it cannot."""
    # A veth pair, both ends up inside the namespace; the sweep's net is routed through
    # a next hop with a made-up permanent MAC address, so every SYN leaves by v0,
    # reaches v1 addressed to another station, and is dropped there: no answer, no
    # error, one neighbour entry in all.
    set_up([["-n", ns, "link", "set", "lo", "up"],
            ["-n", ns, "link", "add", "v0", "type", "veth", "peer", "name", "v1"],
            ["-n", ns, "addr", "add", "10.216.0.1/24", "dev", "v0"],
            ["-n", ns, "link", "set", "v0", "up"],
            ["-n", ns, "link", "set", "v1", "up"],
            ["-n", ns, "neigh", "add", SILENT_GATEWAY, "lladdr", "02:00:00:00:00:02",
             "dev", "v0", "nud", "permanent"],
            ["-n", ns, "route", "add", SILENT_NET, "via", SILENT_GATEWAY, "dev", "v0"]])
    hosts = ["10.215.0.1", "10.215.3.7", "10.215.255.254"]
    check = subprocess.run(
        ["ip", "netns", "exec", ns, *runner.call(tcp_children.connects, port=port, hosts=hosts)],
        env=child_env(runtime_defaults=False), capture_output=True, text=True, timeout=20)
    ends = json.loads(check.stdout) if check.returncode == 0 else None
    if not ends or any(how != "timeout" for _, how, _ in ends):
        raise Skipped(f"connects in the namespace do not time out: {ends or check.stderr}")
    print("  check: connects to " + ", ".join(h for h, _, _ in ends) +
          " time out (0.3 s each, no error)")
    results = {}
    deadline = time.monotonic() + 4 * args.budget
    small = {"tessul": [], "epoll": []}
    for order in rounds(["epoll", "tessul"], args.repeat, deadline):
        for kind in order:
            run = run_tessul if kind == "tessul" else run_epoll
            small[kind].append(run(env, SILENT_SMALL, port, args.budget, netns=ns))
    results[SILENT_SMALL] = small
    big = {"tessul": [], "epoll": []}
    for kind in ["epoll", "tessul"]:
        run = run_tessul if kind == "tessul" else run_epoll
        big[kind].append(run(env, SILENT_NET, port, args.budget, netns=ns))
    results[SILENT_NET] = big
    return results


def section_silent(env, args):
    print(f"\nsilent: {SILENT_SMALL} and {SILENT_NET}, every host silent, inside a network "
          "namespace the script creates")
    reason = namespaces_unavailable()
    if reason:
        print(f"  skipped: {reason}")
        return
    port = free_ports(1)[0]
    ns = f"tessul-bench-{os.getpid()}"
    try:
        with network_namespaces(ns):
            results = silent_runs(env, args, ns, port)
    except Skipped as e:
        print(f"  skipped: {e}")
        return
    for cidr, rs in results.items():
        n = 4094 if cidr == SILENT_SMALL else HOSTS
        floor = n * CONNECT_MS / 1000 / IN_FLIGHT
        # No sweep can beat this: every attempt lasts the whole time-out and at most
        # IN_FLIGHT run at once, so some of them run ceil(n / IN_FLIGHT) in a row.
        rounds_in_a_row = -(-n // IN_FLIGHT)
        bound = rounds_in_a_row * CONNECT_MS / 1000
        print(f"  {cidr}: {n:,} hosts, floor {n:,} x {CONNECT_MS} ms / {IN_FLIGHT} = {floor:.3f} s; "
              f"lower bound {rounds_in_a_row} attempts in a row x {CONNECT_MS} ms = {bound:.3f} s")
        header()
        for label, kind in [("tessul", "tessul"), ("epoll loop", "epoll")]:
            best = best_of(rs[kind])
            extra = (f"{best['elapsed'] / floor:.3f}x floor, {best['elapsed'] / bound:.3f}x bound"
                     if best else "")
            if kind == "epoll" and best and best.get("timed_out_attempts") is not None:
                extra += f", {best['timed_out_attempts']:,} attempts timed out"
            describe(label, rs[kind], n, extra=extra)
        t = best_of(rs["tessul"])
        if t:
            ratio = t["elapsed"] / floor
            over = "" if ratio <= FLOOR_GOAL else f", {ratio / FLOOR_GOAL:.2f}x over"
            print(f"  tessul / floor: {ratio:.3f}x  (goal <= {FLOOR_GOAL}x: "
                  f"{verdict(ratio <= FLOOR_GOAL)}{over})")


def section_live(env, args):
    print(f"\nlive: {LIVE_NET}, every host alive (a local route in a network namespace the "
          "script creates: the kernel answers every ping) and the port closed")
    if os.geteuid() != 0 or not env.need_drop:
        print("  skipped: needs root, with CAP_NET_RAW, for the namespace and the raw socket")
        return
    if shutil.which("ip") is None:
        print("  skipped: ip (iproute2) not found")
        return
    port = free_ports(1)[0]
    ns = f"tessul-bench-live-{os.getpid()}"
    results = {"root": [], "noraw": []}
    try:
        with network_namespaces(ns):
            set_up([["-n", ns, "link", "set", "lo", "up"],
                    ["-n", ns, "route", "add", "local", LIVE_NET, "dev", "lo"]])
            deadline = time.monotonic() + 4 * args.budget
            for order in rounds(["noraw", "root"], args.repeat, deadline):
                for kind in order:
                    results[kind].append(run_tessul(env, LIVE_NET, port, args.budget,
                                                    netns=ns, raw=kind == "root"))
            base = LIVE_NET.rsplit(".", 2)[0]
            results["nmap"] = [run_nmap(env, port, args.budget, net=LIVE_NET,
                                        exclude=f"{base}.0.0,{base}.255.255", netns=ns)]
    except Skipped as e:
        print(f"  skipped: {e}")
        return
    mark_root_runs_without_raw(results["root"])
    header()
    for label, kind in [("tessul root", "root"), ("tessul", "noraw"), ("nmap -sT", "nmap")]:
        describe(label, results[kind], HOSTS)
    t, u, n = best_of(results["root"]), best_of(results["noraw"]), best_of(results["nmap"])
    if t and u:
        print(f"  tessul root / tessul without raw sockets: {t['elapsed'] / u['elapsed']:.2f}x "
              "(the ICMP pre-filter pings all 65,534 hosts and waits its window, then probes all)")
    if t and n:
        print(f"  tessul root / nmap -sT: {t['elapsed'] / n['elapsed']:.2f}x")


def filtered_lab(env, scan_ns, lab_ns, port, open_hosts):
    """Builds the filtered lab in the two (empty) namespaces: the scanner's end s0 of a
    veth pair, the /16 routed behind the lab's end l0, where the whole /16 is local (the
    kernel answers every ping) and an nft rule drops SYNs to the port except to the open
    hosts. Returns the MAC address of l0, the scanner's next hop. Raises Skipped when
    it cannot."""
    scanner, lab = FILTERED_LINK
    set_up([["-n", scan_ns, "link", "set", "lo", "up"],
            ["-n", lab_ns, "link", "set", "lo", "up"],
            ["link", "add", "s0", "netns", scan_ns, "type", "veth", "peer", "name", "l0",
             "netns", lab_ns],
            ["-n", scan_ns, "addr", "add", f"{scanner}/24", "dev", "s0"],
            ["-n", lab_ns, "addr", "add", f"{lab}/24", "dev", "l0"],
            ["-n", scan_ns, "link", "set", "s0", "up"],
            ["-n", lab_ns, "link", "set", "l0", "up"],
            ["-n", scan_ns, "route", "add", FILTERED_NET, "via", lab, "dev", "s0"],
            ["-n", lab_ns, "route", "add", "local", FILTERED_NET, "dev", "lo"]],
           what="the filtered lab")
    # The counters tell what reached the lab in each run: echo requests, and SYNs to the
    # port (first sends and resends alike).
    rules = ("table inet lab {\n"
             f"  set open {{ type ipv4_addr; elements = {{ {', '.join(open_hosts)} }} }}\n"
             "  counter echoes { }\n"
             "  counter syns { }\n"
             "  chain input {\n"
             "    type filter hook input priority 0;\n"
             "    icmp type echo-request counter name echoes\n"
             f"    tcp dport {port} tcp flags & (syn | ack) == syn counter name syns\n"
             f"    tcp dport {port} ip daddr != @open drop\n"
             "  }\n}\n")
    r = subprocess.run(["ip", "netns", "exec", lab_ns, "nft", "-f", "-"], input=rules,
                       capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise Skipped(f"nft failed in the lab: {r.stderr.strip()}")
    link = json.loads(ip("-j", "-n", lab_ns, "link", "show", "l0").stdout)
    return link[0]["address"]


def lab_counters(lab_ns):
    """The lab's counters as {"echoes": packets, "syns": packets}, or None."""
    try:
        r = subprocess.run(["ip", "netns", "exec", lab_ns, "nft", "-j", "list", "counters",
                            "table", "inet", "lab"], capture_output=True, text=True,
                           timeout=10)
        items = json.loads(r.stdout)["nftables"]
        return {i["counter"]["name"]: i["counter"]["packets"] for i in items if "counter" in i}
    except (OSError, subprocess.SubprocessError, ValueError, KeyError, TypeError):
        return None


def check_filtered_lab(env, scan_ns, port, open_hosts):
    """Raises Skipped unless two filtered hosts and two open ones answer ping, the open
    ones accept and connects to the filtered ones time out."""
    filtered = ["10.219.0.2", "10.219.128.77"]
    filtered = [h for h in filtered if h not in open_hosts][:2]
    sample = filtered + open_hosts[:2]
    r = subprocess.run(
        ["ip", "netns", "exec", scan_ns, *runner.call(tcp_children.pings_and_connects, port=port,
                                                     hosts=sample)],
        env=child_env(runtime_defaults=False), capture_output=True, text=True, timeout=30)
    ends = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None
    want = {h: "timeout" for h in filtered} | {h: "connected" for h in open_hosts[:2]}
    if not ends or any(not pinged or want[h] != how for h, pinged, how in ends):
        raise Skipped(f"the lab is not as built: {ends or r.stderr.strip()[-400:]}")
    print(f"  check: {', '.join(filtered)} answer ping, connects time out (0.3 s); "
          f"{', '.join(open_hosts[:2])} answer ping and accept")


def scanner_version(cmd):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return "version unknown"
    lines = [line.strip() for line in (r.stdout + r.stderr).splitlines() if line.strip()]
    return lines[0] if lines else "version unknown"


def run_scanner(cmd, budget, netns, addresses):
    """Runs zmap or masscan in the scanner's namespace, timed from outside (start-up
    and its closing wait included); the hosts are what `addresses` finds in its output."""
    t0 = time.perf_counter()
    try:
        r = subprocess.run(["ip", "netns", "exec", netns, *cmd], capture_output=True,
                           text=True, timeout=budget, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"timed_out": True, "elapsed": None, "found": None}
    elapsed = time.perf_counter() - t0
    if r.returncode != 0:
        return {"error": f"{cmd[0]} failed ({r.returncode}): {r.stderr.strip()[-800:]}"}
    hosts = sorted(set(addresses(r.stdout)))
    return {"elapsed": elapsed, "found": len(hosts), "hosts": hosts, "timed_out": False}


def run_zmap(env, scan_ns, mac, port, budget, wait, blocklist):
    cmd = [env.zmap, "-q", "--disable-syslog", "-i", "s0", "-S", FILTERED_LINK[0], "-G", mac,
           "-b", blocklist, "-p", str(port), "-r", "0", "-c", str(wait), "-o", "-",
           FILTERED_NET]
    return run_scanner(cmd, budget, scan_ns,
                       lambda out: re.findall(r"^(\d+\.\d+\.\d+\.\d+)$", out, re.M))


def run_masscan(env, scan_ns, lab_ns, mac, port, budget, wait):
    base = FILTERED_NET.rsplit(".", 2)[0]
    cmd = [env.masscan, "-e", "s0", "--adapter-ip", FILTERED_LINK[0], "--router-mac", mac,
           "-p", str(port), "--rate", "10000000", "--wait", str(wait),
           "--exclude", f"{base}.0.0,{base}.255.255", "-oL", "-", FILTERED_NET]
    # A UDP datagram to the scanner's end of the link every 50 ms while masscan runs:
    # masscan ends its wait only when its receive loop sees a frame arrive.
    ticker = subprocess.Popen(["ip", "netns", "exec", lab_ns,
                               *runner.call(tcp_children.tick, address=FILTERED_LINK[0],
                                            seconds=budget + 5)],
                              env=child_env(runtime_defaults=False),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        return run_scanner(cmd, budget, scan_ns, lambda out: re.findall(
            rf"^open tcp {port} (\S+) ", out, re.M))
    finally:
        ticker.kill()
        ticker.wait()


def filtered_runs(env, args, scan_ns, lab_ns, port, open_hosts, kinds):
    """The filtered setting's runs in the two (empty) namespaces: builds the lab, starts
    the listener, checks the lab, then the tools take turns. Returns their results by
    kind; the listener and the blocklist file are gone when it returns."""
    results = {k: [] for k in ("noraw", "root", "zmap", "masscan")}
    base = FILTERED_NET.rsplit(".", 2)[0]
    mac = filtered_lab(env, scan_ns, lab_ns, port, open_hosts)
    server = Server(env, port, netns=lab_ns)
    blocklist = Path(f"/tmp/tessul-bench-blocklist-{os.getpid()}")
    try:
        check_filtered_lab(env, scan_ns, port, open_hosts)
        # zmap's own list blocks 10.0.0.0/8; this one leaves out only the network and
        # broadcast addresses, as the other tools do.
        blocklist.write_text(f"{base}.0.0/32\n{base}.255.255/32\n")
        deadline = time.monotonic() + 6 * args.budget
        for order in rounds(kinds, args.repeat, deadline):
            for kind in order:
                before = lab_counters(lab_ns)
                if kind in ("noraw", "root"):
                    r = run_tessul(env, FILTERED_NET, port, args.budget, netns=scan_ns,
                                   raw=kind == "root")
                elif kind == "zmap":
                    r = run_zmap(env, scan_ns, mac, port, args.budget, args.scanner_wait,
                                 str(blocklist))
                else:
                    r = run_masscan(env, scan_ns, lab_ns, mac, port, args.budget,
                                    args.scanner_wait)
                after = lab_counters(lab_ns)
                if before and after:
                    r["seen"] = {k: after[k] - before.get(k, 0) for k in after}
                results[kind].append(r)
    finally:
        server.close()
        blocklist.unlink(missing_ok=True)
    return results


def section_filtered(env, args):
    print(f"\nfiltered: {FILTERED_NET}, every host alive (local in a lab namespace, routed "
          f"there over a veth pair from the scanner's namespace), the port dropped by nft on "
          f"all but {LISTENERS} hosts, which accept")
    missing = [name for name, path in [("ip (iproute2)", shutil.which("ip")),
                                       ("nft (nftables)", shutil.which("nft"))] if not path]
    if os.geteuid() != 0 or not env.need_drop:
        print("  skipped: needs root, with CAP_NET_RAW, for the namespaces and raw sockets")
        return
    if missing:
        print(f"  skipped: {', '.join(missing)} not found")
        return
    port = free_ports(1)[0]
    rng = random.Random(20261215)
    numbers = {1, 65534} | set(rng.sample(range(2, 65534), LISTENERS - 2))
    base = FILTERED_NET.rsplit(".", 2)[0]
    open_hosts = sorted((f"{base}.{n >> 8}.{n & 255}" for n in numbers),
                        key=lambda h: tuple(int(x) for x in h.split(".")))
    scan_ns = f"tessul-bench-scan-{os.getpid()}"
    lab_ns = f"tessul-bench-lab-{os.getpid()}"
    kinds = ["noraw", "root"] + [k for k in ("zmap", "masscan") if getattr(env, k)]
    for name in ("zmap", "masscan"):
        tool = getattr(env, name)
        print(f"  {name}: " + (scanner_version([tool, "--version"]) if tool else
                               f"skipped, not installed (Debian package {name})"))
    try:
        with network_namespaces(scan_ns, lab_ns):
            results = filtered_runs(env, args, scan_ns, lab_ns, port, open_hosts, kinds)
    except Skipped as e:
        print(f"  skipped: {e}")
        return
    mark_root_runs_without_raw(results["root"])
    expected = set(open_hosts)
    header()
    for label, kind in [("tessul root", "root"), ("tessul", "noraw"), ("zmap", "zmap"),
                        ("masscan", "masscan")]:
        if kind in ("zmap", "masscan") and not getattr(env, kind):
            print(f"  {label:<12} skipped: not installed (Debian package {kind})")
            continue
        rs = results[kind]
        checked = [r for r in rs if r.get("hosts") is not None and not r.get("error")]
        misses = [len(expected - set(r["hosts"])) for r in checked]
        extras = [len(set(r["hosts"]) - expected) for r in checked]
        extra = ""
        if checked:
            extra = ("all found in every run" if max(misses) == 0 else
                     f"MISSED: {misses} per run")
            if max(extras):
                extra += f", {max(extras)} hosts that do not accept"
        describe(label, rs, HOSTS, extra=extra)
        if checked and max(misses):
            worst = max(checked, key=lambda r: len(expected - set(r["hosts"])))
            gone = sorted(expected - set(worst["hosts"]))
            print(f"    missed in the worst run: {', '.join(gone[:8])}"
                  f"{', ...' if len(gone) > 8 else ''}")
        seen = [r["seen"] for r in rs if r.get("seen")]
        if seen:
            print(f"    reached the lab per run: echo requests "
                  f"{[x.get('echoes') for x in seen]}, SYNs {[x.get('syns') for x in seen]}")
    filtered_ratios(results, expected)


def filtered_ratios(results, expected):
    def every_found(kind):
        rs = results[kind]
        return bool(rs) and all(r.get("hosts") is not None and not r.get("error")
                                and not r.get("timed_out") and expected <= set(r["hosts"])
                                for r in rs)
    t, u = best_of(results["root"]), best_of(results["noraw"])
    all_found = every_found("root")
    if t and u:
        speedup = u["elapsed"] / t["elapsed"]
        met = speedup >= RAW_SPEEDUP_GOAL and t["elapsed"] < RAW_TIME_GOAL and all_found
        print(f"  tessul root / tessul without raw sockets: {t['elapsed'] / u['elapsed']:.3f}x, "
              f"{speedup:.1f}x faster (goal >= {RAW_SPEEDUP_GOAL}x faster, under "
              f"{RAW_TIME_GOAL} s, all {len(expected)} found in every run: {verdict(met)})")
    else:
        print("  tessul root / tessul without raw sockets: not available")
    for name in ("zmap", "masscan"):
        s = best_of(results[name])
        if t and s:
            ratio = t["elapsed"] / s["elapsed"]
            met = ratio < 1 and all_found
            note = "" if every_found(name) else f"; {name} missed hosts, so its time is no anchor"
            print(f"  tessul root / {name}: {ratio:.2f}x  (goal < 1, all found in every run: "
                  f"{verdict(met)}{note})")


def section_memory(env, args):
    port = free_ports(1)[0]
    print(f"\nmemory: tessul sweeping 127.0.0.0/8 port {port} (refused) in a thread, "
          f"cancelled after {args.memory_seconds} s; RSS from /proc/self/status")
    prefix = env.tessul_prefix()
    if prefix is None:
        print("  skipped: this process holds CAP_NET_RAW and capsh (libcap2-bin) is missing")
        return
    params = {"port": port, "in_flight": IN_FLIGHT, "connect_ms": CONNECT_MS, "io_ms": IO_MS,
              "seconds": args.memory_seconds}
    out, why = tcp_children.child(tcp_children.memory, params, args.memory_seconds + 40,
                                  prefix=prefix)
    if why is not None:
        print(f"  error: {why}")
        return
    if out.get("raw"):
        print("  warning: the child could open a raw socket; the ICMP pre-filter was on")
    if out.get("error"):
        print(f"  error in the sweep: {out['error']}")
    base = out["before"]["rss"]
    mib = lambda kib: kib / 1024  # noqa: E731
    first = out["samples"][0][1]
    print(f"  RSS before the sweep: {mib(base):.1f} MiB")
    print("  RSS growth over it (s: MiB): " + ", ".join(
        f"{t:g}: {mib(k - base):+.1f}" for t, k in out["samples"]))
    end = out["after"]["rss"]
    growth = mib(end - base)
    print(f"  growth after the first chunk (0.25 s): {mib(first - base):+.1f} MiB; at the end: "
          f"{growth:+.1f} MiB (goal < {MEMORY_GOAL_MIB} MiB: {verdict(growth < MEMORY_GOAL_MIB)}); "
          f"from the first sample to the end: {mib(end - first):+.1f} MiB")
    if out["stopped"]:
        print(f"  stopped {out['stop_latency'] * 1000:.0f} ms after cancel(), "
              f"{out['found']} matches")
    else:
        print("  warning: the sweep did not stop within 15 s of cancel()")
    b, d, a, l = out["before"], out["during"], out["after"], out["later"]
    print(f"  open descriptors: before {b['fds']}, during {d['fds']}, right after {a['fds']}, "
          f"1 s later {l['fds']} ({'the same as before' if l['fds'] == b['fds'] else 'DIFFERENT from before'})")
    print(f"  threads: before {b['threads']}, during {d['threads']}, right after {a['threads']}, "
          f"1 s later {l['threads']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_sections_option(parser, SECTIONS)
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds of tessul and the epoll loop (1 to 5), best kept")
    parser.add_argument("--budget", type=float, default=20.0,
                        help="seconds one tool run may take before it counts as a time-out "
                             "(5 to 30)")
    parser.add_argument("--slow-budget", type=float, default=60.0,
                        help="the same for the refusing setting, where nmap and asyncio "
                             "should finish (10 to 90)")
    parser.add_argument("--memory-seconds", type=int, default=10,
                        help="seconds the memory sweep runs before it is cancelled (2 to 30)")
    parser.add_argument("--scanner-wait", type=int, default=1,
                        help="seconds zmap and masscan keep listening after their last "
                             "SYN in the filtered setting (0 to 10)")
    args = parser.parse_args()
    chosen = chosen_sections(parser, args.only, SECTIONS)
    check_range(parser, "--repeat", args.repeat, 1, 5)
    check_range(parser, "--budget", args.budget, 5, 30, "seconds")
    check_range(parser, "--slow-budget", args.slow_budget, 10, 90, "seconds")
    check_range(parser, "--memory-seconds", args.memory_seconds, 2, 30)
    check_range(parser, "--scanner-wait", args.scanner_wait, 0, 10, "seconds")

    started = time.monotonic()
    env = Env()
    print(f"interpreter: {env.python} (Python {sys.version.split()[0]}); tessul: "
          f"{tessul_location(env.python)}")
    if env.nmap:
        v = subprocess.run([env.nmap, "--version"], capture_output=True, text=True, timeout=20)
        print(f"nmap: {v.stdout.splitlines()[0] if v.stdout else env.nmap}")
    else:
        print("nmap: skipped, not installed (Debian package nmap)")
    if env.need_drop:
        how = ("in a child started by capsh --drop=cap_net_raw" if env.capsh else
               "NOT AT ALL: capsh (libcap2-bin) is missing, so its runs are skipped")
        print(f"this process may open raw sockets: tessul runs {how}")
    print(f"every tool: {IN_FLIGHT} in flight, connect {CONNECT_MS} ms, io {IO_MS} ms; "
          f"epoll loop and servers {THREADS} threads; {os.cpu_count()} CPUs")
    env.compile()
    if env.compile_error:
        print(f"skipped all but memory: {env.compile_error}")
        chosen = [s for s in chosen if s == "memory"]
    runs = {"refusing": section_refusing, "accepting": section_accepting,
            "answering": section_answering, "silent": section_silent,
            "live": section_live, "filtered": section_filtered,
            "memory": section_memory}
    for name in chosen:
        try:
            runs[name](env, args)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            print(f"  error: {e}")
    print(f"\ntotal {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
