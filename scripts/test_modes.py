"""The stages of scripts/test.sh, run once the set-up is done and the process is in its
private network namespace (scripts/test.sh gets there, then runs this):

    test_modes.py [--plain | --sanitize | --tsan] [PYTEST-ARGS...]

- the formatting check (scripts/format_check.sh): a file that differs fails the run,
  the tests still run;
- the normal build: its C++ tests (CTest), then pytest with the arguments given;
- without an option and without pytest arguments, also the C++ tests on a
  ThreadSanitizer build and both suites on an ASan + UBSan build (--tsan and --sanitize
  run those alone; --plain runs the normal build only);
- without pytest arguments (and without --sanitize or --tsan), the Windows tests under
  Wine (scripts/windows_test.sh) and the real-kernel bench (scripts/kernel_bench.sh).

Sanitizer reports go to files in one folder per build, so that none is lost in the
captured output of a test's child process: any file there is printed and fails the
run. Exits 1 when any stage failed (listed at the end, "FAILED: ..."), else 0.
"""

import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv"


def run(command, env=None, quiet=False):
    """Runs a command in the tree's root; True when it exits with 0."""
    sys.stdout.flush()
    sys.stderr.flush()
    out = subprocess.DEVNULL if quiet else None
    return subprocess.run(command, cwd=ROOT, env=env, stdout=out).returncode == 0


def build_flags(kind):
    """The build folder and CMake options of one kind of test build."""
    if kind == "asan":
        return ROOT / "build" / "test-asan", [
            "-DTESSUL_SANITIZE=address", "-DTESSUL_BUILD_EXTENSION=ON",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython_EXECUTABLE={VENV / 'bin' / 'python'}"]
    if kind == "tsan":
        return ROOT / "build" / "test-tsan", [
            "-DTESSUL_SANITIZE=thread", "-DTESSUL_BUILD_EXTENSION=OFF",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    return ROOT / "build" / "test", [
        "-DTESSUL_SANITIZE=OFF", "-DTESSUL_BUILD_EXTENSION=OFF", "-DCMAKE_BUILD_TYPE=Debug"]


def no_randomisation_launcher():
    """GCC's ThreadSanitizer cannot map its shadow memory under the wider address-space
    randomisation of recent kernels: its tests run with randomisation turned off."""
    machine = platform.machine()
    launcher = ["setarch", machine, "-R"]
    try:
        if subprocess.run(launcher + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
            return launcher
    except OSError:
        pass
    return []


def compiler_file(name):
    return subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True,
                          text=True).stdout.strip()


def stage(kind, with_pytest, pytest_args, failed):
    """Configures and builds one test build, then runs its C++ tests (and pytest unless
    told not to); what fails is added to `failed`."""
    build, flags = build_flags(kind)
    if not (run(["cmake", "-S", ".", "-B", str(build), "-G", "Ninja", "-DTESSUL_BUILD_TESTS=ON",
                 *flags], quiet=True)
            and run(["cmake", "--build", str(build), "-j", "2"])):
        failed.append(f"{kind} build")
        return

    launcher = no_randomisation_launcher() if kind == "tsan" else []
    reports = build / "sanitizer-reports"
    shutil.rmtree(reports, ignore_errors=True)
    reports.mkdir(parents=True)
    ubsan = f"print_stacktrace=1:halt_on_error=1:log_path={reports}/ubsan"

    env = dict(os.environ,
               UBSAN_OPTIONS=ubsan,
               ASAN_OPTIONS=f"detect_leaks=1:abort_on_error=1:log_path={reports}/asan",
               TSAN_OPTIONS=f"halt_on_error=1:second_deadlock_stack=1:log_path={reports}/tsan"
                            f":suppressions={ROOT}/tests/cpp/tsan.supp")
    if not run([*launcher, "ctest", "--test-dir", str(build), "--output-on-failure", "-j", "2",
                "--timeout", "120"], env=env):
        failed.append(f"{kind} C++ tests")

    if with_pytest:
        env = dict(os.environ, UBSAN_OPTIONS=ubsan)
        if kind == "asan":
            # The interpreter itself is not instrumented: preload the runtime and test the
            # sanitized extension ahead of the installed one. CPython keeps memory until
            # exit by design, so leaks are not looked for here.
            env["LD_PRELOAD"] = f"{compiler_file('libasan.so')} {compiler_file('libubsan.so')}"
            env["ASAN_OPTIONS"] = f"detect_leaks=0:abort_on_error=1:log_path={reports}/asan"
            env["PYTHONPATH"] = os.pathsep.join(
                [str(build)] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else []))
        if not run(["python", "-m", "pytest", *pytest_args], env=env):
            failed.append(f"{kind} pytest")

    written = sorted(reports.iterdir())
    if written:
        sys.stdout.flush()
        for report in written:
            print(f"=== sanitizer report {report}", file=sys.stderr)
            sys.stderr.write(report.read_text(errors="replace"))
        sys.stderr.flush()
        failed.append(f"{kind} sanitizer reports in {reports}")


def main(argv):
    options = {"--plain": "plain", "--sanitize": "asan", "--tsan": "tsan"}
    mode = "default"
    if argv and argv[0] in options:
        mode = options[argv[0]]
        argv = argv[1:]
    pytest_args = argv
    os.environ["PATH"] = f"{VENV / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}"

    failed = []
    # Formatting first: it needs no build and takes a second.
    if subprocess.run(["bash", "scripts/format_check.sh"], cwd=ROOT).returncode not in (0, 77):
        failed.append("format check")

    if mode == "asan":
        stage("asan", True, pytest_args, failed)
    elif mode == "tsan":
        stage("tsan", False, [], failed)
    else:
        stage("plain", True, pytest_args, failed)
        if mode == "default" and not pytest_args:
            stage("tsan", False, [], failed)
            stage("asan", True, [], failed)

    if mode in ("default", "plain") and not pytest_args:
        if not run(["bash", "scripts/windows_test.sh"]):
            failed.append("windows tests")
        if not run(["bash", "scripts/kernel_bench.sh"]):
            failed.append("kernel bench")

    if failed:
        sys.stdout.flush()
        for what in failed:
            print(f"FAILED: {what}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
