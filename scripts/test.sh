#!/bin/bash
# test.sh: installs what the tests need, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh test

build=${APPCORE_TEST_BUILD:-build-test}
jobs=$(nproc)
# Built with clang and line tables only for debug information: the sanitizers' reports keep their
# files and line numbers, and the build takes less than half the processor time of gcc with full
# debug information (most of it goes to the test files, where clang's precompiled header of
# GoogleTest and the standard headers is a sixth of gcc's and loads far faster). The device build
# below stays with gcc.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DAPPCORE_SANITIZE=ON -DAPPCORE_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

# The device build: the device side of every platform seam (mailbox, clock, flash, statistics
# driver, network) instead of the host stand-ins, compiled so that it keeps building. It is not run
# here; unoptimised, as only compiling and linking are checked.
cmake -S . -B "$build-device" -DAPPCORE_PLATFORM=device -DCMAKE_BUILD_TYPE=None -DAPPCORE_WERROR=ON >/dev/null
cmake --build "$build-device" -j "$jobs"

# Forked module processes and outside programs under the sanitizers: leaks are checked in the
# test processes themselves, not in every short-lived child.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$build/ctest.log"
set +e
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
skipped=$(grep -c '\*\*\*Skipped' "$log" || true)
echo "tests skipped: $skipped"
grep -h -A1 '\[  SKIPPED \]' "$build"/Testing/Temporary/LastTest.log 2>/dev/null | grep -v '^--$' | sort -u | head -50 || true
exit "$rc"
