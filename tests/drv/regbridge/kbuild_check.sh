#!/bin/bash
# kbuild_check.sh SOURCE_DIR OUT: builds regbridge.ko against the installed Debian kernel headers
# and checks what other modules and modinfo see of it: no compiler or modpost complaint, the
# module parameters cs (byte) and bus (short), and every register operation exported GPL-only.
# Exits 77 (skipped) only when no headers are installed.
set -u
src=$1
out=$2
log=$out.log
rm -rf "$out"
"$src/drv/regbridge/build.sh" "$out" >"$log" 2>&1
rc=$?
cat "$log"
if [ $rc -eq 77 ]; then
  echo "SKIPPED: no kernel headers installed (Debian package linux-headers-amd64)"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
[ $rc -eq 0 ] || fail "kbuild exited with $rc"
if grep -E 'warning:|error:|ERROR:' "$log"; then fail "the compiler or modpost complained"; fi
ko=$out/regbridge.ko
[ -f "$ko" ] || fail "no regbridge.ko"

parms=$(modinfo -F parm "$ko")
echo "$parms"
echo "$parms" | grep -qx 'cs:.*(byte)' || fail "parameter cs (byte) missing"
echo "$parms" | grep -qx 'bus:.*(short)' || fail "parameter bus (short) missing"
[ "$(modinfo -F license "$ko")" = GPL ] || fail "license is not GPL"

gpl=$(objdump -t "$ko" | awk '$3 == "__ksymtab_gpl" && $5 ~ /^__ksymtab_/ { sub(/^__ksymtab_/, "", $5); print $5 }' | sort)
want="spi_async_read_inc_reg spi_async_read_reg spi_async_rw_reg spi_async_write_inc_reg
spi_async_write_reg spi_ll_fpga_pause spi_ll_fpga_xmd_lock spi_ll_interrupt_register
spi_ll_interrupt_unregister spi_sync_read_inc_reg spi_sync_read_reg spi_sync_rw_reg
spi_sync_write_inc_reg spi_sync_write_reg"
for sym in $want; do
  echo "$gpl" | grep -qx "$sym" || fail "$sym is not exported GPL-only"
done
echo "exported: $(echo $gpl)"
echo "regbridge.ko: ok"
