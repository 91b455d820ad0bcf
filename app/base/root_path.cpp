/*
 * Puts the sandbox root from APPCORE_ROOT, with its trailing slashes stripped, in front of device
 * paths, either into a caller's buffer or into a std::string.
 */
#include "base/root_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
char g_root[256];
}  // namespace

const char *appcore_root() {
  // Read every time: cheap, and a test process may run several sandboxes one after another.
  const char *r = getenv("APPCORE_ROOT");
  g_root[0] = '\0';
  if (r != nullptr) {
    std::size_t n = strlen(r);
    while (n > 0 && r[n - 1] == '/') --n;
    // A root of 256 bytes or more is dropped, leaving "", so paths stay unprefixed.
    if (n < sizeof(g_root)) {
      memcpy(g_root, r, n);
      g_root[n] = '\0';
    }
  }
  // The pointer refers to a static buffer that each call rewrites.
  return g_root;
}

int root_path(char *out, std::size_t size, const char *device_path) {
  if (out == nullptr || size == 0) return -1;
  const int n = snprintf(out, size, "%s%s", appcore_root(), device_path ? device_path : "");
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

std::string root_path(std::string_view device_path) {
  std::string s(appcore_root());
  s.append(device_path);
  return s;
}
