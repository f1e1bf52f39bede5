#!/usr/bin/env bash
# The Windows tests: the Windows layer and its C++ tests cross-built with mingw-w64 and
# run under Wine, the extension imported by python.org's CPython for Windows, and the
# Windows wheel installed by pip and its command run (scripts/windows_test.py says how).
#   scripts/windows_test.sh [gtest arguments]
# Without the cross compiler or Wine it says so and exits 0 (skipped), or 1 when
# TESSUL_WINDOWS_TESTS_REQUIRED=1.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
python=python3
[ -x "$root/.venv/bin/python" ] && python="$root/.venv/bin/python"
exec "$python" "$root/scripts/windows_test.py" "$@"
