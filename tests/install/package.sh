#!/bin/sh
# package.sh CPACK BUILD_DIR STATE_DIR
# Makes the Debian package of BUILD_DIR with cpack into STATE_DIR/package and
# unpacks it into STATE_DIR/root as dpkg would install it, without touching
# the system. It is made under umask 000, the most a builder's umask can let
# through, and once more under the usual 022 into STATE_DIR/package-umask022:
# the package must not depend on it. Prints nothing on success; cpack's
# output on failure.
set -eu
cpack=$1 build=$2 state=$3
rm -rf "$state"
package() {  # umask folder
    mkdir -p "$2"
    log=$2.log
    if ! (umask "$1" && cd "$build" && "$cpack" -G DEB -B "$2") >"$log" 2>&1; then
        echo "package.sh: cpack failed under umask $1:" >&2
        cat "$log" >&2
        exit 1
    fi
    set -- "$2"/*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        echo "package.sh: expected one .deb, found: $*" >&2
        exit 1
    fi
    deb=$1
}
package 022 "$state/package-umask022"
package 000 "$state/package"
dpkg-deb -x "$deb" "$state/root"
