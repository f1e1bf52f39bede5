#!/usr/bin/env bash
# The real-kernel bench: boots this machine's Linux kernel (or, where /boot has none or
# TESSUL_KERNEL_IGNORE_BOOT=1, the current Debian kernel package unpacked under
# build/kernel, never installed) under qemu (software emulation, no network device)
# with real USB devices and drivers, and runs tests/kernel/guest there with this
# tree's .venv (tests/kernel/bench.py says how).
#   scripts/kernel_bench.sh [--runs N] [--budget SECONDS] [-- PYTEST-ARGS]
# Skipped with a reason (exit 0) where qemu, a kernel or busybox is missing, unless
# TESSUL_KERNEL_BENCH_REQUIRED=1. Expects scripts/setup.sh to have run.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
exec "$root/.venv/bin/python" tests/kernel/bench.py "$@"
