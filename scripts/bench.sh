#!/usr/bin/env bash
# The benchmark suite: builds everything, measures, prints one table and writes it as
# JSON to build/bench/results.json. Every figure is measured side by side with a baseline
# and reported as a ratio; goals are shown, never enforced.
#
#   scripts/bench.sh [--smoke] [--no-build]
#     (nothing)    the full run (a few minutes; about 1 GiB of data in build/bench/full)
#     --smoke      tiny sizes, one repetition: checks that it all works (CI)
#     --no-build   use what build/ holds, without installing or building first
#
# Measured:
#   - extraction under Wine, start to exit, of two data sets (256 MiB in 64 files of
#     4 MiB; 2,000 files of 1 KiB in 8 folders), each packed with quick_exit.exe marked to
#     run, against bench-baseline.exe doing the least a windowed extractor must do with the
#     same bytes; alternating runs, medians and the median of the pairwise ratios;
#   - what the repaints cost in it: one measured bar repaint times the number of chunks;
#   - ByteSum throughput on the host against a plain read of the same buffer;
#   - the stub's size, and its peak memory while extracting against an empty GUI program;
#   - `runpack build` of the 256 MiB set against `cat` of the same files;
#   - --compress on a corpus of Wine's PE files, mingw's headers as text and random bytes
#     (about 80 MB): its size against the stored distributable and against deflating each
#     file on its own, the packer on one thread and on all (up to 16), extraction of the
#     compressed distributable against the stored one under Wine, the inflating stub's
#     size and its peak memory.
#   - the start-up of a --console distributable of a 100 KiB command-line tool asked for its
#     version, against console_launcher.exe starting the same tool (the floor of any console
#     launcher: one CreateProcessW and a wait) and against the tool started directly.
# Exit status: 0 when every measurement was made and every run did its job; 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNPACK_BUILD_DIR:-$root/build}

mode=full
do_build=1
for arg in "$@"; do
  case $arg in
    --smoke) mode=smoke ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done

if [ "${RUNPACK_BENCH_ON_DISPLAY:-}" != 1 ]; then
  if [ "$do_build" = 1 ]; then
    "$root/scripts/install-deps.sh"
    "$root/scripts/build.sh"
  fi
  export RUNPACK_BENCH_ON_DISPLAY=1
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
  fi
fi

if [ "$mode" = smoke ]; then
  big_files=4 big_size=$((1024 * 1024)) big_label="4 x 1 MiB"
  small_folders=5 small_per_folder=10 small_label="50 x 1 KiB"
  reps=1 memory_reps=1 paint_cycles=50 paint_batches=1 pack_reps=1 console_reps=1
  corpus_pe=$((4 * 1024 * 1024)) corpus_text=$((1024 * 1024)) corpus_random=$((256 * 1024))
  bytesum_flags=(--benchmark_min_time=0.01)
  export BENCH_TIMEOUT_MS=60000  # a stub stuck on a message box must not hold CI up
else
  big_files=64 big_size=$((4 * 1024 * 1024)) big_label="64 x 4 MiB"
  small_folders=8 small_per_folder=250 small_label="2000 x 1 KiB in 8 folders"
  reps=7 memory_reps=3 paint_cycles=500 paint_batches=7 pack_reps=7 console_reps=20
  corpus_pe=$((52 * 1024 * 1024)) corpus_text=$((20 * 1024 * 1024)) corpus_random=$((8 * 1024 * 1024))
  bytesum_flags=(--benchmark_min_time=0.5 --benchmark_repetitions=7
                 --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true)
fi

bin=$build/bin
winbin=$build/windows/bin
runpack=$bin/runpack
for f in "$runpack" "$bin/bench-report" "$bin/bench-bytesum" "$bin/bench-compress" "$winbin/runpack-stub.exe" \
         "$winbin/runpack-inflating-stub.exe" \
         "$winbin/quick_exit.exe" "$winbin/bench-baseline.exe" "$winbin/bench-empty.exe" \
         "$winbin/bench-timer.exe" "$winbin/bench-paint.exe" "$winbin/console_tool.exe" \
         "$winbin/console_launcher.exe"; do
  [ -f "$f" ] || { echo "bench.sh: $f was not built" >&2; exit 1; }
done

work=$build/bench/$mode
out=$build/bench
raw=$work/raw
temp=$work/temp
rm -rf "$raw" "$temp" "$work/packed" && mkdir -p "$raw" "$temp" "$work/packed"
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
note() { printf 'bench: %s\n' "$*" >&2; }

# The data sets: random bytes, made once per mode and size, with quick_exit.exe beside them.
make_sets() {
  local stamp="$big_files $big_size $small_folders $small_per_folder"
  if [ "$(cat "$work/sets.stamp" 2>/dev/null)" != "$stamp" ]; then
    note "making the data sets ($big_label; $small_label)"
    rm -rf "$work/big" "$work/small" && mkdir -p "$work/big/data" "$work/small"
    head -c $((big_files * big_size)) /dev/urandom |
      split -b "$big_size" -d -a 3 --additional-suffix=.bin - "$work/big/data/part"
    for ((k = 0; k < small_folders; ++k)); do
      mkdir -p "$work/small/folder$k"
      head -c $((small_per_folder * 1024)) /dev/urandom |
        split -b 1024 -d -a 4 --additional-suffix=.txt - "$work/small/folder$k/file"
    done
    printf '%s\n' "$stamp" >"$work/sets.stamp"
  fi
  cp "$winbin/quick_exit.exe" "$work/big/quick_exit.exe"
  cp "$winbin/quick_exit.exe" "$work/small/quick_exit.exe"
}

# For a set: the distributable, the baseline's list and data file (the files back to back,
# in the list's order), and the number of chunks the stub copies (one repaint each).
prepare_set() {
  local name=$1 set=$work/$1
  (cd "$set" && find . -type f -printf '%P\t%s\n' | LC_ALL=C sort) >"$work/$name.files"
  awk -F'\t' '{ flag = ($1 == "quick_exit.exe") ? "R" : "-"; gsub("/", "\\", $1);
                printf "%s %s %s\r\n", flag, $2, $1 }' "$work/$name.files" >"$work/$name.list"
  (cd "$set" && cut -f1 "$work/$name.files" | tr '\n' '\0' | xargs -0 cat) >"$work/$name.dat"
  awk -F'\t' '{ n += int(($2 + 524287) / 524288) } END { print n }' "$work/$name.files" >"$work/$name.chunks"
  "$runpack" build -q -o "$work/$name.exe" --run quick_exit.exe "$set"
}

# The corpus for --compress: PE files as Wine ships them (in name order until the size is
# reached), mingw's headers joined into text files of 1 MiB, and random bytes.
make_corpus() {
  local stamp="$corpus_pe $corpus_text $corpus_random headers-through-links" c=$work/corpus total=0 f size
  if [ "$(cat "$work/corpus.stamp" 2>/dev/null)" != "$stamp" ]; then
    note "making the compression corpus"
    rm -rf "$c" && mkdir -p "$c/pe" "$c/text" "$c/random"
    while IFS= read -r f; do
      size=$(stat -c %s "$f")
      [ $((total + size)) -le "$corpus_pe" ] || continue
      cp "$f" "$c/pe/"
      total=$((total + size))
    done < <(find /usr/lib/i386-linux-gnu/wine/i386-windows /usr/i686-w64-mingw32/lib -maxdepth 1 \
               \( -name '*.dll' -o -name '*.exe' \) -type f | LC_ALL=C sort)
    # head stops reading early, which ends cat with SIGPIPE: not a failure here.
    { find /usr/i686-w64-mingw32/include -name '*.h' \( -type f -o -type l \) | LC_ALL=C sort |
        xargs cat 2>/dev/null || true; } |
      head -c "$corpus_text" | split -b $((1024 * 1024)) -d -a 3 --additional-suffix=.h - "$c/text/part"
    head -c "$corpus_random" /dev/urandom | split -b $((2 * 1024 * 1024)) -d -a 2 --additional-suffix=.bin - "$c/random/part"
    printf '%s\n' "$stamp" >"$work/corpus.stamp"
  fi
  cp "$winbin/quick_exit.exe" "$c/quick_exit.exe"
}

make_sets
prepare_set big
prepare_set small
make_corpus

# Wine: one prefix for the benchmark, its server kept running meanwhile.
prefix=$build/bench/wine-prefix
"$root/scripts/wine-prefix.sh" create "$prefix"
"$root/scripts/wine-prefix.sh" start "$prefix"
trap '"$root/scripts/wine-prefix.sh" stop "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export BENCH_TEMP
BENCH_TEMP=$(winpath "$temp")

# Runs bench-timer over a plan of "label<TAB>command line" lines.
timed() {
  local plan=$1 rounds=$2 result=$3
  shift 3
  wine "$winbin/bench-timer.exe" "$(winpath "$plan")" "$rounds" "$(winpath "$result")" "$@"
}

for name in big small; do
  note "extraction under Wine: $name set, $reps rounds of stub and baseline"
  plan=$raw/plan-$name.txt
  printf 'stub\t"%s"\nbaseline\t"%s" "%s" "%s"\n' "$(winpath "$work/$name.exe")" \
    "$(winpath "$winbin/bench-baseline.exe")" "$(winpath "$work/$name.dat")" \
    "$(winpath "$work/$name.list")" >"$plan"
  timed "$plan" "$reps" "$raw/extract-$name.txt"
done

note "--compress: sizes, and $pack_reps rounds of the packer on one thread and on all"
"$bin/bench-compress" --corpus "$work/corpus" --run quick_exit.exe --stub "$winbin/runpack-stub.exe" \
  --inflating-stub "$winbin/runpack-inflating-stub.exe" --out "$work/packed" --rounds "$pack_reps" \
  >"$raw/compress.txt"

note "extraction under Wine: the corpus compressed and stored, $reps rounds of each"
printf 'compressed\t"%s"\nstored\t"%s"\n' "$(winpath "$work/packed/compressed.exe")" \
  "$(winpath "$work/packed/stored.exe")" >"$raw/plan-compressed.txt"
timed "$raw/plan-compressed.txt" "$reps" "$raw/extract-compressed.txt"

note "peak memory under Wine: $memory_reps rounds of the inflating stub (corpus) and the empty program"
printf 'stub\t"%s"\nempty\t"%s"\n' "$(winpath "$work/packed/compressed.exe")" \
  "$(winpath "$winbin/bench-empty.exe")" >"$raw/plan-memory-compressed.txt"
timed "$raw/plan-memory-compressed.txt" "$memory_reps" "$raw/memory-compressed.txt" memory

note "console start-up under Wine: $console_reps rounds of the distributable, the least launcher and the direct start"
mkdir -p "$work/console"
cp "$winbin/console_tool.exe" "$winbin/console_launcher.exe" "$work/console/"
"$runpack" build -q --console -o "$work/console/packed.exe" --run console_tool.exe "$work/console/console_tool.exe"
printf 'stub\t"%s" --version\nlauncher\t"%s" "%s" --version\ndirect\t"%s" --version\n' \
  "$(winpath "$work/console/packed.exe")" "$(winpath "$work/console/console_launcher.exe")" \
  "$(winpath "$work/console/console_tool.exe")" "$(winpath "$work/console/console_tool.exe")" >"$raw/plan-console.txt"
# The tool's version line comes out through every start, the untimed first ones included.
timed "$raw/plan-console.txt" "$console_reps" "$raw/console.txt" >"$raw/console-out.txt"
console_lines=$(grep -c '^console_tool 1.0' "$raw/console-out.txt" || true)

note "peak memory under Wine: $memory_reps rounds of the stub (big set), the empty program and the baseline"
printf 'stub\t"%s"\nempty\t"%s"\nbaseline\t"%s" "%s" "%s"\n' "$(winpath "$work/big.exe")" \
  "$(winpath "$winbin/bench-empty.exe")" "$(winpath "$winbin/bench-baseline.exe")" \
  "$(winpath "$work/big.dat")" "$(winpath "$work/big.list")" >"$raw/plan-memory.txt"
timed "$raw/plan-memory.txt" "$memory_reps" "$raw/memory.txt" memory

note "bar repaint under Wine: $paint_batches batches of $paint_cycles cycles"
wine "$winbin/bench-paint.exe" "$paint_cycles" "$(winpath "$raw/paint.txt")" "$paint_batches"

note "ByteSum on the host"
"$bin/bench-bytesum" "${bytesum_flags[@]}" --bench_out="$raw/bytesum.txt" >&2

# runpack build against cat of the same files: one untimed run of each, then alternating.
note "packing: $pack_reps rounds of runpack build and cat"
mapfile -t big_paths < <(cut -f1 "$work/big.files" | sed "s|^|$work/big/|")
pack_runpack() { "$runpack" build -q -o "$work/packed/packed.exe" --run quick_exit.exe "$work/big"; }
pack_cat() { cat "${big_paths[@]}" >"$work/packed/joined.dat"; }
pack_once() {  # label round: times one run and appends it
  local label=$1 round=$2 status=0 t0 t1
  rm -f "$work/packed/packed.exe" "$work/packed/joined.dat"
  t0=$EPOCHREALTIME
  "pack_$label" || status=$?
  t1=$EPOCHREALTIME
  [ "$round" -gt 0 ] || return 0
  # The clock's decimal separator follows the locale.
  awk -v l="$label" -v r="$round" -v a="${t0/,/.}" -v b="${t1/,/.}" -v s="$status" \
    'BEGIN { printf "%s %d %.1f %d 0\n", l, r, (b - a) * 1e6, s }' >>"$raw/pack.txt"
}
: >"$raw/pack.txt"
pack_once runpack 0 && pack_once cat 0
for ((round = 1; round <= pack_reps; ++round)); do
  pack_once runpack "$round"
  pack_once cat "$round"
done
rm -f "$work/packed/packed.exe" "$work/packed/joined.dat"

echo
echo "runpack benchmark ($mode)"
"$bin/bench-report" --json "$out/results.json" --mode "$mode" \
  --extract-big "$raw/extract-big.txt" --big-label "$big_label" --chunks-big "$(cat "$work/big.chunks")" \
  --extract-small "$raw/extract-small.txt" --small-label "$small_label" \
  --chunks-small "$(cat "$work/small.chunks")" \
  --paint "$raw/paint.txt" --memory "$raw/memory.txt" --bytesum "$raw/bytesum.txt" \
  --pack "$raw/pack.txt" --stub-size "$(stat -c %s "$winbin/runpack-stub.exe")" \
  --compress "$raw/compress.txt" --extract-compressed "$raw/extract-compressed.txt" \
  --memory-compressed "$raw/memory-compressed.txt" \
  --inflating-stub-size "$(stat -c %s "$winbin/runpack-inflating-stub.exe")" \
  --console "$raw/console.txt" --console-lines "$console_lines" --console-lines-expected $((3 * (console_reps + 1)))
