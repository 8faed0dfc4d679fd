#!/usr/bin/env bash
# Configures and builds everything into build/: the stub and the Windows
# helpers (cross-built, in build/windows/bin), the packer and the tests (build/bin).
# The compiler's output is shown only when the build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNPACK_BUILD_DIR:-$root/build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" && cmake --build "$build" -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "runpack: the build failed" >&2
  exit 1
fi
echo "runpack: built the stub in $build/windows/bin and the packer in $build/bin" >&2
