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

# A serial instrument for the serial tests: a Linux pseudo-terminal whose master side
# scripts/wine_serial_instrument.py plays, and whose slave side Wine opens as COM42.
# Wine's port mapping: the value "COM42" = "/dev/pts/N" under HKLM\Software\Wine\Ports.
# mountmgr reads that key only when it starts, so the Wine server is restarted after the
# change; it then makes the symlink $WINEPREFIX/dosdevices/com42 (which alone would let
# the port open) and publishes the port in HARDWARE\DEVICEMAP\SERIALCOMM, where the
# port list finds it. Afterwards the value is removed and the symlink too, which mountmgr
# leaves behind. COM42 is far above the ports Wine makes of /dev/ttyS*.
serial_port_name=COM42
serial_link="$WINEPREFIX/dosdevices/com42"
ports_key='HKLM\Software\Wine\Ports'
instrument_pid=""
python=python3
[ -x /work/main/.venv/bin/python ] && python=/work/main/.venv/bin/python
[ -x "$venv/bin/python" ] && python="$venv/bin/python"
stop_instrument() {
  if [ -n "$instrument_pid" ]; then
    kill "$instrument_pid" 2>/dev/null
    wait "$instrument_pid" 2>/dev/null
    instrument_pid=""
    timeout 60 "$wine" reg delete "$ports_key" /v "$serial_port_name" /f >/dev/null 2>&1
    timeout 30 "$wineserver" -k 2>/dev/null
    rm -f "$serial_link"
  fi
}
trap stop_instrument EXIT
if command -v "$python" >/dev/null 2>&1; then
  path_file="$build/serial-instrument.path"
  rm -f "$path_file"
  "$python" "$root/scripts/wine_serial_instrument.py" --rate 19200 --path-file "$path_file" --lifetime 900 &
  instrument_pid=$!
  for _ in $(seq 100); do [ -s "$path_file" ] && break; sleep 0.1; done
  if [ -s "$path_file" ] &&
     timeout 60 "$wine" reg add "$ports_key" /v "$serial_port_name" /d "$(cat "$path_file")" /f >/dev/null 2>&1; then
    timeout 30 "$wineserver" -k 2>/dev/null
    # The server reports the objects it still holds when it ends (cancelled serial reads
    # leave some): into a log, not into the test output.
    timeout 30 "$wineserver" 2>"$build/wineserver.log"
    export TESSUL_WINE_SERIAL_PORT=$serial_port_name TESSUL_WINE_SERIAL_RATE=19200
  else
    say "no serial instrument (no pseudo-terminal, or the Ports key could not be set): the serial probe tests will skip"
    stop_instrument
  fi
else
  say "no Python: the serial probe tests will skip"
fi

status=0
timeout 600 "$wine" "$build/tessul_windows_tests.exe" "$@" || status=$?
stop_instrument
timeout 30 "$wineserver" -k 2>/dev/null
exit $status
