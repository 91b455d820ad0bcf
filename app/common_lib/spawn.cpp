#include "common_lib/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/command_log.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/processes.h"

namespace {

// The host's null device, not a device file of the sandbox.
const char *const DEV_NULL = "/dev/null";

// Set in every process forked here: such a process ends with _exit, never running the exit
// handlers it inherited from its owner.
bool g_forked = false;

[[noreturn]] void end_reporting_process(int status) {
  if (g_forked) end_forked_process(status);
  exit(status);
}

// Every spawn failure ends the reporting process (severity 3: the text with the errno text).
[[noreturn]] __attribute__((format(printf, 3, 4))) void spawn_fail(int line, const char *fn, const char *format, ...) {
  const int saved = errno;
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  errno = saved;
  spawn_report_failure(line, fn, text);
  end_reporting_process(1);
}

bool slot_set(const SPAWN_TYPE *d, unsigned i) { return d->a1cArgs[i][0] != '\0'; }

// Slot 0 and the arguments up to the first empty slot: their count, or 0 when all ten slots are set.
unsigned count_args(const SPAWN_TYPE *d) {
  unsigned count = 1;
  while (count < SPAWN_MAX_NOF_ARGS && slot_set(d, count)) ++count;
  return count == SPAWN_MAX_NOF_ARGS && slot_set(d, SPAWN_MAX_NOF_ARGS) ? 0 : count;
}

// The command log gets the program's argument vector from the starting process, before the fork,
// so that it shows the starts in the order the code makes them.
void log_spawn_args(const SPAWN_TYPE *d) {
  const unsigned count = count_args(d);
  if (count == 0) return;  // the child reports the fault
  char copies[SPAWN_MAX_NOF_ARGS][SPAWN_ARG_SIZE];
  const char *argv[SPAWN_MAX_NOF_ARGS + 1] = {};
  for (unsigned i = 0; i < count; ++i) {
    memcpy(copies[i], d->a1cArgs[i], SPAWN_ARG_SIZE - 1);
    copies[i][SPAWN_ARG_SIZE - 1] = '\0';
    argv[i] = copies[i];
  }
  command_log_argv(argv);
}

void sleep_seconds(uint32_t s) {
  timespec t{static_cast<time_t>(s), 0};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void start_delay(const SPAWN_TYPE *d) {
  if (d->dwStartDelay == 0 && d->dwStartDelayUs == 0) return;
  sleep_seconds(d->dwStartDelay);
  const uint32_t us = d->dwStartDelayUs > SPAWN_MAX_EXTRA_DELAY_US ? SPAWN_MAX_EXTRA_DELAY_US : d->dwStartDelayUs;
  timespec t{0, static_cast<long>(us) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void reset_sigterm() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTERM, &dfl, nullptr);
}

void to_dev_null(int fd) {
  const int n = open(DEV_NULL, O_WRONLY | O_CLOEXEC);
  if (n < 0) return;
  dup2(n, fd);
  close(n);
}

// A control process only supervises: it is killed with its owner. A program is asked to end
// (SIGTERM), so that it can undo what it set up, as on any stop.
constexpr int CTRL_PROCESS_END_SIGNAL = SIGKILL;
constexpr int PROGRAM_END_SIGNAL = SIGTERM;

pid_t fork_child(int signal_on_owner_end) {
  fflush(nullptr);
  return fork_tied_to_owner(signal_on_owner_end);
}

// In a new child: ends with _exit from now on, SIGTERM at its default action.
void enter_child() {
  g_forked = true;
  reset_sigterm();
}

// Forks the child of spawn_execvp or spawn_func: returns the pid in the caller, 0 in the child once it
// has waited its start delay.
pid_t fork_spawn_child(const SPAWN_TYPE *d, int line, const char *fn) {
  const pid_t pid = fork_child(PROGRAM_END_SIGNAL);
  if (pid < 0) spawn_fail(line, fn, "Error on fork");
  if (pid > 0) return pid;
  enter_child();
  start_delay(d);
  return 0;
}

// ---- owner's pattern ----

[[noreturn]] void ctrl_fail(const CTRL_PROCESS_TYPE *c, CTRL_PROCESS_FAILURE_TYPE where, const char *text) {
  if (c->fpFailed != nullptr) {
    c->fpFailed(c->pvUser, where);
  } else {
    error_report(7, 1, "%s(): %s", c->pcFunction != nullptr ? c->pcFunction : "start_ctrl_process", text);
  }
  end_reporting_process(1);
}

[[noreturn]] void run_program(const CTRL_PROCESS_TYPE *c) {
  enter_child();
  if (c->iCpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(c->iCpu, &set);
    // The program still runs when it cannot be pinned; the log tells why it may run slower.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "sched_setaffinity() failed: %s",
                   strerror(errno));
    }
  }
  if (c->boKeepOutput == 0) {
    to_dev_null(STDOUT_FILENO);
    to_dev_null(STDERR_FILENO);
  }
  if (c->boOwnGroup) setpgid(0, 0);
  if (c->fpBeforeExec != nullptr) c->fpBeforeExec(c->pvUser);
  if (c->ppcArgv != nullptr && c->ppcArgv[0] != nullptr && c->pcPath != nullptr) {
    execv(c->pcPath, const_cast<char *const *>(c->ppcArgv));
  } else if (c->ppcArgv != nullptr && c->ppcArgv[0] != nullptr) {
    execvp(c->ppcArgv[0], const_cast<char *const *>(c->ppcArgv));
  } else {
    errno = ENOENT;
  }
  ctrl_fail(c, CTRL_FAIL_EXEC, "Error on execlp");
}

}  // namespace

// ---- helpers for every forked process ----

void spawn_report_failure(int line, const char *fn, const char *text) {
  error_report(7, SEV_ERRNO, LOG_RED "SPAWN %4d %s:" LOG_COL(45) "%s" LOG_RESET, line, fn, text);
}

void become_ctrl_process() {
  enter_child();
  deinit_messages();
  init_messages();
}

void end_forked_process(int status) {
  fflush(nullptr);
  _exit(status);
}

int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

bool process_is_child_of(pid_t pid, pid_t parent) {
  if (pid <= 1 || parent <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  int ppid = 0;
  const bool read = fscanf(f, "%*d (%*[^)]) %*c %d", &ppid) == 1;
  fclose(f);
  return read && ppid == parent;
}

// ---- the start descriptor ----

uint8_t spawn_get_free_arg_index(const SPAWN_TYPE *d) {
  for (uint8_t i = 0; i < SPAWN_MAX_NOF_ARGS; ++i) {
    if (!slot_set(d, i)) return i;
  }
  if (slot_set(d, SPAWN_MAX_NOF_ARGS)) spawn_fail(__LINE__, "spawn_get_free_arg_index", "you exceeded SPAWN_MAX_NOF_ARGS");
  return SPAWN_MAX_NOF_ARGS;
}

void spawn_reset_last_arglist_params(SPAWN_TYPE *d, uint8_t n) {
  if (n > SPAWN_MAX_NOF_ARGS) {
    spawn_fail(__LINE__, "spawn_reset_last_arglist_params",
               "bNofArgsToReset >= SPAWN_MAX_NOF_ARGS, failed to reset<%d> args", n);
  }
  const uint8_t set = spawn_get_free_arg_index(d);
  if (n >= set) {
    spawn_fail(__LINE__, "spawn_reset_last_arglist_params", "bNofArgsToReset >= bNofSet, failed to reset<%d> args", n);
  }
  for (uint8_t i = static_cast<uint8_t>(set - n); i < set; ++i) memset(d->a1cArgs[i], 0, SPAWN_ARG_SIZE);
}

bool spawn_check_proc_set(const SPAWN_TYPE *d) { return d->fpFunc != nullptr || slot_set(d, 0); }

int32_t spawn_execvp(SPAWN_TYPE *d) {
  log_spawn_args(d);
  const pid_t pid = fork_spawn_child(d, __LINE__, "spawn_execvp");
  if (pid > 0) return pid;
  const unsigned count = count_args(d);
  if (count == 0) spawn_fail(__LINE__, "spawn_execvp", "max number of arguments reached");
  char *argv[SPAWN_MAX_NOF_ARGS + 1] = {};
  for (unsigned i = 0; i < count; ++i) {
    argv[i] = strndup(d->a1cArgs[i], SPAWN_ARG_SIZE - 1);
    if (argv[i] == nullptr) spawn_fail(__LINE__, "spawn_execvp", "Error on strdup");
  }
  if (d->boKeepStdout == 0) to_dev_null(STDOUT_FILENO);
  execvp(argv[0], argv);
  spawn_fail(__LINE__, "spawn_execvp", "Error on execvp for Program<%s>", argv[0]);
}

int32_t spawn_func(SPAWN_TYPE *d) {
  const pid_t pid = fork_spawn_child(d, __LINE__, "spawn_func");
  if (pid > 0) return pid;
  if (d->fpFunc == nullptr) spawn_fail(__LINE__, "spawn_func", "Error passed function pointer equals NULL");
  d->fpFunc();
  end_forked_process(0);
}

int32_t spawn_ctrl_proc_with_execvp(void (*ctrl)(SPAWN_TYPE *), SPAWN_TYPE *d) {
  const pid_t pid = fork_child(CTRL_PROCESS_END_SIGNAL);
  if (pid < 0) spawn_fail(__LINE__, "spawn_ctrl_proc_with_execvp", "Error on fork");
  if (pid > 0) return pid;

  become_ctrl_process();
  if (ctrl != nullptr) {
    ctrl(d);
    end_forked_process(0);
  }
  const int32_t child = d->fpFunc != nullptr ? spawn_func(d) : spawn_execvp(d);
  if (d->fpStarted != nullptr) d->fpStarted(child);
  deinit_messages();  // whatever the callback opened is not held while the program runs
  const int status = wait_child(child);
  if (d->fpEnded != nullptr) d->fpEnded(status);
  end_forked_process(0);
}

pid_t start_ctrl_process(const CTRL_PROCESS_TYPE *c) {
  if (c->ppcArgv != nullptr && c->ppcArgv[0] != nullptr) command_log_argv(c->ppcArgv);
  const pid_t pid = fork_child(CTRL_PROCESS_END_SIGNAL);
  if (pid < 0) ctrl_fail(c, CTRL_FAIL_FORK_CTRL, "Error on fork");
  if (pid > 0) return pid;

  become_ctrl_process();
  const pid_t prog = fork_child(PROGRAM_END_SIGNAL);
  if (prog < 0) ctrl_fail(c, CTRL_FAIL_FORK_PROGRAM, "Error on fork");
  if (prog == 0) run_program(c);
  // Here too, so that the group exists before the start report names it.
  if (c->boOwnGroup) setpgid(prog, prog);
  if (c->fpStarted != nullptr) c->fpStarted(c->pvUser, prog);
  deinit_messages();
  const int status = wait_child(prog);
  if (c->fpEnded != nullptr) c->fpEnded(c->pvUser, prog, status);
  end_forked_process(0);
}

// ---- search path and fixed commands ----

void set_fixed_search_path() {
  std::string path;
  const std::string root = appcore_root();
  if (!root.empty()) {
    for (const char *d : {"/bin", "/usr/bin", "/sbin", "/usr/sbin"}) path += root + d + ":";
  }
  path += FIXED_SEARCH_PATH;
  setenv("PATH", path.c_str(), 1);
}

bool command_record_only() { return getenv("APPCORE_COMMAND_NORUN") != nullptr; }

int run_command(const char *command) {
  if (command == nullptr) return -1;
  command_log_text(command);
  if (command_record_only()) return 0;
  const pid_t pid = fork_child(PROGRAM_END_SIGNAL);
  if (pid < 0) {
    error_report(7, 1, "%s(): Error on fork <%s>", "run_command", command);
    return -1;
  }
  if (pid == 0) {
    become_ctrl_process();
    execlp("sh", "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(127);
  }
  return wait_child(pid);
}
