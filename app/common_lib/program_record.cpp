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

// SIGKILL to every child of parent (a control process has one: its program, which need not end
// with its control process when it ignores the signal it then gets); with `group`, to the group
// each child leads, so that what the program started goes with it, as when a reported program is
// signalled. Until the group is made (by the child or its control process, before the start
// report) the child has started nothing and the child alone is killed. Returns how many.
unsigned kill_children_of(pid_t parent, bool group) {
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  unsigned n = 0;
  while (const dirent *e = readdir(d)) {
    char *end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || !process_is_child_of(static_cast<pid_t>(pid), parent)) continue;
    const auto child = static_cast<pid_t>(pid);
    if ((group && kill(-child, SIGKILL) == 0) || kill(child, SIGKILL) == 0) ++n;
  }
  closedir(d);
  return n;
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
  if (r->tCtrl <= 0 || r->tProgram != 0 || pid <= 1) return false;
  // A program that ended at once is gone (collected by its control process) before its start report
  // is read: its end report follows. Any other process is no program of ours.
  if (!process_is_child_of(pid, r->tCtrl) && !(kill(pid, 0) != 0 && errno == ESRCH)) return false;
  r->tProgram = pid;
  if (r->iStopSignal != 0) {
    program_signal(r, r->iStopSignal);
    r->iStopSignal = 0;
  }
  return true;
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
  if (!program_signal(r, SIGKILL) && process_is_child_of(r->tCtrl, getpid()) &&
      kill_children_of(r->tCtrl, r->boGroup) == 0) {
    // Not forked yet: the control process goes before it starts anything.
    kill(r->tCtrl, SIGKILL);
  }
  wait_child(r->tCtrl);
  *r = {};
}

void program_end_with_owner(PROGRAM_RECORD_TYPE *r) {
  if (r->tCtrl <= 0) return;
  program_signal(r, SIGTERM);  // first: once its control process is gone it is nobody's child
  if (process_is_child_of(r->tCtrl, getpid())) kill(r->tCtrl, SIGTERM);
  wait_child(r->tCtrl);
  *r = {};
}

bool program_ended(PROGRAM_RECORD_TYPE *r, pid_t pid) {
  if (r->tCtrl <= 0 || pid <= 1 || (r->tProgram != 0 && pid != r->tProgram)) return false;
  return program_ended_without_pid(r);
}

bool program_ended_without_pid(PROGRAM_RECORD_TYPE *r) {
  if (r->tCtrl <= 0) return false;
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

bool program_reaped(PROGRAM_RECORD_TYPE *r) {
  collect_late();
  if (r->tCtrl > 0 && !collect_now(r->tCtrl)) return false;
  *r = {};
  return true;
}

void program_release(PROGRAM_RECORD_TYPE *r) {
  collect_late();
  collect_later(r->tCtrl);
  *r = {};
}

void program_set_starter(PROGRAM_STARTER_FN starter) { g_starter = starter != nullptr ? starter : start_ctrl_process; }

pid_t program_starter_forking_nothing(const CTRL_PROCESS_TYPE *) { return getpid(); }
