#include "common_lib/outside_program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common_lib/error_report.h"
#include "common_lib/root_path.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/processes.h"

namespace {

// In the child only: put a file on a standard descriptor; false when it cannot be opened.
bool redirect(int target, const char *path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  if (dup2(fd, target) < 0) return false;  // dup2 clears close-on-exec on the target
  close(fd);
  return true;
}

// Forks the program. A program run for the caller is sent SIGTERM when the caller dies; a detached
// one is not.
pid_t start(const char *const argv[], const OUTSIDE_PROGRAM_IO_TYPE *io, bool detached) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  const bool absolute = argv[0][0] == '/';
  const std::string path = absolute ? root_path(argv[0]) : std::string(argv[0]);
  fflush(nullptr);
  const pid_t pid = detached ? fork() : fork_tied_to_owner(SIGTERM);
  if (pid != 0) return pid;
  become_ctrl_process();
  signal(SIGPIPE, SIG_DFL);
  if (io != nullptr) {
    if (io->stdin_path != nullptr && !redirect(STDIN_FILENO, io->stdin_path, O_RDONLY | O_NOFOLLOW)) end_forked_process(127);
    if (io->stdout_to_null && !redirect(STDOUT_FILENO, "/dev/null", O_WRONLY)) end_forked_process(127);
    if (io->stderr_to_null && !redirect(STDERR_FILENO, "/dev/null", O_WRONLY)) end_forked_process(127);
  }
  char *const *args = const_cast<char *const *>(argv);
  if (absolute) {
    execv(path.c_str(), args);
  } else {
    execvp(path.c_str(), args);
  }
  end_forked_process(127);
}

}  // namespace

int outside_program_run(const char *const argv[]) {
  const pid_t pid = start(argv, nullptr, false);
  if (pid < 0) return -1;
  return wait_child(pid);
}

int outside_program_run_io(const char *const argv[], const OUTSIDE_PROGRAM_IO_TYPE &io) {
  const pid_t pid = start(argv, &io, false);
  if (pid < 0) {
    error_report(7, 1, "outside_program_run_io(): cannot fork for %s", argv != nullptr && argv[0] ? argv[0] : "?");
    return -1;
  }
  return wait_child(pid);
}

pid_t outside_program_start_detached(const char *const argv[]) { return start(argv, nullptr, true); }

void outside_program_command_line(const char *const argv[], char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  size_t used = 0;
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    const int k = snprintf(out + used, size - used, "%s%s", i == 0 ? "" : " ", argv[i]);
    if (k < 0 || static_cast<size_t>(k) >= size - used) break;
    used += static_cast<size_t>(k);
  }
}
