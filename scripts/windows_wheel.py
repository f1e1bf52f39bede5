"""Packs the cross-built Windows module into a wheel, as pip installs it on Windows:
dist/tessul-<version>-cp313-cp313-win_amd64.whl, holding the module, the command line
(tessul_cli, with a console entry point, so that pip makes tessul.exe) and the type
stubs, with the metadata of pyproject.toml. scripts/wheel.sh --windows builds the module
and calls this.

    windows_wheel.py MODULE OUT     MODULE: tessul.cp313-win_amd64.pyd; prints the wheel

The wheel's entries are in a fixed order with fixed times; the module itself carries the
time it was stripped in its header."""

import base64
import hashlib
import sys
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TAG = "cp313-cp313-win_amd64"
PACKAGES = ["tessul_cli", "tessul-stubs"]  # under src/, as pyproject.toml's wheel.packages
EPOCH = (1980, 1, 1, 0, 0, 0)


def metadata(project: dict) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project['description']}",
             f"License: {project['license']['text']}",
             f"Requires-Python: {project['requires-python']}"]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f"Requires-Dist: {r}; extra == \"{extra}\"" for r in requirements]
    lines.append("Description-Content-Type: text/markdown")
    readme = (ROOT / project["readme"]).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + readme


def main() -> int:
    module, out = Path(sys.argv[1]), Path(sys.argv[2])
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    files: list[tuple[str, bytes]] = [(module.name, module.read_bytes())]
    for package in PACKAGES:
        for path in sorted((ROOT / "src" / package).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                files.append((path.relative_to(ROOT / "src").as_posix(), path.read_bytes()))
    scripts = "".join(f"{k} = {v}\n" for k, v in project.get("scripts", {}).items())
    files += [
        (f"{info}/METADATA", metadata(project).encode()),
        (f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: tessul windows_wheel.py\n"
                           f"Root-Is-Purelib: false\nTag: {TAG}\n").encode()),
        (f"{info}/entry_points.txt", f"[console_scripts]\n{scripts}".encode()),
    ]
    record = []
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))

    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{name}-{version}-{TAG}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for path, data in files:
            entry = zipfile.ZipInfo(path, EPOCH)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
