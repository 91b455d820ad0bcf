#include "common_lib/program_record.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstddef>

namespace {

PROGRAM_STARTER_FN g_starter = start_ctrl_process;

// Control processes that may not have ended yet when their record let them go (an end report that
// was not known to be the program's own, a record started again): collected by the record calls
// that follow, never waited for.
constexpr std::size_t MAX_LATE = 32;
pid_t g_late[MAX_LATE];
std::size_t g_nof_late = 0;

// True when pid is no child of ours (any more): collected now or never ours.
bool collect_now(pid_t pid) {
  for (;;) {
    const pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == 0) return false;
    if (got < 0 && errno == EINTR) continue;
    return true;
  }
}

void collect_late() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < g_nof_late; ++i) {
    if (!collect_now(g_late[i])) g_late[kept++] = g_late[i];
  }
  g_nof_late = kept;
}

void collect_later(pid_t pid) {
  if (pid <= 0 || collect_now(pid)) return;
  if (g_nof_late == MAX_LATE) {
    // Each of them was told its end already; the oldest is waited for rather than forgotten.
    wait_child(g_late[0]);
    for (std::size_t i = 1; i < g_nof_late; ++i) g_late[i - 1] = g_late[i];
    --g_nof_late;
  }
  g_late[g_nof_late++] = pid;
}

// tGivenUp of a run given up before its program's pid was known.
constexpr pid_t GIVEN_UP_PID_UNKNOWN = -1;

// The programs of given-up runs (of every record) whose reports may still come, beside the
// record's own note: an owner may clear a record that held a given-up run (a test's area at the
// next test) while the run's reports are still on the way. Each is forgotten with its end report,
// when its pid is a control process's child again (reused), or, the oldest first, when the table is
// full.
constexpr std::size_t MAX_GIVEN_UP = 32;
pid_t g_given_up[MAX_GIVEN_UP];
std::size_t g_nof_given_up = 0;

bool forget_given_up(pid_t pid) {
  for (std::size_t i = 0; i < g_nof_given_up; ++i) {
    if (g_given_up[i] != pid) continue;
    for (std::size_t j = i + 1; j < g_nof_given_up; ++j) g_given_up[j - 1] = g_given_up[j];
    --g_nof_given_up;
    return true;
  }
  return false;
}

bool is_given_up(pid_t pid) {
  for (std::size_t i = 0; i < g_nof_given_up; ++i) {
    if (g_given_up[i] == pid) return true;
  }
  return false;
}

void note_given_up(pid_t pid) {
  if (pid <= 1 || is_given_up(pid)) return;
  if (g_nof_given_up == MAX_GIVEN_UP) forget_given_up(g_given_up[0]);
  g_given_up[g_nof_given_up++] = pid;
}

// The signal (0: none, the children are only looked for) to every child of parent; returns one of
// them, 0 when it has none. A control process has one child, its program, which need not end with
// its control process when it ignores the signal it then gets. With `group`, the signal goes to the
// group each child leads, so that what the program started goes with it, as when a reported program
// is signalled; until the group is made (by the child or its control process, before the start
// report) the child has started nothing and the child alone gets it.
pid_t signal_children_of(pid_t parent, int signal, bool group = false) {
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (const dirent *e = readdir(d)) {
    char *end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || !process_is_child_of(static_cast<pid_t>(pid), parent)) continue;
    const auto child = static_cast<pid_t>(pid);
    if ((group && kill(-child, signal) == 0) || kill(child, signal) == 0) found = child;
  }
  closedir(d);
  return found;
}

// The record cleared: its run is given up while the reports of its program (pid, or 0 when not
// known) may still come. They are dropped, also after a restart through the record.
void give_up(PROGRAM_RECORD_TYPE *r, pid_t program) {
  *r = {};
  r->tGivenUp = program > 0 ? program : GIVEN_UP_PID_UNKNOWN;
  note_given_up(program);
}

// True (the given-up run forgotten) for the end report of a given-up run: one that names its
// program, or, before a start report of the record's next run was taken, any end report when the
// record gave up a run whose program's pid is not known, or when the report names none (pid 0). A
// control process sends its start report before its end report, and a given-up control process that
// was collected sent all of its reports before the next one was started: the next run's end comes
// after its start.
bool given_up_run_ended(PROGRAM_RECORD_TYPE *r, pid_t pid) {
  const bool named = pid > 1 && (forget_given_up(pid) || pid == r->tGivenUp);
  // A program of the table that the record's own note does not name (the record was cleared since,
  // or gave up another run): that note stays.
  if (named && pid != r->tGivenUp) return true;
  const bool before_next_start =
      r->tGivenUp != 0 && r->tProgram == 0 && (pid == 0 || r->tGivenUp == GIVEN_UP_PID_UNKNOWN);
  if (!named && !before_next_start) return false;
  r->tGivenUp = 0;
  return true;
}

// The start report is taken: the given-up run's reports are all in (they came first).
bool take_program(PROGRAM_RECORD_TYPE *r, pid_t pid) {
  r->tProgram = pid;
  r->tGivenUp = 0;
  if (r->iStopSignal != 0) {
    program_signal(r, r->iStopSignal);
    r->iStopSignal = 0;
  }
  return true;
}

// The end report of the run that the record holds: the control process collected, the record
// cleared. False (nothing changed) while the reported program still runs under a control process
// of ours: that process reports only the end of what it collected, and the wait for it would block
// until the program ends.
bool end_of_run(PROGRAM_RECORD_TYPE *r) {
  if (r->tProgram > 1 && process_is_child_of(r->tCtrl, getpid()) && process_is_child_of(r->tProgram, r->tCtrl)) {
    return false;
  }
  if (r->tProgram != 0) {
    // The report of the program the control process started: that process ends right after it.
    wait_child(r->tCtrl);
  } else {
    collect_later(r->tCtrl);
  }
  *r = {};
  collect_late();
  return true;
}

}  // namespace

pid_t program_start(PROGRAM_RECORD_TYPE *r, const CTRL_PROCESS_TYPE *c) {
  program_release(r);
  r->tCtrl = g_starter(c);
  r->boGroup = c->boOwnGroup != 0;
  return r->tCtrl;
}

pid_t program_start_spawn(PROGRAM_RECORD_TYPE *r, SPAWN_TYPE *d) {
  program_release(r);
  r->tCtrl = spawn_ctrl_proc_with_execvp(nullptr, d);
  return r->tCtrl;
}

bool program_started(PROGRAM_RECORD_TYPE *r, pid_t pid) {
  if (pid <= 1) return false;
  const bool awaited = r->tCtrl > 0 && r->tProgram == 0;
  // The control process's child, even with the pid of a program given up before (the pid reused).
  if (awaited && process_is_child_of(pid, r->tCtrl)) {
    forget_given_up(pid);
    return take_program(r, pid);
  }
  // A given-up run's start: its end report follows.
  if (pid == r->tGivenUp || is_given_up(pid)) return false;
  // A program that ended at once is gone (collected by its control process) before its start report
  // is read: its end report follows. Any other process is no program of ours.
  if (!(kill(pid, 0) != 0 && errno == ESRCH)) return false;
  if (r->tGivenUp == GIVEN_UP_PID_UNKNOWN) {
    // The given-up run's program, gone: its start report comes before any of the next run's.
    r->tGivenUp = pid;
    note_given_up(pid);
    return false;
  }
  return awaited && take_program(r, pid);
}

bool program_signal(const PROGRAM_RECORD_TYPE *r, int signal) {
  if (r->tProgram <= 1 || !process_is_child_of(r->tProgram, r->tCtrl)) return false;
  return kill(r->boGroup ? -r->tProgram : r->tProgram, signal) == 0;
}

bool program_stop(PROGRAM_RECORD_TYPE *r, int signal) {
  if (r->tCtrl <= 0) return false;
  if (r->tProgram != 0) return program_signal(r, signal);
  r->iStopSignal = signal;
  return false;
}

void program_kill(PROGRAM_RECORD_TYPE *r) {
  if (r->tCtrl <= 0) return;
  pid_t program = r->tProgram;
  if (!program_signal(r, SIGKILL) && process_is_child_of(r->tCtrl, getpid())) {
    const pid_t child = signal_children_of(r->tCtrl, SIGKILL, r->boGroup);
    // Not forked yet (or its program ended already): the control process goes before it starts
    // anything.
    if (child == 0) kill(r->tCtrl, SIGKILL);
    if (program == 0) program = child;
  }
  wait_child(r->tCtrl);
  give_up(r, program);
}

void program_end_with_owner(PROGRAM_RECORD_TYPE *r) {
  if (r->tCtrl <= 0) return;
  program_signal(r, SIGTERM);  // first: once its control process is gone it is nobody's child
  if (process_is_child_of(r->tCtrl, getpid())) kill(r->tCtrl, SIGTERM);
  wait_child(r->tCtrl);
  *r = {};
}

bool program_ended(PROGRAM_RECORD_TYPE *r, pid_t pid) {
  if (pid <= 1 || given_up_run_ended(r, pid)) return false;
  if (r->tCtrl <= 0 || (r->tProgram != 0 && pid != r->tProgram)) return false;
  return end_of_run(r);
}

bool program_ended_without_pid(PROGRAM_RECORD_TYPE *r) {
  if (given_up_run_ended(r, 0) || r->tCtrl <= 0) return false;
  return end_of_run(r);
}

bool program_reaped(PROGRAM_RECORD_TYPE *r) {
  collect_late();
  if (r->tCtrl <= 0) return true;  // a run given up before stays so: its reports may still come
  if (!collect_now(r->tCtrl)) return false;
  *r = {};
  return true;
}

void program_release(PROGRAM_RECORD_TYPE *r) {
  collect_late();
  if (r->tCtrl <= 0) return;  // nothing runs (a run given up before stays so)
  if (r->tProgram == 0 && process_is_child_of(r->tCtrl, getpid())) {
    r->tProgram = signal_children_of(r->tCtrl, 0);
    // A stop asked for before the start report still reaches the program.
    if (r->iStopSignal != 0) program_signal(r, r->iStopSignal);
  }
  const pid_t program = r->tProgram;
  collect_later(r->tCtrl);
  give_up(r, program);
}

void program_set_starter(PROGRAM_STARTER_FN starter) { g_starter = starter != nullptr ? starter : start_ctrl_process; }

pid_t program_starter_forking_nothing(const CTRL_PROCESS_TYPE *) { return getpid(); }
