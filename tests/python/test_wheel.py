"""The wheel: scripts/wheel.sh builds it, repairs it to a manylinux tag with
auditwheel and checks it in a fresh virtual environment (import, the command, the
stubs). Incremental after the test set-up's own build: about 20 s."""

import zipfile
from pathlib import Path

import pytest

from support import runner

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.timeout(900)
def test_wheel_builds_repairs_and_installs_in_a_fresh_environment(tmp_path):
    if not (ROOT / ".venv" / "bin" / "auditwheel").exists():
        pytest.skip("auditwheel is not installed in .venv (scripts/setup.sh installs it)")
    done = runner.run(["bash", str(ROOT / "scripts" / "wheel.sh"), str(tmp_path)], timeout=850,
                      env={"PYTHONPATH": None, "LD_PRELOAD": None})
    assert done.returncode == 0, done.stdout + done.stderr
    wheel = Path(done.stdout.strip().splitlines()[-1])
    assert wheel.parent == tmp_path and "-cp313-cp313-manylinux_" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    for expected in ("tessul-stubs/__init__.pyi", "tessul_cli/__init__.py", "tessul_cli/py.typed"):
        assert expected in names
    assert not [n for n in names if n.startswith("tessul.libs/")], "no library had to be vendored"
    entry_points = next(n for n in names if n.endswith("entry_points.txt"))
    assert "tessul = tessul_cli:main" in zipfile.ZipFile(wheel).read(entry_points).decode()
