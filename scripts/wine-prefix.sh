#!/bin/sh
# Wine prefixes for the end-to-end tests.
#
#   wine-prefix.sh create DIR   make DIR a ready Wine prefix; on an existing prefix it only
#                               applies the settings again
#   wine-prefix.sh start DIR    start a persistent wine server for DIR (no-op if one runs)
#   wine-prefix.sh stop DIR     end the wine server of DIR and every Wine process in it, and
#                               remove the folder the server kept its socket in
#
# Needs no display (wineboot opens no window); the programs run in the prefix later do, so
# run those under `xvfb-run -a`. Prints nothing on success; on failure the captured Wine
# output goes to stderr and the exit status is nonzero.
set -eu

usage() {
    echo "usage: $0 create|start|stop DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
case $2 in
    /*) prefix=$2 ;;
    *) prefix=$(pwd)/$2 ;;   # Wine refuses a relative WINEPREFIX
esac

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No desktop menu entries written to $HOME, no Mono/Gecko installer asking for a download.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"

# Run a command with its chatter kept aside; show the chatter only if it failed.
quiet() {
    log=$(mktemp)
    status=0
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        echo "wine-prefix.sh: '$*' failed with status $status:" >&2
        cat "$log" >&2
    fi
    rm -f "$log"
    return "$status"
}

# The folders a wine server for this prefix keeps its socket in, one a line: named after the
# prefix's device and inode, under /tmp/.wine-UID upstream, and on Debian under a folder of the
# prefix's own in $TMPDIR (else /tmp), named in DIR/wineserver. The TMPDIR a persistent server
# started with is noted in DIR/.runpack-persistent, so that stop finds it whatever TMPDIR is then.
server_dirs() {
    [ -d "$prefix" ] || return 0
    id=$(stat -c 'server-%D-' "$prefix")$(printf '%x' "$(stat -c %i "$prefix")")
    debian=$(cat "$prefix/wineserver" 2>/dev/null || true)
    noted=$(cat "$prefix/.runpack-persistent" 2>/dev/null || true)
    if [ -n "$debian" ]; then
        for tmp in ${noted:+"$noted"} "${TMPDIR:-/tmp}" /tmp; do
            echo "$tmp/$debian/$id"
        done
    fi
    echo "/tmp/.wine-$(id -u)/$id"
}

# True when a wine server for this prefix is up.
server_running() {
    server_dirs | while IFS= read -r dir; do
        [ -S "$dir/socket" ] && echo up
    done | grep -q up
}

# Once no server for this prefix runs, what its servers left: the lock beside the socket, its
# folder and, on Debian, the prefix's own folder in $TMPDIR (Wine makes them again when needed).
forget_server_dirs() {
    server_dirs | while IFS= read -r dir; do
        [ -d "$dir" ] && [ ! -e "$dir/socket" ] || continue
        rm -f "$dir/lock"
        rmdir "$dir" 2>/dev/null || continue
        case $dir in
            "/tmp/.wine-$(id -u)"/*) ;;  # upstream's folder is every prefix's
            *) rmdir "$(dirname "$dir")" 2>/dev/null || true ;;
        esac
    done
}

create() {
    mkdir -p "$prefix"
    if [ ! -f "$prefix/system.reg" ]; then
        quiet wineboot -i
    fi
    # All settings in one regedit import instead of one process per value.
    #  - Managed=N: with no window manager, Wine otherwise waits ~2 s whenever a managed window closes.
    #  - ShowDotFiles=Y: names beginning with a dot must not turn into hidden files.
    #  - ShowCrashDialog=0: a crashing program must end, not wait for a click nobody gives.
    reg=$(mktemp --suffix=.reg)
    cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine]
"ShowDotFiles"="Y"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"winemenubuilder.exe"=""
REG
    status=0
    quiet wine regedit /S "$(printf 'Z:%s' "$reg" | sed 's,/,\\,g')" || status=$?
    rm -f "$reg"
    [ "$status" -eq 0 ] || exit "$status"
    # A server that ends writes the registry to disk; wait for that, unless the server was
    # made persistent (start), which would never end and keeps the settings in memory.
    if ! server_running || [ ! -f "$prefix/.runpack-persistent" ]; then
        quiet wineserver -w || true
        forget_server_dirs
    fi
}

start() {
    if [ ! -f "$prefix/system.reg" ]; then
        echo "wine-prefix.sh: $prefix is not a Wine prefix (run create first)" >&2
        exit 1
    fi
    server_running && return 0
    quiet wineserver -p
    printf '%s\n' "${TMPDIR:-/tmp}" >"$prefix/.runpack-persistent"
}

stop() {
    # Each server is reached through the TMPDIR it was started with.
    server_dirs | while IFS= read -r dir; do
        [ -S "$dir/socket" ] || continue
        tmp=$(dirname "$(dirname "$dir")")
        TMPDIR=$tmp wineserver -k >/dev/null 2>&1 || true
        TMPDIR=$tmp wineserver -w >/dev/null 2>&1 || true
    done
    forget_server_dirs
    rm -f "$prefix/.runpack-persistent"
}

case $action in
    create) create ;;
    start) start ;;
    stop) stop ;;
    *) usage ;;
esac
