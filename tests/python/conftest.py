import json
import os
import signal

import pytest

from support import children, runner

# A shell that starts a job in the background without job control ignores Ctrl+C for
# it, and the ignoring is inherited across exec: the children that the Ctrl+C tests
# interrupt would never see SIGINT. Handled here, it is the default again in every
# child this run starts.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def run_python(code: str, env: dict | None = None, timeout: float = 60, **kwargs):
    """Runs code in a fresh interpreter (for import-time and crash paths)."""
    return runner.run(runner.python(code), env=env, timeout=timeout, **kwargs)


@pytest.fixture
def python_subprocess():
    return run_python


def import_report(env: dict | None = None, pin_one_cpu: bool = False) -> dict:
    if not os.path.isdir("/proc/self/task"):
        pytest.skip("needs /proc/self/task to list threads")
    if pin_one_cpu and not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs os.sched_setaffinity to restrict the process to one CPU")
    # Imports tessul in a fresh interpreter: the names of its threads and the log
    # records that reached the "tessul" logger.
    result = runner.run(runner.call(children.import_report, pin_one_cpu=pin_one_cpu), env=env,
                        timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture
def fresh_import():
    return import_report


from support.fakedev import fake_sysfs  # noqa: E402,F401  (fixture)
