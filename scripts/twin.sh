#!/bin/bash
# twin.sh [-i|--interactive] [ROOT]: builds appcore and its host stand-ins, lays out a fresh sandbox
# root and runs the device twin: appcore in the root with menusim playing the menu. menusim runs
# the twin's start-up session and then serves the menu; with -i it then takes session commands
# typed at a prompt. Ctrl-C stops the twin (with -i, Ctrl-D and quit do too).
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
  sed -n '2,11s/^# \{0,1\}//p' "$0"
  printf 'Examples:\n  ./scripts/twin.sh\n  ./scripts/twin.sh -i /tmp/mytwin\n'
}
interactive=0
root=""
for a in "$@"; do
  case $a in
    -i|--interactive) interactive=1 ;;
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
  mkdir -p "$build"
  log=$build/twin-build.log
  # The build's own output goes to its log; the terminal gets one line of progress.
  set +e
  { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPPCORE_TESTS=OFF &&
    cmake --build "$build" -j "$(nproc)"; } 2>&1 | tee "$log" | while IFS= read -r line; do
    case $line in
      "["*"%]"*) printf '\rbuilding %s' "${line:0:6}" ;;
    esac
  done
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    printf '\nthe build failed; its last lines (the whole log: %s):\n' "$log"
    tail -n 25 "$log"
    exit 1
  fi
  printf '\rbuilt (the build log: %s)\n' "$log"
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
