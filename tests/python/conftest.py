import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code: str, env: dict | None = None, timeout: float = 60, **kwargs):
    """Runs code in a fresh interpreter (for import-time and crash paths)."""
    full_env = dict(os.environ)
    for key in ("TESSUL_WORKER_THREADS", "TESSUL_THREAD_NAME"):
        full_env.pop(key, None)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


@pytest.fixture
def python_subprocess():
    return run_python
