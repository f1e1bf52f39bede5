#!/usr/bin/env bash
# Runs every test: the C++ unit tests (GoogleTest through CTest), then pytest.
#   scripts/test.sh              the normal build
#   scripts/test.sh --sanitize   the same suites on an ASan + UBSan build
# Extra arguments after the option go to pytest. Exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

sanitize=0
if [ "${1:-}" = "--sanitize" ]; then sanitize=1; shift; fi

bash scripts/setup.sh || exit 1
venv="$root/.venv"
export PATH="$venv/bin:$PATH"

if ((sanitize)); then
  build="$root/build/test-asan"
  flags=(-DTESSUL_SANITIZE=ON -DTESSUL_BUILD_EXTENSION=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
         -DPython_EXECUTABLE="$venv/bin/python")
else
  build="$root/build/test"
  flags=(-DTESSUL_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$build" -G Ninja -DTESSUL_BUILD_TESTS=ON "${flags[@]}" >/dev/null || exit 1
cmake --build "$build" -j 2 || exit 1

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j 2 --timeout 120
cpp_status=$?

if ((sanitize)); then
  # The interpreter itself is not instrumented: preload the runtime and test the
  # sanitized extension ahead of the installed one.
  asan=$(g++ -print-file-name=libasan.so)
  ubsan=$(g++ -print-file-name=libubsan.so)
  export LD_PRELOAD="$asan $ubsan"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
fi
python -m pytest "$@"
py_status=$?

if ((cpp_status != 0)); then echo "C++ tests failed" >&2; fi
exit $((cpp_status != 0 || py_status != 0))
