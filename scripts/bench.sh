#!/bin/bash
# bench.sh [hop] [start] [menu] [bringup]: what a message hop, a routed menu request, the start and
# stop of the application and the bring-up of a line cost, each against a reference timed in the
# same run. Without arguments the first three (bringup needs root).
#
#   hop    a 2107-byte round trip between two module processes against a raw pipe round trip of the
#          same bytes, unpinned and with the two processes pinned to two CPUs; real time, the
#          repetitions of all four interleaved in random order, medians.
#   start  the start of 25 module processes (a table of idle modules: the runtime alone; and the
#          real appcore from its exec) and the stop of the real appcore (SIGTERM to process 0 until
#          it has ended), against 25 bare forks (until all run; SIGTERM to all until all are
#          reaped); interleaved repetitions, medians. Also against 25 forks in the start order
#          (each forked once the one before has reported, then all released at once): the least
#          that order costs on this machine, so what is left above it is the runtime's own.
#   menu   user-space instructions (callgrind) of one menu request routed drv_comm -> main_ctrl ->
#          hal_ctrl -> trace_ctrl -> drv_comm and back to the menu, summed over every process of
#          appcore: two runs, 20 and 20 + MENU_REQUESTS requests, start to stop; the difference
#          divided by MENU_REQUESTS.
#   bringup the whole device of scenario 1 (tests/scenarios, root needed): an Ethernet line with
#          DHCPv4 started from the menu, from the port's link-up report to the menu's "VL active",
#          against a bare BusyBox udhcpc lease from the same dnsmasq over the same port, BENCH_REPS
#          bring-ups and leases taken in turn; medians, their difference and ratio. Then, for the
#          median bring-up, every message between the processes and every program start from the
#          link-up to "VL active" as the device timed them (its step trace, APPCORE_STEP_TRACE),
#          each with the gap before it, and the five largest gaps.
#
# APPCORE_BENCH_BUILD=DIR: a Release build to use (default build-bench, built here).
# BENCH_REPS=N (default 15), MENU_REQUESTS=N (default 400), BENCH_CPUS=A,B: the two CPUs of the
# pinned hop (default: the first two this script may run on). The load of the machine is printed
# with every figure: compare ratios, not times, between runs.
set -eu
for a in "$@"; do
  case $a in
    hop|start|menu|bringup) ;;
    -h|--help)
      sed -n '2,/^set -eu/{/^set -eu/d;s/^# \{0,1\}//;p}' "$0"
      printf 'Examples:\n  scripts/bench.sh hop\n  BENCH_REPS=5 scripts/bench.sh start menu\n  sudo BENCH_REPS=7 scripts/bench.sh bringup\n'
      exit 0 ;;
    *) echo "bench.sh: unknown argument $a (hop, start, menu, bringup or --help)" >&2; exit 2 ;;
  esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(hop start menu)
reps=${BENCH_REPS:-15}
requests=${MENU_REQUESTS:-400}

build=${APPCORE_BENCH_BUILD:-$top/build-bench}
if [ -z "${APPCORE_BENCH_BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DAPPCORE_TESTS=ON -DAPPCORE_BENCH=ON >/dev/null
  targets=(bench_fifo_roundtrip bench_kerdosem_runtime appcore menusim)
  for p in "${parts[@]}"; do [ "$p" = bringup ] && targets+=(bench_bringup); done
  # The compiler's output is kept in the build folder (gcc 12 prints false -Wrestrict warnings of
  # its own string headers in Release builds); a failed build shows its end.
  cmake --build "$build" -j3 --target "${targets[@]}" >"$build/bench-build.log" 2>&1 || {
    tail -n 30 "$build/bench-build.log" >&2
    exit 1
  }
fi
build=$(cd "$build" && pwd)
out=$(mktemp -d /tmp/appcore-bench-out.XXXXXX)

load() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# Median of each benchmark's repetitions (real time), then the ratios asked for: NAME=A/B ...
medians() {
  python3 - "$@" <<'EOF'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
runs = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b["real_time"])
med = {k: statistics.median(v) for k, v in runs.items()}
unit = {b["run_name"]: b["time_unit"] for b in data["benchmarks"]}
for k in sorted(med):
    print(f"  {k:<48} median {med[k]:10.3f} {unit[k]}  ({len(runs[k])} repetitions)")
for spec in sys.argv[2:]:
    name, frac = spec.split("=")
    a, b = frac.split(" over ")
    print(f"  {name:<48} {med[a] / med[b]:.2f}x")
EOF
}

run_bench() {
  local bin=$1 json=$2
  shift 2
  "$bin" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null 2>&1
}

hop() {
  echo "hop (2107-byte round trip; $(load) before)"
  run_bench "$build/tests/bench/bench_fifo_roundtrip" "$out/hop.json" --benchmark_min_time=0.2
  medians "$out/hop.json" \
    "hop/raw unpinned=BM_MessageRoundTrip/0/real_time over BM_RawPipeRoundTrip/0/real_time" \
    "hop/raw pinned=BM_MessageRoundTrip/1/real_time over BM_RawPipeRoundTrip/1/real_time"
  echo "  $(load) after"
}

start() {
  echo "start and stop ($(load) before)"
  run_bench "$build/tests/kerdosem_runtime/bench_kerdosem_runtime" "$out/start.json" \
    --benchmark_filter='StartupToRelease|TwentyFiveBareForks|TwentyFiveForksInOrder|Appcore' --benchmark_min_time=0.05
  medians "$out/start.json" \
    "runtime start/25 forks=BM_StartupToRelease/manual_time over BM_TwentyFiveBareForks/0/manual_time" \
    "25 forks in order/25 forks=BM_TwentyFiveForksInOrder/manual_time over BM_TwentyFiveBareForks/0/manual_time" \
    "runtime start/25 forks in order=BM_StartupToRelease/manual_time over BM_TwentyFiveForksInOrder/manual_time" \
    "appcore start/25 forks=BM_Appcore/0/manual_time over BM_TwentyFiveBareForks/0/manual_time" \
    "appcore stop/stop of 25 forks=BM_Appcore/1/manual_time over BM_TwentyFiveBareForks/1/manual_time"
  echo "  $(load) after"
}

# One run of appcore under callgrind with the menu sending $1 requests after the start-up; prints
# the instructions of every process of appcore, summed, from the start to the stop.
menu_run() {
  local n=$1 root app menu_pid cg
  root=$(sim/mkroot "$(mktemp -d /tmp/appcore-bench-root.XXXXXX)" "$build")
  cg=$out/cg-$n
  mkdir "$root/bench" "$cg"
  {
    echo "connect timeout=120000"
    echo "expect MSG_MC_APPL_STARTED class=4 timeout=120000"
    echo "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=0"
    echo "expect MSG_MC_DPRAM_COMM_CTRL ev=1 timeout=60000"
    # MSG_MC_FW_UPDATE_IND, class system, instance 0: main_ctrl passes it to hal_ctrl, which sends it
    # back to the menu through trace_ctrl and drv_comm.
    for _ in $(seq "$n"); do
      echo "send MSG_MC_FW_UPDATE_IND class=13 inst=0 ev=7 len=4"
      echo "expect MSG_MC_FW_UPDATE_IND ev=7 timeout=60000"
    done
    echo "touch $root/bench/done"
    echo "serve"
  } >"$root/bench/session.txt"
  "$build/sim/menusim/menusim" --socket "$root/dev/spi_fpga0" --session "$root/bench/session.txt" \
    >"$out/menusim-$n.log" 2>&1 &
  menu_pid=$!
  for _ in $(seq 100); do
    [ -S "$root/dev/spi_fpga0" ] && break
    sleep 0.1
  done
  (export APPCORE_ROOT=$root PATH=$root/bin:$root/usr/bin:$root/sbin:$root/usr/sbin:$PATH DEVICENUMBER=1234
   exec setsid valgrind --tool=callgrind --callgrind-out-file="$cg/cg.%p" \
     "$build/app/appcore/appcore" "________________________") >"$out/appcore-$n.log" 2>&1 &
  app=$!
  while ! [ -e "$root/bench/done" ] && kill -0 "$menu_pid" 2>/dev/null; do sleep 0.2; done
  # The processes in the order of the forks, process 0 first: pids counted on from process 0's, so
  # that pids that wrapped around past pid_max still come last.
  local pids
  pids=$(ps -o pid= -g "$app" | awk -v a="$app" -v m="$(cat /proc/sys/kernel/pid_max)" '{print ($1 - a + m) % m, $1}' |
    sort -n | cut -d' ' -f2 | tr '\n' ' ')
  # Under callgrind a process takes long to end (it writes its counts): process 0 is held while the
  # modules end, so that its stop does not kill them before they have written.
  kill -STOP "$app"
  for p in $pids; do [ "$p" = "$app" ] || kill -TERM "$p" 2>/dev/null || true; done
  for p in $pids; do
    for _ in $(seq 600); do
      [ "$p" = "$app" ] || grep -q -E '^(summary|totals):' "$cg/cg.$p" 2>/dev/null && break
      sleep 0.1
    done
  done
  kill -TERM "$app" 2>/dev/null || true
  kill -CONT "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill -TERM "$menu_pid" 2>/dev/null || true
  wait "$menu_pid" 2>/dev/null || true
  rm -rf "$root"
  for p in $pids; do
    if [ -f "$cg/cg.$p" ]; then
      grep -m1 -E '^(summary|totals):' "$cg/cg.$p" | cut -d' ' -f2
    else
      echo -1
    fi
  done | tr '\n' ' '
}

menu() {
  echo "routed menu request ($(load) before)"
  local base more
  base=$(menu_run 20)
  more=$(menu_run $((20 + requests)))
  python3 - "$requests" "$base" "$more" <<'EOF'
import sys
n = int(sys.argv[1])
base, more = [list(map(int, a.split())) for a in sys.argv[2:4]]
# The rows appcore forks, in order (process 0 first); the request passes through four of them.
rows = ["timer", "drv_comm", "sv_ctrl", "main_ctrl", "test_ctrl", "vl_ctrl", "pptp_ctrl", "ip_ctrl",
        "ppp_ctrl", "bridge", "if_ctrl", "if_ctrl_base_main", "if_ctrl_vlan", "pl_ctrl", "hal_ctrl",
        "event", "tcpdump", "trace_ctrl", "dnslookup", "tr069_ctrl", "dns_ctrl", "netlink_ctrl",
        "ipv6e_ctrl", "qrcode_ctrl", "mp_ctrl"]
if len(base) != len(rows) or len(more) != len(rows):
    sys.exit(f"expected {len(rows)} processes, got {len(base)} and {len(more)}")
route = ["drv_comm", "main_ctrl", "hal_ctrl", "trace_ctrl"]
per = {r: (m - b) / n for r, b, m in zip(rows, base, more)}
lost = [r for r, b, m in zip(rows, base, more) if r in route and (b < 0 or m < 0)]
if lost:
    sys.exit(f"no counts of {', '.join(lost)} (ended before callgrind wrote them): run again")
for r in route:
    print(f"  {r:<12} {per[r]:8.0f} instructions a request")
print(f"  route total  {sum(per[r] for r in route):8.0f} instructions a request ({n} requests, callgrind)")
EOF
  echo "  $(load) after"
}

bringup() {
  echo "bring-up of an Ethernet DHCP line ($(load) before)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "  needs root (network namespaces of its own): skipped"
    return
  fi
  BENCH_REPS=$reps "$build/tests/scenarios/bench_bringup" >"$out/bringup.log" 2>&1 || {
    tail -n 30 "$out/bringup.log"
    return 1
  }
  sed -n 's/^\(bring-up\|bare\|the device\|steps\|step \|largest\|gap \)/  &/p' "$out/bringup.log"
  echo "  $(load) after"
}

for p in "${parts[@]}"; do
  case $p in
    hop|start|menu|bringup) "$p" ;;
    *) echo "unknown part: $p (hop, start, menu, bringup)" >&2; exit 2 ;;
  esac
done
[ -n "${BENCH_KEEP:-}" ] && echo "kept: $out" || rm -rf "$out"
