#!/usr/bin/env bash
# Fuzzes, side by side for SECONDS (default 600), the whole stub against the
# host double and the packer's reading side (list, verify, extract):
#   scripts/fuzz.sh [SECONDS]
# Builds the targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz, seeds them with payloads made by the packer's library, and
# keeps their corpora in build/fuzz/corpus and build/fuzz/corpus-reader between
# campaigns. A crash or a broken invariant stops one and leaves the input as
# build/fuzz/crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
dir=${RUNPACK_BUILD_DIR:-$root/build}/fuzz
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DRUNPACK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$dir" --target fuzz_stub fuzz_reader make_seeds -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
mkdir -p "$dir/corpus" "$dir/corpus-reader"
"$dir/tests/fuzz/make_seeds" "$dir/seeds"
cd "$dir"
reader_log=$(mktemp)
trap 'rm -f "$log" "$reader_log"' EXIT
echo "runpack: fuzzing the stub and the packer's reader for $seconds s" >&2
./tests/fuzz/fuzz_reader -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 corpus-reader seeds \
  2>"$reader_log" &
reader=$!
status=0
./tests/fuzz/fuzz_stub -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 corpus seeds 2>"$log" || {
  echo "runpack: the stub's fuzz target failed:" >&2
  tail -n 60 "$log" >&2
  status=1
}
wait "$reader" || {
  echo "runpack: the reader's fuzz target failed:" >&2
  tail -n 60 "$reader_log" >&2
  status=1
}
for l in "$log" "$reader_log"; do grep -E "^stat::number_of_executed_units|^Done" "$l" >&2 || true; done
exit "$status"
