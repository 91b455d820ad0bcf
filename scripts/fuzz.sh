#!/bin/bash
# fuzz.sh [TARGETS|all] [SECONDS]: builds the fuzz targets with clang, all code instrumented for
# libFuzzer and built with AddressSanitizer and UndefinedBehaviorSanitizer (folder build-fuzz, or
# APPCORE_FUZZ_BUILD; APPCORE_BUILD_JOBS compile jobs, default all cores), then runs the targets
# named (one argument, names separated by spaces), or every target in turn, for SECONDS each
# (default 600) on a scratch copy of its seed corpus. An input that crashes, leaks or times out is
# saved in the target's corpus folder under crash/, where the target's seed test replays it from
# then on. APPCORE_FUZZ_JOBS targets run at the same time (default 1), each on one core. A file
# corpus/<reader>.dict beside a target's seed corpus is its libFuzzer dictionary.
#
# For each target it prints the inputs run, inputs per second, the coverage when the seeds were
# loaded and at the end (cov: edges, ft: features) and the new crash files; it fails when a target
# found one.
set -eu
case ${1:-} in
  -h|--help)
    sed -n '2,/^set -eu/{/^set -eu/d;s/^# \{0,1\}//;p}' "$0"
    printf 'Examples:\n  scripts/fuzz.sh fuzz_configuration 60\n  APPCORE_FUZZ_JOBS=4 scripts/fuzz.sh all 300\n'
    exit 0 ;;
  -*) echo "fuzz.sh: unknown option $1 (--help says what it takes)" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh test

target=${1:-all}
seconds=${2:-600}
build=${APPCORE_FUZZ_BUILD:-build-fuzz}
parallel=${APPCORE_FUZZ_JOBS:-1}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPPCORE_SANITIZE=ON \
  -DAPPCORE_LIBFUZZER=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${APPCORE_BUILD_JOBS:-$(nproc)}" --target fuzz_binaries

list="$build/fuzz-targets"
if [ "$target" = all ]; then
  targets=$(ls "$list")
else
  for t in $target; do
    [ -f "$list/$t" ] || { echo "no fuzz target $t; there are: $(ls "$list" | xargs)"; exit 2; }
  done
  targets=$target
fi

# Shorter allocation stacks, a smaller quarantine and no fill of new blocks: a harness allocates a
# message buffer for every message it reads, and with the defaults the allocator costs more than the
# code under test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=8:quarantine_size_mb=16:max_malloc_fill_size=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; prints its line of figures; returns 1 when it found something.
run_one() {
  local name=$1
  local corpus binary
  { read -r corpus; read -r binary; } <"$list/$name"
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/appcore-fuzz-$name-XXXXXX")
  mkdir "$work/corpus" "$work/found"
  cp -r "$corpus"/. "$work/corpus"
  # A dictionary beside the seed corpus (corpus/<reader>.dict) gives the mutations the words of the
  # format.
  local dict=()
  [ -f "$corpus.dict" ] && dict=(-dict="$corpus.dict")
  # Standard output and error of the code under test are closed: module log lines would drown
  # libFuzzer's report; the sanitizers' reports still come through. The names of newly reached
  # functions are not printed (each costs a run of the symbolizer).
  "$binary" -max_total_time="$seconds" -timeout=20 -close_fd_mask=3 -print_final_stats=1 -print_funcs=0 \
    "${dict[@]}" -artifact_prefix="$work/found/" "$work/corpus" >"$work/log" 2>&1 || true
  local start end runs rate
  start=$(grep -m1 'INITED' "$work/log" | grep -o 'cov: [0-9]* ft: [0-9]*' || true)
  end=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$work/log" | tail -1 | grep -o 'cov: [0-9]* ft: [0-9]*' || true)
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | grep -o '[0-9]*$' || echo "?")
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo "?")
  local found=0
  for f in "$work"/found/*; do
    [ -f "$f" ] || continue
    mkdir -p "$corpus/crash"
    cp "$f" "$corpus/crash/"
    echo "$name: saved $corpus/crash/$(basename "$f")"
    found=1
  done
  printf '%-26s runs %-10s inputs/s %-7s start [%s] end [%s]\n' "$name" "$runs" "$rate" "$start" "$end"
  if [ "$found" = 1 ] || [ -z "$end" ]; then
    echo "$name: see $work/log"
    tail -40 "$work/log"
    return 1
  fi
  rm -rf "$work"
}

failed=0
running=0
for name in $targets; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
