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
Examples:
  ./scripts/twin.sh
  ./scripts/twin.sh -i /tmp/mytwin
EOF
}

# Sets interactive and root (absolute, as the caller meant it) from the command line.
parse_args() {
  interactive=0
  root=""
  local a
  for a in "$@"; do
    case $a in
      -i|--interactive) interactive=1 ;;
      -h|--help) usage; exit 0 ;;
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

# Sets build: the folder of the programs. Packages, configuration and build as needed.
build_programs() {
  if [ -n "${APPCORE_BUILD_DIR:-}" ]; then
    build=$(cd "$APPCORE_BUILD_DIR" && pwd)
    return
  fi
  bash scripts/deps.sh build
  build=$top/build
  mkdir -p "$build"
  local log=$build/twin-build.log rc
  # The build's own output goes to its log; the terminal gets one line of progress.
  . scripts/build_steps.sh
  set +e
  { configure_once "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAPPCORE_TESTS=OFF &&
    cmake --build "$build" -j "$(nproc)"; } 2>&1 | tee "$log" | while IFS= read -r line; do
    case $line in
      "["[0-9]*/[0-9]*"]"*) printf '\rbuilding %s' "${line%%]*}]" ;;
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
build_programs
prepare_root
run_twin
