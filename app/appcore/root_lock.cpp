#include "appcore/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/net/netsys.h"
#include "kerdosem/source/processes.h"

namespace {

constexpr const char *LOCK = "/var/run/appcore.lock";
constexpr const char *JOURNAL = "/var/run/netsys.undo";
// The holder's pid: at most so many digits are read (a pid has at most 7).
constexpr size_t PID_DIGITS = 10;
constexpr unsigned FIFO_PATH_SIZE = 256;

int g_fd = -1;

// The root as the environment gives it, "/" for the device's own.
const char *root_shown() {
  const char *r = getenv("APPCORE_ROOT");
  return r != nullptr && r[0] != '\0' ? r : "/";
}

std::string read_lock() {
  char buf[64];
  const ssize_t n = g_fd >= 0 ? pread(g_fd, buf, sizeof buf, 0) : -1;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The file holds pid: written over the start, then cut to its length (never empty on the way).
void write_holder(pid_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  if (g_fd < 0 || pwrite(g_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ftruncate(g_fd, static_cast<off_t>(text.size())) != 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 1, "appcore: the lock %s not written", root_path(LOCK).c_str());
  }
}

// The queues of the module table that root_take_back removes: how many went.
unsigned take_back_queues(const PROCESS_TABLE_ENTRY_TYPE *table) {
  unsigned removed = 0;
  char path[FIFO_PATH_SIZE];
  for (uint8_t row = 0; row < NOF_IPC_IDS; ++row) {
    struct stat st {};
    if (fifo_path_of(row, path, sizeof path) != 0 || lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    const bool forked = table != nullptr && (row == IPC_TIMER || table[row].bStart != 0);
    if (!forked) {
      // A writer's open succeeds only while a process has the queue open for reading (its owners
      // hold it open for reading and writing, so this open and close ends nothing for them).
      const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        continue;
      }
      if (errno != ENXIO) continue;
    }
    if (unlink(path) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::string root_lock_holder_of(const std::string &text) {
  std::string pid;
  for (const char c : text) {
    if (c < '0' || c > '9' || pid.size() == PID_DIGITS) break;
    pid += c;
  }
  return pid.empty() ? "?" : pid;
}

void root_lock_take() {
  const std::string path = root_path(LOCK);
  g_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (g_fd < 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: the lock %s of the root %s cannot be opened: %s; not started",
                 path.c_str(), root_shown(), strerror(errno));
  }
  int taken;
  while ((taken = flock(g_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0 && errno == EWOULDBLOCK) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: the root %s is in use by appcore with pid %s; not started",
                 root_shown(), root_lock_holder_of(read_lock()).c_str());
  }
  if (taken != 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: the lock %s of the root %s cannot be taken: %s; not started",
                 path.c_str(), root_shown(), strerror(errno));
  }
  const std::string left = read_lock();
  const bool journal = access(root_path(JOURNAL).c_str(), F_OK) == 0;
  // This process holds the root from now on: a second start names it, also while it takes back.
  write_holder(getpid());
  if (left.empty() && !journal) return;
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: the root %s was left by appcore with pid %s without its end: taking back what it left",
               root_shown(), root_lock_holder_of(left).c_str());
  root_take_back(nullptr);
}

void root_lock_hold_in_keeper() { write_holder(getpid()); }

void root_lock_clear() {
  if (g_fd >= 0 && ftruncate(g_fd, 0) != 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 1, "appcore: the lock %s not emptied", root_path(LOCK).c_str());
  }
}

void root_lock_drop() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

void root_take_back(const PROCESS_TABLE_ENTRY_TYPE *table) {
  const NETSYS_UNDONE_TYPE undone = netsys_undo_all();
  const unsigned queues = take_back_queues(table);
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: network changes taken back: %u", undone.dwChanges);
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: settings taken back: %u", undone.dwSettings);
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: mounts taken back: %u", undone.dwMounts);
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: queues taken back: %u", queues);
  // What a step could not take back stays noted for whoever takes back next; each is named above.
  if (undone.dwChangesLeft > 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: network changes left: %u", undone.dwChangesLeft);
  }
  if (undone.dwSettingsLeft > 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: settings left: %u", undone.dwSettingsLeft);
  }
  if (undone.dwMountsLeft > 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: mounts left: %u", undone.dwMountsLeft);
  }
}
