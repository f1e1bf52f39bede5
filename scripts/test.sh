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

mode=default
case "${1:-}" in
  --plain) mode=plain; shift ;;
  --sanitize) mode=asan; shift ;;
  --tsan) mode=tsan; shift ;;
esac

if [ -z "${TESSUL_TEST_SET_UP:-}" ]; then bash scripts/setup.sh || exit 1; fi
venv="$root/.venv"
export PATH="$venv/bin:$PATH"

failed=()

# Formatting first: it needs no build and takes a second. A file that differs fails
# the run but does not stop the tests.
bash scripts/format_check.sh
case $? in
  0 | 77) ;;
  *) failed+=("format check") ;;
esac

# Configures and builds one test build, then runs its C++ tests (and pytest unless
# told not to). Sanitizer reports go to files in one folder, so that none is lost in
# the captured output of a test's child process; any file there fails the stage.
stage() {
  local kind=$1 with_pytest=$2
  shift 2
  local build flags
  case $kind in
    asan)
      build="$root/build/test-asan"
      flags=(-DTESSUL_SANITIZE=address -DTESSUL_BUILD_EXTENSION=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DPython_EXECUTABLE="$venv/bin/python") ;;
    tsan)
      build="$root/build/test-tsan"
      flags=(-DTESSUL_SANITIZE=thread -DTESSUL_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    *)
      build="$root/build/test"
      flags=(-DTESSUL_SANITIZE=OFF -DTESSUL_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  esac
  if ! cmake -S . -B "$build" -G Ninja -DTESSUL_BUILD_TESTS=ON "${flags[@]}" >/dev/null ||
     ! cmake --build "$build" -j 2; then
    failed+=("$kind build")
    return
  fi

  # GCC's ThreadSanitizer cannot map its shadow memory under the wider address-space
  # randomisation of recent kernels: its tests run with randomisation turned off.
  local launcher=()
  if [ "$kind" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    launcher=(setarch "$(uname -m)" -R)
  fi

  local reports="$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  (
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/tests/cpp/tsan.supp"
    "${launcher[@]}" ctest --test-dir "$build" --output-on-failure -j 2 --timeout 120
  ) || failed+=("$kind C++ tests")

  if ((with_pytest)); then
    (
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
      if [ "$kind" = asan ]; then
        # The interpreter itself is not instrumented: preload the runtime and test the
        # sanitized extension ahead of the installed one. CPython keeps memory until
        # exit by design, so leaks are not looked for here.
        export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
        export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
        export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
      fi
      python -m pytest "$@"
    ) || failed+=("$kind pytest")
  fi

  if [ -n "$(ls -A "$reports")" ]; then
    for f in "$reports"/*; do
      echo "=== sanitizer report $f" >&2
      cat "$f" >&2
    done
    failed+=("$kind sanitizer reports in $reports")
  fi
}

case $mode in
  asan) stage asan 1 "$@" ;;
  tsan) stage tsan 0 ;;
  plain) stage plain 1 "$@" ;;
  *)
    stage plain 1 "$@"
    if (($# == 0)); then
      stage tsan 0
      stage asan 1
    fi ;;
esac

if [[ $mode == default || $mode == plain ]] && (($# == 0)); then
  bash scripts/windows_test.sh || failed+=("windows tests")
  bash scripts/kernel_bench.sh || failed+=("kernel bench")
fi

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
