"""TCP sweeps over an imperfect link: recall and time of tessul (as root, and without raw
sockets) beside nmap -sT and -sS, at 1 % and 5 % loss each way and 1 ms and 30 ms round
trips, and over a 150 ms round trip without loss.

The lab (tests/python/support/imperfect_lab.py): a scanner's namespace and a lab's,
joined by a wire of our own (support/wire.py, a process copying frames between two veth
devices over packet sockets, each frame delayed by half the round trip); the loss is
nftables' `numgen random mod 100 < N drop` inside the lab, in both directions. The lab
holds a /22 where every host is alive (it answers ping, and resets connections to the
port) with 40 listening, and a /20 with 40 listening hosts and 40 more alive spread
thin among hosts that do not exist (their packets are dropped). Recall is the listening
hosts found over the 80 present. tessul runs with its defaults (500 attempts in flight,
connect 50 ms) on the one port, with use_arp_cache off; nmap runs as root with -T4 -n
and its own host discovery.

Every configuration is run `--repeat` times, the tools taking turns in the same
minutes; each row gives every run's recall and time. Figures are printed, never
enforced. No traffic leaves the namespaces the script creates and removes.

    .venv/bin/python bench/tcp_imperfect.py [--only lossy,slow] [--repeat 2] [--budget 120]
        [--tools root,noraw,nmap-st,nmap-ss]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

from common import (add_sections_option, check_range, chosen_sections, drop_raw_prefix,
                    tessul_location)
from support.imperfect_lab import ImperfectLab, spread_hosts
from tcp_children import run_sweep

DENSE = "10.231.0.0/22"
SPARSE = "10.232.0.0/20"
PORT = 7447
LISTENERS = 40  # in each network
SECTIONS = ["lossy", "slow"]
TOOLS = ["root", "noraw", "nmap-st", "nmap-ss"]
LOSSY = [(1, 1), (1, 30), (5, 1), (5, 30)]  # (loss % each way, round trip ms)
SLOW = [(0, 150)]

def run_tessul(lab, budget, raw):
    prefix = [] if raw else drop_raw_prefix()
    if prefix is None:
        return {"error": "capsh (libcap2-bin) is missing: cannot drop CAP_NET_RAW"}
    params = {"port": PORT, "subnets": [DENSE, SPARSE], "budget": budget}
    out = run_sweep(params, grace=30, netns=lab.scanner, prefix=prefix)
    if not out.get("error") and out["raw"] is not raw:
        return {"error": "the child's raw-socket right is not as intended"}
    return out


def run_nmap(lab, budget, kind):
    cmd = ["ip", "netns", "exec", lab.scanner, "nmap", "-sT" if kind == "nmap-st" else "-sS",
           "-n", "-T4", "--open", "-oG", "-", "-p", str(PORT), DENSE, SPARSE]
    t0 = time.perf_counter()
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=budget,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"timed_out": True, "elapsed": None, "hosts": []}
    elapsed = time.perf_counter() - t0
    if r.returncode != 0:
        return {"error": f"nmap failed ({r.returncode}): {r.stderr.strip()[-600:]}"}
    hosts = sorted({m[1] for m in re.finditer(rf"Host: (\S+) .*Ports: {PORT}/open/", r.stdout)})
    return {"elapsed": elapsed, "hosts": hosts, "timed_out": False}


def configuration(args, tag, loss, rtt, open_hosts, live):
    """One lab, every tool `repeat` times in alternating order; results by tool."""
    results = {t: [] for t in args.tools}
    with ImperfectLab(tag, [DENSE, SPARSE], sparse=[SPARSE], live=live, delay_ms=rtt,
                      nft_loss=loss) as lab:
        lab.listen(open_hosts, PORT)
        for r in range(args.repeat):
            order = args.tools if r % 2 == 0 else list(reversed(args.tools))
            for tool in order:
                if tool in ("root", "noraw"):
                    out = run_tessul(lab, args.budget, tool == "root")
                else:
                    out = run_nmap(lab, args.budget, tool)
                results[tool].append(out)
    return results, lab.wire_counts


def row(label, runs, expected):
    cells = []
    for r in runs:
        if r.get("error"):
            cells.append("error")
            continue
        if r.get("timed_out"):
            cells.append("time-out")
            continue
        found = len(expected & set(r["hosts"]))
        cells.append(f"{found / len(expected):.3f} in {r['elapsed']:.2f} s")
    return f"    {label:<16}" + "; ".join(cells)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_sections_option(parser, SECTIONS)
    parser.add_argument("--repeat", type=int, default=2, help="runs of each tool per row (1 to 5)")
    parser.add_argument("--budget", type=float, default=120.0,
                        help="seconds one run may take (10 to 300)")
    parser.add_argument("--tools", default=",".join(TOOLS),
                        help=f"comma-separated tools, of {','.join(TOOLS)}")
    args = parser.parse_args()
    chosen = chosen_sections(parser, args.only, SECTIONS)
    check_range(parser, "--repeat", args.repeat, 1, 5)
    check_range(parser, "--budget", args.budget, 10, 300, "seconds")
    args.tools = [t.strip() for t in args.tools.split(",") if t.strip()]
    if not args.tools or any(t not in TOOLS for t in args.tools):
        parser.error(f"--tools takes names of {TOOLS}")
    why = ImperfectLab.unavailable()
    if why is None and shutil.which("nmap") is None:
        args.tools = [t for t in args.tools if not t.startswith("nmap")]
        print("nmap is not installed (Debian package nmap): its rows are left out")
    if why is not None:
        print(f"skipped: {why}")
        return
    print(f"interpreter: {sys.executable}; tessul: {tessul_location()}")
    v = subprocess.run(["nmap", "--version"], capture_output=True, text=True, timeout=20)
    print(f"nmap: {v.stdout.splitlines()[0] if v.stdout else 'unknown'}; {os.cpu_count()} CPUs")
    dense_open = spread_hosts(DENSE, LISTENERS, 28)
    sparse_open = spread_hosts(SPARSE, LISTENERS, 29)
    sparse_closed = spread_hosts(SPARSE, LISTENERS, 30, avoid=set(sparse_open))
    open_hosts = dense_open + sparse_open
    expected = set(open_hosts)
    print(f"lab: {DENSE} all alive, {LISTENERS} listening; {SPARSE} {LISTENERS} listening and "
          f"{LISTENERS} more alive; port {PORT}; recall over {len(expected)}; "
          f"tessul defaults (500 in flight, connect 50 ms)")
    configs = (LOSSY if "lossy" in chosen else []) + (SLOW if "slow" in chosen else [])
    started = time.monotonic()
    for n, (loss, rtt) in enumerate(configs):
        tag = f"{os.getpid() % 10000}{n}"
        try:
            results, wire = configuration(args, tag, loss, rtt, open_hosts,
                                          sparse_open + sparse_closed)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            print(f"\n  loss {loss} %, round trip {rtt} ms: error: {e}")
            continue
        print(f"\n  loss {loss} % each way, round trip {rtt} ms (recall in time, each run)")
        for tool in args.tools:
            label = {"root": "tessul root", "noraw": "tessul no raw", "nmap-st": "nmap -sT",
                     "nmap-ss": "nmap -sS"}[tool]
            print(row(label, results[tool], expected))
            for r in results[tool]:
                if r.get("error"):
                    print(f"      error: {r['error']}")
        if wire:
            lost = sum(d["lost_in_kernel"] for d in wire.values())
            if lost:
                print(f"    note: the wire's queues overflowed, {lost} frames lost beyond the "
                      "configured loss")
            late = max(d.get("most_late_ms", 0) for d in wire.values())
            print(f"    the wire ran at most {late:.0f} ms behind its delay (bursts of frames)")
    print(f"\ntotal {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
