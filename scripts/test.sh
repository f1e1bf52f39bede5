#!/usr/bin/env bash
# Runs every test: the C++ unit tests (GoogleTest through CTest), then pytest.
#   scripts/test.sh              the normal build
#   scripts/test.sh --sanitize   the same suites on an ASan + UBSan build (the C++ tests
#                                also with LeakSanitizer)
#   scripts/test.sh --tsan       the C++ tests only, on a ThreadSanitizer build
# Extra arguments after the option go to pytest. Exits non-zero on any failure,
# including a sanitizer report written by any process, children of tests included.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

mode=plain
case "${1:-}" in
  --sanitize) mode=asan; shift ;;
  --tsan) mode=tsan; shift ;;
esac

bash scripts/setup.sh || exit 1
venv="$root/.venv"
export PATH="$venv/bin:$PATH"

case $mode in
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

cmake -S . -B "$build" -G Ninja -DTESSUL_BUILD_TESTS=ON "${flags[@]}" >/dev/null || exit 1
cmake --build "$build" -j 2 || exit 1

# Sanitizer reports go to files in one folder, so that none is lost in the captured
# output of a test's child process; any file there fails the run.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/tests/cpp/tsan.supp"

ctest --test-dir "$build" --output-on-failure -j 2 --timeout 120
cpp_status=$?

py_status=0
if [ "$mode" != tsan ]; then
  if [ "$mode" = asan ]; then
    # The interpreter itself is not instrumented: preload the runtime and test the
    # sanitized extension ahead of the installed one. CPython keeps memory until exit
    # by design, so leaks are not looked for here.
    asan=$(g++ -print-file-name=libasan.so)
    ubsan=$(g++ -print-file-name=libubsan.so)
    export LD_PRELOAD="$asan $ubsan"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
    export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
  fi
  python -m pytest "$@"
  py_status=$?
fi

report_status=0
if [ -n "$(ls -A "$reports")" ]; then
  report_status=1
  for f in "$reports"/*; do
    echo "=== sanitizer report $f" >&2
    cat "$f" >&2
  done
  echo "sanitizer reports found in $reports" >&2
fi
if ((cpp_status != 0)); then echo "C++ tests failed" >&2; fi
exit $((cpp_status != 0 || py_status != 0 || report_status != 0))
