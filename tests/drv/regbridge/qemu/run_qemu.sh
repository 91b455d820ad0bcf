#!/bin/bash
# run_qemu.sh SOURCE_DIR KO_DIR OUT: boots Debian's kernel (the installed headers' version) under qemu
# with a busybox initramfs that loads a fake SPI controller with the FPGA register model,
# regbridge.ko (as built in KO_DIR by kbuild_check.sh) and a client module, and checks the kernel
# log. Exits 77 (skipped) when the
# headers, the kernel image, qemu or a static busybox are missing.
set -u
src=$1
ko=$2
out=$3
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1)
[ -n "$kdir" ] || skip "no kernel headers (linux-headers-amd64)"
ver=${kdir#/usr/src/linux-headers-}
kernel=
for k in /boot/vmlinuz-"$ver" /var/cache/appcore/vmlinuz-"$ver"; do
  [ -f "$k" ] && kernel=$k && break
done
[ -n "$kernel" ] || skip "no kernel image vmlinuz-$ver (scripts/deps.sh test extracts it)"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64 (qemu-system-x86)"
busybox=/bin/busybox
{ [ -x $busybox ] && ! ldd $busybox >/dev/null 2>&1; } || skip "no static busybox (busybox-static)"

rm -rf "$out"
mkdir -p "$out"/fake "$out"/client "$out"/root
log=$out/build.log
[ -f "$ko"/regbridge.ko ] || fail "no regbridge.ko in $ko"
cp "$src"/sim/fpga_spi/kmod/* "$src"/sim/fpga_spi/fpga_regs.[ch] "$out"/fake/
make -s -C "$kdir" M="$out"/fake -j3 modules >>"$log" 2>&1 || { cat "$log"; fail "fake controller build"; }
cp "$src"/tests/drv/regbridge/qemu/rb_client.c "$src"/tests/drv/regbridge/qemu/Kbuild \
   "$src"/drv/regbridge/regbridge.h "$out"/client/
make -s -C "$kdir" M="$out"/client KBUILD_EXTRA_SYMBOLS="$ko"/Module.symvers -j3 \
  modules >>"$log" 2>&1 || { cat "$log"; fail "client build"; }

root=$out/root
mkdir -p "$root"/bin
cp $busybox "$root"/bin/busybox
cp "$src"/tests/drv/regbridge/qemu/init "$root"/init
cp "$ko"/regbridge.ko "$out"/fake/fake_fpga_spi.ko "$out"/client/rb_client.ko "$root"/
(cd "$root" && find . | $busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$out"/initrd.gz

console=$out/console.log
timeout 240 qemu-system-x86_64 -m 512 -nographic -no-reboot -nodefaults -serial stdio \
  -kernel "$kernel" -initrd "$out"/initrd.gz \
  -append "console=ttyS0 panic=-1 loglevel=3 rdinit=/init" </dev/null >"$console" 2>&1
rc=$?
cat "$console"
[ $rc -eq 0 ] || fail "qemu exited with $rc"
grep -q '^== end' "$console" || fail "the initramfs script did not finish"

expect() { grep -qF -- "$1" "$console" || fail "missing in the log: $1"; }
expect "K710m HADAL FPGA SPI Protocol Driver V 1.0"
expect "== proc mode: 600"
expect "== params: cs=0 bus=1"
expect "fake_fpga_spi: reg 0x1088 <- 0x05"
expect "Write: Module: 0x02 Reg: 0x22 Data: 0x05"
expect "Read: Module: 0x02 Reg: 0x22 Data: 0x05"
expect "Write Inc:  Module: 0x02 Reg: 0x23 Data: 0x0A 0x0B 0x0C"
expect "Read Inc:  Module: 0x02 Reg: 0x23 Len: 3 Data: 0x0A 0x0B 0x0C"
expect "echo rd 2 22 > /proc/driver/spi_ll_fpga_hadal"
expect "spi_ll_fpga_hadal: module 0x9 register 0x0 is outside the register map"
expect "SPI Bus Number       : 1"
expect "SPI frequency        : 12000000 Hz"
expect "Registered SPI IRQs"
expect "rb_client: all checks passed"
expect "spi_ll_interrupt_unregister: driver < rb_client > may not do this from its interrupt handler"
expect "1076 spi_ll_fpga_pause: WARNING pause of FPGA while following spi device/driver is in use:"
expect "1079 spi_ll_fpga_pause: driver < rb_client_left >"
expect "rb_client_left count: 1"
expect "cleanup_module: driver < rb_client_left > still registered, removed"
if grep -F "Request GPIO 486 failed" "$console"; then fail "the fake interrupt GPIO was not taken"; fi
expect "Unloading K710m HADAL FPGA SPI Protocol Driver V 1.0"
if grep -E 'BUG:|WARNING:|Oops|Call Trace|rb_client: FAIL' "$console"; then
  fail "the kernel complained"
fi
echo "regbridge under qemu: ok"
