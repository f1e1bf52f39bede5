"""What a whole tessul.TcpDiscovery run costs beyond its parts, and what the run
modes add to a large sweep.

- run: a run with a silent preferred host, mDNS and SSDP windows and a small sweep,
  inside two network namespaces the script creates and removes (root only). Its wall
  time is set against the preferred attempt, the two windows and the sweep, each of
  the two timed on its own in runs without the other stages; what is left is the
  orchestration's overhead (socket set-up, probing the hosts the stages reported).
- modes: the refusing loopback sweep of tcp_sweep.py (127.88.0.0/16, 50 listeners,
  the rest refusing) through discover(), discover_streaming(cb) and
  `await discover_async()`, in a child without CAP_NET_RAW.

Figures are printed, with the goals the team tracks, never enforced. No traffic
leaves 127.0.0.0/8 or the namespaces the script creates; mDNS and SSDP are only ever
sent inside them.

    .venv/bin/python bench/tcp_run.py [--only run,modes] [--repeat 7] [--window-ms 500]
        [--budget 40]
"""

import argparse
import json
import os
import random
import select
import socket
import statistics
import subprocess
import sys
import time

import tcp_children
from common import (Skipped, add_sections_option, check_range, child_env, chosen_sections,
                    drop_raw_prefix, namespaces_unavailable, network_namespaces, set_up,
                    tessul_location, verdict)
from support import TESTS
from tcp_sweep import CONNECT_MS, IN_FLIGHT, IO_MS, LISTENERS, NET, free_ports

PEERS_SCRIPT = TESTS / "support" / "multicast_peers.py"
SECTIONS = ["run", "modes"]

OVERHEAD_GOAL = 0.05  # of the two windows, at most
MODE_GOAL = 1.10  # mode time / discover() time, at most

# The run setting: namespace A (where tessul runs) and B (the device and the two
# responders), joined by a veth pair. The preferred host has a permanent neighbour
# entry with a made-up MAC address, so its SYNs leave A and are dropped at B's end:
# it never answers and never refuses, and the attempt lasts the connect time-out.
RUN_NET = "10.218.0.0/24"
RUN_A = "10.218.0.1"
RUN_DEVICE = "10.218.0.20"
RUN_SWEEP = "10.218.0.16/28"  # .17 to .30: the device and 13 absent hosts
RUN_PREFERRED = "10.218.0.99"
RUN_PREFERRED_MAC = "02:00:00:00:00:63"
RUN_CONNECT_MS = 100
PROBE = b"ID?\n"

def read_json_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise RuntimeError(f"the responder did not answer within {timeout} s")
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError(f"the responder ended: {proc.stderr.read()[-800:]}")
    return json.loads(line)


def fmt_times(ts):
    return ", ".join(f"{t * 1000:.0f}" for t in ts)


# ---------------------------------------------------------------- run


def section_run(args):
    window = args.window_ms
    print(f"\nrun: preferred host (silent, connect {RUN_CONNECT_MS} ms), mDNS and SSDP windows "
          f"of {window} ms each, sweep of {RUN_SWEEP}; inside network namespaces the script "
          "creates")
    reason = namespaces_unavailable(plural=True)
    if reason:
        print(f"  skipped: {reason}")
        return
    if not PEERS_SCRIPT.is_file():
        print(f"  skipped: {PEERS_SCRIPT} not found")
        return
    tag = f"{os.getpid() % 100000}{random.randrange(1000):03d}"
    a, b = f"tessul-run-{tag}-a", f"tessul-run-{tag}-b"
    va, vb = f"trn{tag}a", f"trn{tag}b"
    try:
        with network_namespaces(a, b):
            set_up([["link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b],
                    ["-n", a, "link", "set", "lo", "up"],
                    ["-n", b, "link", "set", "lo", "up"],
                    ["-n", a, "addr", "add", f"{RUN_A}/24", "dev", va],
                    ["-n", b, "addr", "add", f"{RUN_DEVICE}/24", "dev", vb],
                    ["-n", a, "link", "set", va, "up"],
                    ["-n", b, "link", "set", vb, "up"],
                    ["-n", a, "route", "add", "224.0.0.0/4", "dev", va],
                    ["-n", a, "neigh", "add", RUN_PREFERRED, "lladdr", RUN_PREFERRED_MAC,
                     "dev", va, "nud", "permanent"]], what="the namespaces")
            ran = run_in_namespaces(args, a, b)
    except Skipped as e:
        print(f"  skipped: {e}")
        return
    if ran:
        report_run(*ran, window)


def run_in_namespaces(args, a, b):
    """The responder in `b`, the timed runs in `a`; returns what the child and the
    responder saw and the responder's port, or None when it printed an error."""
    responder = None
    try:
        config = {"iface": RUN_DEVICE, "tcp_hosts": [RUN_DEVICE], "lifetime": 4 * args.budget,
                  "mdns_answers": 2, "ssdp_answers": 3}
        responder = subprocess.Popen(
            ["ip", "netns", "exec", b, sys.executable, str(PEERS_SCRIPT), json.dumps(config)],
            env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        first = read_json_line(responder, 30)
        if "error" in first:
            print(f"  error: the responder: {first['error']}")
            return None
        port = first["port"]
        params = {"port": port, "sweep": RUN_SWEEP, "preferred": RUN_PREFERRED,
                  "connect_ms": RUN_CONNECT_MS, "window_ms": args.window_ms,
                  "rounds": args.repeat, "budget": args.budget, "probe": PROBE.decode()}
        out = run_child(tcp_children.run_configurations, params, 2 * args.budget + 30,
                        netns=a)
        if out is None:
            return None
        responder.stdin.write("stats\n")
        responder.stdin.flush()
        seen = read_json_line(responder, 10)
    finally:
        if responder is not None and responder.poll() is None:
            try:
                responder.stdin.close()
                responder.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                responder.kill()
                responder.wait(5)
    return out, seen, port


def run_child(function, params, timeout, **where):
    """Runs a timing child (a function of tcp_children) to its end, without this
    process's tessul runtime settings; its result, or None once it printed why there is
    none."""
    out, why = tcp_children.child(function, params, timeout, runtime_defaults=True, **where)
    if why is not None:
        print(f"  error: {why}")
    return out


def report_run(out, seen, port, window):
    times = out["times"]
    rounds = len(times["whole"])
    device = f"{RUN_DEVICE}:{port}"
    whole_found = out["found"]["whole"]
    print(f"  tessul ran {'with' if out['raw'] else 'without'} a raw ICMP socket "
          f"({'the sweep is narrowed by ICMP echo' if out['raw'] else 'full sweep'}); "
          f"{rounds} rounds after a warm-up; the responder got {len(seen['mdns'])} mDNS "
          f"queries and {len(seen['ssdp'])} SSDP searches")
    expected = [[device, "mdns"], [device, "ssdp"]]
    if whole_found != expected:
        print(f"    warning: the whole run found {whole_found}, expected {expected}")
    for k in ("sweep", "preferred+sweep"):
        if [a for a, _ in out["found"][k]] != [device]:
            print(f"    warning: the run '{k}' found {out['found'][k]}, expected {device}")
    print(f"  {'configuration':<18}{'best ms':>9}{'median ms':>11}   all (ms)")
    for k in ("sweep", "preferred+sweep", "whole"):
        ts = times[k]
        print(f"  {k:<18}{min(ts) * 1000:>9.1f}{statistics.median(ts) * 1000:>11.1f}   "
              f"[{fmt_times(ts)}]")
    windows = 2 * window / 1000
    for label, pick in (("best", min), ("median", statistics.median)):
        sweep = pick(times["sweep"])
        preferred = pick(times["preferred+sweep"]) - sweep
        whole = pick(times["whole"])
        expected_s = preferred + windows + sweep
        overhead = whole - expected_s
        share = overhead / windows
        print(f"  {label:>6}: whole {whole * 1000:.1f} ms = preferred attempt "
              f"{preferred * 1000:.1f} + windows {windows * 1000:.0f} + sweep "
              f"{sweep * 1000:.1f} + overhead {overhead * 1000:+.1f} ms; overhead / windows "
              f"{share * 100:+.1f}% (goal < {OVERHEAD_GOAL * 100:.0f}%: "
              f"{verdict(share < OVERHEAD_GOAL)})")


# ---------------------------------------------------------------- modes


def section_modes(args):
    port = free_ports(1)[0]
    rng = random.Random(20240613)  # the same listeners as tcp_sweep.py's refusing setting
    numbers = {1, 65534} | set(rng.sample(range(2, 65534), LISTENERS - 2))
    listeners = sorted(f"127.88.{n >> 8}.{n & 255}" for n in numbers)
    print(f"\nmodes: {NET} port {port}, {len(listeners)} listening hosts, the rest refusing; "
          f"{IN_FLIGHT} in flight, connect {CONNECT_MS} ms, io {IO_MS} ms")
    prefix = drop_raw_prefix()
    if prefix is None:
        print("  skipped: this process holds CAP_NET_RAW and capsh (libcap2-bin) is missing")
        return
    socks = []
    try:
        for host in listeners:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            s.listen(4096)  # every run's connection waits in the queue; none is accepted
            s.setblocking(False)
            socks.append(s)
        params = {"port": port, "cidr": NET, "in_flight": IN_FLIGHT, "connect_ms": CONNECT_MS,
                  "io_ms": IO_MS, "rounds": args.repeat, "budget": args.budget,
                  "run_limit": 20}
        out = run_child(tcp_children.modes, params, 2 * args.budget + 120, prefix=prefix)
        if out is None:
            return
        accepted = 0
        for s in socks:
            for _ in range(1000):
                try:
                    c, _ = s.accept()
                except BlockingIOError:
                    break
                c.close()
                accepted += 1
    finally:
        for s in socks:
            s.close()
    report_modes(out, listeners, accepted)


def report_modes(out, listeners, accepted):
    if out["raw"]:
        print("  warning: the child could open a raw socket; the ICMP pre-filter was on and "
              "the figures mean little")
    if out["timed_out"]:
        print("  warning: a run was stopped by its time limit; the rounds ended there")
    times = out["times"]
    runs = sum(len(ts) for ts in times.values())
    print(f"  {len(times['discover()'])} rounds after a warm-up of each mode; the listeners "
          f"accepted {accepted} connections over {runs + 3} runs")
    expected = sorted(listeners)
    print(f"  {'mode':<24}{'best s':>8}{'median s':>10}{'vs discover()':>15}"
          f"{'median vs':>11}   found")
    base = times["discover()"]
    if not base:
        print("  no run completed")
        return
    for name, ts in times.items():
        if not ts:
            print(f"  {name:<24} no run completed")
            continue
        founds = out["found"][name]
        ok = all(f == expected for f in founds)
        note = "all listeners, nothing else" if ok else "DIFFERENT from the listeners"
        ratio = min(ts) / min(base)
        mratio = statistics.median(ts) / statistics.median(base)
        print(f"  {name:<24}{min(ts):>8.3f}{statistics.median(ts):>10.3f}{ratio:>15.3f}"
              f"{mratio:>11.3f}   {note}  [{', '.join(f'{t:.3f}' for t in ts)}]")
    if out["streamed"] and any(n != len(expected) for n in out["streamed"]):
        print(f"    warning: the callback saw {out['streamed']} matches per run, "
              f"expected {len(expected)}")
    for name in ("discover_streaming(cb)", "await discover_async()"):
        if times[name]:
            ratio = min(times[name]) / min(base)
            print(f"  {name} / discover(): {ratio:.3f}x  (goal <= {MODE_GOAL}x: "
                  f"{verdict(ratio <= MODE_GOAL)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_sections_option(parser, SECTIONS)
    parser.add_argument("--repeat", type=int, default=7,
                        help="rounds, the configurations or modes taking turns (1 to 15)")
    parser.add_argument("--window-ms", type=int, default=500,
                        help="the mDNS and the SSDP window of the run setting (100 to 2000)")
    parser.add_argument("--budget", type=float, default=40.0,
                        help="seconds after which no further round starts (10 to 120)")
    args = parser.parse_args()
    chosen = chosen_sections(parser, args.only, SECTIONS)
    check_range(parser, "--repeat", args.repeat, 1, 15)
    check_range(parser, "--window-ms", args.window_ms, 100, 2000)
    check_range(parser, "--budget", args.budget, 10, 120, "seconds")

    started = time.monotonic()
    print(f"interpreter: {sys.executable} (Python {sys.version.split()[0]}); tessul: "
          f"{tessul_location()}; {os.cpu_count()} CPUs")
    runs = {"run": section_run, "modes": section_modes}
    for name in chosen:
        try:
            runs[name](args)
        except (RuntimeError, OSError, subprocess.SubprocessError, ValueError) as e:
            print(f"  error: {e}")
    print(f"\ntotal {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
