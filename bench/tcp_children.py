"""The children of the TCP benchmarks (tcp_sweep.py, tcp_imperfect.py, tcp_run.py) and how
they are started.

Each child is a function run in a fresh interpreter by `child` (`runner.call`): it gets
its parameters as keyword arguments and prints its result as its last line, as JSON.
The tessul children note whether they could open raw sockets (`raw`): tessul
pre-filters a sweep with ICMP echo only then."""

import gc
import json
import os
import select
import socket
import struct
import threading
import time

from common import child_env, raw_socket_allowed, run_json_child
from support import runner


def child(function, params, timeout, *, netns=None, prefix=(), runtime_defaults=False):
    """Runs `function(**params)` in a child (in `netns`, behind `prefix`); returns
    (result, None) or (None, why), as `run_json_child`. With runtime_defaults the child
    runs without this process's tessul runtime settings."""
    cmd = (["ip", "netns", "exec", netns] if netns else []) + [
        *prefix, *runner.call(function, **params)]
    return run_json_child(cmd, timeout, child_env(runtime_defaults))


def _discovery(port, subnets, probe=None, **settings):
    """A TcpDiscovery without the ARP cache and with a cancellation token (returned
    beside it); `probe` is the probe command as latin-1 text."""
    import tessul
    token = tessul.CancellationToken()
    d = tessul.TcpDiscovery(
        port=port, subnets=subnets, use_arp_cache=False,
        probe_command=probe.encode("latin-1") if probe is not None else None,
        cancellation_token=token, **settings)
    return d, token


def _hosts(matches):
    return sorted({m.address.rsplit(":", 1)[0] for m in matches})


# ---------------------------------------------------------------- one sweep


def sweep(port, subnets, budget, reply=None, probe=None, **settings):
    """Sweeps `subnets` on `port` with `settings` (keywords of TcpDiscovery), cancelled
    when it takes longer than `budget` seconds. `odd_answers` counts the answers other
    than `reply`."""
    raw = raw_socket_allowed()
    d, token = _discovery(port, subnets, probe, **settings)
    box = {}

    def run():
        t0 = time.perf_counter()
        try:
            box["matches"] = d.discover()
        except BaseException as e:
            box["error"] = repr(e)
        box["elapsed"] = time.perf_counter() - t0

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(budget)
    timed_out = worker.is_alive()
    if timed_out:
        token.cancel()
        worker.join(10)
    matches = box.get("matches", [])
    hosts = _hosts(matches)
    answers = [m.response for m in matches if m.response]
    expected = reply.encode("latin-1") if reply is not None else None
    print(json.dumps({
        "elapsed": box.get("elapsed"), "timed_out": timed_out, "error": box.get("error"),
        "found": len(hosts), "matches": len(matches), "answers": len(answers),
        "odd_answers": sum(1 for a in answers if a != expected),
        "hosts": hosts if len(hosts) <= 1000 else None, "raw": raw}))


def run_sweep(params, *, grace, netns=None, prefix=()):
    """`sweep(**params)` in a child; its result, or {"error": why} when it does not end
    within its budget and `grace` seconds, fails or reports an error."""
    out, why = child(sweep, params, params["budget"] + grace, netns=netns, prefix=prefix)
    if why is not None:
        return {"error": why}
    if out.get("error"):
        return {"error": out["error"]}
    return out


# ---------------------------------------------------------------- the asyncio baseline


def asyncio_sweep(cidr, port, in_flight, connect_ms, budget):
    """One task per host of `cidr`, a semaphore of `in_flight`, wait_for around
    open_connection."""
    import asyncio
    import ipaddress

    found = []

    async def probe(sem, host):
        async with sem:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port),
                                                        connect_ms / 1000)
            except (OSError, asyncio.TimeoutError):
                return
            found.append(host)
            writer.close()
            try:
                await writer.wait_closed()
            except OSError:
                pass

    async def main():
        t0 = time.perf_counter()
        sem = asyncio.Semaphore(in_flight)
        tasks = [asyncio.create_task(probe(sem, str(h)))
                 for h in ipaddress.ip_network(cidr).hosts()]
        done, pending = await asyncio.wait(tasks, timeout=budget)
        for t in pending:
            t.cancel()
        if pending:
            await asyncio.wait(pending, timeout=5)
        return time.perf_counter() - t0, bool(pending)

    elapsed, timed_out = asyncio.run(main())
    print(json.dumps({"elapsed": elapsed, "timed_out": timed_out, "found": len(set(found)),
                      "hosts": sorted(found) if len(found) <= 1000 else None}))


# ---------------------------------------------------------------- memory


def _rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def _usage():
    return {"rss": _rss_kib(), "fds": len(os.listdir("/proc/self/fd")),
            "threads": len(os.listdir("/proc/self/task"))}


def memory(port, in_flight, connect_ms, io_ms, seconds):
    """A sweep of 127.0.0.0/8 on a refused port in a thread, RSS sampled from
    /proc/self/status, cancelled after `seconds`."""
    raw = raw_socket_allowed()
    d, token = _discovery(port, ["127.0.0.0/8"], max_concurrent=in_flight,
                          connect_timeout_ms=connect_ms, io_timeout_ms=io_ms)
    before = _usage()
    box = {}

    def run():
        try:
            box["found"] = len(d.discover())
        except BaseException as e:
            box["error"] = repr(e)
        box["end"] = time.monotonic()

    worker = threading.Thread(target=run, daemon=True)
    start = time.monotonic()
    worker.start()
    samples = []
    for at in [0.25] + [float(i) for i in range(1, seconds + 1)]:
        time.sleep(max(0.0, start + at - time.monotonic()))
        samples.append([round(time.monotonic() - start, 2), _rss_kib()])
    during = _usage()
    del during["rss"]
    cancelled = time.monotonic()
    token.cancel()
    worker.join(15)
    stopped = not worker.is_alive()
    after = _usage()
    time.sleep(1.0)
    later = _usage()
    print(json.dumps({"before": before, "during": during, "after": after, "later": later,
                      "samples": samples, "stopped": stopped, "raw": raw,
                      "stop_latency": box["end"] - cancelled if "end" in box else None,
                      "found": box.get("found"), "error": box.get("error")}))


# ---------------------------------------------------------------- a whole run (tcp_run.py)


def run_configurations(port, sweep, connect_ms, probe, preferred, window_ms, rounds, budget):
    """Times `rounds` rounds (while `budget` seconds allow) of three configurations
    taking turns: the sweep, the preferred host and the sweep, and the whole run with
    mDNS and SSDP windows of `window_ms`; after a warm-up that also shows what each
    finds."""
    import tessul
    base = dict(port=port, subnets=[sweep], use_arp_cache=False, connect_timeout_ms=connect_ms,
                probe_command=probe.encode())
    configs = {
        "sweep": tessul.TcpDiscovery(**base),
        "preferred+sweep": tessul.TcpDiscovery(preferred_host=preferred, **base),
        "whole": tessul.TcpDiscovery(preferred_host=preferred, use_mdns=True,
                                     mdns_timeout_ms=window_ms, use_ssdp=True,
                                     ssdp_timeout_ms=window_ms, **base),
    }

    def rows(matches):
        return [[m.address, m.info.get("source", "")] for m in matches]

    found = {k: rows(d.discover()) for k, d in configs.items()}
    times = {k: [] for k in configs}
    order = list(configs)
    deadline = time.monotonic() + budget
    for r in range(rounds):
        if r and time.monotonic() > deadline:
            break
        for k in order[r % 3:] + order[:r % 3]:
            gc.disable()
            t0 = time.perf_counter()
            configs[k].discover()
            times[k].append(time.perf_counter() - t0)
            gc.enable()
    print(json.dumps({"times": times, "found": found, "raw": raw_socket_allowed()}))


def modes(port, cidr, in_flight, connect_ms, io_ms, rounds, budget, run_limit):
    """Times the three run modes of one discovery taking turns, for `rounds` rounds
    (while `budget` seconds allow) after a warm-up call of each; a timer cancels the
    token when a run takes longer than `run_limit` seconds, which ends the rounds."""
    import asyncio  # here only: the memory child is measured without it

    raw = raw_socket_allowed()
    d, token = _discovery(port, [cidr], max_concurrent=in_flight,
                          connect_timeout_ms=connect_ms, io_timeout_ms=io_ms)
    loop = asyncio.new_event_loop()
    streamed = []

    async def awaited():
        return await d.discover_async()

    calls = {
        "discover()": lambda: d.discover(),
        "discover_streaming(cb)": lambda: d.discover_streaming(streamed.append),
        "await discover_async()": lambda: loop.run_until_complete(awaited()),
    }

    def timed(fn):
        streamed.clear()
        watchdog = threading.Timer(run_limit, token.cancel)
        watchdog.start()
        gc.disable()
        t0 = time.perf_counter()
        try:
            matches = fn()
        finally:
            elapsed = time.perf_counter() - t0
            gc.enable()
            watchdog.cancel()
        return elapsed, _hosts(matches), token.is_cancelled()

    out = {"raw": raw, "times": {k: [] for k in calls}, "found": {k: [] for k in calls},
           "streamed": [], "timed_out": False}
    order = list(calls)
    deadline = time.monotonic() + budget
    try:
        for name in order:  # warm-up: the first calls start the runtimes
            timed(calls[name])
        for r in range(rounds):
            if r and time.monotonic() > deadline:
                break
            for name in order[r % 3:] + order[:r % 3]:
                elapsed, hosts, cancelled = timed(calls[name])
                if cancelled:
                    out["timed_out"] = True
                    break
                out["times"][name].append(elapsed)
                out["found"][name].append(hosts)
                if name == "discover_streaming(cb)":
                    out["streamed"].append(len(streamed))
            if out["timed_out"]:
                break
    finally:
        loop.close()
    print(json.dumps(out))


# ---------------------------------------------------------------- checks of the labs


def _connect(host, port):
    """How a connect with a 0.3 s time-out to host:port ends: "connected", "timeout" or
    "error <errno>"."""
    s = socket.socket()
    s.settimeout(0.3)
    try:
        s.connect((host, port))
        return "connected"
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return f"error {e.errno}"
    finally:
        s.close()


def connects(port, hosts):
    """Connects to each of `hosts` and prints [host, how it ended, seconds it took]."""
    out = []
    for host in hosts:
        t0 = time.monotonic()
        how = _connect(host, port)
        out.append([host, how, round(time.monotonic() - t0, 3)])
    print(json.dumps(out))


def _checksum(data):
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    return ~(total + (total >> 16)) & 0xFFFF


def pings_and_connects(port, hosts):
    """Sends each of `hosts` an ICMP echo (a raw socket, so root), waits up to a second
    for the answers, then connects to each; prints [host, echo answered, how the
    connect ended]."""
    ident = os.getpid() & 0xFFFF
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    for seq, host in enumerate(hosts):
        head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
        icmp.sendto(struct.pack("!BBHHH", 8, 0, _checksum(head + b"lab!"), ident, seq) + b"lab!",
                    (host, 0))
    answered = set()
    deadline = time.monotonic() + 1.0
    while len(answered) < len(hosts) and time.monotonic() < deadline:
        if not select.select([icmp], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        data, (source, _) = icmp.recvfrom(2048)
        kind, _, _, who, _ = struct.unpack("!BBHHH", data[20:28])
        if kind == 0 and who == ident:
            answered.add(source)
    print(json.dumps([[host, host in answered, _connect(host, port)] for host in hosts]))


def tick(address, seconds):
    """Sends a UDP datagram to address, port 9, every 50 ms for `seconds`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendto(b"tick", (address, 9))
        time.sleep(0.05)
