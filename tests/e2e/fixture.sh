#!/bin/sh
# What every end-to-end test of one ctest run shares, set up once before them and ended after:
#
#   fixture.sh setup STATE_DIR COLOURS_REG   before the tests
#   fixture.sh cleanup STATE_DIR             after them
#
# STATE_DIR holds:
#   prefix-main/       Wine prefixes, kept from run to run (creating one takes ~10 s), each
#   prefix-exclusive/  with a persistent wine server of its own. prefix-main runs every test
#                      that may run beside others, all in one language (LANG=C.UTF-8).
#                      prefix-exclusive, with a display of its own and the system colours of
#                      COLOURS_REG, runs one test at a time: screenshots, which no window of
#                      another test may overlap, and other languages, because Wine rewrites
#                      the prefix's regional settings in its registry (the decimal separator,
#                      say) for every process whose language differs from the last one's, so
#                      two languages at once in one prefix race.
#   display-main       ":N" of the Xvfb server (1024x768x24) started here for each prefix
#   display-exclusive
#   locales/           the glibc locales the tests give Wine through LOCPATH, compiled once,
#                      because a fresh machine has none of them
#   run/               the tests' own folders, emptied at each setup
#
# Needs no display itself. Prints nothing on success.
set -eu

[ $# -ge 2 ] || { echo "usage: $0 setup STATE_DIR COLOURS_REG | cleanup STATE_DIR" >&2; exit 2; }
action=$1
# Wine refuses a relative WINEPREFIX, and regedit gets a Windows path: both absolute.
mkdir -p "$2"
state=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
prefix_script=$here/../../scripts/wine-prefix.sh
locales="zh_CN zh_TW cs_CZ de_DE fr_FR it_IT nl_NL ru_RU en_US es_ES ja_JP ko_KR"

# Ends the Xvfb whose pid a file of ours names, if that process still is one.
stop_xvfb() {
    pidfile=$state/xvfb-$1.pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q '^Xvfb '; then
        kill "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile" "$state/display-$1"
}

# Free-space tests mount small file systems below run/; one left by an interrupted test
# would keep run/ from being emptied.
unmount_leftovers() {
    [ -d "$state/run" ] || return 0
    run=$(cd "$state/run" && pwd -P)
    awk -v run="$run/" 'index($2, run) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r mountpoint; do umount -l "$mountpoint" 2>/dev/null || true; done
}

# Starts an Xvfb on a display number it chooses itself, and waits until it takes connections.
start_xvfb() {
    name=$1
    number=$state/display-$name.number
    rm -f "$number"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$number" \
        </dev/null >"$state/xvfb-$name.log" 2>&1 &
    echo $! >"$state/xvfb-$name.pid"
    tries=0
    until [ -s "$number" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ] || ! kill -0 "$(cat "$state/xvfb-$name.pid")" 2>/dev/null; then
            echo "fixture.sh: Xvfb for $name did not start:" >&2
            cat "$state/xvfb-$name.log" >&2
            exit 1
        fi
        sleep 0.05
    done
    echo ":$(tr -d '\n' <"$number")" >"$state/display-$name"
    rm -f "$number"
}

compile_locales() {
    mkdir -p "$state/locales"
    pids=""
    for l in $locales; do
        [ -d "$state/locales/$l.UTF-8" ] && continue
        localedef -i "$l" -f UTF-8 "$state/locales/$l.UTF-8" >"$state/localedef-$l.log" 2>&1 &
        pids="$pids $!"
    done
    for pid in $pids; do wait "$pid" || true; done
    for l in $locales; do
        if [ ! -d "$state/locales/$l.UTF-8" ]; then
            echo "fixture.sh: localedef could not compile $l.UTF-8:" >&2
            cat "$state/localedef-$l.log" >&2
            exit 1
        fi
    done
}

setup() {
    colours=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    stop_xvfb main
    stop_xvfb exclusive
    unmount_leftovers
    rm -rf "$state/run"
    mkdir -p "$state/run"

    compile_locales &
    locales_job=$!
    sh "$prefix_script" create "$state/prefix-main" &
    main_job=$!
    sh "$prefix_script" create "$state/prefix-exclusive" &
    exclusive_job=$!
    status=0
    wait "$locales_job" || status=1
    wait "$main_job" || status=1
    wait "$exclusive_job" || status=1
    [ "$status" -eq 0 ] || exit 1

    sh "$prefix_script" start "$state/prefix-main"
    sh "$prefix_script" start "$state/prefix-exclusive"
    # Into the running server, which keeps it for every later process of the run.
    log=$state/regedit-colours.log
    if ! WINEPREFIX="$state/prefix-exclusive" WINEDEBUG=-all \
        wine regedit /S "$(printf 'Z:%s' "$colours" | sed 's,/,\\,g')" >"$log" 2>&1; then
        echo "fixture.sh: importing $colours failed:" >&2
        cat "$log" >&2
        exit 1
    fi

    start_xvfb main
    start_xvfb exclusive
}

cleanup() {
    status=0
    for p in main exclusive; do
        [ -d "$state/prefix-$p" ] && { sh "$prefix_script" stop "$state/prefix-$p" || status=1; }
    done
    stop_xvfb main
    stop_xvfb exclusive
    unmount_leftovers
    return "$status"
}

case $action in
    setup) setup "$3" ;;
    cleanup) cleanup ;;
    *) echo "fixture.sh: unknown action $action" >&2; exit 2 ;;
esac
