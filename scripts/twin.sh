#!/bin/bash
# twin.sh: builds appcore and its host stand-ins, lays out a sandbox root and runs the device twin:
# appcore in the root with menusim playing the menu. usage() below says what it takes.
set -eu
caller_dir=$PWD
top=$(cd "$(dirname "$0")/.." && pwd)
# The file by which the twin knows a root it made itself: only such a root is ever cleared.
ROOT_MARK=.appcore-twin-root

usage() {
  cat <<'EOF'
usage: twin.sh [-i|--interactive] [ROOT]
       twin.sh --scenario NAME | --scenario list
  Builds appcore and its host stand-ins, lays out a fresh sandbox root and runs the device twin:
  appcore in the root with menusim playing the menu. menusim runs the twin's start-up session and
  then serves the menu; with -i it then takes session commands typed at a prompt. Ctrl-C stops the
  twin (with -i, Ctrl-D and quit do too).

  ROOT: a path (with a '/' in it: /tmp/mytwin, ./mytwin) to a folder that does not exist yet, an
  empty folder, or a root this script made before, which is cleared and laid out afresh (refused
  while another twin runs there). Any other folder is refused and left as it is. Without ROOT every
  run gets a new root under /tmp, printed, and left in place for a look after the stop.
  APPCORE_BUILD_DIR=DIR: take the programs of an existing build in DIR; nothing is installed or
  built (the tests run the twin so). Otherwise the build is in build/; the package check and the
  configure step run only when what they depend on changed.

  --scenario NAME runs one scenario of the whole device (tests/scenarios, root needed): appcore
  with every module, the menu driving it, the far side's Debian programs in network namespaces made
  for the run and taken down after it; the menu's frames are printed decoded as they come, with the
  scenario's notes between them. --scenario list names them. Their build is in build-scenarios/.
Examples:
  ./scripts/twin.sh
  ./scripts/twin.sh -i /tmp/mytwin
  ./scripts/twin.sh --scenario ethernet-dhcp
EOF
}

# Sets interactive and root (absolute, as the caller meant it) from the command line.
parse_args() {
  interactive=0
  root=""
  scenario=""
  local a want_scenario=0
  for a in "$@"; do
    if [ "$want_scenario" -eq 1 ]; then
      scenario=$a
      want_scenario=0
      continue
    fi
    case $a in
      -i|--interactive) interactive=1 ;;
      -h|--help) usage; exit 0 ;;
      --scenario=*) scenario=${a#--scenario=} ;;
      --scenario) scenario=list; want_scenario=1 ;;
      -*) echo "twin.sh: unknown option $a" >&2; usage >&2; exit 2 ;;
      */*)
        [ -z "$root" ] || { echo "twin.sh: one ROOT only ($root, $a)" >&2; exit 2; }
        case $a in /*) root=$a ;; *) root=$caller_dir/$a ;; esac ;;
      *)
        echo "twin.sh: unknown argument '$a' (a ROOT is a path with a '/' in it, such as ./$a;" \
          "the options are -i and --help)" >&2
        exit 2 ;;
    esac
  done
}

# build_in DIR [CMAKE OPTIONS] [-- BUILD OPTIONS]: a RelWithDebInfo build in DIR, configured only
# when needed; its output goes to DIR/twin-build.log, the terminal gets one line of progress. False
# when it failed (its last lines printed).
build_in() {
  local dir=$1 log=$1/twin-build.log rc
  shift
  local configure=() options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  options=("$@")
  mkdir -p "$dir"
  . scripts/build_steps.sh
  set +e
  { configure_once "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" &&
    cmake --build "$dir" -j "$(nproc)" "${options[@]}"; } 2>&1 | tee "$log" | while IFS= read -r line; do
    case $line in
      "["[0-9]*/[0-9]*"]"*) printf '\rbuilding %s' "${line%%]*}]" ;;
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

# Sets build: the folder of the programs. Packages, configuration and build as needed.
build_programs() {
  if [ -n "${APPCORE_BUILD_DIR:-}" ]; then
    build=$(cd "$APPCORE_BUILD_DIR" && pwd)
    return
  fi
  bash scripts/deps.sh build
  build=$top/build
  build_in "$build" -DAPPCORE_TESTS=OFF || exit 1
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
test-types      TestTypesOverTheLine                ping, path MTU, traceroute, a download, the FTP server
device-tests    DeviceTestsOverTheirLines           optical meter, OPM device, OFF SFP and spectrum tests on their lines
speed-tests     SpeedUploadAndStreamTestsOverTheLine iperf client and server, FTP and quoll uploads, the stream analyzer, Ookla
ethernet-tests  EthernetTestsOverTheLine            port LED, copper cable and Ethernet loop at eth0's PHY and loop program
sfp-module-tests EthernetTestsOnTheSfpModule        the SFP module's traffic generator (layer 0 and 2) and RFC 2544 with its sub-tests
voip-tests      VoipTruepaceAndResultUploadOverTheLine VoIP calls out and in, auto tests, multi-call, truepace, result upload over FTPS
EOF
}

# What a scenario shows.
scenario_what() { scenario_table | awk -v n="$1" '$1 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'; }

# twin_scenario NAME: builds the scenarios (a build of the tests without sanitizers in
# build-scenarios, or APPCORE_BUILD_DIR) and runs the one named; its topology is made and taken down
# by the run.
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

# Makes the root, or takes one the twin made before; holds its lock (as long as anything the twin
# started runs: a second twin is refused there) and lays it out afresh.
prepare_root() {
  if [ -z "$root" ]; then
    root=$(mktemp -d /tmp/appcore-twin.XXXXXX)
    : > "$root/$ROOT_MARK"
  elif [ ! -e "$root" ]; then
    mkdir -p "$root"
    : > "$root/$ROOT_MARK"
  elif [ ! -d "$root" ]; then
    echo "twin.sh: $root is no folder: give a new path, an empty folder or a root the twin made" >&2
    exit 2
  elif [ -z "$(ls -A "$root")" ]; then
    : > "$root/$ROOT_MARK"
  elif [ ! -f "$root/$ROOT_MARK" ]; then
    echo "twin.sh: $root holds files and is not a root this script made (it has no $ROOT_MARK):" \
      "nothing in it was touched. Give a new path, an empty folder or a root the twin made." >&2
    exit 2
  fi
  root=$(cd "$root" && pwd)
  exec {lock}<"$root"
  if ! flock -n "$lock"; then
    echo "a twin already runs in $root: stop it first, or give another root" >&2
    exit 1
  fi
  find "$root" -mindepth 1 ! -path "$root/$ROOT_MARK" -delete
  sim/mkroot "$root" "$build" > /dev/null
  export APPCORE_ROOT=$root
  export PATH=$root/bin:$root/usr/bin:$root/sbin:$root/usr/sbin:$PATH
  echo "sandbox root: $root"
}

# menusim runs the twin's session, says when it is through, and waits for the go-ahead before it
# serves (or prompts), so that the summary comes between the two.
write_session() {
  mkdir "$root/twin"
  session=$root/twin/session.txt
  {
    echo "include $top/sim/menusim/sessions/twin.txt"
    echo "touch $root/twin/session-done"
    echo "wait-file $root/twin/go timeout=60000"
    [ "$interactive" -eq 1 ] || echo "serve"
  } > "$session"
}

menu=""
app=""
stop_twin() {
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

start_menu() {
  local menu_args=(--socket "$root/dev/spi_fpga0" --session "$session")
  [ "$interactive" -eq 0 ] || menu_args+=(--prompt)
  # The prompt reads the terminal: a background program's input would be /dev/null otherwise. As a
  # background program menusim ignores Ctrl-C: the menu stops after appcore, in stop_twin.
  "$root/bin/menusim" "${menu_args[@]}" <&0 &
  menu=$!
  local i
  for i in $(seq 100); do
    [ -S "$root/dev/spi_fpga0" ] || ! kill -0 "$menu" 2>/dev/null && break
    sleep 0.1
  done
}

# Started as "appcore": every module process then shows as "appcore-<name>". In a process group
# of its own: Ctrl-C reaches this script, which stops appcore the way the device does (SIGTERM).
# DEVICENUMBER is the device number the application reports to the menu at start.
# Where the host allows it (as root), appcore runs in a mount namespace of its own, which the
# sandbox's mount seam takes for the run's own (APPCORE_MOUNTNS): the system's mounts (the trace
# folders bound into the web server's tree) are made there as on the device, and the host's mounts
# stay as they are. Elsewhere the sandbox cannot mount, which is said here once.
start_appcore() {
  local ns=() run='exec -a appcore "$0" "$@"'
  if unshare --mount --propagation private true 2>/dev/null; then
    ns=(unshare --mount --propagation private)
    run='export APPCORE_MOUNTNS=$(readlink /proc/self/ns/mnt); '$run
  else
    echo "note: no mount namespace of its own for the twin (that takes root): the system's mounts are refused"
  fi
  (export DEVICENUMBER=${DEVICENUMBER:-1234}
   exec setsid "${ns[@]}" bash -c "$run" "$build/app/appcore/appcore" "________________________") &
  app=$!
}

# Once the session is through: the processes, their queues and what to do next.
show_summary() {
  local modules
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
}

run_twin() {
  write_session
  trap stop_twin EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  start_menu
  start_appcore
  # The session's own expectations bound this wait: a failed one ends menusim.
  while ! [ -e "$root/twin/session-done" ] && kill -0 "$menu" 2>/dev/null && kill -0 "$app" 2>/dev/null; do
    sleep 0.1
  done
  if [ -e "$root/twin/session-done" ]; then
    show_summary
    touch "$root/twin/go"
  fi
  # The twin ends when either side does: the menu (quit, end of input, a failed session) or appcore.
  wait -n "$menu" "$app" || true
}

parse_args "$@"
cd "$top"
if [ -n "$scenario" ]; then
  twin_scenario "$scenario"
  exit $?
fi
build_programs
prepare_root
run_twin
