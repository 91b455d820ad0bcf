#include "support/namespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

std::string enter_own_namespaces() {
  if (geteuid() != 0) return "needs root for network and mount namespaces of its own";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("no namespaces of its own: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + strerror(errno);
  }
  char ns[64];
  const ssize_t n = readlink("/proc/self/ns/net", ns, sizeof ns - 1);
  if (n <= 0) return "the own network namespace cannot be told";
  ns[n] = '\0';
  setenv("APPCORE_NETNS", ns, 1);
  char mnt[64];
  const ssize_t m = readlink("/proc/self/ns/mnt", mnt, sizeof mnt - 1);
  if (m <= 0) return "the own mount namespace cannot be told";
  mnt[m] = '\0';
  setenv("APPCORE_MOUNTNS", mnt, 1);
  return "";
}

}  // namespace testsupport
