#include "appcore/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/net/netsys.h"

namespace {

pid_t g_keeper = 0;

void show_title(int argc, char **argv) {
  prctl(PR_SET_NAME, "keeper");
  if (argc < 2 || argv[1] == nullptr) return;
  const size_t len = strlen(argv[1]);
  char *end0 = argv[0] + strlen(argv[0]);
  if (end0 + 1 == argv[1]) *end0 = '-';
  strncpy(argv[1], "keeper", len);
}

// Waits until the process of pidfd has ended (readable), then takes back what is noted.
[[noreturn]] void keep(int owner_fd, pid_t owner, int argc, char **argv) {
  show_title(argc, argv);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  if (owner_fd >= 0) {
    pollfd p{owner_fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(owner_fd);
  } else {
    // A kernel without process descriptors: asked twice a second.
    while (kill(owner, 0) == 0 || errno == EPERM) usleep(500000);
  }
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  netsys_undo_all();
  _exit(0);
}

}  // namespace

void keeper_start(int argc, char **argv) {
  const pid_t owner = getpid();
  const int owner_fd = static_cast<int>(syscall(SYS_pidfd_open, owner, 0));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: no keeper of the changes: %s", strerror(errno));
    if (owner_fd >= 0) close(owner_fd);
    return;
  }
  fflush(nullptr);
  const pid_t middle = fork();
  if (middle == 0) {
    close(report[0]);
    const pid_t keeper = fork();
    if (keeper == 0) {
      close(report[1]);
      keep(owner_fd, owner, argc, argv);
    }
    (void)!write(report[1], &keeper, sizeof keeper);
    _exit(0);
  }
  close(report[1]);
  if (owner_fd >= 0) close(owner_fd);
  if (middle > 0) {
    pid_t keeper = 0;
    if (read(report[0], &keeper, sizeof keeper) == static_cast<ssize_t>(sizeof keeper) && keeper > 0) g_keeper = keeper;
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(report[0]);
  if (g_keeper <= 0) error_report(ERR_SYSLOG | ERR_STDERR, 0, "appcore: no keeper of the changes");
}

void keeper_end() {
  if (g_keeper > 0) kill(g_keeper, SIGKILL);
  g_keeper = 0;
}
