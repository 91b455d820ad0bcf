#!/bin/bash
# The test command as a newcomer meets it, around what it runs: CMake, CTest and the package tools
# are stand-ins here that note their calls, so that only the script's own work is checked. Two runs
# in one build folder: the second says that one runs and waits for it, and builds only once the
# first has ended. The summary gives every skipped test with the reason it printed.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tests/scripts/lib.sh"

work=$(mktemp -d)
pids=()
# Each run is a process group of its own, ended whole: the script's steps (its ctest among them)
# run in subshells that a signal to the script alone would leave behind.
cleanup() {
  for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
stubs=$work/bin
mkdir -p "$stubs"

# cmake: configures (a build.ninja), builds (noted in calls.log), says its version.
cat > "$stubs/cmake" <<EOF
#!/bin/bash
case \$1 in
  --version) echo "cmake version 3.25.1"; exit 0 ;;
  --build) echo "build \$2 \$\$" >> "$work/calls.log"; exit 0 ;;
esac
while [ \$# -gt 0 ]; do
  [ "\$1" = -B ] && { mkdir -p "\$2"; : > "\$2/build.ninja"; }
  shift
done
EOF
# ctest: one test passes, one skips with its reason; the first run waits for the go-ahead.
cat > "$stubs/ctest" <<EOF
#!/bin/bash
n=\$(( \$(cat "$work/ctest.count" 2>/dev/null || echo 0) + 1 ))
echo "\$n" > "$work/ctest.count"
echo "ctest \$n" >> "$work/calls.log"
if [ "\$n" = 1 ]; then
  until [ -e "$work/go" ]; do sleep 0.1; done
fi
mkdir -p Testing/Temporary
cat > Testing/Temporary/LastTest.log <<'LOG'
1/2 Testing: Suite.Skips
1/2 Test: Suite.Skips
Output:
----------------------------------------------------------
[ RUN      ] Suite.Skips
/src/t.cpp:10: Skipped
needs a kernel image of the headers' version

[  SKIPPED ] Suite.Skips (0 ms)
<end of output>
Test time =   0.07 sec
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------

2/2 Testing: Suite.Passes
2/2 Test: Suite.Passes
Output:
----------------------------------------------------------
[ RUN      ] Suite.Passes
[       OK ] Suite.Passes (0 ms)
<end of output>
Test time =   0.06 sec
----------------------------------------------------------
Test Passed.
LOG
echo "1/2 Test #1: Suite.Skips ......................***Skipped   0.07 sec"
echo "2/2 Test #2: Suite.Passes .....................   Passed    0.06 sec"
EOF
# The package tools: everything is installed, nothing is fetched.
printf '#!/bin/sh\nprintf "install ok installed"\n' > "$stubs/dpkg-query"
printf '#!/bin/sh\nexit 1\n' > "$stubs/apt-get"
chmod +x "$stubs"/*

export PATH="$stubs:$PATH" XDG_CACHE_HOME=$work/cache APPCORE_TEST_BUILD=$work/build
cd "$src"
setsid bash scripts/test.sh > "$work/first.out" 2>&1 &
first=$!
pids+=("$first")
wait_line "$work/calls.log" '^ctest 1$' 120 || fail "the first run did not reach its tests: $(cat "$work/first.out")"
setsid bash scripts/test.sh > "$work/second.out" 2>&1 &
second=$!
pids+=("$second")
wait_line "$work/second.out" "^another test run uses $work/build .*: waiting for it to end" 60 ||
  fail "the second run did not say that one runs: $(cat "$work/second.out")"
sleep 1
builds=$(grep -c '^build ' "$work/calls.log")
[ "$builds" -eq 2 ] || fail "the second run built while the first ran: $(cat "$work/calls.log")"
touch "$work/go"
wait "$first" || fail "the first run failed: $(cat "$work/first.out")"
wait "$second" || fail "the second run failed: $(cat "$work/second.out")"
pids=()
# Each run built (the build and the device build) and ran its tests, one after the other.
order=$(awk '{print $1}' "$work/calls.log" | tr '\n' ' ')
[ "$order" = "build build ctest build build ctest " ] || fail "the runs overlapped: $(cat "$work/calls.log")"

for out in "$work/first.out" "$work/second.out"; do
  grep -qx 'tests skipped: 1' "$out" || fail "no skip count: $(cat "$out")"
  grep -qx '  Suite.Skips: needs a kernel image of the headers'"'"' version' "$out" ||
    fail "the skip without its reason: $(cat "$out")"
  grep -q '^tests: .* s wall' "$out" || fail "no times: $(cat "$out")"
done
echo "PASS"
