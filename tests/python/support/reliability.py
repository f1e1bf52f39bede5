"""Shared pieces of the reliability scenarios: resource snapshots and result rows.

A scenario is an object with
    name: str                      one short line, shown in the report
    skip_reason() -> str | None    why it cannot run on this machine, or None
    run() -> Row                   runs every repetition and measures resources
Scenario modules expose them as a list named SCENARIOS. run() measures the process
that actually makes the discovery calls: a scenario that runs its calls in a child
(a fake device environment, a process without raw-socket rights) has the child
report its own Row as one JSON line (Row.to_json / Row.from_json).
"""

from __future__ import annotations

import dataclasses
import gc
import json
import os
import time
from collections.abc import Callable


@dataclasses.dataclass
class Snapshot:
    fds: int
    rss_kib: int
    threads: int
    # What each descriptor is ("socket:[123]", a path), to name the ones that grew.
    fd_targets: list[str] = dataclasses.field(default_factory=list, repr=False)

    @classmethod
    def take(cls, settle: float = 0.0) -> "Snapshot":
        gc.collect()
        if settle:
            time.sleep(settle)
        targets = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                targets.append(os.readlink(f"/proc/self/fd/{fd}"))
            except OSError:  # the listing's own descriptor, closed by now
                pass
        fds = len(targets)
        threads = len(os.listdir("/proc/self/task"))
        rss = 0
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return cls(fds, rss, threads, sorted(targets))


@dataclasses.dataclass
class Row:
    scenario: str
    runs: int
    failures: int
    before: Snapshot
    after: Snapshot
    notes: list[str] = dataclasses.field(default_factory=list)

    # RSS may wobble with the allocator; more than this is growth.
    RSS_SLACK_KIB = 8 * 1024
    # Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB before
    # it is reused, so RSS grows by design there and says nothing about leaks.
    RSS_MEANINGFUL = "asan" not in os.environ.get("LD_PRELOAD", "")

    def flat(self) -> bool:
        rss_grew = self.after.rss_kib - self.before.rss_kib > self.RSS_SLACK_KIB
        return (self.after.fds <= self.before.fds
                and self.after.threads <= self.before.threads
                and not (rss_grew and self.RSS_MEANINGFUL))

    def grown_fds(self) -> list[str]:
        """The kinds of descriptor open after the runs that were not before, as
        "socket" or "anon_inode:[eventfd]" with how many more (inode numbers left out)."""
        import collections
        import re

        def kinds(targets: list[str]) -> collections.Counter[str]:
            return collections.Counter(re.sub(r":\[\d+\]$", "", t) for t in targets)

        grown = kinds(self.after.fd_targets) - kinds(self.before.fd_targets)
        return [f"{kind} +{n}" for kind, n in sorted(grown.items())]

    def ok(self) -> bool:
        return self.failures == 0 and self.flat()

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self))

    @classmethod
    def from_json(cls, text: str) -> "Row":
        data = json.loads(text)
        data["before"] = Snapshot(**data["before"])
        data["after"] = Snapshot(**data["after"])
        return cls(**data)


def repeat(name: str, runs: int, once: Callable[[int], None], warmup: int = 10,
           settle: float = 0.0) -> Row:
    """Calls once(i) for i in range(runs); an exception counts as a failure.

    The first snapshot is taken after `warmup` runs (pools and caches filled), the
    second after the last run; `settle` seconds are given to threads that end late."""
    failures: list[str] = []
    before = None
    for i in range(runs):
        if i == min(warmup, runs - 1):
            before = Snapshot.take(settle)
        try:
            once(i)
        except Exception as exc:  # a failure of the scenario, reported in the row
            failures.append(f"run {i}: {type(exc).__name__}: {exc}")
    after = Snapshot.take(settle)
    assert before is not None
    return Row(name, runs, len(failures), before, after, failures[:5])


def format_table(rows: list[Row]) -> str:
    head = ("scenario", "runs", "failures", "fds before/after", "RSS KiB before/after",
            "threads before/after", "flat")
    body = [(r.scenario, str(r.runs), str(r.failures),
             f"{r.before.fds}/{r.after.fds}",
             f"{r.before.rss_kib}/{r.after.rss_kib}",
             f"{r.before.threads}/{r.after.threads}",
             "yes" if r.flat() else "NO") for r in rows]
    widths = [max(len(line[i]) for line in [head, *body]) for i in range(len(head))]
    out = ["| " + " | ".join(c.ljust(w) for c, w in zip(head, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += ["| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |" for line in body]
    return "\n".join(out)
