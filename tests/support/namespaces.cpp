#include "support/namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace testsupport {

namespace {

// The namespaces the process started in (open from the first entry on), and what a test's entry
// changed that its leaving puts back.
struct Home {
  int net = -1;
  int mnt = -1;
  bool away = false;  // in namespaces of a test's own
  int cwd = -1;
  std::optional<std::string> netns_name, mountns_name;
};
Home g_home;

std::optional<std::string> env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char *name, const std::optional<std::string> &value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The name of the calling thread's namespace of a kind ("net", "mnt"), into the variable.
bool name_namespace(const char *kind, const char *variable) {
  char ns[64];
  const ssize_t n = readlink((std::string("/proc/self/ns/") + kind).c_str(), ns, sizeof ns - 1);
  if (n <= 0) return false;
  ns[n] = '\0';
  setenv(variable, ns, 1);
  return true;
}

std::string enter(bool network) {
  if (geteuid() != 0) {
    return network ? "needs root for network and mount namespaces of its own" : "needs root for a mount namespace of its own";
  }
  const std::string left = leave_own_namespaces();
  if (!left.empty()) return left;
  if (g_home.mnt < 0) {
    g_home.net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    g_home.mnt = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (g_home.net < 0 || g_home.mnt < 0) return std::string("the starting namespaces cannot be kept: ") + strerror(errno);
  }
  g_home.netns_name = env("APPCORE_NETNS");
  g_home.mountns_name = env("APPCORE_MOUNTNS");
  g_home.cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (unshare(network ? CLONE_NEWNET | CLONE_NEWNS : CLONE_NEWNS) != 0) {
    if (g_home.cwd >= 0) close(g_home.cwd);
    g_home.cwd = -1;
    return std::string(network ? "no namespaces of its own: " : "no mount namespace of its own: ") + strerror(errno);
  }
  g_home.away = true;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + strerror(errno);
  }
  if (network && !name_namespace("net", "APPCORE_NETNS")) return "the own network namespace cannot be told";
  if (!name_namespace("mnt", "APPCORE_MOUNTNS")) return "the own mount namespace cannot be told";
  return "";
}

}  // namespace

std::string enter_own_namespaces() { return enter(true); }

std::string enter_own_mount_namespace() { return enter(false); }

std::string leave_own_namespaces() {
  if (!g_home.away) return "";
  if (setns(g_home.mnt, CLONE_NEWNS) != 0) {
    return std::string("cannot go back to the starting mount namespace: ") + strerror(errno);
  }
  if (setns(g_home.net, CLONE_NEWNET) != 0) {
    return std::string("cannot go back to the starting network namespace: ") + strerror(errno);
  }
  g_home.away = false;
  restore_env("APPCORE_NETNS", g_home.netns_name);
  restore_env("APPCORE_MOUNTNS", g_home.mountns_name);
  // Joining a mount namespace moves the working folder to its root: back to where it was.
  if (g_home.cwd >= 0) {
    const int back = fchdir(g_home.cwd);
    close(g_home.cwd);
    g_home.cwd = -1;
    if (back != 0) return std::string("cannot go back to the working folder: ") + strerror(errno);
  }
  return "";
}

}  // namespace testsupport
