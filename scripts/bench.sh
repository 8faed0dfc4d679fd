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
# Everything under Wine runs on a virtual display of its own (Xvfb, even when a desktop
# is there) in a prefix with Wine's window-manager wait off, so that the windowed figures
# hold the painting and nothing else of the display's.
#
# Measured:
#   - extraction under Wine, start to exit, of two data sets (256 MiB in 64 files of
#     4 MiB; 2,000 files of 1 KiB in 8 folders), each packed with quick_exit.exe marked to
#     run, windowed and --console, against bench-baseline.exe (the floor: the least a
#     windowed extractor must do with the same bytes); alternating runs, medians and the
#     median of the pairwise ratios with their spread;
#   - what the repaints cost in it: one measured bar repaint times the number of chunks;
#   - ByteSum throughput on the host against a plain read of the same buffer;
#   - the stub's size, and its peak memory while extracting against an empty GUI program
#     that starts as many threads as the stub runs (and, raw, against one with none);
#   - `runpack build` of the 256 MiB set against `cat` of the same files;
#   - --compress on a corpus of Wine's PE files, mingw's headers as text and random bytes
#     (about 80 MB): its size against the stored distributable and against deflating each
#     file on its own, the packer on one thread and on all (up to 16), the inflating stub's
#     size and its peak memory;
#   - extraction of the corpus and of a PE-heavy folder (Wine's own i386 DLLs and programs
#     as installed, debug sections and all; a few of them in --smoke), compressed and
#     stored, windowed and --console, against each other and the floor;
#   - the end of a run: a program that leaves one file in its folder against one that
#     leaves nothing, from the program's exit to the stub's, and the whole run;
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
    -h|--help) sed -n '2,/^[^#]/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done

if [ "${RUNPACK_BENCH_ON_DISPLAY:-}" != 1 ]; then
  if [ "$do_build" = 1 ]; then
    "$root/scripts/install-deps.sh"
    "$root/scripts/build.sh"
  fi
  export RUNPACK_BENCH_ON_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

if [ "$mode" = smoke ]; then
  big_files=4 big_size=$((1024 * 1024)) big_label="4 x 1 MiB"
  small_folders=5 small_per_folder=10 small_label="50 x 1 KiB"
  reps=1 memory_reps=1 paint_cycles=50 paint_batches=1 pack_reps=1 console_reps=1 end_reps=1
  corpus_pe=$((4 * 1024 * 1024)) corpus_text=$((1024 * 1024)) corpus_random=$((256 * 1024))
  pe_files=4
  bytesum_flags=(--benchmark_min_time=0.01)
  export BENCH_TIMEOUT_MS=60000  # a stub stuck on a message box must not hold CI up
else
  big_files=64 big_size=$((4 * 1024 * 1024)) big_label="64 x 4 MiB"
  small_folders=8 small_per_folder=250 small_label="2000 x 1 KiB in 8 folders"
  reps=7 memory_reps=3 paint_cycles=500 paint_batches=7 pack_reps=7 console_reps=20 end_reps=7
  corpus_pe=$((52 * 1024 * 1024)) corpus_text=$((20 * 1024 * 1024)) corpus_random=$((8 * 1024 * 1024))
  pe_files=all
  bytesum_flags=(--benchmark_min_time=0.5 --benchmark_repetitions=7
                 --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true)
fi

bin=$build/bin
winbin=$build/windows/bin
runpack=$bin/runpack
for f in "$runpack" "$bin/bench-report" "$bin/bench-bytesum" "$bin/bench-compress" "$winbin/runpack-stub.exe" \
         "$winbin/runpack-inflating-stub.exe" \
         "$winbin/quick_exit.exe" "$winbin/exit_mark.exe" "$winbin/bench-baseline.exe" "$winbin/bench-empty.exe" \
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

# For a set: its distributables in packed/ (NAME.exe windowed, NAME-console.exe; with
# --compress also NAME-compressed.exe and NAME-compressed-console.exe), the baseline's
# list and data file (the files back to back, in the list's order), and the number of
# chunks the stub copies (one repaint each).
prepare_set() {
  local name=$1 set=$2 compress=${3:-} kinds=("") kind
  (cd "$set" && find . -type f -printf '%P\t%s\n' | LC_ALL=C sort) >"$work/$name.files"
  awk -F'\t' '{ flag = ($1 == "quick_exit.exe") ? "R" : "-"; gsub("/", "\\", $1);
                printf "%s %s %s\r\n", flag, $2, $1 }' "$work/$name.files" >"$work/$name.list"
  (cd "$set" && cut -f1 "$work/$name.files" | tr '\n' '\0' | xargs -0 cat) >"$work/$name.dat"
  awk -F'\t' '{ n += int(($2 + 524287) / 524288) } END { print n }' "$work/$name.files" >"$work/$name.chunks"
  [ -z "$compress" ] || kinds+=(-compressed)
  for kind in "${kinds[@]}"; do
    "$runpack" build -q ${kind:+--compress} -o "$work/packed/$name$kind.exe" --run quick_exit.exe "$set"
    "$runpack" build -q ${kind:+--compress} --console -o "$work/packed/$name$kind-console.exe" \
      --run quick_exit.exe "$set"
  done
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
    done < <(find "$pe_source" /usr/i686-w64-mingw32/lib -maxdepth 1 \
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

# The PE-heavy folder: Wine's own i386 DLLs and programs as installed, debug sections and
# all (every file of the folder in the full run, the first few by name in --smoke).
make_pe_folder() {
  local stamp="$pe_files $pe_source" p=$work/pe
  if [ "$(cat "$work/pe.stamp" 2>/dev/null)" != "$stamp" ]; then
    note "copying the PE folder ($pe_files files of $pe_source)"
    rm -rf "$p" && mkdir -p "$p/i386-windows"
    find "$pe_source" -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort |
      { if [ "$pe_files" = all ]; then cat; else head -n "$pe_files"; fi; } |
      while IFS= read -r f; do cp "$pe_source/$f" "$p/i386-windows/"; done
    printf '%s\n' "$stamp" >"$work/pe.stamp"
  fi
  cp "$winbin/quick_exit.exe" "$p/quick_exit.exe"
}

# The program of the run-end row, beside one data file.
make_end_set() {
  rm -rf "$work/end" && mkdir -p "$work/end"
  cp "$winbin/exit_mark.exe" "$work/end/"
  head -c 1024 /dev/urandom >"$work/end/data.bin"
  "$runpack" build -q -o "$work/packed/end.exe" --run exit_mark.exe "$work/end"
}

pe_source=
for d in /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows /usr/lib32/wine/i386-windows \
         /opt/wine-stable/lib/wine/i386-windows; do
  if [ -d "$d" ]; then pe_source=$d; break; fi
done
[ -n "$pe_source" ] || { echo "bench.sh: no folder of Wine's i386 DLLs found" >&2; exit 1; }

make_sets
prepare_set big "$work/big"
prepare_set small "$work/small"
make_corpus
prepare_set corpus "$work/corpus" compress
make_pe_folder
prepare_set pe "$work/pe" compress
make_end_set

# Wine: one prefix for the benchmark, its server kept running meanwhile.
prefix=$build/bench/wine-prefix
"$root/scripts/wine-prefix.sh" create "$prefix"
"$root/scripts/wine-prefix.sh" start "$prefix"
trap '"$root/scripts/wine-prefix.sh" stop "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export BENCH_TEMP
BENCH_TEMP=$(winpath "$temp")
# The windows close at once only without the window manager's wait: check that the prefix has it off.
managed=$(wine reg query 'HKCU\Software\Wine\X11 Driver' /v Managed 2>/dev/null | tr -d '\r' |
          awk '$1 == "Managed" { print $3 }')
note "display $DISPLAY (Xvfb), window manager's wait: Managed=${managed:-unset}"

# Runs bench-timer over a plan of "label<TAB>command line" lines.
timed() {
  local plan=$1 rounds=$2 result=$3
  shift 3
  wine "$winbin/bench-timer.exe" "$(winpath "$plan")" "$rounds" "$(winpath "$result")" "$@"
}

# A plan line: label, then the command line, each argument quoted.
plan_line() {
  local label=$1 arg
  shift
  printf '%s\t' "$label"
  for arg in "$@"; do printf '"%s" ' "$arg"; done
  printf '\n'
}
baseline_line() { plan_line baseline "$(winpath "$winbin/bench-baseline.exe")" "$(winpath "$work/$1.dat")" "$(winpath "$work/$1.list")"; }

for name in big small; do
  note "extraction under Wine: $name set, $reps rounds of the stub windowed and --console and the baseline"
  { plan_line windowed "$(winpath "$work/packed/$name.exe")"
    plan_line console "$(winpath "$work/packed/$name-console.exe")"
    baseline_line "$name"; } >"$raw/plan-$name.txt"
  timed "$raw/plan-$name.txt" "$reps" "$raw/extract-$name.txt"
done

note "--compress: sizes, and $pack_reps rounds of the packer on one thread and on all"
"$bin/bench-compress" --corpus "$work/corpus" --run quick_exit.exe --stub "$winbin/runpack-stub.exe" \
  --inflating-stub "$winbin/runpack-inflating-stub.exe" --out "$work/packed" --rounds "$pack_reps" \
  >"$raw/compress.txt"

for name in corpus pe; do
  note "extraction under Wine: $name compressed and stored, windowed and --console, and the baseline, $reps rounds"
  { plan_line compressed "$(winpath "$work/packed/$name-compressed.exe")"
    plan_line stored "$(winpath "$work/packed/$name.exe")"
    plan_line compressed-console "$(winpath "$work/packed/$name-compressed-console.exe")"
    plan_line stored-console "$(winpath "$work/packed/$name-console.exe")"
    baseline_line "$name"; } >"$raw/plan-$name.txt"
  timed "$raw/plan-$name.txt" "$reps" "$raw/extract-$name.txt"
done

# The stub's own memory: against an empty program with as many threads as the stub runs
# (the report picks the one by the threads counted), and raw, against one with none.
empty_lines() {
  plan_line empty "$(winpath "$winbin/bench-empty.exe")"
  plan_line empty-1 "$(winpath "$winbin/bench-empty.exe")" 1
}
note "peak memory under Wine: $memory_reps rounds of the inflating stub (corpus) and the empty programs"
{ plan_line stub "$(winpath "$work/packed/corpus-compressed.exe")"; empty_lines; } >"$raw/plan-memory-compressed.txt"
timed "$raw/plan-memory-compressed.txt" "$memory_reps" "$raw/memory-compressed.txt" memory

note "end of a run under Wine: $end_reps rounds of a program that leaves one file and one that leaves nothing"
{ plan_line leave "$(winpath "$work/packed/end.exe")" leave
  plan_line nothing "$(winpath "$work/packed/end.exe")"; } >"$raw/plan-end.txt"
BENCH_EXIT_MARK=$(winpath "$raw/exit.mark") timed "$raw/plan-end.txt" "$end_reps" "$raw/end.txt"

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

note "peak memory under Wine: $memory_reps rounds of the stub (big set), the empty programs and the baseline"
{ plan_line stub "$(winpath "$work/packed/big.exe")"; empty_lines; baseline_line big; } >"$raw/plan-memory.txt"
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
pe_label=$(awk -F'\t' '{ n++; b += $2 } END { printf "PE folder, %d files, %.0f MB", n, b / 1e6 }' "$work/pe.files")
"$bin/bench-report" --json "$out/results.json" --mode "$mode" --display "$DISPLAY" --managed "${managed:-unset}" \
  --extract-big "$raw/extract-big.txt" --big-label "$big_label" --chunks-big "$(cat "$work/big.chunks")" \
  --extract-small "$raw/extract-small.txt" --small-label "$small_label" \
  --chunks-small "$(cat "$work/small.chunks")" \
  --paint "$raw/paint.txt" --memory "$raw/memory.txt" --bytesum "$raw/bytesum.txt" \
  --pack "$raw/pack.txt" --stub-size "$(stat -c %s "$winbin/runpack-stub.exe")" \
  --compress "$raw/compress.txt" --extract-corpus "$raw/extract-corpus.txt" \
  --extract-pe "$raw/extract-pe.txt" --pe-label "$pe_label" \
  --memory-compressed "$raw/memory-compressed.txt" \
  --inflating-stub-size "$(stat -c %s "$winbin/runpack-inflating-stub.exe")" --end "$raw/end.txt" \
  --console "$raw/console.txt" --console-lines "$console_lines" --console-lines-expected $((3 * (console_reps + 1)))
