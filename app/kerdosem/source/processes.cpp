#include "kerdosem/source/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/error_report.h"
#include "kerdosem/source/timer.h"

int32_t a1Pid[NOF_IPC_IDS];

namespace {

const char *const SRC = "kerdosem/source/processes";
constexpr uint16_t PROCESS_CREATED_BODY = 4;
// While process 0 waits for its children to end it looks at least this often (a SIGCHLD wakes it
// earlier).
constexpr int STOP_POLL_MS = 50;
constexpr unsigned FIFO_PATH_SIZE = 256;

const PROCESS_TABLE_ENTRY_TYPE *g_table = nullptr;
pid_t g_pid0 = 0;
char *g_title = nullptr;
std::size_t g_title_len = 0;
int g_sem = -1;
void (*g_end_hook)() = nullptr;

// The CPUs process 0 may run on when it starts. While it forks its children process 0 keeps to one of
// them, so that each child starts on that CPU (it inherits the mask and gives it back at once): the
// CPU passes from process 0, waiting for the report, straight to the child and back, instead of
// waking another CPU for each child and process 0's CPU again for each report.
cpu_set_t g_start_cpus;
bool g_start_cpus_kept = false;

void keep_to_one_cpu() {
  if (sched_getaffinity(0, sizeof g_start_cpus, &g_start_cpus) != 0) return;
  const int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &g_start_cpus)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  g_start_cpus_kept = sched_setaffinity(0, sizeof one, &one) == 0;
}

void back_to_start_cpus() {
  if (g_start_cpus_kept) sched_setaffinity(0, sizeof g_start_cpus, &g_start_cpus);
}

// Rows process 0 has forked: their queues are removed when the application stops, also when the
// process of the row is long gone. Rows it never forked (outside programs' queues) are left alone.
bool a1boForked[NOF_IPC_IDS];

// In a module process: its own FIFO and process 0's, made before they are needed, because they are
// removed from a signal handler on the way out.
char g_own_fifo[FIFO_PATH_SIZE];
char g_fifo0[FIFO_PATH_SIZE];

// During the start-up in process 0: a sending descriptor to its own queue, which each child takes
// over for its report (and keeps, as its first send would have opened it).
int g_to_process0 = -1;
// Whether process 0 made the queue of the child it forks next.
bool g_child_queue_prepared = false;

// Process 0's signals, noted by the handler and handled after the next wait.
int g_sig_pipe[2] = {-1, -1};
volatile sig_atomic_t g_term_noted = 0;
volatile sig_atomic_t g_chld_noted = 0;
volatile sig_atomic_t g_term_sender = 0;

bool in_process0() { return OwnProcessId == IPC_TIMER && g_pid0 != 0 && getpid() == g_pid0; }

// The module process itself, not a control process or program it forked (those inherit its globals).
bool in_module_process() {
  return OwnProcessId > IPC_TIMER && OwnProcessId <= MAX_IPC_ID && a1Pid[OwnProcessId] == getpid();
}

void set_title(const char *name) {
  if (g_title != nullptr) strncpy(g_title, name, g_title_len);
}

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void ignore_sigterm() { set_disposition(SIGTERM, SIG_IGN); }

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A module process on its way out removes its own queue, and process 0's when process 0 has ended
// without removing it (killed). Safe in a signal handler.
void leave_queues() {
  if (!in_module_process()) return;
  if (g_own_fifo[0] != '\0') unlink(g_own_fifo);
  if (g_fifo0[0] != '\0' && getppid() != a1Pid[IPC_TIMER]) unlink(g_fifo0);
}

// The end of a module process on SIGTERM (safe in a signal handler): process 0 is told when asked
// and while it is still the parent (once it has ended, its pid may name another process); the
// module's queue is removed (and process 0's, when process 0 is gone); the process ends with status 0.
[[noreturn]] void end_child(bool tell_process0) {
  ignore_sigterm();
  if (tell_process0 && a1Pid[IPC_TIMER] > 0 && getppid() == a1Pid[IPC_TIMER]) kill(a1Pid[IPC_TIMER], SIGTERM);
  leave_queues();
  _exit(0);
}

void processes_note_signal(int sig, siginfo_t *info, void *) {
  if (sig == SIGPIPE) return;  // a write to a queue without a reader fails with an error instead
  const int saved = errno;
  if (!in_process0()) {
    if (sig == SIGTERM) {
      // From process 0 itself: it is stopping every child, and need not be told.
      if (info != nullptr && info->si_pid == a1Pid[IPC_TIMER] && a1Pid[IPC_TIMER] > 0) end_child(false);
      processes_end_child_on_sigterm();
    }
    errno = saved;
    return;
  }
  if (sig == SIGTERM) {
    g_term_sender = info != nullptr ? info->si_pid : 0;
    g_term_noted = 1;
  } else if (sig == SIGCHLD) {
    g_chld_noted = 1;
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

void drain_signal_pipe() {
  char b[64];
  while (g_sig_pipe[0] >= 0 && read(g_sig_pipe[0], b, sizeof b) > 0) {
  }
}

void log_child_end(uint8_t row, pid_t pid, int status) {
  error_report(7, 1, "The child <%s> [pid: %d] was exited with the status %d", get_proc_name(row), pid, status);
}

// The child that asked for the stop (SIGTERM to process 0): a child that then ended normally made
// an ordinary stop, said plainly; any other end is logged as a child's end.
void log_stop_reason(uint8_t row, pid_t pid, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    debug_report(7, "%s %s(): <%s> [pid: %d] asked for the stop", SRC, "processes_stop", get_proc_name(row), pid);
  } else {
    log_child_end(row, pid, status);
  }
}

// Rows' processes killed at the stop that the kernel kept beyond PROCESS_KILL_GRACE_MS (held in a
// wait that SIGKILL does not end: a file system whose server has read the request and never
// answers). Process 0 went on without them: each is collected by its pid, without waiting, at every
// later collection (collect_left), so that none stays a zombie while process 0 runs. Once process 0
// has ended, the kernel's init (or the nearest subreaper) collects it: that is why nothing waits for
// it.
pid_t a1LeftPid[NOF_IPC_IDS];

void collect_left() {
  for (pid_t &pid : a1LeftPid) {
    if (pid <= 0) continue;
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    // Collected, or no child of this process: its pid is not to be waited for again (it may name
    // another process by now).
    if (r == pid || (r < 0 && errno == ECHILD)) pid = 0;
  }
}

// Collects every row's child that has ended, each by its pid and without waiting (never "any
// child": the steps of process 0's undo are its children too, collected by their own pids, see
// outside_program.h); logs each when `log_all` is set, else only the one whose pid is `reason` (the
// child that asked for the stop). Returns the number collected.
int collect_ended(bool log_all, pid_t reason) {
  collect_left();
  int n = 0;
  for (uint8_t row = 1; row < NOF_IPC_IDS; ++row) {
    const pid_t pid = a1Pid[row];
    if (pid <= 0) continue;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) continue;
    if (log_all) {
      log_child_end(row, pid, status);
    } else if (pid == reason) {
      log_stop_reason(row, pid, status);
    }
    a1Pid[row] = 0;
    ++n;
  }
  return n;
}

// Collects the rows' children as they end, woken by SIGCHLD through the signal pipe, until the
// `running` ones have all ended or bound_ms have passed. Returns how many still run.
int await_rows(int running, int bound_ms, pid_t reason) {
  const uint64_t end = monotonic_ms() + static_cast<uint64_t>(bound_ms);
  while (running > 0) {
    running -= collect_ended(false, reason);
    const uint64_t now = monotonic_ms();
    if (running <= 0 || now >= end) break;
    const uint64_t left = end - now;
    pollfd p{g_sig_pipe[0], POLLIN, 0};
    poll(&p, 1, left < STOP_POLL_MS ? static_cast<int>(left) : STOP_POLL_MS);
    drain_signal_pipe();
  }
  return running;
}

void remove_semaphore() {
  if (g_sem < 0) return;
  semctl(g_sem, 0, IPC_RMID);
  g_sem = -1;
}

// Process 0's stop: every child it forked is asked to end at once (SIGTERM) and all are awaited
// together for at most PROCESS_STOP_WAIT_MS; those still running then are killed, all at once, and
// awaited together for at most PROCESS_KILL_GRACE_MS. A child the kernel keeps beyond that is left
// to it (logged, its row cleared, collected later without waiting): process 0 goes on with its end.
// The queues of every forked row and process 0's own are removed. `reason` is the child whose end
// started the stop (its end is logged when it is collected here), or 0.
void stop_all(pid_t reason) {
  processes_ignore_group_signals();
  remove_rcv_msg_queue(IPC_TIMER);
  // The ends of the first children do not interrupt the signalling of the others: their SIGCHLD
  // waits until every child has been asked.
  sigset_t chld;
  sigset_t before;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &before);
  int running = 0;
  for (uint8_t row = 1; row < NOF_IPC_IDS; ++row) {
    if (a1Pid[row] <= 0) continue;
    kill(a1Pid[row], SIGTERM);
    ++running;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  running = await_rows(running, PROCESS_STOP_WAIT_MS, reason);
  for (uint8_t row = 1; row < NOF_IPC_IDS && running > 0; ++row) {
    const pid_t pid = a1Pid[row];
    if (pid <= 0) continue;
    error_report(7, 0, "%s %s(): The child <%s> [pid: %d] did not end within %d ms, killed", SRC, "processes_stop",
                 get_proc_name(row), pid, PROCESS_STOP_WAIT_MS);
    kill(pid, SIGKILL);
  }
  running = await_rows(running, PROCESS_KILL_GRACE_MS, reason);
  for (uint8_t row = 1; row < NOF_IPC_IDS && running > 0; ++row) {
    const pid_t pid = a1Pid[row];
    if (pid <= 0) continue;
    error_report(7, 0, "%s %s(): The child <%s> [pid: %d] did not end within %d ms of its kill: left to the kernel",
                 SRC, "processes_stop", get_proc_name(row), pid, PROCESS_KILL_GRACE_MS);
    // Cleared: a second pass of the stop (a child's end, then the exit) does not wait for it again.
    a1LeftPid[row] = pid;
    a1Pid[row] = 0;
  }
  char path[FIFO_PATH_SIZE];
  for (uint8_t row = 1; row < NOF_IPC_IDS; ++row) {
    if (!a1boForked[row]) continue;
    remove_rcv_msg_queue(row);  // closes it where process 0 holds it
    if (fifo_path_of(row, path, sizeof path) == 0) unlink(path);
  }
  remove_semaphore();
  // Once: the stop may be reached twice (a child's end, then the exit).
  void (*hook)() = g_end_hook;
  g_end_hook = nullptr;
  if (hook != nullptr) hook();
  // A child left to the kernel that has ended meanwhile (the undo may take a while) is collected
  // now; the stop at the exit looks once more.
  collect_left();
}

void processes_exit_handler() {
  if (in_process0()) {
    stop_all(static_cast<pid_t>(g_term_sender));
  } else {
    leave_queues();
  }
  deinit_messages();
}

}  // namespace

void processes_on_end(void (*hook)()) { g_end_hook = hook; }

void processes_ignore_group_signals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD) continue;
    set_disposition(sig, SIG_IGN);  // fails only for the C library's own real-time signals
  }
}

namespace {

// SIGTERM in process 0: the application ends; the exit handler stops the children.
void processes_on_sigterm() {
  processes_ignore_group_signals();
  exit(0);
}

// A child ended by itself: it is logged, all others are stopped. Process 0 then ends at its next
// wait on its closed queue.
void processes_on_sigchld() {
  if (collect_ended(true, 0) == 0) return;
  error_report(7, 1, "Clean up the kerdosem ...");
  stop_all(0);
  deinit_messages();
}

// Runs after every wait of process 0's loop.
void after_wait() {
  drain_signal_pipe();
  if (g_term_noted) processes_on_sigterm();
  if (g_chld_noted) {
    g_chld_noted = 0;
    processes_on_sigchld();
  }
}

[[noreturn]] void run_child(uint8_t row) {
  // The fork placed the child on process 0's CPU; from there it may go anywhere again, and so may
  // the threads and processes its init makes.
  back_to_start_cpus();
  const pid_t self = getpid();
  OwnProcessId = row;
  a1Pid[row] = self;
  // The ends of the module's own children are its own business.
  set_disposition(SIGCHLD, SIG_DFL);
  set_title(g_table[row].pcName);
  close(g_sig_pipe[0]);
  close(g_sig_pipe[1]);
  g_sig_pipe[0] = g_sig_pipe[1] = -1;
  // Process 0 made this child's queue and a descriptor for the report (and the FIFO paths); the
  // descriptors of process 0's own queue are closed, not only forgotten: a child holding it open
  // would keep it readable after process 0 ended, and sends to it would block.
  take_over_child_queues(row, IPC_TIMER, g_to_process0);
  if (!g_child_queue_prepared) create_rcv_msg_queue(row);
  if (g_table[row].fpInit != nullptr) g_table[row].fpInit();

  LX_MSG_TYPE *m = create_msg(MSG_PROCESS_CREATED, PROCESS_CREATED_BODY);
  put_be32(m->abBody, static_cast<uint32_t>(self));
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
    rcv_msg_extended(IPC_TIMER, &m, fds, -1);
    // The handler notes the signal before it writes to the pipe: without a note the pipe is empty.
    if (g_term_noted || g_chld_noted) drain_signal_pipe();
    if (g_term_noted) processes_on_sigterm();
    if (g_chld_noted) {
      g_chld_noted = 0;
      if (collect_ended(true, 0) > 0) {
        release_msg(&m);
        error_report(7, 3, "%s %s(): start-up stopped while waiting for <%s> to report", SRC, "create_single_process",
                     get_proc_name(row));
      }
    }
    if (m != nullptr) return m;
  }
}

void create_single_process(uint8_t row) {
  // A module process ends with process 0, also when process 0 is killed: it is sent SIGTERM, which
  // takes it out the usual way (its queue removed, process 0's too).
  fflush(nullptr);
  // What the child needs first is made here, where the code and pages for it are at hand: in the
  // child each of them would first cost page faults.
  if (fifo_path_of(row, g_own_fifo, sizeof g_own_fifo) != 0) g_own_fifo[0] = '\0';
  g_child_queue_prepared = prepare_child_queue(row);
  const pid_t pid = fork_tied_to_owner(SIGTERM);
  if (pid < 0) error_report(7, 3, "%s %s(): Error on fork", SRC, "create_single_process");
  if (pid == 0) run_child(row);
  let_go_child_queue(row);
  a1Pid[row] = pid;
  a1boForked[row] = true;
  LX_MSG_TYPE *m = wait_for_report(row);
  const uint16_t type = msg_type(m);
  release_msg(&m);
  if (type != MSG_PROCESS_CREATED) {
    error_report(7, 3, "%s %s(): Synchronization error at startup, wMsgTyp: %d", SRC, "create_single_process", type);
  }
}

}  // namespace

pid_t fork_tied_to_owner(int signal_on_owner_end) {
  const pid_t owner = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The owner may have died between the fork and the request: then the child is an orphan already
  // and no signal would come.
  if (prctl(PR_SET_PDEATHSIG, signal_on_owner_end) != 0 || getppid() != owner) _exit(1);
  return 0;
}

void processes_end_child_on_sigterm() { end_child(true); }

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
  memset(a1boForked, 0, sizeof a1boForked);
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
  // Before the forks: a child that ends during the start-up stops it.
  install(SIGCHLD, "Cannot install SIGCHLD handler!");
  // Registered before the forks, so that a start-up that fails stops the children forked so far.
  if (atexit(processes_exit_handler) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Cannot install process exit handler!");
  }

  g_sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (g_sem < 0) error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Creating of the child synchro semaphore failed");
  if (semctl(g_sem, 0, SETVAL, 0) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Initialization of the child synchro semaphore failed");
  }

  if (fifo_path_of(IPC_TIMER, g_fifo0, sizeof g_fifo0) != 0) g_fifo0[0] = '\0';
  g_to_process0 = open_own_queue_for_children(IPC_TIMER);
  keep_to_one_cpu();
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

  back_to_start_cpus();
  if (g_to_process0 >= 0) close(g_to_process0);
  g_to_process0 = -1;
  let_go_child_queues();
  g_own_fifo[0] = '\0';
  sembuf release{0, PROCESS_RELEASE_UNITS, 0};
  if (semop(g_sem, &release, 1) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Releasing of the child synchro semaphore failed");
  }
  if (semctl(g_sem, 0, IPC_RMID) != 0) {
    error_report(7, 3, "%s %s(): %s", SRC, "start_processes", "Clean up of the child synchro semaphore failed");
  }
  g_sem = -1;
  debug_report(5, "%s %s(): process 0 and its %d module processes started", SRC, "start_processes", started);

  timer_watch(g_sig_pipe[0], after_wait);
  table[IPC_TIMER].fpMain();

  processes_ignore_group_signals();
  debug_report(1, "base terminating");
}
