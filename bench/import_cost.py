"""What `import tessul` adds to the start of an interpreter.

Times repeated subprocess runs of `python -c "import tessul"` against
`python -c "pass"` (same interpreter, same environment, same working directory)
and prints the two medians, their difference and their ratio. Results are only
printed, never checked.

    .venv/bin/python bench/import_cost.py [--runs 30] [--budget 40]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

BASELINE = "pass"
SUBJECT = "import tessul"


def run_once(code, env, cwd):
    """Wall time in seconds of one `python -c code` run."""
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30, help="timed runs of each command")
    parser.add_argument("--budget", type=float, default=40.0,
                        help="stop early after this many seconds of timed runs")
    args = parser.parse_args()

    env = dict(os.environ)
    # Run from this script's folder so that the working directory can never shadow the
    # installed module.
    cwd = os.path.dirname(os.path.abspath(__file__))

    check = subprocess.run([sys.executable, "-c", SUBJECT], env=env, cwd=cwd,
                           capture_output=True, text=True)
    if check.returncode != 0:
        sys.exit(f"`{SUBJECT}` fails with {sys.executable}:\n{check.stderr}")

    # Warm the page cache and any lazily built caches before timing.
    for _ in range(2):
        run_once(BASELINE, env, cwd)
        run_once(SUBJECT, env, cwd)

    base, subj = [], []
    start = time.perf_counter()
    for i in range(args.runs):
        # Alternate which command goes first so that slow drift affects both alike.
        if i % 2 == 0:
            base.append(run_once(BASELINE, env, cwd))
            subj.append(run_once(SUBJECT, env, cwd))
        else:
            subj.append(run_once(SUBJECT, env, cwd))
            base.append(run_once(BASELINE, env, cwd))
        if time.perf_counter() - start > args.budget:
            break

    med_base = statistics.median(base) * 1e3
    med_subj = statistics.median(subj) * 1e3
    print(f"interpreter: {sys.executable} (Python {sys.version.split()[0]})")
    print(f"runs: {len(base)} of each command (asked for {args.runs})")
    print(f'  python -c "{BASELINE}"          median {med_base:7.2f} ms'
          f"   min {min(base) * 1e3:7.2f} ms")
    print(f'  python -c "{SUBJECT}" median {med_subj:7.2f} ms'
          f"   min {min(subj) * 1e3:7.2f} ms")
    print(f"import cost (difference of medians): {med_subj - med_base:+.2f} ms")
    print(f"ratio import/bare start: {med_subj / med_base:.3f}")


if __name__ == "__main__":
    main()
