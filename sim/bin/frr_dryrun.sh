# Sourced by the zebra and bgpd stand-ins: frr_dryrun DAEMON FILE checks FILE with FRR's own daemon
# in its dry-run mode (-C) when FRR is installed, and fails when FRR does not take a line of it
# ("No such command") or cannot read it. Without FRR the check is skipped with a note.
frr_dryrun() {
  local daemon=$1 file=$2 frr=/usr/lib/frr/$1
  if [ ! -x "$frr" ]; then
    echo "$daemon: FRR is not installed, the file is not checked" >&2
    return 0
  fi
  # FRR's daemons read their file as the frr user: a private copy it may read.
  local dir out
  dir=$(mktemp -d) || return 1
  cp -- "$file" "$dir/$daemon.conf" || { rm -rf "$dir"; return 1; }
  chown -R frr:frr "$dir" 2>/dev/null
  out=$("$frr" -C -u frr -g frr -f "$dir/$daemon.conf" 2>&1)
  rm -rf "$dir"
  printf '%s\n' "$out" >&2
  case "$out" in
    *"No such command"*|*"can't open configuration file"*) echo "$daemon: FRR does not take $file" >&2; return 1 ;;
  esac
  return 0
}
