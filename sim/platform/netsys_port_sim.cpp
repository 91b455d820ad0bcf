// The network seam on a host: changes only inside the network namespace that APPCORE_NETNS names.
// This host's kernel has no bonding driver: the modprobe stand-in makes the bond a Linux bridge,
// and the bond's "slaves" entry is served by enslaving the port to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <cstdlib>
#include <cstring>

#include "common_lib/outside_program.h"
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

bool netsys_port_write_served(const char *path, const char *value, int *result) {
  static const std::string top = "/sys/class/net/", tail = "/bonding/slaves";
  const std::string p = path;
  if (p.size() <= top.size() + tail.size() || p.rfind(top, 0) != 0 || p.compare(p.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string bond = p.substr(top.size(), p.size() - top.size() - tail.size());
  struct stat st;
  if (bond.find('/') != std::string::npos || stat((top + bond + "/bonding").c_str(), &st) == 0) return false;
  const std::string port = value[0] != '\0' ? value + 1 : "";
  if ((value[0] != '+' && value[0] != '-') || port.empty()) {
    errno = EINVAL;
    *result = -1;
    return true;
  }
  const char *const enslave[] = {"ip", "link", "set", port.c_str(), "master", bond.c_str(), nullptr};
  const char *const loose[] = {"ip", "link", "set", port.c_str(), "nomaster", nullptr};
  const int status = outside_program_run(value[0] == '+' ? enslave : loose);
  if (status != 0) errno = EIO;
  *result = status == 0 ? 0 : -1;
  return true;
}
