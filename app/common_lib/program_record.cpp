#include "common_lib/program_record.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

namespace {

PROGRAM_STARTER_FN g_starter = start_ctrl_process;

// The runs the records of the process started so far; each run is numbered with the count at its
// start (PROGRAM_RECORD_TYPE::dwRun), compared modulo 2^32.
uint32_t g_runs = 0;

// ---- given-up runs ----

// tGivenUp of a run given up after its program ended unseen: its start report is on the way.
constexpr pid_t GIVEN_UP_PID_UNKNOWN = -1;

// The programs of given-up runs (of every record) whose reports may still come, beside the
// record's own note: an owner may clear a record that held a given-up run (a test's area at the
// next test) while the run's reports are still on the way.
//
// A control process sends its start report before its end report, and all it sent is in the
// owner's queue once it has been collected: ahead of everything a control process forked later
// sends. So an entry is forgotten with its end report; when a start report names its pid again
// after its own (its end report was lost: a later program has the pid); when its pid is a control
// process's child again (reused); when a record takes the start report of a run started after the
// entry's control process was collected (whatever of it has not come by then never does); or, the
// oldest first, when the table is full.
struct GIVEN_UP_TYPE {
  pid_t tProgram;
  pid_t tCtrl;         // its control process; 0: collected already when the entry was made
  bool boStartSeen;    // its start report was read or taken: only its end report may come
  bool boCollected;    // its control process was collected ...
  uint32_t dwRuns;     // ... when this many runs had been started
};
constexpr std::size_t MAX_GIVEN_UP = 32;
GIVEN_UP_TYPE g_given_up[MAX_GIVEN_UP];
std::size_t g_nof_given_up = 0;

GIVEN_UP_TYPE *find_given_up(pid_t pid) {
  for (std::size_t i = 0; i < g_nof_given_up; ++i) {
    if (g_given_up[i].tProgram == pid) return &g_given_up[i];
  }
  return nullptr;
}

void forget_given_up_at(std::size_t i) {
  for (std::size_t j = i + 1; j < g_nof_given_up; ++j) g_given_up[j - 1] = g_given_up[j];
  --g_nof_given_up;
}

bool forget_given_up(pid_t pid) {
  const GIVEN_UP_TYPE *g = find_given_up(pid);
  if (g == nullptr) return false;
  forget_given_up_at(static_cast<std::size_t>(g - g_given_up));
  return true;
}

void note_given_up(const GIVEN_UP_TYPE &entry) {
  if (entry.tProgram <= 1) return;
  if (GIVEN_UP_TYPE *g = find_given_up(entry.tProgram)) {
    *g = entry;
    return;
  }
  if (g_nof_given_up == MAX_GIVEN_UP) forget_given_up_at(0);
  g_given_up[g_nof_given_up++] = entry;
}

// Control process ctrl was collected: what it sent is ahead of the reports of every run started
// from now on.
void given_up_ctrl_collected(pid_t ctrl) {
  for (std::size_t i = 0; i < g_nof_given_up; ++i) {
    GIVEN_UP_TYPE &g = g_given_up[i];
    if (g.tCtrl != ctrl || g.boCollected) continue;
    g.boCollected = true;
    g.dwRuns = g_runs;
  }
}

// The start report of run `run` was taken: the given-up runs whose control processes were
// collected before it started have sent all they ever will, and it was read before.
void forget_given_up_before(uint32_t run) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < g_nof_given_up; ++i) {
    const GIVEN_UP_TYPE &g = g_given_up[i];
    if (g.boCollected && static_cast<int32_t>(run - g.dwRuns) > 0) continue;
    g_given_up[kept++] = g;
  }
  g_nof_given_up = kept;
}

// ---- collecting control processes ----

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
    given_up_ctrl_collected(pid);
    return true;
  }
}

// Waits for control process pid, which ends by itself right away (it was killed, or has only its
// end report left to send).
void collect_ending(pid_t pid) {
  wait_child(pid);
  given_up_ctrl_collected(pid);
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
    collect_ending(g_late[0]);
    for (std::size_t i = 1; i < g_nof_late; ++i) g_late[i - 1] = g_late[i];
    --g_nof_late;
  }
  g_late[g_nof_late++] = pid;
}

// ---- looking at a control process ----

// Stops control process ctrl (a child of ours), so that it can neither fork, collect nor report
// while the record looks at it, until SIGCONT or SIGKILL; returns once it is stopped or has ended
// (then it stays to be collected).
void hold(pid_t ctrl) {
  kill(ctrl, SIGSTOP);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(ctrl), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// True when process pid (held or ended, not collected yet) has collected a child. The kernel adds
// a child's page faults and processor times to its parent's counts when the parent collects it,
// and no process runs without a page fault. A control process collects its program and nothing
// else: with no program it has either not forked one yet, or collected it, after its start report.
bool collected_a_child(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[1024];
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *fields = read ? strrchr(line, ')') : nullptr;  // the name may hold any character
  if (fields == nullptr) return false;
  unsigned long cminflt = 0, cmajflt = 0;
  long cutime = 0, cstime = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  if (sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %lu %*u %lu %*u %*u %ld %ld", &cminflt, &cmajflt, &cutime,
             &cstime) != 4) {
    return false;
  }
  return cminflt != 0 || cmajflt != 0 || cutime != 0 || cstime != 0;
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

// ---- the record ----

// What is to come of a run given up.
struct GIVEN_UP_RUN_TYPE {
  pid_t tCtrl;
  pid_t tProgram;     // its program (0: none runs)
  bool boStartSeen;   // the program's start report was taken
  bool boStartAhead;  // no program runs, and the one it ran sent its start report (its pid not known)
};

// The record cleared: its run is given up while the reports it still sends come. They are dropped,
// also after a restart through the record. A run that sends nothing any more leaves the note of an
// earlier run as it was.
void give_up(PROGRAM_RECORD_TYPE *r, const GIVEN_UP_RUN_TYPE &run) {
  const pid_t before = r->tGivenUp;
  *r = {};
  if (run.tProgram > 1) {
    note_given_up({run.tProgram, run.tCtrl, run.boStartSeen, false, 0});
    // The table has the program; a start report with a pid not known is worth more here.
    r->tGivenUp = before == GIVEN_UP_PID_UNKNOWN ? before : run.tProgram;
  } else if (run.boStartAhead) {
    r->tGivenUp = GIVEN_UP_PID_UNKNOWN;
  } else {
    r->tGivenUp = before;
  }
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

// The start report is taken: the given-up runs' reports are all in (they came first).
bool take_program(PROGRAM_RECORD_TYPE *r, pid_t pid) {
  r->tProgram = pid;
  r->tGivenUp = 0;
  forget_given_up_before(r->dwRun);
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

// A new run of the record: the one it still held given up (program_release), the new one numbered.
void next_run(PROGRAM_RECORD_TYPE *r) {
  program_release(r);
  r->dwRun = ++g_runs;
}

}  // namespace

pid_t program_start(PROGRAM_RECORD_TYPE *r, const CTRL_PROCESS_TYPE *c) {
  next_run(r);
  r->tCtrl = g_starter(c);
  r->boGroup = c->boOwnGroup != 0;
  return r->tCtrl;
}

pid_t program_start_spawn(PROGRAM_RECORD_TYPE *r, SPAWN_TYPE *d) {
  next_run(r);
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
  if (GIVEN_UP_TYPE *g = find_given_up(pid)) {
    // A given-up run's start: its end report follows.
    if (!g->boStartSeen) {
      g->boStartSeen = true;
      return false;
    }
    // Its start came before, and its end, which would have come next, never did: the pid ended and
    // names a later program now.
    forget_given_up(pid);
    if (r->tGivenUp == pid) r->tGivenUp = 0;
  } else if (pid == r->tGivenUp) {
    return false;  // the record's own note of a program the table let go
  }
  if (r->tGivenUp == GIVEN_UP_PID_UNKNOWN) {
    // The start report of the run given up after its program had ended: it came before anything of
    // a run started after it. The control process was collected then.
    r->tGivenUp = pid;
    note_given_up({pid, 0, true, true, r->tCtrl > 0 ? r->dwRun - 1 : g_runs});
    return false;
  }
  // A program that ended at once is gone (collected by its control process) before its start report
  // is read: its end report follows. Any other process is no program of ours.
  if (!(kill(pid, 0) != 0 && errno == ESRCH)) return false;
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
  GIVEN_UP_RUN_TYPE run{r->tCtrl, r->tProgram, r->tProgram != 0, false};
  if (!program_signal(r, SIGKILL) && process_is_child_of(run.tCtrl, getpid())) {
    hold(run.tCtrl);
    const pid_t child = signal_children_of(run.tCtrl, SIGKILL, r->boGroup);
    if (child == 0) {
      // No program runs: it ended (collected by its control process, after its start report), or
      // it was not forked yet and never will be. The control process goes at once.
      run.boStartAhead = run.tProgram == 0 && collected_a_child(run.tCtrl);
      kill(run.tCtrl, SIGKILL);
    } else if (run.tProgram == 0) {
      run.tProgram = child;  // its control process reports its start (if not done yet) and its end
    }
    kill(run.tCtrl, SIGCONT);
  }
  give_up(r, run);
  collect_ending(run.tCtrl);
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
  GIVEN_UP_RUN_TYPE run{r->tCtrl, r->tProgram, r->tProgram != 0, false};
  bool ends_now = false;
  if (run.tProgram == 0 && process_is_child_of(run.tCtrl, getpid())) {
    hold(run.tCtrl);
    r->tProgram = run.tProgram = signal_children_of(run.tCtrl, 0);
    if (run.tProgram != 0) {
      // A stop asked for before the start report still reaches the program.
      if (r->iStopSignal != 0) program_signal(r, r->iStopSignal);
    } else {
      // No program runs: it was not forked yet (the run, given up before its program started, never
      // starts it), or it ended and was collected after its start report. Nothing the owner would
      // look for is to come: the control process goes at once.
      run.boStartAhead = collected_a_child(run.tCtrl);
      kill(run.tCtrl, SIGKILL);
      ends_now = true;
    }
    kill(run.tCtrl, SIGCONT);
  }
  give_up(r, run);
  if (ends_now) {
    collect_ending(run.tCtrl);
  } else {
    collect_later(run.tCtrl);
  }
}

void program_set_starter(PROGRAM_STARTER_FN starter) { g_starter = starter != nullptr ? starter : start_ctrl_process; }

pid_t program_starter_forking_nothing(const CTRL_PROCESS_TYPE *) { return getpid(); }
