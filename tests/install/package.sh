#!/bin/sh
# package.sh CPACK BUILD_DIR STATE_DIR
# Makes the Debian package of BUILD_DIR with cpack into STATE_DIR/package and
# unpacks it into STATE_DIR/root as dpkg would install it, without touching
# the system. Prints nothing on success; cpack's output on failure.
set -eu
cpack=$1 build=$2 state=$3
rm -rf "$state"
mkdir -p "$state/package"
log=$state/cpack.log
if ! (cd "$build" && "$cpack" -G DEB -B "$state/package") >"$log" 2>&1; then
    echo "package.sh: cpack failed:" >&2
    cat "$log" >&2
    exit 1
fi
set -- "$state"/package/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "package.sh: expected one .deb in $state/package, found: $*" >&2
    exit 1
fi
dpkg-deb -x "$1" "$state/root"
