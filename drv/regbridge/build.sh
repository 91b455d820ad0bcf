#!/bin/bash
# build.sh OUT [KDIR]: builds regbridge.ko with kbuild in OUT (a copy of the sources, so that the
# source folder stays clean). KDIR defaults to the installed Debian amd64 headers; the running
# kernel need not be that one. Exits 77 when no headers are installed.
set -eu
src=$(cd "$(dirname "$0")" && pwd)
out=$1
kdir=${2:-}
if [ -z "$kdir" ]; then
  kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$kdir" ] || [ ! -f "$kdir/Makefile" ]; then
  echo "no kernel headers (linux-headers-amd64) installed"
  exit 77
fi
mkdir -p "$out"
cp "$src"/Kbuild "$src"/*.c "$src"/*.h "$out"/
make -s -C "$kdir" M="$out" -j"${RB_JOBS:-3}" modules
