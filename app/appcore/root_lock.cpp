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
#include "common_lib/lock_within.h"
#include "common_lib/net/netsys.h"
#include "kerdosem/source/processes.h"

namespace {

constexpr const char *LOCK = "/var/run/appcore.lock";
constexpr const char *RUN = "/var/run/appcore.run";
constexpr const char *JOURNAL = "/var/run/netsys.undo";
// The holder's pid: at most so many digits are read (a pid has at most 7).
constexpr size_t PID_DIGITS = 10;
constexpr unsigned FIFO_PATH_SIZE = 256;

// The root's lock (process 0 and its keeper), and the run file's (process 0 alone).
int g_fd = -1;
int g_run_fd = -1;

// The root as the environment gives it, "/" for the device's own.
const char *root_shown() {
  const char *r = getenv("APPCORE_ROOT");
  return r != nullptr && r[0] != '\0' ? r : "/";
}

std::string read_text(int fd) {
  char buf[64];
  const ssize_t n = fd >= 0 ? pread(fd, buf, sizeof buf, 0) : -1;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string read_lock() { return read_text(g_fd); }

// The file holds pid: written over the start, then cut to its length (never empty on the way).
void write_pid(int fd, const char *name, pid_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  if (fd < 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 1, "appcore: the lock %s not written", root_path(name).c_str());
  }
}

void write_holder(pid_t pid) { write_pid(g_fd, LOCK, pid); }

void empty(int fd, const char *name) {
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 1, "appcore: the lock %s not emptied", root_path(name).c_str());
  }
}

int open_lock(const char *name) {
  const std::string path = root_path(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: the lock %s of the root %s cannot be opened: %s; not started",
                 path.c_str(), root_shown(), strerror(errno));
  }
  return fd;
}

void cannot_take(const char *name, int error) {
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: the lock %s of the root %s cannot be taken: %s; not started",
               root_path(name).c_str(), root_shown(), strerror(error));
}

// The lock taken (true), or held by another (false); any other failure ends the start.
bool try_lock(int fd, const char *name) {
  int taken;
  while ((taken = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken == 0) return true;
  if (errno != EWOULDBLOCK) cannot_take(name, errno);
  return false;
}

// The root's lock is held while no process 0 runs (the run file's lock was free): the keeper of the
// instance before still takes back. Waits for it, or ends the start.
void wait_for_keeper() {
  const int bound_ms = root_keeper_wait_ms();
  const std::string keeper = root_lock_holder_of(read_text(g_run_fd));
  error_report(ERR_SYSLOG | ERR_STDERR, 0,
               "appcore: the root %s is still being taken back by the keeper with pid %s: waiting for it, %d ms at most",
               root_shown(), keeper.c_str(), bound_ms);
  const int result = flock_within(g_fd, bound_ms);
  if (result == ETIMEDOUT) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT,
                 "appcore: the keeper with pid %s still takes back the root %s after %d ms; not started", keeper.c_str(),
                 root_shown(), bound_ms);
  }
  if (result != 0) cannot_take(LOCK, result);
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

int root_keeper_wait_ms() {
  return netsys_undo_bound_ms(KEEPER_REST_WAIT_MS) + 2 * netsys_undo_bound_ms(NETSYS_JOURNAL_LOCK_BOUND_MS) +
         5 * netsys_undo_bound_ms(NETSYS_UNDO_STEP_BOUND_MS);
}

std::string root_lock_holder_of(const std::string &text) {
  std::string pid;
  for (const char c : text) {
    if (c < '0' || c > '9' || pid.size() == PID_DIGITS) break;
    pid += c;
  }
  return pid.empty() ? "?" : pid;
}

void root_lock_take() {
  // The run file first: a start that gets it knows no process 0 holds the root, whoever else does.
  g_run_fd = open_lock(RUN);
  g_fd = open_lock(LOCK);
  if (!try_lock(g_run_fd, RUN)) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: the root %s is in use by appcore with pid %s; not started",
                 root_shown(), root_lock_holder_of(read_lock()).c_str());
  }
  if (!try_lock(g_fd, LOCK)) wait_for_keeper();
  const std::string left = read_lock();
  const bool journal = access(root_path(JOURNAL).c_str(), F_OK) == 0;
  // This process holds the root from now on: a second start names it, also while it takes back.
  write_holder(getpid());
  empty(g_run_fd, RUN);
  if (left.empty() && !journal) return;
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: the root %s was left by appcore with pid %s without its end: taking back what it left",
               root_shown(), root_lock_holder_of(left).c_str());
  root_take_back(nullptr);
}

void root_lock_note_keeper(int keeper_pid) { write_pid(g_run_fd, RUN, keeper_pid); }

void root_lock_hold_in_keeper() { write_holder(getpid()); }

void root_lock_clear() {
  empty(g_fd, LOCK);
  if (g_run_fd >= 0) {
    empty(g_run_fd, RUN);
    return;
  }
  // In the keeper, which has no descriptor of the run file: another one, which holds no lock.
  const int fd = open(root_path(RUN).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) close(fd);
}

void root_lock_drop() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  root_lock_drop_run();
}

void root_lock_drop_run() {
  if (g_run_fd >= 0) close(g_run_fd);
  g_run_fd = -1;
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
