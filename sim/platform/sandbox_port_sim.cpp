// The sandbox port on a host: no device path outside a sandbox root.
#include <cstdio>

#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"

bool sandbox_port_ready(const char *program) {
  if (appcore_root()[0] != '\0') return true;
  fprintf(stderr,
          "%s: APPCORE_ROOT is not set: on a host it names the sandbox root the device paths lie in\n"
          "  (the twin's: source scripts/env.sh ROOT; one of its own: source scripts/env.sh --new)\n",
          program);
  return false;
}
