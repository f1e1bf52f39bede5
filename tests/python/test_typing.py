"""The type stubs: mypy.stubtest against the built module, mypy over the examples and
the command line, and mypy catching misuse (so the stubs are really the ones used)."""

import sys
import textwrap
from pathlib import Path

import pytest

from support import runner

ROOT = Path(__file__).resolve().parents[2]

pytest.importorskip("mypy", reason="mypy is not installed (scripts/setup.sh installs it)")


def run_mypy_tool(args, cwd, timeout=300):
    # The installed module and stubs are checked: a sanitized build placed ahead of
    # them on PYTHONPATH (scripts/test.sh --sanitize) is left out, with its preload.
    return runner.run([sys.executable, "-m", *args], cwd=cwd,
                      env={"PYTHONPATH": None, "LD_PRELOAD": None}, timeout=timeout)


def test_stubs_match_the_built_module():
    done = run_mypy_tool(["mypy.stubtest", "tessul"], cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr


# The command is also checked as Windows runs it (its Windows modules, and nothing
# POSIX-only outside its Linux one); the examples use pseudo-terminals: Linux only.
@pytest.mark.parametrize("platform_and_files", [["linux"], ["win32", "src/tessul_cli"]])
def test_examples_and_command_line_type_check_strictly(platform_and_files):
    # files (unless given) and strictness come from [tool.mypy] in pyproject.toml
    platform, *files = platform_and_files
    done = run_mypy_tool(["mypy", "--no-incremental", "--platform", platform, *files], cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success" in done.stdout


def test_misuse_is_reported(tmp_path):
    program = tmp_path / "misuse.py"
    program.write_text(textwrap.dedent("""
        import tessul

        tessul.TcpDiscovery(port="502")                       # line 4: str for an int
        tessul.SerialDiscovery(probe_command="*IDN?")         # line 5: str for bytes
        m = tessul.DeviceMatch(tessul.Transport.Tcp, "127.0.0.5:502")
        next_port: int = m.port + 1                           # line 7: port may be None
        ok: list[tessul.DeviceMatch] = tessul.UsbDiscovery(vid=0x303A).discover()
        m <= m                                                # line 9: only < is defined
        tessul.UsbDiscovery().watch(print, print)             # line 10: interval_ms is required
        reveal_type(tessul.TcpDiscovery(port=1).discover_async())
    """))
    done = run_mypy_tool(["mypy", "--strict", "--no-incremental", str(program)], cwd=tmp_path)
    lines = [line for line in done.stdout.splitlines() if ": error:" in line or ": note:" in line]
    error_lines = sorted({int(line.split(":")[1]) for line in lines if ": error:" in line})
    assert error_lines == [4, 5, 7, 9, 10], done.stdout
    assert any("Future[list[tessul.DeviceMatch]]" in line
               for line in lines), done.stdout
