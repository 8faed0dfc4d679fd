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
# Each target: its name in messages, its corpus and its seeds.
targets=(fuzz_stub fuzz_reader fuzz_inflate)
names=(stub reader decoder)
corpora=(corpus corpus-reader corpus-inflate)
seeds=(seeds seeds seeds-inflate)
logs=() pids=()
trap 'rm -f "$log" "${logs[@]}"' EXIT
echo "runpack: fuzzing the stub, the packer's reader and the stub's decoder for $seconds s" >&2
for i in "${!targets[@]}"; do
  logs+=("$(mktemp)")
  "./tests/fuzz/${targets[$i]}" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
    "${corpora[$i]}" "${seeds[$i]}" 2>"${logs[$i]}" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || {
    echo "runpack: the ${names[$i]}'s fuzz target failed:" >&2
    tail -n 60 "${logs[$i]}" >&2
    status=1
  }
done
for l in "${logs[@]}"; do grep -E "^stat::number_of_executed_units|^Done" "$l" >&2 || true; done
exit "$status"
