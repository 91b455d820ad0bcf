# env.sh ROOT | --new, to be sourced in a shell of one's own ("source scripts/env.sh ROOT"): sets
# APPCORE_ROOT to a sandbox root and puts the root's tools (kpeer, menusim, msg2appl, loadersim,
# flashsim, update, ...) and stand-in programs first on PATH, as the twin has them. ROOT: the root
# twin.sh prints. --new: a new root of its own under /tmp, with the programs of the twin's build
# (or of $APPCORE_BUILD_DIR). Each tool's --help lists its commands with examples.
env_sh_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${1:-}" = --new ] && [ $# -eq 1 ]; then
  set -- "$("$env_sh_top/sim/mkroot" "$(mktemp -d /tmp/appcore-root.XXXXXX)" "${APPCORE_BUILD_DIR:-$env_sh_top/build}")"
fi
if [ $# -ne 1 ] || [ ! -d "$1/home" ] || [ ! -d "$1/bin" ]; then
  echo "usage: source scripts/env.sh ROOT | --new   (ROOT: a sandbox root, as twin.sh prints it)" >&2
  unset env_sh_top
  return 2 2>/dev/null || exit 2
fi
APPCORE_ROOT=$(cd "$1" && pwd)
export APPCORE_ROOT
export PATH="$APPCORE_ROOT/bin:$APPCORE_ROOT/usr/bin:$APPCORE_ROOT/sbin:$APPCORE_ROOT/usr/sbin:$PATH"
echo "APPCORE_ROOT=$APPCORE_ROOT; its tools: $(cd "$APPCORE_ROOT/bin" && echo *)"
unset env_sh_top
