#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan + UBSan) and runs each for a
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

# clang with its fuzzer runtime, and Asio, from Debian when missing.
cxx=""
for c in "${CXX_FUZZ:-}" clang++-14 clang++; do
  if [ -n "$c" ] && command -v "$c" >/dev/null &&
     [ -n "$("$c" -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null | grep /)" ] &&
     [ -f "$("$c" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
    cxx=$c; break
  fi
done
need=()
[ -z "$cxx" ] && need+=(clang-14 libclang-rt-14-dev)
[ -f /usr/include/asio.hpp ] || need+=(libasio-dev)
command -v make >/dev/null || need+=(make)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "fuzz: installing ${need[*]}" >&2
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null || exit 1
  [ -z "$cxx" ] && cxx=clang++-14
fi

build="$root/build/fuzz"
make -s -C fuzz -j "${FUZZ_JOBS:-2}" CXX="$cxx" BUILD="$build" || { echo "fuzz: build failed" >&2; exit 1; }

if (($# == 0)); then
  set -- $(ls fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//')
fi

mkdir -p "$build/logs" "$build/crashes"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
printf '%-14s %7s %12s %10s %7s %7s %7s  %s\n' target seconds executions "exec/s" cov ft corpus result
for t in "$@"; do
  bin="$build/bin/$t"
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
