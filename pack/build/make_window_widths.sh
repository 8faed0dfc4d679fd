#!/usr/bin/env bash
# Writes window_widths.inc: how many pixels the progress window's text font
# draws each character of the single-byte code pages in, as Wine's faces for
# "MS Sans Serif" at the window's size draw them, each page with the
# character set the packer gives a text of that page. A character in several
# pages keeps its first page's width (the packer tries the pages in this order).
#
#   pack/build/make_window_widths.sh BUILD_DIR > pack/build/window_widths.inc
#
# Needs Wine and an X display (xvfb-run -a ...).
set -euo pipefail
tool=${1:?the build folder}/windows/bin/e2e-text-widths.exe
prefix=$(mktemp -d)
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix LANG=en_US.UTF-8 WINEDEBUG=-all
wineboot -i >/dev/null 2>&1
for page in "0 1252" "238 1250" "204 1251" "161 1253" "162 1254" "186 1257" "163 1258" "177 1255" "178 1256" \
            "222 874"; do
  set -- $page
  wine "$tool" "$1" "-$2" | tr -d '\r'
done | python3 -c '
import sys
widths = {}
for line in sys.stdin:
    point, width = line.split()
    widths.setdefault(int(point[2:], 16), int(width))
print("// Made by make_window_widths.sh under Wine: a character and its width in the window text font.")
cells = ["{0x%04X, %d}" % (c, w) for c, w in sorted(widths.items())]
for i in range(0, len(cells), 8):
    print(", ".join(cells[i:i + 8]) + ",")
'
