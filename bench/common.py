"""What the benchmark scripts of this folder share: option checks, the child processes
they time in, the network namespaces they build, the C++ baselines they compare with,
and the calibrated timing loop their children run (children import this module from
the folder that `child_path` puts on their path). The tests' helpers
(the package `support` under tests/python) are importable by the interpreter of the
test set-up's .venv, which names their folder in a .pth file."""

import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

from support import TESTS, runner

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


# ---------------------------------------------------------------- options and rows


def verdict(met):
    return "met" if met else "NOT met"


def add_sections_option(parser, sections):
    parser.add_argument("--only", default=",".join(sections),
                        help=f"comma-separated sections to run, of {','.join(sections)}")


def chosen_sections(parser, only, sections):
    """The names of a comma-separated --only, each one of `sections`."""
    chosen = [s.strip() for s in only.split(",") if s.strip()]
    if not chosen or any(s not in sections for s in chosen):
        parser.error(f"--only takes names of {sections}")
    return chosen


def check_range(parser, option, value, low, high, unit=""):
    """Stops with a usage error unless low <= value <= high."""
    if not low <= value <= high:
        parser.error(f"{option} takes {low} to {high}{' ' + unit if unit else ''}")


def interpreter():
    """This interpreter and its version, as the scripts' first line names them."""
    return f"{sys.executable} (Python {sys.version.split()[0]})"


def tessul_location(python=None):
    """Where the interpreter imports tessul from, or why it cannot."""
    found = subprocess.run(
        [python or sys.executable, "-c", "import tessul; print(tessul.__file__)"],
        capture_output=True, text=True, timeout=60, cwd=str(HERE))
    return found.stdout.strip() or "NOT importable: " + found.stderr.strip()[-300:]


def serial_environment_ready(fakedev):
    """Whether the serial benchmarks can run here: they need the tests' fake device
    environment (the module `fakedev`) and pyserial. Prints the skip line when not,
    the interpreter line when they can."""
    reason = fakedev.namespaces_available()
    if reason:
        print(f"skipped: the fake device environment is unavailable ({reason})")
        return False
    try:
        import serial
    except ImportError:
        print("skipped: pyserial is not installed in this interpreter "
              "(bash scripts/setup.sh installs it)")
        return False
    print(f"interpreter: {interpreter()}, pyserial {serial.VERSION}")
    return True


def usb_serial_sysfs(fakedev, sys_root, n_ports):
    """Makes a sysfs tree at sys_root (with the tests' module `fakedev`) that lists
    ttyUSB0.. as FTDI USB serial converters, each on its own USB device. pyserial's
    comports() reads the USB device's ids (and fails without them), so they are
    written as a real device would have them, along with the other attributes it
    reads."""
    tree = fakedev.FakeSysfs(sys_root)
    usb = sys_root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1"
    for i in range(n_ports):
        tree.add_usb_serial(f"ttyUSB{i}", port=i + 1)
        device = usb / f"1-{i + 1}"
        for attr, value in [("idVendor", "0403"), ("idProduct", "6001"),
                            ("bNumInterfaces", " 1"), ("serial", f"A{i:07d}"),
                            ("manufacturer", "FTDI"), ("product", "FT232R USB UART")]:
            (device / attr).write_text(value + "\n")
        (device / f"1-{i + 1}:1.0" / "interface").write_text("FT232R USB UART\n")


# ---------------------------------------------------------------- child processes


def child_path():
    """The PYTHONPATH of a child: this folder and the tests' helpers importable (so that
    `runner.call` reaches the child functions of this folder's modules), then this
    process's own."""
    return os.pathsep.join(p for p in (str(HERE), str(TESTS), os.environ.get("PYTHONPATH")) if p)


def child_env(runtime_defaults=True):
    """This process's environment for a child, with `child_path()`; with
    runtime_defaults, without the variables that change tessul's runtime, so that the
    child runs with its defaults."""
    env = runner.child_env() if runtime_defaults else dict(os.environ)
    env["PYTHONPATH"] = child_path()
    return env


def finish_child(child, timeout):
    """Waits for a started child; returns its output and error text. Raises
    RuntimeError, the child killed, when it takes longer than `timeout` seconds or
    fails."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise RuntimeError(f"child took more than {timeout:.0f} s") from None
    if child.returncode != 0:
        raise RuntimeError(f"child failed ({child.returncode}):\n{err}")
    return out, err


def last_json(text):
    """The last line of `text` that holds a JSON object, parsed; None if none does."""
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                return None
    return None


def run_json_child(cmd, timeout, env):
    """Runs a child that prints its result as its last JSON line, to its end. Returns
    (result, None), or (None, why) when it takes longer than `timeout` seconds, fails or
    prints no result."""
    try:
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout,
                           cwd=str(HERE), stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None, f"the child did not end within {timeout:.0f} s"
    out = last_json(r.stdout)
    if r.returncode != 0 or out is None:
        return None, f"child failed ({r.returncode}): {r.stderr.strip()[-800:]}"
    return out, None


def raw_socket_allowed():
    try:
        socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP).close()
        return True
    except OSError:
        return False


def drop_raw_prefix(capsh=None):
    """The command prefix that starts a child without CAP_NET_RAW: [] when this process
    does not hold it, None when it does and capsh (libcap2-bin) is missing."""
    if not raw_socket_allowed():
        return []
    capsh = capsh or shutil.which("capsh")
    if capsh is None:
        return None
    return [capsh, "--drop=cap_net_raw", "--", "-c", 'exec "$@"', "tessul-bench"]


# ---------------------------------------------------------------- network namespaces


class Skipped(Exception):
    """A section cannot run here; the text says why."""


def namespaces_unavailable(plural=False):
    """Why this process cannot build network namespaces, or None when it can."""
    if os.geteuid() != 0:
        return f"creating {'network namespaces' if plural else 'a network namespace'} needs root"
    if shutil.which("ip") is None:
        return "ip (iproute2) not found"
    return None


def ip(*args, check=True, timeout=20):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=timeout,
                          check=check)


@contextlib.contextmanager
def network_namespaces(*names):
    """Creates the network namespaces `names` for the block and removes them after it,
    whatever happens. Raises Skipped when one cannot be created."""
    made = []
    try:
        for ns in names:
            r = ip("netns", "add", ns, check=False, timeout=10)
            if r.returncode != 0:
                raise Skipped(f"ip netns add failed: {r.stderr.strip()}")
            made.append(ns)
        yield
    finally:
        for ns in made:
            ip("netns", "del", ns, check=False, timeout=10)


def set_up(commands, what="the namespace"):
    """Runs `ip` commands (argument lists) in turn; raises Skipped at the first that
    fails."""
    try:
        for args in commands:
            ip(*args, timeout=10)
    except subprocess.CalledProcessError as e:
        raise Skipped(f"setting up {what} failed: {' '.join(e.cmd)}: {e.stderr.strip()}") from None


# ---------------------------------------------------------------- C++ baselines


def build_baselines(names=("epoll_scan", "epoll_serve")):
    """Builds the C++ baselines of this folder with the project's CMake (the
    TESSUL_BUILD_BENCH option) into build/bench; returns {name: executable}. Raises
    RuntimeError, saying why, when that fails."""
    gxx = shutil.which("g++")
    if gxx is None:
        raise RuntimeError("g++ not found")
    tools = Path(sys.executable).parent
    cmake = shutil.which("cmake", path=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
    ninja = shutil.which("ninja", path=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
    if cmake is None:
        raise RuntimeError("cmake not found (bash scripts/setup.sh installs it)")
    build = ROOT / "build" / "bench"
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"] if ninja else []
    steps = [[cmake, "-S", str(ROOT), "-B", str(build), *generator,
              f"-DCMAKE_CXX_COMPILER={gxx}", "-DCMAKE_BUILD_TYPE=", "-DTESSUL_BUILD_BENCH=ON",
              "-DTESSUL_BUILD_EXTENSION=OFF", "-DTESSUL_BUILD_TESTS=OFF", "-DTESSUL_SANITIZE=OFF"],
             [cmake, "--build", str(build), "-j", "2", "--target", *names]]
    for step in steps:
        r = subprocess.run(step, capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            output = (r.stdout + r.stderr)[-2000:]
            raise RuntimeError(f"building {', '.join(names)} failed:\n{output}")
    return {name: str(build / "bench" / name) for name in names}


# ---------------------------------------------------------------- in the children


def calibrated_best(timers, target, repeat, budget):
    """Times timeit.Timer objects taking turns: each gets a number of calls per repeat
    that lasts about `target` s (at least 4), then up to `repeat` repeats while `budget`
    seconds allow. Returns (calls per repeat, best seconds per call, repeats done), the
    first two by timer name."""
    deadline = time.perf_counter() + budget
    numbers = {}
    for kind, timer in timers.items():
        number = 1
        while True:
            took = timer.timeit(number)
            if took >= target / 8 or number >= 100_000 or time.perf_counter() > deadline:
                break
            number *= 4
        numbers[kind] = max(4, min(1_000_000, round(number * target / max(took, 1e-9))))

    best = {kind: float("inf") for kind in timers}
    repeats = 0
    for _ in range(repeat):
        for kind, timer in timers.items():  # taking turns: a slow spell hits both alike
            best[kind] = min(best[kind], timer.timeit(numbers[kind]) / numbers[kind])
        repeats += 1
        if time.perf_counter() > deadline:
            break
    return numbers, best, repeats
