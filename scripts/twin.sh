#!/bin/bash
# twin.sh [ROOT]: builds appcore and its host stand-ins, lays out a fresh sandbox root and runs the
# device twin: appcore in the sandbox with menusim playing the menu. Ctrl-C stops it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh build

build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPPCORE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

root=${1:-/tmp/appcore-twin}
rm -rf "$root"
root=$(sim/mkroot "$root" "$top/$build")
export APPCORE_ROOT=$root
export PATH=$root/bin:$root/usr/bin:$root/sbin:$root/usr/sbin:$PATH
echo "sandbox root: $root"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if [ -x "$build/sim/menusim/menusim" ]; then
  "$build/sim/menusim/menusim" --socket "$root/dev/spi_fpga0" --session sim/menusim/sessions/twin.txt &
  pids+=($!)
  sleep 0.5
fi
if [ -x "$build/app/appcore/appcore" ]; then
  # Started as "appcore": every module process then shows as "appcore-<name>".
  # DEVICENUMBER is the device number the application reports to the menu at start.
  (export DEVICENUMBER=${DEVICENUMBER:-1234}; exec -a appcore "$build/app/appcore/appcore" "________________________") &
  app=$!
  pids+=($app)
  sleep 1
  ps -o pid,args -p "$app" --ppid "$app" || true
  ls "$root/home"
  wait "$app"
else
  # Until the process runtime exists: two rows of the module table talk over their FIFOs.
  "$build/sim/kpeer/kpeer" --as trace_ctrl listen count=1 timeout=5000 &
  listener=$!
  sleep 0.3
  "$build/sim/kpeer/kpeer" --as main_ctrl --no-queue send trace_ctrl MSG_CC_COMMON ev=7 len=1986
  wait "$listener"
fi
