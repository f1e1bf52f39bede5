"""tessul.DeviceMatch against a frozen dataclass with the same four fields.

Builds N objects of each kind from the same input rows, reads their four attributes,
hashes them and sorts them by address, timing each step timeit-style (best of
several repeats, garbage collector off while timing). Prints the time per object
and the ratio tessul/dataclass; a ratio below 1 means tessul is faster. The goals
tracked (ratio <= 1.0 for construction and sorting) are reported, never enforced.

    .venv/bin/python bench/device_match.py [--n 100000] [--repeat 7]
"""

import argparse
import operator
import random
import timeit
from dataclasses import dataclass, field

import tessul


@dataclass(frozen=True)
class PyMatch:
    transport: int
    address: str
    response: bytes | None
    # DeviceMatch leaves info out of its hash; a dict could not be hashed anyway.
    info: dict = field(hash=False)


def make_rows(n):
    """n distinct (address, response, info) inputs in a shuffled, reproducible order."""
    rows = []
    for i in range(n):
        address = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}:{502 + i % 3}"
        response = b"GW-%05d fw 1.%d\r\n" % (i, i % 10)
        info = {"hostname": f"dev{i}.lab", "source": "heuristic"}
        rows.append((address, response, info))
    random.Random(1234).shuffle(rows)
    return rows


# name, statement, statement for the dataclass (if different), goal ratio or None
CASES = [
    ("construction", "out = [cls(t, a, r, i) for a, r, i in rows]", None, 1.0),
    ("read 4 attributes",
     "for m in objs:\n    m.transport; m.address; m.response; m.info", None, None),
    ("hash", "for m in objs:\n    hash(m)", None, None),
    ("sort by address", "out = sorted(objs)",
     "out = sorted(objs, key=attrgetter('address'))", 1.0),
]


def best_ns_per_object(timers, n, repeat):
    """Best time per object of each timer; the timers take turns so that a slow spell
    of the machine hits all of them alike."""
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for k, timer in enumerate(timers):
            best[k] = min(best[k], timer.timeit(number=1))
    return [t / n * 1e9 for t in best]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000, help="objects of each kind")
    parser.add_argument("--repeat", type=int, default=7, help="repeats; the best is kept")
    args = parser.parse_args()

    rows = make_rows(args.n)
    # Transport members are deliberately unhashable, so the dataclass holds the
    # member's integer value.
    kinds = {
        "tessul": dict(cls=tessul.DeviceMatch, t=tessul.Transport.Tcp),
        "dataclass": dict(cls=PyMatch, t=int(tessul.Transport.Tcp)),
    }
    for ns in kinds.values():
        ns.update(rows=rows, attrgetter=operator.attrgetter)
        ns["objs"] = [ns["cls"](ns["t"], a, r, i) for a, r, i in rows]

    # The two sorts must agree, or the comparison means nothing.
    got = [m.address for m in sorted(kinds["tessul"]["objs"])]
    want = [m.address for m in sorted(kinds["dataclass"]["objs"],
                                      key=operator.attrgetter("address"))]
    if got != want:
        print("warning: tessul and dataclass sort orders differ")

    print(f"{args.n} objects, best of {args.repeat} repeats, ns per object")
    print(f"{'operation':<20}{'tessul':>10}{'dataclass':>12}{'ratio':>8}  goal")
    verdicts = []
    for name, stmt, dc_stmt, goal in CASES:
        # A Timer compiles its own code, so neither kind sees the other's specialised
        # bytecode.
        t_ns, d_ns = best_ns_per_object(
            [timeit.Timer(stmt, globals=kinds["tessul"]),
             timeit.Timer(dc_stmt or stmt, globals=kinds["dataclass"])],
            args.n, args.repeat)
        ratio = t_ns / d_ns
        goal_text = ""
        if goal is not None:
            met = ratio <= goal
            goal_text = f"<= {goal:.1f} {'met' if met else 'NOT met'}"
            verdicts.append(f"{name}: ratio {ratio:.2f}, goal <= {goal:.1f} "
                            f"{'met' if met else 'not met'}")
        print(f"{name:<20}{t_ns:>10.1f}{d_ns:>12.1f}{ratio:>8.2f}  {goal_text}")
    print()
    for line in verdicts:
        print(line)


if __name__ == "__main__":
    main()
