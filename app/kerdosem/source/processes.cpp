#include "kerdosem/source/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common_lib/error_report.h"
#include "kerdosem/source/timer.h"

int32_t a1Pid[NOF_IPC_IDS];

namespace {

const char *const SRC = "kerdosem/source/processes";
// While process 0 waits for a child's report it looks this often whether a child has ended.
constexpr int START_POLL_MS = 100;
constexpr uint16_t PROCESS_CREATED_BODY = 4;
// How long the child that passed SIGTERM on is given to end by itself.
constexpr int REASON_WAIT_MS = 300;

const PROCESS_TABLE_ENTRY_TYPE *g_table = nullptr;
pid_t g_pid0 = 0;
char *g_title = nullptr;
std::size_t g_title_len = 0;
int g_sem = -1;

// Process 0's signals, noted by the handler and handled after the next wait.
int g_sig_pipe[2] = {-1, -1};
volatile sig_atomic_t g_term_noted = 0;
volatile sig_atomic_t g_alrm_noted = 0;
volatile sig_atomic_t g_term_sender = 0;

bool in_process0() { return OwnProcessId == IPC_TIMER && g_pid0 != 0 && getpid() == g_pid0; }

void set_title(const char *name) {
  if (g_title != nullptr) strncpy(g_title, name, g_title_len);
}

void processes_note_signal(int sig, siginfo_t *info, void *) {
  if (sig == SIGPIPE) return;  // a write to a queue without a reader fails with an error instead
  const int saved = errno;
  if (!in_process0()) {
    if (sig == SIGTERM) {
      // Only async-signal-safe calls: a child cannot note the signal for later, its loop is the
      // module's own.
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigaction(SIGTERM, &ign, nullptr);
      if (a1Pid[0] > 0) kill(a1Pid[0], SIGTERM);
      _exit(0);
    }
    errno = saved;
    return;
  }
  if (sig == SIGTERM) {
    g_term_sender = info != nullptr ? info->si_pid : 0;
    g_term_noted = 1;
  } else if (sig == SIGALRM) {
    g_alrm_noted = 1;
  }
  if (g_sig_pipe[1] >= 0) {
    const ssize_t w = write(g_sig_pipe[1], "s", 1);
    (void)w;  // a full pipe already wakes the loop
  }
  errno = saved;
}

void install(int sig, const char *fail_text) {
  struct sigaction sa {};
  sa.sa_sigaction = processes_note_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) error_report(7, 3, "%s %s(): %s", SRC, "start_processes", fail_text);
}

void ignore_sigterm() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ign, nullptr);
}

void set_interval(int seconds) {
  itimerval it{};
  it.it_value.tv_sec = seconds;
  it.it_interval.tv_sec = seconds;
  setitimer(ITIMER_REAL, &it, nullptr);
}

void log_child_end(pid_t pid, int status) {
  for (uint8_t row = 1; row < NOF_IPC_IDS; ++row) {
    if (a1Pid[row] != pid) continue;
    error_report(7, 1, "The child <%s> [pid: %d] was exited with the status %d", get_proc_name(row), pid, status);
    a1Pid[row] = 0;
  }
}

// Waits up to ms for the child; true with its status when it ended.
bool wait_bounded(pid_t pid, int ms, int *status) {
  const timespec step{0, 2 * 1000 * 1000};
  for (int waited = 0;; waited += 2) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) {
      *status = 0;
      return true;  // already collected
    }
    if (waited >= ms) return false;
    nanosleep(&step, nullptr);
  }
}

// Stops one started child: SIGTERM, a bounded wait, then SIGKILL. The child that passed a SIGTERM
// on to process 0 is normally ending already: it gets a moment to do so, and its end is logged as the
// reason of the stop.
void stop_child(uint8_t row, bool is_reason) {
  const pid_t pid = a1Pid[row];
  int status = 0;
  bool ended = is_reason && wait_bounded(pid, REASON_WAIT_MS, &status);
  if (!ended) {
    kill(pid, SIGTERM);
    ended = wait_bounded(pid, PROCESS_STOP_WAIT_MS, &status);
  }
  if (!ended) {
    error_report(7, 0, "%s %s(): The child <%s> [pid: %d] did not end within %d ms, killed", SRC, "processes_stop",
                 get_proc_name(row), pid, PROCESS_STOP_WAIT_MS);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (is_reason) log_child_end(pid, status);
  a1Pid[row] = 0;
}

void remove_semaphore() {
  if (g_sem < 0) return;
  semctl(g_sem, 0, IPC_RMID);
  g_sem = -1;
}

// Process 0's stop: no interval timer, no own queue, every started child stopped and its queue
// removed (a child stopped by a signal leaves its queue behind), the semaphore gone.
void stop_all(pid_t reason) {
  ignore_sigterm();
  set_interval(0);
  remove_rcv_msg_queue(IPC_TIMER);
  char path[256];
  for (uint8_t row = 1; row < NOF_IPC_IDS; ++row) {
    if (a1Pid[row] <= 0) continue;
    stop_child(row, a1Pid[row] == reason);
    remove_rcv_msg_queue(row);  // closes it where process 0 holds it
    if (fifo_path_of(row, path, sizeof path) == 0) unlink(path);
  }
  remove_semaphore();
}

void processes_exit_handler() {
  if (in_process0()) stop_all(static_cast<pid_t>(g_term_sender));
  deinit_messages();
}

void drain_signal_pipe() {
  char b[64];
  while (g_sig_pipe[0] >= 0 && read(g_sig_pipe[0], b, sizeof b) > 0) {
  }
}

// SIGTERM in process 0: the application ends; the exit handler stops the children.
void processes_on_sigterm() {
  ignore_sigterm();
  exit(0);
}

// The 4-second look for an ended child.
void processes_on_sigalrm() {
  int status = 0;
  const pid_t p = waitpid(-1, &status, WNOHANG);
  if (p == 0) return;
  if (p > 0) log_child_end(p, status);
  error_report(7, 1, "Clean up the kerdosem ...");
  stop_all(0);
  deinit_messages();
}

// Runs after every wait of process 0's loop.
void after_wait() {
  drain_signal_pipe();
  if (g_term_noted) processes_on_sigterm();
  if (g_alrm_noted) {
    g_alrm_noted = 0;
    processes_on_sigalrm();
  }
}

[[noreturn]] void run_child(uint8_t row) {
  OwnProcessId = row;
  a1Pid[row] = getpid();
  set_title(g_table[row].pcName);
  close(g_sig_pipe[0]);
  close(g_sig_pipe[1]);
  g_sig_pipe[0] = g_sig_pipe[1] = -1;
  // The descriptors inherited from process 0 are closed, not only forgotten: a child holding process
  // 0's queue open would keep it readable after process 0 ended, and sends to it would block.
  deinit_messages();
  init_messages();
  create_rcv_msg_queue(row);
  if (g_table[row].fpInit != nullptr) g_table[row].fpInit();

  LX_MSG_TYPE *m = create_msg(MSG_PROCESS_CREATED, PROCESS_CREATED_BODY);
  put_be32(m->abBody, static_cast<uint32_t>(getpid()));
  m->tCtrl.eSender = row;
  if (__snd_msg(IPC_TIMER, &m, 1) < 0) {
    release_msg(&m);
    error_report(7, 3, "%s %s(): <%s> cannot report to process 0", SRC, "create_single_process", get_proc_name(row));
  }
  sembuf down{0, -1, 0};
  while (semop(g_sem, &down, 1) != 0 && errno == EINTR) {
  }
  // Removed already (the child was late): run at once.
  g_table[row].fpMain();
  exit(0);
}

// Waits for the new child's report. A child that ends before it reports stops the start-up.
LX_MSG_TYPE *wait_for_report(uint8_t row) {
  const int32_t fds[2] = {g_sig_pipe[0], -1};
  for (;;) {
    LX_MSG_TYPE *m = nullptr;
    rcv_msg_extended(IPC_TIMER, &m, fds, START_POLL_MS);
    after_wait();
    if (m != nullptr) return m;
    int status = 0;
    const pid_t p = waitpid(-1, &status, WNOHANG);
    if (p > 0) {
      log_child_end(p, status);
      error_report(7, 3, "%s %s(): start-up stopped while waiting for <%s> to report", SRC, "create_single_process",
                   get_proc_name(row));
    }
  }
}

void create_single_process(uint8_t row) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) error_report(7, 3, "%s %s(): Error on fork", SRC, "create_single_process");
  if (pid == 0) run_child(row);
  a1Pid[row] = pid;
  LX_MSG_TYPE *m = wait_for_report(row);
  const uint16_t type = msg_type(m);
  release_msg(&m);
  if (type != MSG_PROCESS_CREATED) {
    error_report(7, 3, "%s %s(): Synchronization error at startup, wMsgTyp: %d", SRC, "create_single_process", type);
  }
}

}  // namespace

void start_processes_with_table(const PROCESS_TABLE_ENTRY_TYPE *table, int argc, char **argv) {
  g_table = table;
  debug_report(1, "base started");
  if (argc >= 2 && argv[1] != nullptr) {
    g_title = argv[1];
    g_title_len = strlen(argv[1]);
    // The first argument's terminating zero: the command line then reads "<program>-<placeholder>".
    char *end0 = argv[0] + strlen(argv[0]);
    if (end0 + 1 == argv[1]) *end0 = '-';
  }
  memset(a1Pid, 0, sizeof a1Pid);
  OwnProcessId = IPC_TIMER;
  g_pid0 = getpid();
  a1Pid[IPC_TIMER] = g_pid0;
  set_title(table[IPC_TIMER].pcName);

  init_messages();
  create_rcv_msg_queue(IPC_TIMER);
  if (table[IPC_TIMER].fpInit != nullptr) table[IPC_TIMER].fpInit();

  if (pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Cannot install SIGTERM handler!");
  }
  install(SIGTERM, "Cannot install SIGTERM handler!");
  install(SIGPIPE, "Cannot install SIGPIPE handler!");
  // Registered before the forks, so that a start-up that fails stops the children forked so far.
  if (atexit(processes_exit_handler) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Cannot install process exit handler!");
  }

  g_sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (g_sem < 0) error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Creating of the child synchro semaphore failed");
  if (semctl(g_sem, 0, SETVAL, 0) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Initialization of the child synchro semaphore failed");
  }

  int started = 0;
  for (uint8_t row = 1; row < NOF_IPC_IDS; ++row) {
    if (table[row].bStart == 0) continue;
    if (table[row].fpMain == nullptr) {
      error_report(7, 3, "%s %s(): row %u <%s> is started but has no main function", SRC, "start_processes", row,
                   get_proc_name(row));
    }
    create_single_process(row);
    ++started;
  }

  sembuf release{0, PROCESS_RELEASE_UNITS, 0};
  if (semop(g_sem, &release, 1) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Releasing of the child synchro semaphore failed");
  }
  install(SIGALRM, "Cannot install SIGALRM handler!");
  set_interval(PROCESS_REAP_PERIOD_S);
  if (semctl(g_sem, 0, IPC_RMID) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Clean up of the child synchro semaphore failed");
  }
  g_sem = -1;
  debug_report(5, "%s %s(): process 0 and its %d module processes started", SRC, "start_processes", started);

  timer_watch(g_sig_pipe[0], after_wait);
  table[IPC_TIMER].fpMain();

  set_interval(0);
  ignore_sigterm();
  debug_report(1, "base terminating");
}
