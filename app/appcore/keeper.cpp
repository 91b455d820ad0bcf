#include "appcore/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "appcore/root_lock.h"
#include "base/error_report.h"
#include "common_lib/net/netsys.h"
#include "kerdosem/source/processes.h"

namespace {

// The byte of process 0's orderly end.
constexpr char DONE = 'd';

// In process 0: the write end of the keeper's pipe of process 0 (only process 0 holds it), and the
// write end of the pipe every process of the application holds.
int g_end_fd = -1;
int g_all_fd = -1;

void show_title(int argc, char **argv) {
  prctl(PR_SET_NAME, "keeper");
  if (argc < 2 || argv[1] == nullptr) return;
  const size_t len = strlen(argv[1]);
  char *end0 = argv[0] + strlen(argv[0]);
  if (end0 + 1 == argv[1]) *end0 = '-';
  strncpy(argv[1], "keeper", len);
}

// Every signal the process group can get is ignored (set to SIG_IGN, not blocked), SIGKILL and
// SIGSTOP aside, which no process can catch. SIGCHLD gets its default (which ignores it as well):
// set to SIG_IGN, the kernel would collect the ended children itself. The programs of the undo are
// steps of their own (netsys.h: netsys_undo_all): each runs in a process group of its own with every
// signal ignored, so that it ends whatever the group gets, and is killed when the keeper is.
void ignore_signals() {
  processes_ignore_group_signals();
  struct sigaction children {};
  children.sa_handler = SIG_DFL;
  sigemptyset(&children.sa_mask);
  sigaction(SIGCHLD, &children, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Until every other holder of the write end (the module processes, their control processes, every
// program they run, process 0's undo's own steps) has ended, or KEEPER_REST_WAIT_MS (at the pace of
// the undo's bounds, netsys_undo_bound_ms): a module that was running "ip addr add" when process 0
// ended makes its change before the undo, not after it.
// Each of them is sent SIGTERM when its owner ends, so they follow process 0 at once; the bound is
// for one that does not (stopped, or a program that went its own way).
void wait_for_the_rest(int all_fd) {
  const int bound_ms = netsys_undo_bound_ms(KEEPER_REST_WAIT_MS);
  const uint64_t end = monotonic_ms() + static_cast<uint64_t>(bound_ms);
  for (;;) {
    const uint64_t now = monotonic_ms();
    if (now >= end) {
      error_report(ERR_SYSLOG | ERR_STDERR, 0,
                   "appcore: keeper: processes of the application still run %d ms after process 0's end: taking back all the same",
                   bound_ms);
      return;
    }
    pollfd p{all_fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(end - now));
    if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return;
    if (r > 0) {
      char b[64];
      if (read(all_fd, b, sizeof b) == 0) return;  // nobody writes there; end of file all the same
    }
    if (r < 0 && errno != EINTR) return;
  }
}

[[noreturn]] void keep(int end_fd, int all_fd, const PROCESS_TABLE_ENTRY_TYPE *table, int argc, char **argv) {
  show_title(argc, argv);
  char b = 0;
  ssize_t n;
  while ((n = read(end_fd, &b, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && b == DONE) _exit(0);
  root_lock_hold_in_keeper();
  wait_for_the_rest(all_fd);
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: keeper: process 0 ended without its end: taking back what the application left");
  root_take_back(table);
  root_lock_clear();
  _exit(0);
}

// In every process forked from process 0 from the keeper's start on: process 0's own handles closed.
void drop_process0_handles() {
  if (g_end_fd >= 0) close(g_end_fd);
  g_end_fd = -1;
  root_lock_drop();
}

}  // namespace

void keeper_start(int argc, char **argv, const PROCESS_TABLE_ENTRY_TYPE *table) {
  int end_pipe[2] = {-1, -1};
  int all_pipe[2] = {-1, -1};
  int ready_pipe[2] = {-1, -1};
  if (pipe2(end_pipe, O_CLOEXEC) != 0 || pipe2(all_pipe, O_CLOEXEC) != 0 || pipe2(ready_pipe, O_CLOEXEC) != 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: no keeper of the changes: %s", strerror(errno));
    for (int fd : {end_pipe[0], end_pipe[1], all_pipe[0], all_pipe[1], ready_pipe[0], ready_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
  } else {
    fflush(nullptr);
    const pid_t middle = fork();
    if (middle == 0) {
      // Ignored before the fork: the keeper ignores them from its first instruction on. The run
      // file's lock is process 0's alone.
      ignore_signals();
      root_lock_drop_run();
      const pid_t keeper = fork();
      if (keeper == 0) {
        close(end_pipe[1]);
        close(all_pipe[1]);
        close(ready_pipe[0]);
        // Its start confirmed: its pid, which only it writes (the middle process writes nothing).
        const pid_t self = getpid();
        while (write(ready_pipe[1], &self, sizeof self) < 0 && errno == EINTR) {
        }
        close(ready_pipe[1]);
        keep(end_pipe[0], all_pipe[0], table, argc, argv);
      }
      _exit(keeper > 0 ? 0 : 1);
    }
    close(end_pipe[0]);
    close(all_pipe[0]);
    close(ready_pipe[1]);
    // The keeper's own word, not the middle process's wait status, which tells nothing of the keeper
    // and is lost where SIGCHLD is ignored. End of file without it: the keeper never ran or has
    // ended already.
    pid_t keeper = 0;
    size_t got = 0;
    while (middle > 0 && got < sizeof keeper) {
      const ssize_t n = read(ready_pipe[0], reinterpret_cast<char *>(&keeper) + got, sizeof keeper - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(ready_pipe[0]);
    while (middle > 0 && waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Held to the orderly end in any case: the keeper takes its end of file for process 0's end.
    g_end_fd = end_pipe[1];
    if (got != sizeof keeper) {
      error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: no keeper of the changes");
      close(all_pipe[1]);
    } else {
      root_lock_note_keeper(keeper);
      // Held by every process of the application and every program it runs, through their execs.
      g_all_fd = all_pipe[1];
      fcntl(g_all_fd, F_SETFD, 0);
    }
  }
  pthread_atfork(nullptr, nullptr, drop_process0_handles);
}

void keeper_end() {
  if (g_end_fd < 0) return;
  while (write(g_end_fd, &DONE, 1) < 0 && errno == EINTR) {
  }
  close(g_end_fd);
  g_end_fd = -1;
}
