#!/usr/bin/env bash
# The unpack cache under Wine, side by side: a warm start of a --cache distributable
# holding a 100 MB, 350-file program folder against the program started directly, and a
# cold start of it (the cache removed before each) against a per-run start of the same
# files built without --cache. Prints the medians, the median of the pairwise ratios and
# the spread (lowest and highest ratio), and the stubs' sizes.
#
#   bench/cache.sh [ROUNDS]   (default 7; needs the build in RUNPACK_BUILD_DIR or build/)
#
# Starts are ordinary ones (the linked token): under Wine every process is elevated
# otherwise, and an elevated start never uses the cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNPACK_BUILD_DIR:-$root/build}
rounds=${1:-7}
# On a virtual display of its own, as scripts/bench.sh measures.
if [ "${RUNPACK_BENCH_ON_DISPLAY:-}" != 1 ]; then
  export RUNPACK_BENCH_ON_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
winbin=$build/windows/bin
runpack=$build/bin/runpack
work=$build/bench/cache
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
rm -rf "$work/in" "$work/temp"
mkdir -p "$work/temp"
for d in $(seq 1 7); do
  mkdir -p "$work/in/d$d"
  for f in $(seq 1 50); do head -c $((100 * 1000 * 1000 / 350)) /dev/urandom >"$work/in/d$d/f$f.bin"; done
done
cp "$winbin/quick_exit.exe" "$work/in/"
"$runpack" build -q -o "$work/cached.exe" --run quick_exit.exe --cache "$work/in"
"$runpack" build -q -o "$work/plain.exe" --run quick_exit.exe "$work/in"

prefix=$work/wine-prefix
"$root/scripts/wine-prefix.sh" create "$prefix"
"$root/scripts/wine-prefix.sh" start "$prefix"
trap '"$root/scripts/wine-prefix.sh" stop "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
cache=$prefix/drive_c/users/$(whoami)/AppData/Local/runpack

# Warm: the timer's untimed first run of each program leaves the cache in place.
rm -rf "$cache"
printf 'warm\t"%s"\ndirect\t"%s"\n' "$(winpath "$work/cached.exe")" "$(winpath "$work/in/quick_exit.exe")" >"$work/plan.txt"
BENCH_LIMITED=1 BENCH_TEMP=$(winpath "$work/temp") \
  wine "$winbin/bench-timer.exe" "$(winpath "$work/plan.txt")" "$rounds" "$(winpath "$work/warm.txt")"

# Cold: each round removes the cache first; the runner times each start.
: >"$work/cold.txt"
for round in $(seq 1 "$rounds"); do
  rm -rf "$cache"
  for exe in cached plain; do
    RUNPACK_E2E_LIMITED=1 RUNPACK_E2E_TEMP=$(winpath "$work/temp") RUNPACK_E2E_CMDLINE="\"$(winpath "$work/$exe.exe")\"" \
      RUNPACK_E2E_RESULT=$(winpath "$work/run.txt") wine "$winbin/e2e-runner.exe" >/dev/null 2>&1
    grep -q '^exit=0$' "$work/run.txt" || { echo "cache.sh: $exe.exe did not exit with 0" >&2; exit 1; }
    printf '%s %s %s 0\n' "$([ $exe = cached ] && echo cold || echo perrun)" "$round" \
      "$(sed -n 's/^elapsed_ms=//p' "$work/run.txt")000" >>"$work/cold.txt"
  done
done

# label round microseconds ...: medians of each, and of the ratios of each round's pair.
report() {
  awk -v a="$2" -v b="$3" -v goal="$4" '
    function median(v, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
                                      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
    $1 == a { x[$2] = $3 } $1 == b { y[$2] = $3 }
    END { n = 0; for (r in x) { n++; xs[n] = x[r]; ys[n] = y[r]; rs[n] = x[r] / y[r] }
          median(xs, n); median(ys, n); median(rs, n)
          printf "%-6s %8.1f ms  %-6s %8.1f ms  ratio %.2f (%.2f to %.2f, %d rounds; goal <= %s)\n",
                 a, median(xs, n) / 1000, b, median(ys, n) / 1000, median(rs, n), rs[1], rs[n], n, goal }' "$1"
}
report "$work/warm.txt" warm direct 1.3
report "$work/cold.txt" cold perrun 1.1
# A build with --cache takes the launch stubs; the others are for scale.
for stub in runpack-launch-stub.exe runpack-launch-inflating-stub.exe runpack-stub.exe runpack-inflating-stub.exe; do
  printf '%s: %s bytes\n' "$stub" "$(stat -c %s "$winbin/$stub")"
done
