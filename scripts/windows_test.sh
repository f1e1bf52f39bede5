#!/usr/bin/env bash
# Cross-builds tessul's Windows layer and its C++ tests with mingw-w64 and runs them as
# Windows programs under Wine.
#   scripts/windows_test.sh [gtest arguments]
# Without the cross compiler or Wine it says so and exits 0 (skipped), or 1 when
# TESSUL_WINDOWS_TESTS_REQUIRED=1. The Wine prefix lives in build/windows/wine-prefix
# and is made on the first run (about 10 s).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

say() { printf 'windows tests: %s\n' "$*" >&2; }
skip() {
  say "skipped: $*"
  if [ "${TESSUL_WINDOWS_TESTS_REQUIRED:-0}" = 1 ]; then exit 1; fi
  exit 0
}

command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 ||
  skip "no mingw-w64 C++ compiler (g++-mingw-w64-x86-64-posix)"
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine /usr/lib/wine/wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done
[ -n "$wine" ] || skip "no Wine (wine64)"
[ -d /usr/src/googletest ] || skip "no GoogleTest sources in /usr/src/googletest (libgtest-dev)"

venv="$root/.venv"
[ -x "$venv/bin/cmake" ] && export PATH="$venv/bin:$PATH"
build="$root/build/windows"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
       -DTESSUL_BUILD_TESTS=ON -DTESSUL_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null ||
   ! cmake --build "$build" -j 2 --target tessul_windows_tests; then
  say "the cross build failed"
  exit 1
fi

export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(dirname "$wine")/wineserver
command -v "$wineserver" >/dev/null 2>&1 || wineserver=wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "making the Wine prefix"
  timeout 180 "$wine" wineboot -i >/dev/null 2>&1 || { say "wineboot failed"; exit 1; }
fi
status=0
timeout 600 "$wine" "$build/tessul_windows_tests.exe" "$@" || status=$?
timeout 30 "$wineserver" -k 2>/dev/null
exit $status
