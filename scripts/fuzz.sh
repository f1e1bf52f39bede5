#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang 16+, ASan + UBSan) and runs each for a
# bounded time, starting from its committed seed corpus.
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh 300 subnet uevent
# Inputs the runs find go to build/fuzz/corpus/<target> (never into fuzz/corpus),
# crashing inputs to build/fuzz/crashes/<target>-*, logs to build/fuzz/logs. Prints a
# table (executions, coverage, time) and exits non-zero if any target crashed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=60
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi

# clang 16 or newer (the sources capture structured bindings in lambdas) with its
# fuzzer runtime, and Asio, from Debian when missing.
usable() {
  [ -n "$1" ] && command -v "$1" >/dev/null &&
    (($("$1" -dumpversion 2>/dev/null | cut -d. -f1) >= 16)) &&
    [ -n "$("$1" -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null | grep /)" ] &&
    [ -f "$("$1" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]
}
cxx=""
for c in "${CXX_FUZZ:-}" clang++-16 clang++-17 clang++-18 clang++-19 clang++; do
  if usable "$c"; then cxx=$c; break; fi
done
# CMake and Ninja: the set-up's own (.venv), else the machine's, else Debian's.
cmake=cmake ninja=ninja
[ -x .venv/bin/cmake ] && cmake=$root/.venv/bin/cmake
[ -x .venv/bin/ninja ] && ninja=$root/.venv/bin/ninja
need=()
[ -f /usr/include/asio.hpp ] || need+=(libasio-dev)
command -v "$cmake" >/dev/null || need+=(cmake)
command -v "$ninja" >/dev/null || { need+=(ninja-build); ninja=ninja; }
if [ -z "$cxx" ] || ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -q >/dev/null
  if [ -z "$cxx" ]; then
    # Debian 12 has clang 16 beside its default 14; Debian 13's default is newer.
    version=16
    apt-cache show clang-16 >/dev/null 2>&1 || version=19
    need+=("clang-$version" "libclang-rt-$version-dev")
    cxx=clang++-$version
  fi
  echo "fuzz: installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null || exit 1
fi

# The top-level CMake project with only its fuzz targets: the library's own targets
# and definitions, compiled with the fuzzers' instrumentation (fuzz/CMakeLists.txt).
# Warnings are shown but do not stop a fuzz run: clang warns where GCC does not.
build="$root/build/fuzz"
"$cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v "$ninja")" \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" -DCMAKE_BUILD_TYPE= -DTESSUL_BUILD_FUZZ=ON \
  -DTESSUL_BUILD_EXTENSION=OFF -DTESSUL_BUILD_TESTS=OFF -DTESSUL_SANITIZE=OFF -DTESSUL_WERROR=OFF \
  >/dev/null || { echo "fuzz: configure failed" >&2; exit 1; }
"$cmake" --build "$build" -j "${FUZZ_JOBS:-2}" || { echo "fuzz: build failed" >&2; exit 1; }

if (($# == 0)); then
  set -- $(ls fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//')
fi

mkdir -p "$build/logs" "$build/crashes"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
printf '%-14s %7s %12s %10s %7s %7s %7s  %s\n' target seconds executions "exec/s" cov ft corpus result
for t in "$@"; do
  bin="$build/fuzz/$t"
  if [ ! -x "$bin" ]; then echo "fuzz: no target named $t" >&2; status=1; continue; fi
  scratch="$build/corpus/$t"
  mkdir -p "$scratch"
  log="$build/logs/$t.log"
  start=$(date +%s)
  # The scratch directory comes first: libFuzzer writes new inputs only there.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" "$scratch" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  if ((rc == 0)); then result=ok; else result="CRASH (rc $rc, see $log)"; status=1; fi
  printf '%-14s %7s %12s %10s %7s %7s %7s  %s\n' "$t" "$took" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
exit $status
