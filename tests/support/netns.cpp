/*
 * Moves the calling process into new network and mount namespaces, mounts sysfs, brings the
 * loopback up and names the network namespace in APPCORE_NETNS. Each step returns its failure
 * reason, and the steps after a failure are skipped.
 */
#include "support/netns.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

std::string enter_private_network() {
  if (geteuid() != 0) return "needs root for private network and mount namespaces";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + strerror(errno);
  // Mounts are made private first, so the sysfs mount below does not reach the starting mount
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + strerror(errno);
  }
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return std::string("no sysfs of our own: ") + strerror(errno);
  if (std::system("ip link set lo up") != 0) return "ip cannot bring lo up";
  char ns[64];
  const ssize_t n = readlink("/proc/self/ns/net", ns, sizeof ns - 1);
  if (n <= 0) return "the own network namespace cannot be told";
  ns[n] = '\0';
  setenv("APPCORE_NETNS", ns, 1);
  return "";
}

}  // namespace testsupport
