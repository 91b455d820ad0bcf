#!/bin/bash
# The device twin as the README starts it, on the programs of this build (APPCORE_BUILD_DIR), with
# a terminal played by the test. A folder the twin did not make is refused and left as it was, and
# so are arguments it does not take. The plain twin: its summary, a second twin refused on its root,
# no fault line at the start or the stop. The twin with its prompt, on the root the first one made:
# the README's prompt lines give the frames the README shows; kpeer refuses to take a running row's
# queue; the README's second-terminal examples and the tools' help examples that need the twin run
# against it without a fault line. Each time Ctrl-C (SIGINT to the process group) leaves no process
# and no queue of the root behind.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${APPCORE_BUILD_DIR:?the build folder}
. "$src/tests/scripts/lib.sh"
cd "$src"

work=$(mktemp -d)
twin=""
roots=()
cleanup() {
  [ -z "$twin" ] || kill -KILL -- "-$twin" 2>/dev/null
  rm -rf "$work" "${roots[@]}"
}
trap cleanup EXIT

# Starts the README's twin command (the line that matches REGEX; ARGS added) in a process group of
# its own, its input from the test; sets twin (the group), out, root.
start_twin() {
  local cmd
  cmd=$(readme_example twin | grep -E -- "$1" | sed 's/ *#.*//')
  [ -n "$cmd" ] || fail "the README has no twin command matching $1"
  cmd+=${3:+ $3}
  out=$work/twin-$2.out
  mkfifo "$work/in-$2"
  # As from a terminal: a process group of its own, SIGINT not ignored (a background command of a
  # script starts with it ignored).
  setsid env --default-signal=INT bash -c "$cmd" < "$work/in-$2" > "$out" 2>&1 &
  twin=$!
  exec {typing}> "$work/in-$2"
  wait_line "$out" '^What you can do now' 300 || { cat "$out"; fail "$cmd: no summary"; }
  root=$(sed -n 's/^sandbox root: //p' "$out")
  [ -d "$root/home" ] || fail "no sandbox root printed"
  roots+=("$root")
}

type_line() { printf '%s\n' "$1" >&"$typing"; }

# Ctrl-C: SIGINT to the twin's process group. Nothing of the root may be left.
interrupt_twin() {
  local from i
  from=$(line_count "$out")
  kill -INT -- "-$twin"
  i=0
  while kill -0 "$twin" 2>/dev/null && ((i++ < 600)); do sleep 0.1; done
  kill -0 "$twin" 2>/dev/null && { cat "$out"; fail "the twin did not stop on SIGINT"; }
  twin=""
  exec {typing}>&-
  wait_line "$out" '^the twin has stopped' 1 "$from" || fail "no stop line"
  local left fifos
  left=$(processes_in_root "$root")
  [ -z "$left" ] || fail "processes left after Ctrl-C: $left"
  fifos=$(cd "$root/home" && ls -d fifo.* 2>/dev/null)
  [ -z "$fifos" ] || fail "queues left after Ctrl-C: $fifos"
  tail -n +"$from" "$out" | grep -q 'read error' && fail "a read error at the stop"
  return 0
}

# --- what the twin refuses: a folder it did not make (one that looks like a root too), arguments
scratch=$work/scratch
mkdir -p "$scratch/dev" "$scratch/home" "$scratch/src"
echo keep > "$scratch/src/important.txt"
before=$(cd "$scratch" && find . | sort)
said=$(APPCORE_BUILD_DIR=$build ./scripts/twin.sh "$scratch" 2>&1)
rc=$?
[ "$rc" -eq 2 ] && grep -q "is not a root this script made" <<< "$said" || fail "a folder of files: rc $rc: $said"
[ "$(cd "$scratch" && find . | sort)" = "$before" ] && [ "$(cat "$scratch/src/important.txt")" = keep ] ||
  fail "the twin touched a folder it did not make: $(cd "$scratch" && find . | sort)"
for arg in i --bogus; do
  said=$(APPCORE_BUILD_DIR=$build ./scripts/twin.sh "$arg" 2>&1)
  rc=$?
  [ "$rc" -eq 2 ] && grep -q "unknown .*$arg" <<< "$said" || fail "twin.sh $arg: rc $rc: $said"
done

# --- the plain twin
start_twin '^\./scripts/twin\.sh +(#|$)' plain
grep -q '^appcore: process 0 and its 24 module processes$' "$out" || fail "no process summary"
grep -q "^      source scripts/env.sh $root\$" "$out" || fail "no second-terminal hint with the root"
second=$(APPCORE_BUILD_DIR=$build ./scripts/twin.sh "$root" 2>&1)
rc=$?
[ "$rc" -eq 1 ] && grep -q "a twin already runs in $root" <<< "$second" || fail "a second twin on the root: rc $rc: $second"
interrupt_twin

faults=$(fault_lines < "$out")
[ -z "$faults" ] || fail "fault lines in the plain twin: $faults"

# --- the twin with its prompt, on the root the first one made (cleared and laid out afresh)
first_root=$root
touch "$root/left-from-before"
start_twin ' -i' prompt "$first_root"
[ "$root" = "$first_root" ] || fail "a root the twin made was not taken again: $root"
[ -e "$root/left-from-before" ] && fail "the twin's own root was not laid out afresh"
wait_line "$out" '^Type session commands' 60 || fail "no prompt"

# A running row's queue is not taken; the row keeps working (the list acknowledgement below passes
# trace_ctrl).
refusal=$(APPCORE_ROOT=$root "$build/sim/kpeer/kpeer" --as trace_ctrl listen 2>&1)
rc=$?
[ "$rc" -eq 2 ] && grep -q "trace_ctrl runs" <<< "$refusal" || fail "kpeer took a running row: rc $rc: $refusal"

# The README's prompt session: each command typed, each line it shows awaited.
from=$(line_count "$out")
while IFS= read -r line; do
  if [[ $line == "menu> "* ]]; then
    type_line "${line#menu> }"
    wait_exact "$out" "$line" 30 "$from" || { tail -n +"$from" "$out"; fail "not taken: $line"; }
  else
    wait_exact "$out" "$line" 30 "$from" || { tail -n +"$from" "$out"; fail "not shown: $line"; }
  fi
done < <(readme_example prompt)
type_line "help"
wait_line "$out" '^      e\.g\. send MSG_MC_LINUX_OK_REQ' 30 "$from" || fail "help without examples"

# The README's second terminal, with the root the twin printed.
from=$(line_count "$out")
block=$(readme_example twin-second-terminal | sed "s#/tmp/appcore-twin\.XXXXXX#$root#")
grep -q "$root" <<< "$block" || fail "the second-terminal example names no root"
second=$(bash -e -c "$block" 2>&1) || fail "the second-terminal example failed: $second"
faults=$(fault_lines <<< "$second")
[ -z "$faults" ] || fail "fault lines in the second terminal: $faults"
grep -q '^RX MSG_CC_COMMON(144) .*to=sp_ctrl(66) body\[1\]=07$' <<< "$second" || fail "the listener got nothing: $second"
wait_exact "$out" "RX MSG_MC_LINUX_OK_CONF(6) class=4 inst=0 len=6 body[4]=01020304" 30 "$from" ||
  fail "the liveness answer did not reach the menu"
wait_line "$out" '^RX MSG_MC_IND\(17\) class=3 inst=0 .*body\[126\]=0019' 30 "$from" ||
  fail "msg2appl's request started no test"
# The test's service starts (service 6), and the service asks vl_ctrl for its data line (VL 20).
wait_line "$out" '^RX MSG_MC_IND\(17\) class=2 inst=6 ' 30 "$from" || fail "the test asked sv_ctrl for no service"
wait_line "$out" '^RX MSG_MC_IND\(17\) class=1 inst=20 ' 30 "$from" || fail "the service asked for no line"

# The help examples of the tools that need a running appcore, in the second terminal.
for tool in sdrvinject; do
  examples=$("$build/sim/sdrv/$tool" --help | sed -n '/^Examples/,$s/^  \('"$tool"' .*\)/\1/p')
  [ -n "$examples" ] || fail "$tool --help has no examples"
  while IFS= read -r example; do
    said=$(bash -e -c "source scripts/env.sh $root > /dev/null; $example" 2>&1) || fail "$example: $said"
  done <<< "$examples"
done
# A hardware program started by hand is refused where appcore's hal_ctrl runs: it would not take it.
said=$(APPCORE_ROOT=$root timeout 60 "$root/usr/bin/xdsl_ctrl" --procid=41 --pltypeid=1 2>&1)
rc=$?
[ "$rc" -eq 2 ] && grep -q "hal_ctrl did not start this program" <<< "$said" || fail "xdsl_ctrl in the twin: rc $rc: $said"

interrupt_twin
faults=$(tail -n +"$from" "$out" | fault_lines)
[ -z "$faults" ] || fail "fault lines in the twin: $faults"

# --- the scenarios: the README's names one the twin lists (the scenarios themselves run in the suite)
cmd=$(readme_example twin-scenario | head -n 1)
name=$(sed -n 's#^\./scripts/twin\.sh --scenario \([a-z0-9-]*\)$#\1#p' <<< "$cmd")
[ -n "$name" ] || fail "the README's scenario example is no scenario command: $cmd"
list=$(APPCORE_BUILD_DIR=$build ./scripts/twin.sh --scenario list) || fail "--scenario list failed: $list"
grep -q "^  $name " <<< "$list" || fail "the README's scenario $name is not listed: $list"
[ "$(grep -c '^  [a-z]' <<< "$list")" -ge 9 ] || fail "fewer scenarios than the nine: $list"
APPCORE_BUILD_DIR=$build ./scripts/twin.sh --scenario nosuch >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown scenario is not refused"
echo "PASS"
