#!/bin/bash
# test.sh [CTEST-ARGS...]: installs what the tests need, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (or those the ctest arguments select, e.g.
# -R Pattern). It ends with the skipped tests and why each skipped, and the wall and processor time
# of each step (the build, the device build, the tests). One run at a time in a build folder: a
# second one waits for the first.
set -eu
case ${1:-} in
  -h|--help)
    sed -n '2,/^set -eu/{/^set -eu/d;s/^# \{0,1\}//;p}' "$0"
    printf 'Examples:\n  ./scripts/test.sh\n  ./scripts/test.sh -R IpIpv6\n  APPCORE_TEST_JOBS=6 ./scripts/test.sh\n'
    exit 0 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/build_steps.sh

build=${APPCORE_TEST_BUILD:-build-test}
jobs=$(nproc)
mkdir -p "$build"
# Two runs in one build folder would link the same programs at once and break each other: the
# second waits. The lock is kept from every program started here (a program left running must not
# hold it).
exec {lock}>>"$build/.test-run.lock"
if ! flock -n "$lock"; then
  echo "another test run uses $build (the lock: $build/.test-run.lock): waiting for it to end"
  flock "$lock"
fi
bash scripts/deps.sh test {lock}>&-
# Ninja instead of Makefiles and lld instead of ld: 5 % less processor time for the build (the
# compiles are most of it). Both work with gcc as well (the device build below).
gen=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
     -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

ctest_args=("$@")
times_log=$(mktemp)
trap 'rm -f "$times_log"' EXIT
# timed NAME FUNCTION: runs the function and notes its wall and processor seconds (its children's
# included) under NAME; the function's status is kept.
timed() {
  local name=$1 rc=0 t
  exec 3>&1 4>&2
  t=$( { TIMEFORMAT="%0R %0U %0S"; time "$2" >&3 2>&4 3>&- 4>&- {lock}>&-; } 2>&1 ) || rc=$?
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
  configure_once "$build" "${gen[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DAPPCORE_SANITIZE=ON -DAPPCORE_WERROR=ON >/dev/null &&
  # The build runs each test program once to list its tests; that listing is no test, and the
  # leak check at its end would only add a tenth of a second to each of some 200 links.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 cmake --build "$build" -j "$jobs"
}
timed build build_step

# The device build: the device side of every platform seam (mailbox, clock, flash, statistics
# driver, network) instead of the host stand-ins, compiled so that it keeps building. It is not run
# here. Optimised as the README builds it (-O2), with warnings as errors: gcc finds the truncating
# copies and formats only when it optimises. Without debug information, which nothing here reads.
device_step() {
  configure_once "$build-device" "${gen[@]}" -DAPPCORE_PLATFORM=device -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DAPPCORE_WERROR=ON >/dev/null &&
  cmake --build "$build-device" -j "$jobs"
}
timed device-build device_step

# Leaks are checked in the test processes themselves, with the code under test; the programs a
# test starts (appcore with its modules, kpeer, menusim, ...) run without that check
# (tests/support: set_child_sanitizer_options).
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
python3 scripts/skip_reasons.py "$build/Testing/Temporary/LastTest.log" || true
echo "times on $jobs processors, $test_jobs tests at a time (load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
cat "$times_log"
exit "$rc"
