#!/usr/bin/env bash
# Configures and builds everything into build/: the stub and the Windows
# helpers (cross-built, in build/windows/bin), the packer and the tests (build/bin).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNPACK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
