#!/bin/sh
# Whatever TMPDIR is, what the tests make there is gone when they end, and so is what they
# start: the packer's scratch folders (death tests among them, which end by _exit), and the
# wine server of a prefix with the folder that Debian's Wine keeps its socket in under $TMPDIR.
#
#   leftovers_test.sh PACK_TESTS WINE_PREFIX_SH PREFIX [WINDOWS_PROGRAM]
#
# PREFIX is a Wine prefix of this test's own, kept from run to run; without WINDOWS_PROGRAM
# (a console program run there, with no arguments but --version) no Wine is started.
set -eu
[ $# -ge 3 ] || { echo "usage: $0 PACK_TESTS WINE_PREFIX_SH PREFIX [WINDOWS_PROGRAM]" >&2; exit 2; }
pack_tests=$1
prefix_script=$2
prefix=$3
program=${4:-}
fresh=$(mktemp -d)
# Open to all, as /tmp is: a test that builds as another user must reach its files.
chmod 755 "$fresh"
trap 'rm -rf "$fresh"' EXIT
export TMPDIR="$fresh/tmp"
mkdir "$TMPDIR"
status=0

if ! "$pack_tests" --gtest_brief=1 \
    --gtest_filter='OutputTest.*:BuildTest.AnInterruptWhileCopyingLeavesNoOutput:ExtractTestUtc.AnInterrupt*' \
    >"$fresh/log" 2>&1; then
    cat "$fresh/log" >&2
    status=1
fi

if [ -n "$program" ]; then
    if ! { sh "$prefix_script" create "$prefix" && sh "$prefix_script" start "$prefix" &&
        WINEPREFIX="$prefix" WINEDEBUG=-all wine "$program" --version >"$fresh/log" 2>&1; }; then
        echo "leftovers_test.sh: Wine did not run $program:" >&2
        cat "$fresh/log" >&2
        status=1
    fi
    sh "$prefix_script" stop "$prefix" || status=1
fi

# A wine server works in its socket's folder: one still running from TMPDIR is left over.
left=""
for proc in /proc/[0-9]*; do
    case $(readlink "$proc/cwd" 2>/dev/null || true) in
        "$fresh"/*) left="$left ${proc#/proc/}" ;;
    esac
done
if [ -n "$left" ]; then
    echo "leftovers_test.sh: still running from $TMPDIR:" >&2
    for pid in $left; do tr '\0' ' ' <"/proc/$pid/cmdline" >&2 || true; echo >&2; done
    kill $left 2>/dev/null || true
    status=1
fi
if [ -n "$(ls -A "$TMPDIR")" ]; then
    echo "leftovers_test.sh: left in TMPDIR:" >&2
    find "$TMPDIR" -maxdepth 2 >&2
    status=1
fi
exit "$status"
