#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds everything, packs
# the example (hello.exe with greeting.txt) into one distributable, runs it
# under Wine with two arguments (on a virtual display when there is none), and
# shows what happened: the packed program's message, the exit code that came
# back through the stub, and that nothing of the run is left in the temp folder.
# Then the command-line example, count.exe, packed with --console, is run as a
# script would run it: input piped in, a relative path from the caller's folder,
# its output and errors redirected.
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
  "$build/bin/runpack" build -q --console -o "$demo/count-packed.exe" --run count.exe "$build/windows/bin/count.exe"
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
hello_ok=0
[ "$(value exit)" = 2 ] && [ "$left" = 0 ] && hello_ok=1

echo
echo "Running the console tool as a script would, from another folder:"
echo "  printf 'piped in\\n' | wine count-packed.exe notes.txt - >out.txt 2>err.txt"
mkdir -p "$demo/caller"
printf 'one two three\nfour\n' >"$demo/caller/notes.txt"
# The console stub unpacks into the prefix user's temp folder.
user_temp=$(find "$prefix/drive_c/users" -mindepth 2 -maxdepth 2 -iname temp | head -n 1)
before=$(find "$user_temp" -maxdepth 1 -name '~sfx*' 2>/dev/null | wc -l)
status=0
(cd "$demo/caller" && printf 'piped in\n' | WINEPREFIX=$prefix WINEDEBUG=-all \
  wine "$demo/count-packed.exe" notes.txt - >"$demo/caller/out.txt" 2>"$demo/caller/err.txt") || status=$?
after=$(find "$user_temp" -maxdepth 1 -name '~sfx*' 2>/dev/null | wc -l)
echo "Its standard output:"
sed 's/^/  | /' "$demo/caller/out.txt"
echo "Its standard error:"
sed 's/^/  | /' "$demo/caller/err.txt"
echo "Exit code: $status; working folders left in the temp folder: $((after - before))"
[ "$hello_ok" = 1 ] && [ "$status" = 0 ] && [ "$after" = "$before" ] && grep -q 'notes.txt' "$demo/caller/out.txt"
