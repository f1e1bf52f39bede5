#!/usr/bin/env bash
# Runs every test: the formatting check (scripts/format_check.sh), the C++ unit tests
# (GoogleTest through CTest), then pytest.
#   scripts/test.sh              the normal build, then, when no pytest arguments are
#                                given, the C++ tests again on a ThreadSanitizer build
#                                and both suites on an ASan + UBSan build (concurrent
#                                sweeps, descriptor limits and faults in one process
#                                meet only in the Python tests)
#   scripts/test.sh --plain      the normal build only
#   scripts/test.sh --sanitize   the same suites on an ASan + UBSan build (the C++ tests
#                                also with LeakSanitizer)
#   scripts/test.sh --tsan       the C++ tests only, on a ThreadSanitizer build
# Without pytest arguments the Windows layer is also cross-built and its tests run
# under Wine (scripts/windows_test.sh), and the normal build is tried on a real kernel
# under qemu (scripts/kernel_bench.sh).
# Extra arguments after the option go to pytest. Exits non-zero on any failure,
# including a sanitizer report written by any process, children of tests included.
# This script gets the tests into their namespace and runs the set-up; the stages are
# run by scripts/test_modes.py.
#
# After the set-up (which needs the network, for apt and pip), the tests themselves run
# in a private network namespace that holds only loopback, so that no test, however
# wrong, can send a datagram to a real network; the labs that tests build with `ip netns`
# and veth pairs still work inside it. That needs root: otherwise nothing is tested
# and the script exits with 77 (skipped), saying why.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# True when this process's network namespace has no interface but loopback.
only_loopback() {
  local links
  links=$(ip -o link show 2>/dev/null) || return 1
  [ -n "$links" ] && ! grep -qv '^[0-9]*: lo:' <<<"$links"
}

if ! only_loopback; then
  skip() { echo "test: skipped: $*" >&2; exit 77; }
  [ "$(id -u)" = 0 ] || skip "the tests run only in a private network namespace, which needs root"
  command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
  bash scripts/setup.sh || exit 1
  unshare --net true 2>/dev/null || skip "cannot create a network namespace here"
  TESSUL_TEST_SET_UP=1 exec unshare --net -- bash "$root/scripts/test.sh" "$@"
fi
ip link set lo up || { echo "test: cannot bring loopback up" >&2; exit 1; }

if [ -z "${TESSUL_TEST_SET_UP:-}" ]; then bash scripts/setup.sh || exit 1; fi
# The stages themselves (formatting, the builds and their suites, sanitizer reports, the
# Windows tests and the kernel bench) are scripts/test_modes.py's.
exec "$root/.venv/bin/python" "$root/scripts/test_modes.py" "$@"
