// The sandbox port on a host: no device path outside a sandbox root, and no root made on the way
// (a root that is missing is a mistyped or stale path, not a wish for a new one).
#include <sys/stat.h>

#include <cstdio>

#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"

bool sandbox_port_ready(const char *program) {
  const char *root = appcore_root();
  struct stat st {};
  if (root[0] != '\0' && stat(root, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (root[0] == '\0') {
    fprintf(stderr, "%s: APPCORE_ROOT is not set: on a host it names the sandbox root the device paths lie in\n",
            program);
  } else {
    fprintf(stderr, "%s: the sandbox root %s is no folder: lay one out first\n", program, root);
  }
  fprintf(stderr, "  (the twin's: source scripts/env.sh ROOT; one of its own: source scripts/env.sh --new)\n");
  return false;
}
