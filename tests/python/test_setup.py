"""The set-up leaves the machine as it was: the demo's set-up asks only for the build's
packages, nothing installed starts at boot, and no kernel is installed (the real-kernel
bench unpacks one under build/ instead).

The package choices run scripts/setup.sh and tests/kernel/bench.py against recording
stand-ins for apt-get, apt-cache, dpkg-query, sudo and id on PATH; the machine checks
read what the set-up recorded in build/setup and look at /etc and /boot."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.timeout(120)

ROOT = Path(__file__).resolve().parents[2]
RECORD = ROOT / "build" / "setup"

DEMO_ALLOWED = {"g++", "libasio-dev", "python3.13", "python3.13-dev", "python3.13-venv"}
# Names the demo's set-up must never ask for: peers, emulator, kernel, scanners, Windows.
NEVER_FOR_DEMO = re.compile(r"avahi|minidlna|qemu|linux-image|linux-headers|busybox|nmap|zmap|masscan|"
                            r"nftables|wine|mingw|gtest|lxi")

STAND_IN = r"""#!/bin/sh
# Records each call, one line a call: the tool's name and its arguments.
printf '%s' "$(basename "$0")" >>"$STAND_IN_LOG"
for a in "$@"; do printf ' %s' "$a" >>"$STAND_IN_LOG"; done
printf '\n' >>"$STAND_IN_LOG"
tool=$(basename "$0")
case $tool in
  id) [ "$1" = -u ] && echo "$STAND_IN_UID" || exec /usr/bin/id "$@" ;;
  dpkg-query)
    if [ "$1" = -W ] && [ $# -ge 3 ]; then  # one package: its status
      for p in $STAND_IN_INSTALLED; do [ "$p" = "$3" ] && { echo "install ok installed"; exit 0; }; done
      exit 1
    elif [ "$1" = -W ]; then  # every package
      for p in $STAND_IN_INSTALLED; do echo "ii  $p"; done
    fi ;;
  apt-get)
    echo "stand-in: apt-get $*" >&2
    if [ "$1" = install ] || [ "$2" = install ] || [ "$3" = install ] || [ "$4" = install ]; then
      [ -x "$TESSUL_SETUP_POLICY_RC_D" ] && echo "policy-rc.d present" >>"$STAND_IN_LOG"
    fi
    if [ "$1" = download ]; then
      [ -n "$STAND_IN_DEB" ] || exit 100
      cp "$STAND_IN_DEB" .
    fi ;;
  apt-cache)
    if [ "$1" = depends ]; then
      [ -n "$STAND_IN_KERNEL" ] || exit 100
      printf 'linux-image-amd64\n  Depends: %s\n' "$STAND_IN_KERNEL"
    elif [ "$1" = policy ]; then
      printf '%s:\n  Installed: (none)\n  Candidate: (none)\n' "$2"
    fi ;;
esac
exit 0
"""


@pytest.fixture
def stand_ins(tmp_path):
    """A folder of recording stand-ins and the environment that puts it first on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("apt-get", "apt-cache", "dpkg-query", "sudo", "id", "systemctl", "update-rc.d", "dpkg"):
        (bin_dir / tool).write_text(STAND_IN)
        (bin_dir / tool).chmod(0o755)
    log = tmp_path / "calls"
    log.touch()
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", STAND_IN_LOG=str(log),
               STAND_IN_UID="0", STAND_IN_INSTALLED="", TESSUL_PYTHON=sys.executable,
               TESSUL_SETUP_POLICY_RC_D=str(tmp_path / "policy-rc.d"), STAND_IN_DEB="", STAND_IN_KERNEL="")
    return env, log


def calls(log: Path, tool: str) -> list[list[str]]:
    return [line.split()[1:] for line in log.read_text().splitlines() if line.split()[:1] == [tool]]


def asked_to_install(log: Path) -> set[str]:
    asked = set()
    for args in calls(log, "apt-get"):
        if "install" in args:
            asked |= {a for a in args[args.index("install") + 1:] if not a.startswith("-")}
    return asked


def run_setup(env: dict, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", str(ROOT / "scripts" / "setup.sh"), *args, "--packages-only"], env=env,
                          capture_output=True, text=True, timeout=60)


# ---------------------------------------------------------------- the set-up's package choice


@pytest.mark.parametrize("uid, installed, status, asks", [
    ("0", "", 0, True),                          # root, nothing there: installs the build's packages
    ("1000", "", 1, False),                      # not root: names the command and stops
    ("1000", "g++ libasio-dev python3.13-dev python3.13-venv", 0, False),  # all there: no root needed
], ids=["root", "not-root-missing", "not-root-present"])
def test_the_demo_set_up_asks_only_for_the_build(stand_ins, uid, installed, status, asks):
    env, log = stand_ins
    env.update(STAND_IN_UID=uid, STAND_IN_INSTALLED=installed)
    result = run_setup(env, "--demo")
    assert result.returncode == status, result.stderr
    assert calls(log, "sudo") == []
    asked = asked_to_install(log)
    if asks:
        assert {"g++", "libasio-dev"} <= asked <= DEMO_ALLOWED, asked
        # Said before installing: each package with what it is for.
        said, _, _ = result.stderr.partition("stand-in: apt-get install")
        for package in asked:
            assert re.search(rf"^setup:\s+{re.escape(package)}: \w", said, re.MULTILINE), result.stderr
    else:
        assert calls(log, "apt-get") == [], "apt-get was called"
    if status == 1:
        assert "sudo apt-get install --no-install-recommends g++ libasio-dev" in result.stderr
    everything = " ".join(" ".join(args) for args in calls(log, "apt-get"))
    assert not NEVER_FOR_DEMO.search(everything), everything


def test_the_test_set_up_asks_for_peers_with_starts_refused_and_no_kernel(stand_ins, tmp_path):
    env, log = stand_ins
    result = run_setup(env)
    assert result.returncode == 0, result.stderr
    asked = asked_to_install(log)
    assert {"avahi-daemon", "minidlna", "lxi-tools", "qemu-system-x86", "busybox-static", "g++",
            "libasio-dev"} <= asked
    assert not [p for p in asked if p.startswith(("linux-image", "linux-headers"))], asked
    assert "policy-rc.d present" in log.read_text(), "service starts were not refused while installing"
    assert not (tmp_path / "policy-rc.d").exists(), "the set-up left its policy-rc.d behind"


# ---------------------------------------------------------------- the bench's kernel


def fake_kernel_package(tmp_path: Path, version: str) -> Path:
    """A Debian package shaped like linux-image-<version>: a kernel in boot/, modules
    in lib/modules/<version> without modules.dep (the real one leaves it to depmod)."""
    tree = tmp_path / f"tree-{version}"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: linux-image-{version}\nVersion: 1.0\nArchitecture: amd64\n"
        "Maintainer: tessul tests <tests@invalid>\nDescription: a stand-in kernel package\n")
    (tree / "boot").mkdir()
    (tree / "boot" / f"vmlinuz-{version}").write_bytes(b"not a kernel")
    (tree / "lib" / "modules" / version / "kernel").mkdir(parents=True)
    (tree / "lib" / "modules" / version / "modules.order").write_text("")
    deb = tmp_path / f"linux-image-{version}_1.0_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(deb)], check=True,
                   capture_output=True, timeout=60)
    return deb


def fetch_kernel(env: dict, kernel_dir: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ROOT / "tests" / "kernel" / "bench.py"), "--fetch-kernel",
                           "--kernel-dir", str(kernel_dir)], env=env, capture_output=True, text=True,
                          timeout=60)


def test_the_bench_unpacks_the_current_kernel_package_under_build(stand_ins, tmp_path):
    for tool in ("dpkg-deb", "depmod"):
        if shutil.which(tool, path=f"{os.environ['PATH']}:/usr/sbin:/sbin") is None:
            pytest.skip(f"{tool} is not installed")
    env, log = stand_ins
    env["TESSUL_KERNEL_IGNORE_BOOT"] = "1"
    kernel_dir = tmp_path / "kernel"
    boot_before = sorted(os.listdir("/boot")) if os.path.isdir("/boot") else []

    # The metapackage names a kernel package: it is fetched, unpacked and indexed here.
    for version in ("9.9.9-1-amd64", "9.9.10-1-amd64"):  # the second replaces the first
        env.update(STAND_IN_KERNEL=f"linux-image-{version}", STAND_IN_DEB=str(fake_kernel_package(tmp_path, version)))
        result = fetch_kernel(env, kernel_dir)
        assert result.returncode == 0, result.stderr
        kernel = json.loads(result.stdout)
        assert kernel["version"] == version
        assert Path(kernel["kernel"]).is_relative_to(kernel_dir), kernel
        assert (Path(kernel["modules"]) / "modules.dep").is_file(), kernel
        assert [p.name for p in kernel_dir.iterdir()] == [f"linux-image-{version}_1.0_amd64"]
    downloads = [args for args in calls(log, "apt-get") if "download" in args]
    assert len(downloads) == 2 and downloads[-1][-1] == "linux-image-9.9.10-1-amd64", downloads

    # Found again without fetching; nothing was ever installed.
    result = fetch_kernel(env, kernel_dir)
    assert result.returncode == 0 and len([a for a in calls(log, "apt-get") if "download" in a]) == 2
    assert not [a for a in calls(log, "apt-get") if "install" in a], calls(log, "apt-get")
    assert calls(log, "dpkg") == [] and calls(log, "sudo") == []
    assert (sorted(os.listdir("/boot")) if os.path.isdir("/boot") else []) == boot_before

    # No package to be had: the bench says why and fails the fetch, leaving nothing behind.
    env.update(STAND_IN_KERNEL="linux-image-9.9.11-1-amd64", STAND_IN_DEB="")
    result = fetch_kernel(env, tmp_path / "empty")
    assert result.returncode == 1 and "apt-get download linux-image-9.9.11-1-amd64 failed" in result.stderr


# ---------------------------------------------------------------- this machine after the test set-up


def recorded_packages() -> list[str]:
    try:
        return (RECORD / "installed-packages").read_text().split()
    except FileNotFoundError:
        return []


def enabled_at_boot(package: str) -> list[str]:
    """Links that would start one of the package's services at boot: systemd links to
    its units (a mask, a link to /dev/null, does not count) and SysV start links."""
    files = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True,
                           timeout=30).stdout.split()
    units = {os.path.basename(f) for f in files
             if re.match(r"^(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer|path)$", f)}
    scripts = {os.path.basename(f) for f in files if f.startswith("/etc/init.d/")}
    found = []
    systemd = Path("/etc/systemd/system")
    for link in [*systemd.glob("*"), *systemd.glob("*/*")]:
        if link.is_symlink() and os.readlink(link) != "/dev/null" and \
                os.path.basename(os.readlink(link)) in units:
            found.append(str(link))
    for link in Path("/etc").glob("rc[0-6S].d/S*"):
        if re.sub(r"^S\d\d", "", link.name) in scripts:
            found.append(str(link))
    return found


@pytest.mark.parametrize("package", ["avahi-daemon", "minidlna"])
def test_no_daemon_the_set_up_installed_starts_at_boot(package):
    if shutil.which("dpkg-query") is None:
        pytest.skip("not a Debian system")
    if package not in recorded_packages():
        pytest.skip(f"{package} was not installed by this tree's set-up (build/setup): "
                    "it is left as the administrator had it")
    assert enabled_at_boot(package) == []


def test_nothing_the_set_up_installed_starts_at_boot_or_lives_in_boot():
    packages = recorded_packages()
    if not packages:
        pytest.skip("this tree's set-up installed no package (build/setup)")
    enabled = {p: links for p in packages if (links := enabled_at_boot(p))}
    assert enabled == {}
    assert not [p for p in packages if p.startswith(("linux-image", "linux-headers"))]
    in_boot = subprocess.run(["dpkg-query", "-L", *packages], capture_output=True, text=True,
                             timeout=60).stdout.split()
    assert [f for f in in_boot if f.startswith("/boot/") or f == "/boot"] == []
    before, _, after = (RECORD / "boot").read_text().partition("--- after\n")
    assert before.split() == after.split(), "the set-up's install changed /boot"
