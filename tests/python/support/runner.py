"""The one way the tests start a child process.

`spawn` starts a command, optionally inside a named network namespace (`ip netns exec`),
inside private mount (and network) namespaces whose /sys and /dev are replaced, and
behind a command prefix (setpriv, capsh); `finish` waits for it with a time bound and
kills it when the bound passes; `run` is both. `python` and `call` build the command
of a Python child: a short program, or a module-level function of the support package
called by name with JSON keyword arguments (`python -m support.runner MODULE:NAME JSON`).
`serving` holds a long-running peer (a server that ends when its stdin closes, or a
daemon) for the length of a `with` block.

Every child gets `child_env()`: this environment without the tessul runtime settings
a test may have set for itself, and with the folder of this package on PYTHONPATH."""

from __future__ import annotations

import contextlib
import importlib
import json
import os
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

from support import TESTS

PIPE = subprocess.PIPE
DEVNULL = subprocess.DEVNULL
STDOUT = subprocess.STDOUT

# Runtime settings a test may set in its own process; a child starts without them
# unless it is given them.
_RUNTIME_KEYS = ("TESSUL_WORKER_THREADS", "TESSUL_THREAD_NAME")


def child_env(extra: Mapping[str, str | None] | None = None) -> dict[str, str]:
    """This process's environment for a child: the runtime settings left out, this
    package importable, then `extra` applied (a value of None removes the key)."""
    env = dict(os.environ)
    for key in _RUNTIME_KEYS:
        env.pop(key, None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(TESTS), env.get("PYTHONPATH")) if p)
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def python(code: str, *args: str) -> list[str]:
    """The command that runs `code` (dedented) in a fresh interpreter, with `args` as
    its sys.argv[1:]."""
    return [sys.executable, "-c", textwrap.dedent(code), *args]


def call(function: Callable[..., Any], **params: Any) -> list[str]:
    """The command that calls a module-level function of this package in a fresh
    interpreter, with `params` (JSON) as its keyword arguments."""
    where = f"{function.__module__}:{function.__qualname__}"
    if "." in function.__qualname__ or getattr(importlib.import_module(function.__module__),
                                               function.__qualname__, None) is not function:
        raise ValueError(f"{where} is not a module-level function")
    return [sys.executable, "-m", "support.runner", where, json.dumps(params)]


def _isolated(argv: list[str], sys_root: Path | str | None, devices: Mapping[str, str] | None,
              private_net: bool, loopback_up: bool) -> tuple[list[str], Path | None]:
    """argv run by a shell in private mount (and network) namespaces that first binds
    sys_root onto /sys and, with `devices`, replaces /dev by a small one holding null,
    zero, random, urandom and those names, each bound onto the device it names. Returns
    the command and the folder behind the new /dev."""
    steps = ["set -e"]
    if sys_root is not None:
        steps.append(f"mount --bind '{sys_root}' /sys")
    dev = None
    if devices is not None:
        dev = Path(tempfile.mkdtemp(prefix="tessul-dev-"))
        nodes = {n: f"/dev/{n}" for n in ("null", "zero", "random", "urandom")}
        nodes.update(devices)
        for name, source in nodes.items():
            (dev / name).touch()
            steps.append(f"mount --bind '{source}' '{dev / name}'")
        steps.append(f"mount --rbind '{dev}' /dev")
    if loopback_up:
        steps.append("ip link set lo up")
    steps.append('exec "$@"')
    unshare = ["unshare", "--mount", *(["--net"] if private_net else []), "--propagation", "private"]
    return [*unshare, "sh", "-c", "\n".join(steps), "sh", *argv], dev


def spawn(argv: Sequence[str], *, env: Mapping[str, str | None] | None = None,
          netns: str | None = None, prefix: Sequence[str] = (),
          private_mounts: bool = False, sys_root: Path | str | None = None,
          devices: Mapping[str, str] | None = None, private_net: bool = False,
          loopback_up: bool = False,
          stdin: Any = None, stdout: Any = PIPE, stderr: Any = PIPE,
          text: bool = True, **popen_kwargs: Any) -> subprocess.Popen:
    """Starts argv with `child_env(env)`.

    netns: run inside that network namespace (`ip netns exec`). prefix: a command that
    runs argv (such as setpriv or capsh); it runs after the namespaces are set up.
    private_mounts, sys_root, devices, private_net, loopback_up: run in a private
    mount namespace (implied by the others), with sys_root as /sys and a /dev of only
    `devices` (see `_isolated`), in a private network namespace too with private_net,
    its loopback up with loopback_up."""
    command = [*prefix, *argv]
    dev = None
    if private_mounts or sys_root is not None or devices is not None or private_net:
        command, dev = _isolated(command, sys_root, devices, private_net, loopback_up)
    if netns is not None:
        command = ["ip", "netns", "exec", netns, *command]
    child = subprocess.Popen(command, env=child_env(env), stdin=stdin, stdout=stdout,
                             stderr=stderr, text=text, **popen_kwargs)
    if dev is not None:
        # The mounts live in the child's namespace only; the folder can go when it ends.
        threading.Thread(target=lambda: (child.wait(), shutil.rmtree(dev, ignore_errors=True)),
                         daemon=True).start()
    return child


def finish(child: subprocess.Popen, timeout: float, *, input: str | bytes | None = None,
           hang: str = "raise") -> subprocess.CompletedProcess:
    """Waits at most `timeout` seconds for the child and collects its output. A child
    still running then is killed and, after its output is collected, by `hang`:
    "raise" raises subprocess.TimeoutExpired (with the output), "fail" fails the test
    with the output, "result" returns it with returncode -9 and a note on stderr."""
    try:
        out, err = child.communicate(input=input, timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        if hang == "fail":
            import pytest
            pytest.fail(f"child timed out\nstdout:\n{out}\nstderr:\n{err}")
        if hang == "result":
            note = f"\nchild timed out after {timeout} s"
            err = err + note.encode() if isinstance(err, bytes) else (err or "") + note
            return subprocess.CompletedProcess(child.args, -9, out, err)
        raise subprocess.TimeoutExpired(child.args, timeout, output=out, stderr=err) from None
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def run(argv: Sequence[str], *, timeout: float, input: str | bytes | None = None,
        hang: str = "raise", **spawn_kwargs: Any) -> subprocess.CompletedProcess:
    """spawn then finish. With `input` the child's stdin is a pipe fed with it; without,
    stdin is inherited unless given."""
    if input is not None:
        spawn_kwargs["stdin"] = PIPE
    return finish(spawn(argv, **spawn_kwargs), timeout, input=input, hang=hang)


def report(code: str, *, header: str = "", values: Mapping[str, Any] | None = None,
           timeout: float = 60, **spawn_kwargs: Any) -> Any:
    """Runs header, then one global per item of `values` (their reprs), then code, in a
    fresh interpreter; the program fills a dict `out`, printed as JSON at its end. The
    child must succeed; returns `out` as read back."""
    script = textwrap.dedent(header)
    for name, value in (values or {}).items():
        script += f"{name} = {value!r}\n"
    script += textwrap.dedent(code) + "\nprint(json.dumps(out))\n"
    result = run(python(script), timeout=timeout, **spawn_kwargs)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def ip(*args: str, check: bool = True, timeout: float = 20) -> subprocess.CompletedProcess:
    """Runs `ip` with args; with check, a failure raises CalledProcessError."""
    done = run(["ip", *args], timeout=timeout, stdin=DEVNULL)
    if check and done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout, done.stderr)
    return done


def remove_namespace(ns: str) -> None:
    """Deletes a network namespace a test made. Whatever still runs there (a daemon, a
    child it forked) was started by that test: each is ended by its id first."""
    for _ in range(3):
        pids = ip("netns", "pids", ns, check=False).stdout.split()
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
        time.sleep(0.1)
    ip("netns", "del", ns, check=False)


def readline(child: subprocess.Popen, timeout: float) -> str:
    """The next line the child writes to its stdout, or "" if none comes within timeout
    seconds (or the child ended)."""
    ready, _, _ = select.select([child.stdout], [], [], timeout)
    return child.stdout.readline() if ready else ""


def stop(child: subprocess.Popen, grace: float = 5.0, *, kill: bool = False) -> None:
    """Ends a child: closes its stdin (a peer's signal to end) and waits `grace`
    seconds, then kills it; with `kill`, kills it at once (a daemon)."""
    if kill and child.poll() is None:
        child.kill()
    if child.poll() is None:
        try:
            if child.stdin is not None:
                child.stdin.close()
            child.wait(grace)
        except (OSError, subprocess.TimeoutExpired):
            child.kill()
    try:
        child.wait(grace)
    except subprocess.TimeoutExpired:
        pass


@contextlib.contextmanager
def serving(argv: Sequence[str], *, grace: float = 5.0, **spawn_kwargs: Any) -> Iterator[subprocess.Popen]:
    """A long-running peer for the length of the block: started with a pipe as stdin
    unless told otherwise, ended by `stop` when the block ends."""
    spawn_kwargs.setdefault("stdin", PIPE)
    child = spawn(argv, **spawn_kwargs)
    try:
        yield child
    finally:
        stop(child, grace)


def _main(argv: list[str]) -> None:
    if len(argv) != 2 or ":" not in argv[0]:
        sys.exit(f"usage: python -m support.runner MODULE:FUNCTION JSON-KEYWORDS\n{shlex.join(argv)}")
    module, name = argv[0].split(":", 1)
    getattr(importlib.import_module(module), name)(**json.loads(argv[1]))


if __name__ == "__main__":
    _main(sys.argv[1:])
