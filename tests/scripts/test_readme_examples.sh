#!/bin/bash
# The README's tool examples as they stand, on the programs of this build (APPCORE_BUILD_DIR), each
# in a root of its own: the flash of a root, and update end to end against loadersim. Every tool's
# and script's --help lists its commands with examples and ends with status 0, without building
# anything; hwstub's example runs as written; kpeer, msg2appl and flashsim refuse to run outside a
# sandbox root, or in one that is missing. (The twin's examples: test_twin.sh.)
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${APPCORE_BUILD_DIR:?the build folder}
. "$src/tests/scripts/lib.sh"
cd "$src"

roots=()
cleanup() { rm -rf "${roots[@]}"; }
trap cleanup EXIT

# Runs the README example NAME with bash -e; its output in $out, its root in $root.
run_example() {
  local block
  block=$(readme_example "$1")
  [ -n "$block" ] || fail "the README has no example $1"
  out=$(bash -e -c "$block" 2>&1)
  local rc=$?
  root=$(sed -n 's/^APPCORE_ROOT=\([^;]*\);.*/\1/p' <<< "$out" | head -n 1)
  [ -n "$root" ] && roots+=("$root")
  [ "$rc" -eq 0 ] || fail "example $1 ended with status $rc: $out"
}

run_example flash
faults=$(fault_lines <<< "$out")
[ -z "$faults" ] || fail "fault lines in example flash: $faults"
for f in dev/mtd0 dev/mtd2 dev/ubi0_0 dev/ubi0_2; do
  [ -e "$root/$f" ] || fail "example flash made no $f"
done

run_example update
grep -q '^loader REBOOT$' <<< "$out" || fail "update did not reboot the loader: $out"
grep -q '^bootdelay=3$' <<< "$out" || fail "the container's script was not applied: $out"
grep -Eq 'WARNINGS|Assertion' <<< "$out" && fail "update warned: $out"
grep -q '%%' <<< "$out" && fail "update printed a doubled percent sign: $out"
grep -q '^error' "$root/loader.log" && fail "loadersim found faults: $(cat "$root/loader.log")"

# Every tool: --help on standard output, status 0, examples.
root=$("$src/sim/mkroot" "$(mktemp -d /tmp/appcore-root.XXXXXX)" "$build")
roots+=("$root")
tools=(kpeer menusim msg2appl loadersim flashsim hwstub sdrvinject ueventinject qrencode)
for t in "${tools[@]}"; do
  [ -x "$root/bin/$t" ] || fail "$t is not in the root's bin"
done
# The scripts' help must not build: a cmake that is called leaves a note.
stubs=$(mktemp -d)
roots+=("$stubs")
printf '#!/bin/sh\ntouch %s/called\nexit 1\n' "$stubs" > "$stubs/cmake"
chmod +x "$stubs/cmake"
for cmd in "${tools[@]/#/$root/bin/}" "$src/sim/mkroot" "$src/tests/update/mkbi5.py" \
           "$src"/scripts/{twin,test,fuzz,bench,deps}.sh; do
  help=$(env -u APPCORE_ROOT PATH="$stubs:$PATH" "$cmd" --help 2>/dev/null)
  rc=$?
  [ "$rc" -eq 0 ] || fail "$cmd --help: status $rc"
  grep -qi 'example\|e\.g\.' <<< "$help" || fail "$cmd --help names no example: $help"
  [ -e "$stubs/called" ] && fail "$cmd --help ran cmake"
done

# hwstub's example, as its help gives it, in a root of its own; without a hal_ctrl it ends.
examples=$("$root/bin/hwstub" --help | sed -n '/^Examples/,$s/^  \([a-z].*\)/\1/p' | grep -v '^scenario')
[ "$(wc -l <<< "$examples")" -ge 2 ] || fail "hwstub --help: no example to run: $examples"
out=$(bash -e -c "source scripts/env.sh $root > /dev/null; $examples" 2>&1) || fail "hwstub's example failed: $out"
grep -q '^RX MSG_CE_HAL_COMMON(197) .*from=xdsl_ctrl(41) to=hal_ctrl(14)' <<< "$out" || fail "hwstub's example: no ready report: $out"
grep -q '^EXIT 0$' "$root/tmp/xdsl_ctrl.log" || fail "hwstub's example did not end: $(cat "$root/tmp/xdsl_ctrl.log")"
said=$(APPCORE_ROOT=$root timeout 60 "$root/usr/bin/xdsl_ctrl" --procid=41 --pltypeid=1 2>&1)
rc=$?
[ "$rc" -eq 1 ] && grep -q 'no hal_ctrl' <<< "$said" || fail "hwstub without hal_ctrl: status $rc: $said"
help=$(bash -c "source scripts/env.sh" 2>&1)
grep -q '^usage: source scripts/env.sh ROOT | --new' <<< "$help" || fail "env.sh without a root: $help"

# Outside a sandbox root kpeer, msg2appl and flashsim would make and use device files under the
# host's own folders; a root that is missing is not made on the way.
for cmd in "kpeer --as sp_ctrl listen count=1 timeout=10" "msg2appl START TEST 25 6" "flashsim fault 2 eio 0x21000"; do
  said=$(env -u APPCORE_ROOT $root/bin/$cmd 2>&1)
  rc=$?
  [ "$rc" -eq 2 ] && grep -q 'APPCORE_ROOT is not set' <<< "$said" || fail "$cmd without a root: status $rc: $said"
  said=$(APPCORE_ROOT=$root/missing $root/bin/$cmd 2>&1)
  rc=$?
  [ "$rc" -eq 2 ] && grep -q "sandbox root $root/missing is no folder" <<< "$said" ||
    fail "$cmd in a missing root: status $rc: $said"
  [ -e "$root/missing" ] && fail "$cmd made the missing root"
done
echo "PASS"
