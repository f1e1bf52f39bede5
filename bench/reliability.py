"""Runs the soak and fault scenarios and prints one table of outcomes and resources.

    .venv/bin/python bench/reliability.py [--only NAME-SUBSTRING ...] [--list]

Exits non-zero when a scenario failed or its resources grew. Traffic goes only to
127.0.0.0/8 and to network namespaces the scenarios create and remove."""

from __future__ import annotations

import argparse
import importlib
import sys
import time


from support.reliability import format_table

MODULES = ("support.soak_scenarios", "support.fault_scenarios")


def scenarios():
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            continue
        yield from module.SCENARIOS


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=[])
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    chosen = [s for s in scenarios() if not args.only or any(o in s.name for o in args.only)]
    if args.list:
        print("\n".join(s.name for s in chosen))
        return 0
    rows, skipped = [], []
    for scenario in chosen:
        reason = scenario.skip_reason()
        if reason:
            skipped.append(f"{scenario.name}: skipped ({reason})")
            continue
        start = time.monotonic()
        row = scenario.run()
        print(f"{scenario.name}: {row.failures} failures in {row.runs} runs, "
              f"{time.monotonic() - start:.1f} s", file=sys.stderr, flush=True)
        for note in row.notes:
            print("  " + note, file=sys.stderr)
        rows.append(row)
    print(format_table(rows))
    for line in skipped:
        print(line)
    return 0 if all(r.ok() for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
