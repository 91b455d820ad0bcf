#include "common_lib/outside_program.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/command_log.h"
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

// Forks the program; out_fd, when not -1, becomes its standard output. A program run for the caller
// is sent SIGTERM when the caller dies; a detached one is not.
pid_t start(const char *const argv[], int out_fd, const OUTSIDE_PROGRAM_IO_TYPE *io, bool detached, int in_fd = -1) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  const bool absolute = argv[0][0] == '/';
  const std::string path = absolute ? root_path(argv[0]) : std::string(argv[0]);
  command_log_argv(argv);
  fflush(nullptr);
  const pid_t pid = detached ? fork() : fork_tied_to_owner(SIGTERM);
  if (pid != 0) return pid;
  become_ctrl_process();
  signal(SIGPIPE, SIG_DFL);
  if (out_fd >= 0) {
    dup2(out_fd, STDOUT_FILENO);
    close(out_fd);
  }
  if (io != nullptr) {
    if (io->new_session) setsid();
    if (io->umask_value >= 0) umask(static_cast<mode_t>(io->umask_value));
    if (in_fd >= 0) {
      dup2(in_fd, STDIN_FILENO);
      close(in_fd);
    }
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

// A write into a pipe whose reader may be gone: EPIPE instead of SIGPIPE; retried when interrupted.
ssize_t send_to_pipe(int fd, const char *data, std::size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t r;
  do {
    r = write(fd, data, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == EPIPE) {
    // Takes back the SIGPIPE the failed write made pending, so that it never arrives.
    const timespec none = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return r;
}

// In the record mode of the command seams: the program is written to the command log and counts as
// ended with status 0, without output.
bool recorded_only(const char *const argv[]) {
  if (!command_record_only()) return false;
  command_log_argv(argv);
  return true;
}

}  // namespace

int outside_program_run(const char *const argv[]) {
  if (recorded_only(argv)) return 0;
  const pid_t pid = start(argv, -1, nullptr, false);
  if (pid < 0) return -1;
  return wait_child(pid);
}

int outside_program_run_io(const char *const argv[], const OUTSIDE_PROGRAM_IO_TYPE &io) {
  if (recorded_only(argv)) return 0;
  int in[2] = {-1, -1};
  if (io.stdin_text != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = start(argv, -1, &io, false, in[0]);
  if (in[0] >= 0) close(in[0]);
  if (pid < 0) {
    if (in[1] >= 0) close(in[1]);
    error_report(7, 1, "outside_program_run_io(): cannot fork for %s", argv != nullptr && argv[0] ? argv[0] : "?");
    return -1;
  }
  if (in[1] >= 0) {
    // A program that does not read it all ends the pipe: no SIGPIPE here.
    for (std::size_t at = 0; at < io.stdin_length;) {
      const ssize_t n = send_to_pipe(in[1], io.stdin_text + at, io.stdin_length - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(in[1]);
  }
  return wait_child(pid);
}

pid_t outside_program_start_detached(const char *const argv[]) { return start(argv, -1, nullptr, true); }

int outside_program_run_output(const char *const argv[], const OUTSIDE_PROGRAM_IO_TYPE &io, std::string *out) {
  if (recorded_only(argv)) return 0;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = start(argv, p[1], &io, false);
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return -1;
  }
  char buf[4096];
  for (;;) {
    const ssize_t r = read(p[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out->append(buf, static_cast<size_t>(r));
  }
  close(p[0]);
  return wait_child(pid);
}

int outside_program_first_line(const char *const argv[], char *out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  std::string all;
  const int status = outside_program_run_output(argv, {}, &all);
  const size_t n = std::min(all.find('\n'), std::min(all.size(), size - 1));
  memcpy(out, all.data(), n);
  out[n] = '\0';
  const bool failed = status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return (n == 0 && failed) ? -1 : 0;
}
