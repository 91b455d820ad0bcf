#!/bin/bash
# test.sh: installs what the tests need, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. It ends with the wall and processor time of each
# step (the build, the device build, the tests).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh test

build=${APPCORE_TEST_BUILD:-build-test}
jobs=$(nproc)
# Ninja instead of Makefiles and lld instead of ld: 5 % less processor time for the build (the
# compiles are most of it). Both work with gcc as well (the device build below).
gen=(-G Ninja -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
     -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
# A build folder configured earlier with another generator cannot be switched in place: its cache
# and CMake's own files go (the objects would be rebuilt anyway).
regen() {
  local dir=$1
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    echo "$dir: was configured with another generator; configuring it again for Ninja"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
}

ctest_args=("$@")
times_log=$(mktemp)
trap 'rm -f "$times_log"' EXIT
# timed NAME FUNCTION: runs the function and notes its wall and processor seconds (its children's
# included) under NAME; the function's status is kept.
timed() {
  local name=$1 rc=0 t
  exec 3>&1 4>&2
  t=$( { TIMEFORMAT="%0R %0U %0S"; time "$2" >&3 2>&4 3>&- 4>&-; } 2>&1 ) || rc=$?
  exec 3>&- 4>&-
  read -r wall user sys <<<"${t##*$'\n'}"
  printf '%-13s %6s s wall %6s s processor (user %s, system %s)\n' "$name:" "$wall" "$((user + sys))" \
    "$user" "$sys" >>"$times_log"
  return "$rc"
}

# Built with clang and line tables only for debug information: the sanitizers' reports keep their
# files and line numbers, and the build takes less than half the processor time of gcc with full
# debug information (most of it goes to the test files, where clang's precompiled header of
# GoogleTest and the standard headers is a sixth of gcc's and loads far faster). The device build
# below stays with gcc.
build_step() {
  cmake -S . -B "$build" "${gen[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DAPPCORE_SANITIZE=ON -DAPPCORE_WERROR=ON >/dev/null &&
  cmake --build "$build" -j "$jobs"
}
regen "$build"
timed build build_step

# The device build: the device side of every platform seam (mailbox, clock, flash, statistics
# driver, network) instead of the host stand-ins, compiled so that it keeps building. It is not run
# here. Optimised as the README builds it (-O2), with warnings as errors: gcc finds the truncating
# copies and formats only when it optimises.
device_step() {
  cmake -S . -B "$build-device" "${gen[@]}" -DAPPCORE_PLATFORM=device -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAPPCORE_WERROR=ON >/dev/null &&
  cmake --build "$build-device" -j "$jobs"
}
regen "$build-device"
timed device-build device_step

# Forked module processes and outside programs under the sanitizers: leaks are checked in the
# test processes themselves, not in every short-lived child.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$build/ctest.log"
# Two tests at a time per processor: a test spends most of its time waiting (for its programs, its
# peers, its guards), a sixth of it on the processor. APPCORE_TEST_JOBS=N runs N at a time.
test_jobs=${APPCORE_TEST_JOBS:-$((2 * jobs))}
test_step() {
  (cd "$build" && ctest -j "$test_jobs" --output-on-failure --timeout 600 "${ctest_args[@]}") 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}
rc=0
timed tests test_step || rc=$?
skipped=$(grep -c '\*\*\*Skipped' "$log" || true)
echo "tests skipped: $skipped"
grep -h -A1 '\[  SKIPPED \]' "$build"/Testing/Temporary/LastTest.log 2>/dev/null | grep -v '^--$' | sort -u | head -50 || true
echo "times on $jobs processors, $test_jobs tests at a time (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
cat "$times_log"
exit "$rc"
