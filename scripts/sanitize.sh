#!/usr/bin/env bash
# Builds the host code (the stub's logic against the double, the packer) with
# AddressSanitizer and UndefinedBehaviorSanitizer into build/sanitize and runs
# the unit tests and the packer's tests there; then the packer's tests that
# use more threads (the checksums read back while copying, the deflating) under
# ThreadSanitizer, from build/sanitize-thread.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${RUNPACK_BUILD_DIR:-$root/build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
build() {  # dir, cmake options...
  local dir=$1
  shift
  if ! { cmake -S "$root" -B "$dir" "$@" && cmake --build "$dir" --target unit_tests pack_tests -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
}
build "$base/sanitize" -DRUNPACK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "runpack: unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
"$base/sanitize/bin/unit_tests" --gtest_brief=1
"$base/sanitize/bin/pack_tests" --gtest_brief=1
# Optimised: the sums over many MiB would take long unoptimised and under
# the sanitizer's watch.
build "$base/sanitize-thread" -DRUNPACK_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "runpack: copying and building under ThreadSanitizer" >&2
"$base/sanitize-thread/bin/pack_tests" --gtest_brief=1 --gtest_filter='KernelCopyTest.*:MappedSumTest.*:Build*:CompressTest.*'
