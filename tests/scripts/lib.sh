# Shared pieces of the script tests: README examples, waiting for output lines, what a sandbox root
# leaves behind. Sourced; the caller sets src (the source tree) and build (the build's folder).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The lines of the README example marked "<!-- example: NAME -->": the indented block after it.
readme_example() {
  awk -v mark="<!-- example: $1 -->" '
    $0 == mark { on = 1; next }
    on && /^    / { sub(/^    /, ""); print; seen = 1; next }
    on && seen && !/^$/ { exit }
  ' "$src/README.md"
}

# Waits until FILE holds a line that grep with OPTION finds (-E: an extended regular expression,
# -Fx: exactly that text), from line FROM on (default 1), for at most SECONDS.
wait_grep() {
  local option=$1 file=$2 pattern=$3 seconds=$4 from=${5:-1} i
  for ((i = 0; i < seconds * 10; ++i)); do
    tail -n +"$from" "$file" 2>/dev/null | grep -q "$option" -- "$pattern" && return 0
    sleep 0.1
  done
  return 1
}
wait_line() { wait_grep -E "$@"; }
wait_exact() { wait_grep -Fx "$@"; }

line_count() { wc -l < "$1"; }

# Lines that report a fault: error texts, failed expectations, refusals, red log lines.
fault_lines() { grep -Ei 'error|unknown|TXFAIL|MISMATCH|TIMEOUT|MISSING|FAILED|refus|\[0;31m' || true; }

# Processes that run in the sandbox root (their environment names it).
processes_in_root() {
  local f
  for f in $(grep -lzx -- "APPCORE_ROOT=$1" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f%/environ}
    echo "${f#/proc/} $({ tr '\0' ' ' < "$f/cmdline"; } 2>/dev/null)"
  done
}
