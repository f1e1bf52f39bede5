#!/usr/bin/env bash
# Sets up what building tessul and running the demo need (scripts/setup.sh --demo: no
# test tools, peers, emulator or kernel), then runs the demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --demo
exec "$root/.venv/bin/python" "$root/examples/demo.py" "$@"
