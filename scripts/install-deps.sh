#!/usr/bin/env bash
# Installs what building and testing runpack needs on Debian: the mingw-w64
# i686 cross compiler, 32-bit Wine, a virtual X display, and the tools the
# tests use. Does nothing when everything is there already.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev
          g++-mingw-w64-i686 mingw-w64-i686-dev wine wine32:i386 xvfb xauth x11-utils
          imagemagick osslsigncode openssl locales fonts-wqy-microhei clang libclang-rt-14-dev
          fonts-dejavu-core tzdata libcli11-dev nlohmann-json3-dev icoutils python3-pefile zlib1g-dev libz-mingw-w64-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "runpack: installing ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
