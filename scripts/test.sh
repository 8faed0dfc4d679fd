#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# tests of the stub's logic and of the packer, the end-to-end tests of the
# real stub under Wine (on a virtual display when there is none), the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer (and the
# packer's copying under ThreadSanitizer), a minute of fuzzing, and the
# benchmarks in their quick smoke mode.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNPACK_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
(
  cd "$build"
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1024x768x24" ctest --output-on-failure -j"$(nproc)" "$@"
  else
    ctest --output-on-failure -j"$(nproc)" "$@"
  fi
)
"$root/scripts/sanitize.sh"
"$root/scripts/fuzz.sh" 60
if [ -x "$root/scripts/bench.sh" ]; then
  "$root/scripts/bench.sh" --smoke
fi
