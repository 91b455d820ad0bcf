#!/bin/bash
# twin.sh [-i|--interactive] [ROOT]: builds appcore and its host stand-ins, lays out a fresh sandbox
# root and runs the device twin: appcore in the root with menusim playing the menu. menusim runs
# the twin's start-up session and then serves the menu; with -i it then takes session commands
# typed at a prompt. Ctrl-C stops the twin (with -i, Ctrl-D and quit do too).
# twin.sh --scenario NAME | --scenario list: runs one scenario of the whole device (tests/scenarios,
# root needed): appcore with every module, the menu driving it, the far side's Debian programs in
# network namespaces made for the run and taken down after it; the menu's frames are printed
# decoded as they come, with the scenario's notes between them.
#
# ROOT: the sandbox root to use: an empty folder or an earlier root, made afresh (refused while
# another twin runs there). Without it every run gets a new one under /tmp, printed, and left in
# place for a look after the stop.
# APPCORE_BUILD_DIR=DIR: take the programs of an existing build in DIR; nothing is installed or
# built (the tests run the twin so).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() {
  sed -n '2,15s/^# \{0,1\}//p' "$0"
  printf 'Examples:\n  ./scripts/twin.sh\n  ./scripts/twin.sh -i /tmp/mytwin\n  ./scripts/twin.sh --scenario ethernet-dhcp\n'
}

# build_in DIR [CMAKE OPTIONS] [-- BUILD OPTIONS]: a RelWithDebInfo build in DIR; its output goes to
# DIR/twin-build.log, the terminal gets one line of progress. False when it failed (its last lines
# printed).
build_in() {
  local dir=$1 log=$1/twin-build.log rc
  shift
  local configure=() options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  options=("$@")
  mkdir -p "$dir"
  set +e
  { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" &&
    cmake --build "$dir" -j "$(nproc)" "${options[@]}"; } 2>&1 | tee "$log" | while IFS= read -r line; do
    case $line in
      "["*"%]"*) printf '\rbuilding %s' "${line:0:6}" ;;
    esac
  done
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    printf '\nthe build failed; its last lines (the whole log: %s):\n' "$log"
    tail -n 25 "$log"
    return 1
  fi
  printf '\rbuilt (the build log: %s)\n' "$log"
}

# ---- the scenarios of the whole device ----

# NAME, the scenario's test in tests/scenarios, what it shows.
scenario_table() {
  cat <<'EOF'
ethernet-dhcp   EthernetDhcp                        an Ethernet line by DHCPv4, the internet access check, down again
ethernet-static EthernetStatic                      an Ethernet line with a static address
ethernet-vlan   EthernetVlan                        a static line tagged with VLAN 7, priority 5
ipv6            Ipv6WithDelegatedPrefix             IPv6 by router advertisements and a delegated /56
router          Router                              the router: a LAN client leased by the device, NAT, IPv6
bridge          Bridge                              bridge mode: the LAN client leased by the ISP through the device
tr069           Tr069Session                        a TR-069 session with the ACS over the line
pppoe           PppoeDiscoveryWithTheConcentrator   a PPPoE line with Debian's pppoe-server
line-loss       LinesTakenAwayUnderTheService       two lines, the far link going down, the DHCP server gone
module-killed   ModuleKilledWhileTheLineIsUp        a module killed under the router: everything goes
EOF
}

# What a scenario shows.
scenario_what() { scenario_table | awk -v n="$1" '$1 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'; }

# twin_scenario NAME: builds the scenarios (a build of the tests without sanitizers in build-scenarios,
# or APPCORE_BUILD_DIR) and runs the one named; its topology is made and taken down by the run.
twin_scenario() {
  local name=$1 test build
  if [ "$name" = list ] || [ -z "$name" ]; then
    echo "scenarios (./scripts/twin.sh --scenario NAME):"
    scenario_table | while read -r n _; do printf '  %-16s %s\n' "$n" "$(scenario_what "$n")"; done
    return 0
  fi
  test=$(scenario_table | awk -v n="$name" '$1 == n {print $2}')
  if [ -z "$test" ]; then
    echo "no scenario $name; ./scripts/twin.sh --scenario list names them" >&2
    return 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "the scenarios make network namespaces of their own: run as root" >&2
    return 1
  fi
  if [ -n "${APPCORE_BUILD_DIR:-}" ]; then
    build=$(cd "$APPCORE_BUILD_DIR" && pwd)
  else
    bash scripts/deps.sh scenarios
    build=$top/build-scenarios
    build_in "$build" -DAPPCORE_TESTS=ON -DAPPCORE_BENCH=OFF -- --target test_scenarios || return 1
  fi
  echo "scenario $name: $(scenario_what "$name")"
  echo "(RX: a frame from appcore, TX: one to it, CTL: a call of the mailbox driver, SAY: a note)"
  if APPCORE_MENU_ECHO=1 APPCORE_BUILD_DIR=$build APPCORE_SOURCE_DIR=$top \
    "$build/tests/scenarios/test_scenarios" --gtest_filter="Scenario.$test" --gtest_brief=1; then
    echo "scenario $name: done, as the menu and the system should see it"
  else
    echo "scenario $name: FAILED (above: what differed, and the logs of everything it ran)"
    return 1
  fi
}

# --scenario NAME (or --scenario=NAME) runs a scenario instead of the twin.
prev=""
for a in "$@"; do
  case $a in
    --scenario=*) twin_scenario "${a#--scenario=}"; exit $? ;;
  esac
  if [ "$prev" = --scenario ]; then
    twin_scenario "$a"
    exit $?
  fi
  prev=$a
done
if [ "$prev" = --scenario ]; then
  twin_scenario list
  exit $?
fi
interactive=0
root=""
for a in "$@"; do
  case $a in
    -i|--interactive) interactive=1 ;;
    --scenario*) ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) root=$a ;;
  esac
done

if [ -n "${APPCORE_BUILD_DIR:-}" ]; then
  build=$(cd "$APPCORE_BUILD_DIR" && pwd)
else
  bash scripts/deps.sh build
  build=$top/build
  build_in "$build" -DAPPCORE_TESTS=OFF || exit 1
fi

# One twin a root: the lock is held as long as anything the twin started runs.
if [ -z "$root" ]; then
  root=$(mktemp -d /tmp/appcore-twin.XXXXXX)
else
  mkdir -p "$root"
fi
if [ -n "$(ls -A "$root")" ] && ! [ -d "$root/home" ] && ! [ -d "$root/dev" ]; then
  echo "$root holds files and is no sandbox root: give an empty folder or an earlier root" >&2
  exit 2
fi
exec {lock}<"$root"
if ! flock -n "$lock"; then
  echo "a twin already runs in $root: stop it first, or give another root" >&2
  exit 1
fi
find "$root" -mindepth 1 -delete
root=$(sim/mkroot "$root" "$build")
export APPCORE_ROOT=$root
export PATH=$root/bin:$root/usr/bin:$root/sbin:$root/usr/sbin:$PATH
echo "sandbox root: $root"

# menusim runs the twin's session, says when it is through, and waits for the go-ahead before it
# serves (or prompts), so that the summary below comes between the two.
mkdir "$root/twin"
session=$root/twin/session.txt
{
  echo "include $top/sim/menusim/sessions/twin.txt"
  echo "touch $root/twin/session-done"
  echo "wait-file $root/twin/go timeout=60000"
  [ "$interactive" -eq 1 ] || echo "serve"
} > "$session"

menu=""
app=""
cleanup() {
  # A second Ctrl-C (or the INT a wrapper such as timeout passes on) must not cut the stop short:
  # the stop is bounded (appcore kills a child that does not end in time).
  trap - EXIT
  trap '' INT TERM HUP
  # appcore first, so that it stops as on the device; the menu after it.
  if [ -n "$app" ]; then
    kill -TERM "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
  fi
  if [ -n "$menu" ]; then
    kill -TERM "$menu" 2>/dev/null || true
    wait "$menu" 2>/dev/null || true
  fi
  echo "the twin has stopped; its root stays for a look: $root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

menu_args=(--socket "$root/dev/spi_fpga0" --session "$session")
[ "$interactive" -eq 0 ] || menu_args+=(--prompt)
# The prompt reads the terminal: a background program's input would be /dev/null otherwise. As a
# background program menusim ignores Ctrl-C: the menu stops after appcore, in cleanup.
"$root/bin/menusim" "${menu_args[@]}" <&0 &
menu=$!
for _ in $(seq 100); do
  [ -S "$root/dev/spi_fpga0" ] || ! kill -0 "$menu" 2>/dev/null && break
  sleep 0.1
done

# Started as "appcore": every module process then shows as "appcore-<name>". In a process group
# of its own: Ctrl-C reaches this script, which stops appcore the way the device does (SIGTERM).
# DEVICENUMBER is the device number the application reports to the menu at start.
(export DEVICENUMBER=${DEVICENUMBER:-1234}
 exec setsid bash -c 'exec -a appcore "$0" "$@"' "$build/app/appcore/appcore" "________________________") &
app=$!

# The session's own expectations bound this wait: a failed one ends menusim.
while ! [ -e "$root/twin/session-done" ] && kill -0 "$menu" 2>/dev/null && kill -0 "$app" 2>/dev/null; do
  sleep 0.1
done
if [ -e "$root/twin/session-done" ]; then
  modules=$(ps -o args= --ppid "$app" | grep -c '^appcore-' || true)
  echo
  echo "appcore: process 0 and its $modules module processes"
  ps -o pid,args -p "$app" --ppid "$app"
  echo "their queues in $root/home: $(cd "$root/home" && echo fifo.*)"
  echo
  echo "What you can do now:"
  if [ "$interactive" -eq 1 ]; then
    echo "  - type menusim's session commands at the prompt below: 'help' lists them, each with an"
    echo "    example; Tab completes commands and message names; Ctrl-D, quit or Ctrl-C stop the twin"
  else
    echo "  - Ctrl-C stops the twin; './scripts/twin.sh -i' runs it with a prompt for menusim's"
    echo "    session commands (send, expect, list, item, ...)"
  fi
  echo "  - in a second terminal, with the tools on PATH and the root set ('--help' of each lists"
  echo "    its commands with examples):"
  echo "      source scripts/env.sh $root"
  echo "      kpeer --as drv_comm --no-queue send main_ctrl MSG_MC_LINUX_OK_REQ class=4 inst=0 hex=01020304"
  echo "      msg2appl START TEST 25 6"
  echo
  touch "$root/twin/go"
fi

# The twin ends when either side does: the menu (quit, end of input, a failed session) or appcore.
wait -n "$menu" "$app" || true
