#!/usr/bin/env bash
# Fuzzes the whole stub against the host double for SECONDS (default 600):
#   scripts/fuzz.sh [SECONDS]
# Builds the target with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz, seeds it with payloads made by the packer's library, and
# keeps the corpus in build/fuzz/corpus between campaigns. A crash or a broken
# invariant stops it and leaves the input as build/fuzz/crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
dir=${RUNPACK_BUILD_DIR:-$root/build}/fuzz
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DRUNPACK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$dir" --target fuzz_stub make_seeds -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
mkdir -p "$dir/corpus"
"$dir/tests/fuzz/make_seeds" "$dir/seeds"
cd "$dir"
echo "runpack: fuzzing the stub for $seconds s" >&2
./tests/fuzz/fuzz_stub -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 corpus seeds 2>"$log" || {
  tail -n 60 "$log" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$log" >&2 || true
