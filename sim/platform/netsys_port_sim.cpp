// The network seam on a host: changes only inside the network namespace that APPCORE_NETNS names.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common_lib/platform/netsys_port.h"

const char *netsys_port_refusal() {
  const char *named = getenv("APPCORE_NETNS");
  if (named == nullptr || *named == '\0') return "no network namespace is named in APPCORE_NETNS";
  char own[64];
  const ssize_t n = readlink("/proc/self/ns/net", own, sizeof own - 1);
  if (n <= 0) return "the own network namespace cannot be told";
  own[n] = '\0';
  if (strcmp(own, named) != 0) return "not in the network namespace that APPCORE_NETNS names";
  return nullptr;
}
