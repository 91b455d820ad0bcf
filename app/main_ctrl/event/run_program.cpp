#include "main_ctrl/event/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common_lib/error_report.h"
#include "common_lib/spawn.h"

namespace {

// In the child only: put a file on a standard descriptor; false when it cannot be opened.
bool redirect(int target, const char *path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  if (dup2(fd, target) < 0) return false;  // dup2 clears close-on-exec on the target
  close(fd);
  return true;
}

}  // namespace

int run_program(const RUN_PROGRAM_TYPE &run) {
  if (run.argv == nullptr || run.argv[0] == nullptr) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    error_report(7, 1, "run_program(): cannot fork for %s", run.argv[0]);
    return -1;
  }
  if (pid == 0) {
    // The program gets SIGTERM at its default action and none of the module's queues.
    become_ctrl_process();
    signal(SIGPIPE, SIG_DFL);
    if (run.stdin_path != nullptr && !redirect(STDIN_FILENO, run.stdin_path, O_RDONLY | O_NOFOLLOW)) end_forked_process(127);
    if (run.stdout_to_null && !redirect(STDOUT_FILENO, "/dev/null", O_WRONLY)) end_forked_process(127);
    if (run.stderr_to_null && !redirect(STDERR_FILENO, "/dev/null", O_WRONLY)) end_forked_process(127);
    execvp(run.argv[0], const_cast<char *const *>(run.argv));
    end_forked_process(127);
  }
  const int status = wait_child(pid);
  if (status == -1) error_report(7, 1, "run_program(): waiting for %s failed", run.argv[0]);
  return status;
}
