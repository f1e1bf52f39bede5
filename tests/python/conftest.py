import json
import os

import pytest

from support import runner


def run_python(code: str, env: dict | None = None, timeout: float = 60, **kwargs):
    """Runs code in a fresh interpreter (for import-time and crash paths)."""
    return runner.run(runner.python(code), env=env, timeout=timeout, **kwargs)


@pytest.fixture
def python_subprocess():
    return run_python


# Imports tessul in a fresh interpreter and reports, as JSON, the names of every
# thread besides the main one (read right after the import returns) and the log
# records that reached the "tessul" logger.
_IMPORT_REPORT = r"""
import json, logging, os

events = []

class _Keep(logging.Handler):
    def emit(self, record):
        events.append({
            "logger": record.name,
            "level": record.levelno,
            "message": record.getMessage(),
            "value": getattr(record, "value", None),
            "error": getattr(record, "error", None),
            "target": getattr(record, "target", None),
        })

_log = logging.getLogger("tessul")
_log.addHandler(_Keep())
_log.setLevel(logging.DEBUG)
if PIN_ONE_CPU:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import tessul

threads = []
for tid in sorted(os.listdir("/proc/self/task"), key=int):
    if int(tid) != os.getpid():
        with open(f"/proc/self/task/{tid}/comm", "rb") as f:
            threads.append(f.read().rstrip(b"\n").decode("utf-8", "replace"))
print(json.dumps({"threads": threads, "events": events}))
"""


def import_report(env: dict | None = None, pin_one_cpu: bool = False) -> dict:
    if not os.path.isdir("/proc/self/task"):
        pytest.skip("needs /proc/self/task to list threads")
    if pin_one_cpu and not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs os.sched_setaffinity to restrict the process to one CPU")
    code = f"PIN_ONE_CPU = {pin_one_cpu!r}\n" + _IMPORT_REPORT
    result = run_python(code, env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture
def fresh_import():
    return import_report


from support.fakedev import fake_sysfs  # noqa: E402,F401  (fixture)
