#!/bin/bash
# switch_prx.sh stand-in: the device script that switches the proximity path of the measurement
# hardware on (-on) or off (-off) for the device tests that need it. Here the switch is a state file
# of the sandbox root ($APPCORE_ROOT/var/run/switch_prx: "on" or "off"), and every call is recorded
# with its option in $APPCORE_ROOT/var/log/switch_prx.log. Any other option is refused, as the
# device script refuses it.
set -eu
if [ -z "${APPCORE_ROOT:-}" ]; then
  echo "switch_prx.sh: stand-in runs only in a sandbox root (APPCORE_ROOT)" >&2
  exit 1
fi
log=$APPCORE_ROOT/var/log/switch_prx.log
state=$APPCORE_ROOT/var/run/switch_prx
mkdir -p "${log%/*}" "${state%/*}"
echo "switch_prx.sh $*" >> "$log"
case "${1:-} $#" in
  "-on 1") echo on > "$state" ;;
  "-off 1") echo off > "$state" ;;
  *) echo "switch_prx.sh: usage: switch_prx.sh -on|-off" >> "$log"; exit 1 ;;
esac
