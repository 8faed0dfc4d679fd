#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds everything, packs
# the example (hello.exe with greeting.txt) into one distributable, runs it
# under Wine with two arguments (on a virtual display when there is none), and
# shows what happened: the packed program's message, the exit code that came
# back through the stub, and that nothing of the run is left in the temp folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNPACK_BUILD_DIR:-$root/build}
demo=$build/demo

if [ "${1:-}" != "--on-display" ]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh"
  rm -rf "$demo" && mkdir -p "$demo/temp"
  "$build/bin/runpack" build -o "$demo/hello-packed.exe" --run hello.exe \
    "$build/windows/bin/hello.exe" "$build/windows/bin/greeting.txt"
  "$build/bin/runpack" list "$demo/hello-packed.exe"
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" --on-display
  fi
  exec "$0" --on-display
fi

winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
prefix=$build/wine-prefix-demo
"$root/scripts/wine-prefix.sh" create "$prefix"
"$root/scripts/wine-prefix.sh" start "$prefix"
trap '"$root/scripts/wine-prefix.sh" stop "$prefix"' EXIT

echo
echo "Running: hello-packed.exe first \"second argument\""
result=$demo/result.txt
(
  sleep 1.5
  command -v import >/dev/null && import -window root "$demo/screenshot.png" 2>/dev/null || true
) &
WINEPREFIX=$prefix WINEDEBUG=-all \
RUNPACK_E2E_CMDLINE="\"$(winpath "$demo/hello-packed.exe")\" first \"second argument\"" \
RUNPACK_E2E_TEMP="$(winpath "$demo/temp")" \
RUNPACK_E2E_RESULT="$(winpath "$result")" \
RUNPACK_E2E_ANY_PROCESS=1 RUNPACK_E2E_BOX_PAUSE_MS=3000 \
  wine "$build/windows/bin/e2e-runner.exe"
wait

value() { sed -n "s/^$1=//p" "$result" | head -n 1; }
unescape() { printf '%b' "$(printf '%s' "$1" | sed 's/\\r//g')"; }
echo
echo "The packed program showed:"
unescape "$(value box_text)" | sed 's/^/  | /'
echo
echo "Exit code through the stub: $(value exit) (hello exits with its number of arguments)"
left=$(find "$demo/temp" -mindepth 1 | wc -l)
echo "Left in the temp folder after the run: $left entries"
[ -f "$demo/screenshot.png" ] && echo "Screenshot of the run: $demo/screenshot.png"
[ "$(value exit)" = 2 ] && [ "$left" = 0 ]
