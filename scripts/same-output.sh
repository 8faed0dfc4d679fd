#!/usr/bin/env bash
# The example distributables, built by a given packer, as digests: to show
# that a change to the packer that should change no output changes none.
#
#   scripts/same-output.sh [--wine PREFIX] [--inputs DIR] PACKER [EXPECTED]
#     PACKER         `runpack`, or with --wine `runpack.exe`, run under Wine in PREFIX
#                    (made and started if need be, stopped at the end)
#     --inputs DIR   where hello.exe, greeting.txt and count.exe are (default:
#                    build/windows/bin); pin one folder when comparing two builds,
#                    since each build links the examples again
#     EXPECTED       digests printed by an earlier run: any difference is shown,
#                    and the exit status is 1
#
# Prints one "SHA-256  WHAT" line for each distributable (hello with its text
# file, stored and with --compress; count with --console; hello with the
# resource options the CMake example and the README use; a folder with
# SOURCE=DEST, --exclude, --attributes and another code page), for what
# `list`, `list --json` and `verify` print of one, and for what `extract`
# gives back of it. Inputs are copied with fixed times and the clock's zone
# is UTC, so the digests depend on the packer alone.
#
#   scripts/same-output.sh build-before/bin/runpack > before.txt
#   scripts/same-output.sh --inputs build-before/windows/bin build/bin/runpack before.txt
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RUNPACK_BUILD_DIR:-$root/build}

wine_prefix=
inputs=$build/windows/bin
while [ $# -gt 0 ]; do
  case $1 in
    --wine) wine_prefix=$2; shift 2 ;;
    --inputs) inputs=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "same-output.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: same-output.sh [--wine PREFIX] [--inputs DIR] PACKER [EXPECTED]" >&2; exit 2; }
packer=$(realpath "$1")
expected=${2:+$(realpath "$2")}

work=$(mktemp -d)
cleanup() {
  cd /
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
  if [ -n "$wine_prefix" ]; then "$root/scripts/wine-prefix.sh" stop "$wine_prefix"; fi
}
trap cleanup EXIT

export TZ=UTC LC_ALL=C.UTF-8
unset SOURCE_DATE_EPOCH
if [ -n "$wine_prefix" ]; then
  wine_prefix=$(realpath -m "$wine_prefix")
  "$root/scripts/wine-prefix.sh" create "$wine_prefix"
  "$root/scripts/wine-prefix.sh" start "$wine_prefix"
  export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  run() { wine "$packer" "$@"; }
else
  run() { "$packer" "$@"; }
fi

# The inputs, in a folder of their own with times that do not move.
in=$work/in
mkdir -p "$in/app/doc" "$in/out"
for f in hello.exe greeting.txt count.exe; do cp "$inputs/$f" "$in/$f"; done
cp "$root/examples/hello/hello.ico" "$in/hello.ico"
cp "$in/hello.exe" "$in/greeting.txt" "$in/app/"
printf 'notes\r\n' >"$in/app/doc/notes.txt"
printf 'left out\n' >"$in/app/doc/skip.pdb"
printf 'Добро пожаловать\r\n' >"$in/app/doc/привет.txt"
find "$in" -type f -exec touch -d @1623752431 {} +
touch -d @1500000000 "$in/greeting.txt"

digest() {  # what, file
  printf '%s  %s\n' "$(sha256sum <"$2" | cut -d' ' -f1)" "$1"
}

cd "$in"
build() {  # name, packer arguments...
  local name=$1
  shift
  run build -q -o "out/$name.exe" "$@"
  digest "$name.exe" "out/$name.exe"
}
text() {  # what, packer arguments...: what the packer prints on standard output
  local what=$1
  shift
  local status=0
  run "$@" >"$work/text" || status=$?
  echo "exit $status" >>"$work/text"
  digest "$what" "$work/text"
}

{
build hello --run hello.exe hello.exe greeting.txt
build hello-compress --compress --run hello.exe hello.exe greeting.txt
build hello-compress1 --compress=1 --run hello.exe hello.exe greeting.txt
build count-console --console --run count.exe count.exe
build count-console-compress --console --compress --run count.exe count.exe
build hello-cmake --run hello.exe --attributes greeting.txt=+R \
  --version-info FileVersion=1.4.0 --version-info ProductVersion=1.4.0 \
  --version-info "FileDescription=Hello, packed by CMake" hello.exe greeting.txt
build hello-resources --run hello.exe --icon hello.ico --version-info FileVersion=1.4.0.2 \
  --version-info ProductVersion=1.4 --version-info "CompanyName=Example Ltd" --credit example.com \
  hello.exe greeting.txt
build hello-stub-resources --run hello.exe --stub-resources --require-admin hello.exe greeting.txt
build app --run bin/hello.exe --codepage 1251 --exclude '**/*.pdb' --attributes '**/*.txt=RH' \
  --attributes 'bin/*=+S-A' app=bin/ greeting.txt=doc/Read.txt
SOURCE_DATE_EPOCH=1600000000 build app-reproducible --run bin/hello.exe --codepage 1251 \
  --exclude '**/*.pdb' app=bin/ greeting.txt=doc/Read.txt

text "list hello-cmake" list out/hello-cmake.exe
text "list --json hello-cmake" list --json out/hello-cmake.exe
text "list hello-compress" list out/hello-compress.exe
text "list --json app" list --json --codepage 1251 out/app.exe
text "verify hello-resources" verify out/hello-resources.exe
text "verify count-console" verify out/count-console.exe
for name in hello-compress app; do
  page=1252
  [ "$name" = app ] && page=1251
  run extract -q --codepage "$page" "out/$name.exe" "out/x-$name"
  (cd "out/x-$name" && find . -type f -printf '%P %m %T@\n' | LC_ALL=C sort &&
     find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) >"$work/text"
  digest "extract $name" "$work/text"
done
} >"$work/digests"

if [ -z "$expected" ]; then
  cat "$work/digests"
elif diff -u "$expected" "$work/digests"; then
  echo "same-output.sh: all $(wc -l <"$work/digests") outputs are the same" >&2
else
  echo "same-output.sh: outputs differ" >&2
  exit 1
fi
