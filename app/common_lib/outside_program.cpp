#include "common_lib/outside_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// ---- steps that must run to their end ----

namespace {

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// What a step's processes need, all made before they are forked: they make nothing but system
// calls until the program's exec. They are forked with the kernel's clone, not the C library's fork
// (no handler of the library's fork runs, no lock of the library is taken or given back), so that
// they may be forked in any process, threads and all.
//
// A step is two processes: its runner, a copy of the caller that never executes anything else, and
// the program (or the call), the runner's child. The runner is forked with no signal at its end
// (exit signal 0), which it keeps since it never executes a program (an exec makes it SIGCHLD
// again): such a child is neither collected by the kernel for a caller that ignores SIGCHLD nor by a
// wait for any child (only one that asks for them, __WALL), so it is the caller's to collect
// whatever its SIGCHLD disposition. The runner waits for the program with SIGCHLD at its default
// and writes its wait status into the report pipe, whose write end only the runner holds: its end
// of file or the status tell the caller that the step has ended, on any kernel.
struct StepPlan {
  std::vector<std::string> paths;  // the files tried in turn, as execvp tries them
  std::vector<std::string> env;
  std::vector<char *> envp;
  pid_t owner = -1;
  int in_fd = -1;
  int null_fd = -1;
  int out_fd = -1;
  int exec_fd = -1;    // the program's exec's errno
  int report_fd = -1;  // the program's wait status
  // A call step (outside_call_start): the function the runner's child calls in place of a program.
  OUTSIDE_CALL_FN call = nullptr;
  const void *call_arg = nullptr;
};

// Dies with the process that forked it (SIGKILL): false when that one has ended already, before the
// request (no signal would come then).
bool tied_to(pid_t owner) { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == owner; }

// Every descriptor from `from` on closed: the kernel's close_range, or one by one.
void close_from(int from) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0u) == 0) return;
#endif
  const long most = sysconf(_SC_OPEN_MAX);
  for (long fd = from; fd < (most > 0 ? std::min(most, 65536L) : 1024L); ++fd) close(static_cast<int>(fd));
}

// The descriptors of a step's processes, at fixed numbers once the runner has taken them.
constexpr int STEP_IN_FD = 3;
constexpr int STEP_OUT_FD = 4;
constexpr int STEP_EXEC_FD = 5;
constexpr int STEP_REPORT_FD = 6;

// The runner's own state, whatever the caller's: a process group of its own, its end tied to the
// caller's, every catchable signal ignored (SIGCHLD at its default) and none blocked, and no
// descriptor of the caller's but the step's own (STEP_*_FD, close-on-exec): a runner, or the call
// it makes, that the kernel keeps after its kill must not hold a lock or a pipe of the caller's.
// False when the caller has ended already, or the descriptors cannot be taken.
bool become_runner(const StepPlan &p) {
  setpgid(0, 0);
  if (!tied_to(p.owner)) return false;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // SIGCHLD at its default (which ignores it as well): ignored, the kernel would collect the program
  // itself, and a shell among the programs could not wait for its own children.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, sig == SIGCHLD ? &dfl : &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Out of the way of the low numbers first: a caller with a standard descriptor closed may have got
  // any of the step's as 0, 1 or 2.
  const int from[] = {p.in_fd, p.out_fd, p.exec_fd, p.report_fd};
  int moved[4];
  for (int i = 0; i < 4; ++i) {
    moved[i] = fcntl(from[i], F_DUPFD_CLOEXEC, 10);
    if (moved[i] < 0) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (dup3(moved[i], STEP_IN_FD + i, O_CLOEXEC) < 0) return false;
  }
  close_from(STEP_REPORT_FD + 1);
  return true;
}

// The step's own process (the program, or the call), the runner's child: standard input the step's,
// standard output and error its output, no report pipe (the runner alone tells the step's end, so
// that the caller can tell the runner's end from the program's), and tied to the runner.
bool become_step_process(pid_t runner) {
  close(STEP_REPORT_FD);
  return tied_to(runner) && dup2(STEP_IN_FD, STDIN_FILENO) >= 0 && dup2(STEP_OUT_FD, STDOUT_FILENO) >= 0 &&
         dup2(STEP_OUT_FD, STDERR_FILENO) >= 0;
}

[[noreturn]] void step_program(const StepPlan &p, char *const argv[]) {
  int error = ENOENT;
  for (const std::string &path : p.paths) {
    execve(path.c_str(), argv, p.envp.data());
    if (errno == ENOENT || errno == ENOTDIR) continue;
    error = errno;
    if (errno != EACCES) break;
  }
  const ssize_t w = write(STEP_EXEC_FD, &error, sizeof error);
  (void)w;
  _exit(127);
}

// A call step's process calls the function with /dev/null as its standard input and its output as
// its standard output and error, nothing else of the caller's open, and ends with its result.
[[noreturn]] void step_call(const StepPlan &p) {
  close_from(STDERR_FILENO + 1);
  _exit(p.call(p.call_arg) & 0xff);
}

// A step is its runner and, under it, the program or the call: the call, too, is made by a process
// of its own, since a call may block in the kernel in a wait that outlasts its kill (a file system
// whose server has read the request and never answers). The runner only waits, so it ends at its
// kill whatever the call does, and the caller is never held.
[[noreturn]] void step_runner(const StepPlan &p, char *const argv[]) {
  if (!become_runner(p)) _exit(127);
  const pid_t runner = getpid();
  const long child = syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
  if (child == 0) {
    if (!become_step_process(runner)) {
      const int error = errno;
      const ssize_t w = write(STEP_EXEC_FD, &error, sizeof error);
      (void)w;
      _exit(127);
    }
    if (p.call != nullptr) step_call(p);
    step_program(p, argv);
  }
  if (child < 0) {
    const int error = errno;
    const ssize_t w = write(STEP_EXEC_FD, &error, sizeof error);
    (void)w;
    _exit(127);
  }
  int status = 0;
  while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
  }
  const ssize_t w = write(STEP_REPORT_FD, &status, sizeof status);
  (void)w;
  _exit(0);
}

void close_step_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// What the step wrote so far (beyond what it keeps: read and dropped, and the step told so).
void take_step_output(OUTSIDE_STEP_TYPE *s) {
  char buf[1024];
  while (s->iOutFd >= 0) {
    const ssize_t n = read(s->iOutFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nothing more for now
    if (n == 0) {
      close_step_fd(&s->iOutFd);
      return;
    }
    const size_t room = s->dwOutputMax - std::min(s->output.size(), s->dwOutputMax);
    if (static_cast<size_t>(n) > room) s->boOutputCut = true;
    s->output.append(buf, std::min(static_cast<size_t>(n), room));
  }
}

// Runners killed that had not ended within the grace after their kill (the kernel kept them): each
// collected by its pid, without waiting, at the next look at any step, so that none is left a
// zombie for good and no wait collects another's child.
std::vector<pid_t> &runners_left() {
  static std::vector<pid_t> left;
  return left;
}

void collect_runners_left() {
  std::vector<pid_t> &left = runners_left();
  for (size_t i = 0; i < left.size();) {
    const pid_t r = waitpid(left[i], nullptr, __WALL | WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++i;
    } else {
      left.erase(left.begin() + static_cast<long>(i));  // collected, or no child of this process (a fork's copy)
    }
  }
}

// The killed runner collected once it has ended: its report pipe, whose write end it alone holds,
// ends with it (and it holds nothing else its end could wait for). Within the grace only: a runner
// the kernel keeps longer is left (collected later, runners_left) and the caller goes on. True when
// it was collected, with its wait status.
bool collect_runner(OUTSIDE_STEP_TYPE *s, int *runner) {
  const uint64_t until = monotonic_ms() + OUTSIDE_STEP_KILL_GRACE_MS;
  for (;;) {
    char drop[64];
    const ssize_t n = read(s->iReportFd, drop, sizeof drop);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n == 0 || errno != EAGAIN) break;  // its end
    const uint64_t now = monotonic_ms();
    if (now >= until) {
      runners_left().push_back(s->pid);
      return false;
    }
    pollfd ended{s->iReportFd, POLLIN, 0};
    poll(&ended, 1, static_cast<int>(until - now));
  }
  while (waitpid(s->pid, runner, __WALL) < 0 && errno == EINTR) {
  }
  return true;
}

// The step has reported its end, or is killed now (its time bound reached): what is left of its
// group is killed (before its runner is collected, so that the runner's pid, the group's id, names
// nobody else), the runner collected, and the step told how it ended. A program or call that the
// kernel keeps after the kill is left behind, killed, holding none of the caller's descriptors; the
// kernel's init collects it once it ends.
void end_step(OUTSIDE_STEP_TYPE *s, bool timed_out) {
  int status = 0;
  ssize_t n = -1;
  if (!timed_out) {
    while ((n = read(s->iReportFd, &status, sizeof status)) < 0 && errno == EINTR) {
    }
  }
  kill(-s->pid, SIGKILL);
  kill(s->pid, SIGKILL);
  int runner = 0;
  const bool collected = collect_runner(s, &runner);
  take_step_output(s);
  // Not waited for: a program held in the kernel before its exec still holds the pipe.
  int error = 0;
  ssize_t e;
  while ((e = read(s->iExecFd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    s->eEnd = STEP_TIMED_OUT;
  } else if (e == static_cast<ssize_t>(sizeof error)) {
    s->eEnd = STEP_NOT_STARTED;
    s->iError = error;
  } else if (n != static_cast<ssize_t>(sizeof status)) {
    // The runner ended before its report: killed (by a signal of no group of the application).
    s->eEnd = STEP_SIGNALLED;
    s->iStatus = collected && WIFSIGNALED(runner) ? runner : SIGKILL;
  } else {
    s->eEnd = WIFSIGNALED(status) ? STEP_SIGNALLED : STEP_EXITED;
    s->iStatus = status;
  }
  close_step_fd(&s->iReportFd);
  close_step_fd(&s->iOutFd);
  close_step_fd(&s->iExecFd);
  s->pid = -1;
}

// The step's pipes made and its runner started (a program's, or a call's); s tells how it went.
void launch(StepPlan *plan, char *const argv[], int stdin_fd, OUTSIDE_STEP_TYPE *s) {
  StepPlan &p = *plan;
  int output[2] = {-1, -1};
  int exec_report[2] = {-1, -1};
  int report[2] = {-1, -1};
  p.null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (p.null_fd < 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(exec_report, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    s->eEnd = STEP_NOT_STARTED;
    s->iError = errno;
    for (int fd : {p.null_fd, output[0], output[1], exec_report[0], exec_report[1], report[0], report[1]}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  p.owner = getpid();
  p.in_fd = stdin_fd >= 0 ? stdin_fd : p.null_fd;
  p.out_fd = output[1];
  p.exec_fd = exec_report[1];
  p.report_fd = report[1];
  const long pid = syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);  // no signal at its end: see StepPlan
  if (pid == 0) step_runner(p, argv);
  const int e = errno;
  for (const int fd : {p.null_fd, output[1], exec_report[1], report[1]}) close(fd);
  if (pid < 0) {
    for (const int fd : {output[0], exec_report[0], report[0]}) close(fd);
    s->eEnd = STEP_NOT_STARTED;
    s->iError = e;
    return;
  }
  s->pid = static_cast<pid_t>(pid);
  // Here too, so that the group exists before anything signals it.
  setpgid(s->pid, s->pid);
  for (const int fd : {output[0], exec_report[0], report[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
  s->iOutFd = output[0];
  s->iExecFd = exec_report[0];
  s->iReportFd = report[0];
}

}  // namespace

void outside_step_start(const char *const argv[], int stdin_fd, int bound_ms, OUTSIDE_STEP_TYPE *s,
                        std::size_t output_max) {
  collect_runners_left();
  *s = OUTSIDE_STEP_TYPE{};
  s->dwOutputMax = output_max;
  s->qwDeadlineMs = monotonic_ms() + static_cast<uint64_t>(std::max(bound_ms, 0));
  if (argv == nullptr || argv[0] == nullptr) {
    s->eEnd = STEP_NOT_STARTED;
    s->iError = EINVAL;
    return;
  }
  if (recorded_only(argv)) {
    s->eEnd = STEP_EXITED;
    return;
  }
  command_log_argv(argv);
  StepPlan p;
  const std::string name = argv[0];
  if (name[0] == '/') {
    p.paths.push_back(root_path(name));
  } else if (name.find('/') != std::string::npos) {
    p.paths.push_back(name);
  } else {
    const char *search = getenv("PATH");
    const std::string dirs = search != nullptr ? search : "/bin:/usr/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = dirs.substr(start, end - start);
      p.paths.push_back((dir.empty() ? "." : dir) + "/" + name);
      start = end + 1;
    }
  }
  for (char **e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LC_ALL=", 7) != 0) p.env.emplace_back(*e);
  }
  p.env.emplace_back("LC_ALL=C");
  for (std::string &e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  launch(&p, const_cast<char *const *>(argv), stdin_fd, s);
}

void outside_call_start(OUTSIDE_CALL_FN fn, const void *arg, int bound_ms, OUTSIDE_STEP_TYPE *s) {
  collect_runners_left();
  *s = OUTSIDE_STEP_TYPE{};
  s->qwDeadlineMs = monotonic_ms() + static_cast<uint64_t>(std::max(bound_ms, 0));
  if (fn == nullptr) {
    s->eEnd = STEP_NOT_STARTED;
    s->iError = EINVAL;
    return;
  }
  StepPlan p;
  p.call = fn;
  p.call_arg = arg;
  launch(&p, nullptr, -1, s);
}

void outside_steps_wait(OUTSIDE_STEP_TYPE *const steps[], std::size_t n) {
  collect_runners_left();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<OUTSIDE_STEP_TYPE *> of;
    const uint64_t now = monotonic_ms();
    uint64_t wait_ms = UINT64_MAX;
    bool ended = false;
    for (std::size_t i = 0; i < n; ++i) {
      OUTSIDE_STEP_TYPE *s = steps[i];
      if (s->eEnd != STEP_RUNNING) continue;
      if (now >= s->qwDeadlineMs) {
        // A step that ended while its caller did not look (stopped, or busy with another step)
        // has ended, not reached its bound: its report is there.
        pollfd report{s->iReportFd, POLLIN, 0};
        end_step(s, poll(&report, 1, 0) != 1);
        ended = true;
        continue;
      }
      wait_ms = std::min(wait_ms, s->qwDeadlineMs - now);
      for (const int fd : {s->iReportFd, s->iOutFd}) {
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        of.push_back(s);
      }
    }
    if (ended || fds.empty()) return;
    const int r = poll(fds.data(), fds.size(), static_cast<int>(std::min<uint64_t>(wait_ms, INT_MAX)));
    if (r < 0 && errno != EINTR) return;
    for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
      OUTSIDE_STEP_TYPE *s = of[i];
      if (fds[i].revents == 0 || s->eEnd != STEP_RUNNING) continue;
      if (fds[i].fd == s->iOutFd) take_step_output(s);
      if (fds[i].fd == s->iReportFd) {
        end_step(s, false);
        ended = true;
      }
    }
    if (ended) return;
  }
}
