#!/usr/bin/env bash
# Fuzzes, side by side for SECONDS (default 600), the whole stub against the
# host double, the packer's reading side (list, verify, extract) and the stub's
# deflate decoder against zlib's:
#   scripts/fuzz.sh [SECONDS]
# Builds the targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz, seeds them with payloads and streams made by the packer's
# library, and keeps their corpora in build/fuzz/corpus, corpus-reader and
# corpus-inflate between campaigns. A crash or a broken invariant stops one and leaves the input as
# build/fuzz/crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
dir=${RUNPACK_BUILD_DIR:-$root/build}/fuzz
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DRUNPACK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$dir" --target fuzz_stub fuzz_reader fuzz_inflate make_seeds -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
mkdir -p "$dir/corpus" "$dir/corpus-reader" "$dir/corpus-inflate"
"$dir/tests/fuzz/make_seeds" "$dir/seeds" "$dir/seeds-inflate"
cd "$dir"
reader_log=$(mktemp) inflate_log=$(mktemp)
trap 'rm -f "$log" "$reader_log" "$inflate_log"' EXIT
echo "runpack: fuzzing the stub, the packer's reader and the stub's decoder for $seconds s" >&2
./tests/fuzz/fuzz_reader -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 corpus-reader seeds \
  2>"$reader_log" &
reader=$!
./tests/fuzz/fuzz_inflate -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 corpus-inflate \
  seeds-inflate 2>"$inflate_log" &
decoder=$!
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
wait "$decoder" || {
  echo "runpack: the decoder's fuzz target failed:" >&2
  tail -n 60 "$inflate_log" >&2
  status=1
}
for l in "$log" "$reader_log" "$inflate_log"; do grep -E "^stat::number_of_executed_units|^Done" "$l" >&2 || true; done
exit "$status"
