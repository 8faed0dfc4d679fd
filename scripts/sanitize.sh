#!/usr/bin/env bash
# Builds the host code (the stub's logic against the double, the packer) with
# AddressSanitizer and UndefinedBehaviorSanitizer into build/sanitize and runs
# the unit tests and the packer's tests there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${RUNPACK_BUILD_DIR:-$root/build}/sanitize
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$dir" -DRUNPACK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug &&
       cmake --build "$dir" --target unit_tests pack_tests -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
echo "runpack: unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
"$dir/bin/unit_tests" --gtest_brief=1
"$dir/bin/pack_tests" --gtest_brief=1
