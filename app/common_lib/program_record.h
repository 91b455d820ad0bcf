// The record of one outside program that a module runs under a control process (spawn.h), kept in
// the module's own state (one record per program it may run at a time).
//
// The control process reports the program's start with the program's pid and its end with the pid
// and the raw wait status, as events of the owner's message family. The record keeps what the owner
// may act on:
//
//   program_start    forks the control process (through the one starter of the process)
//   program_started  the start report: its pid is taken only when it is the program of the record's
//                    control process (a pid above 1 and that process's child, or no process at all
//                    any more when the program ended at once); signals go to it only while it is
//                    that child, so that no pid a message makes up ever gets one
//   program_stop     the stop signal to the reported program; asked before the start report, it is
//                    sent as soon as the report is taken
//   program_kill     the end of a stop guard: SIGKILL, and the control process reaped at once
//   program_ended    the end report: only for the reported program (or, before any start report
//                    was taken, any pid above 1); the control process is reaped, the record cleared
//   program_reaped   the control process collected without waiting, for an owner that dropped the
//                    reports (it was not listening): true once nothing runs any more
//   program_release  the run given up: the record cleared, the control process collected later
//
// A run given up (program_kill, program_release, or program_start on a record that still holds a
// run) may still report: its control process sent its reports before it was collected, or sends
// them later. To tell which, the record stops the control process of a run whose start report it
// has not taken and looks at it. One that has not forked its program yet is killed: a run given up
// before its program started never starts it and sends nothing. Otherwise the record keeps the
// program of that run (the reported one, else the control process's child), and so does a table of
// the process for owners that clear a record meanwhile (a test's area at the next test). The
// reports of that program are dropped, also once the owner has started the next run through the
// record, whose control process reports after them. A program whose pid is the new control
// process's child is the new run's, even where the pid is that of a given-up program (reused), and
// so is a program named by a start report after the given-up one's start report came (the given-up
// end report, which comes before, never came). Where the given-up program had ended and was
// collected before its pid was known, its control process is killed at once (only its end report
// was left to send): the first start report that names no child of the next run's control process
// is that run's (its end report then goes by the pid), and so is an end report before the next
// run's start report. What a control process collected before the next run started has sent all it
// ever will once that run's start report is taken: the table forgets its program then.
//
// A stop is guarded by the owner's own timer (one timer per instance, as each owner keeps its
// timers): the owner calls program_stop, starts its guard, and when the guard runs out before the
// end report, calls program_kill and goes on as if the program had ended. The end report that
// still comes then finds no program and is dropped.
//
// The record logs nothing: each owner logs refused reports with its own texts.
//
// Use:
//   PROGRAM_RECORD_TYPE tRun;                         // in the instance
//   program_start(&tRun, &c);                         // c: the CTRL_PROCESS_TYPE of the program
//   started event:  if (!program_started(&tRun, pid)) log and drop
//   stop:           program_stop(&tRun, SIGTERM); start the guard timer
//   guard expiry:   program_kill(&tRun); report the end
//   ended event:    if (!program_ended(&tRun, pid)) log and drop; else evaluate the status
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common_lib/spawn.h"

struct PROGRAM_RECORD_TYPE {
  pid_t tCtrl;      // the control process; 0: none runs
  pid_t tProgram;   // the program as its control process reported it; 0: not reported (yet)
  int iStopSignal;  // a stop asked for before the start report: sent with the report; 0: none
  bool boGroup;     // the program leads a process group of its own: signals go to the group
  pid_t tGivenUp;   // the program of a run given up whose reports may still come (dropped); -1: a
                    // run whose start report is on the way with a pid not known; 0: none
  uint32_t dwRun;   // the run's number among the runs the records of the process started
};

// Forks the program's control process with the process's starter and keeps its pid; the record
// starts empty otherwise. A run the record still held is given up (program_release); the reports of
// a given-up run are dropped. Returns the control process's pid (what the starter returned).
pid_t program_start(PROGRAM_RECORD_TYPE *r, const CTRL_PROCESS_TYPE *c);

// The same for a start descriptor (spawn.h) run by the standard supervision of
// spawn_ctrl_proc_with_execvp, whose callbacks report as the owner chose.
pid_t program_start_spawn(PROGRAM_RECORD_TYPE *r, SPAWN_TYPE *d);

// A control process runs for the record (from the start to the end report, program_kill or
// program_reaped).
inline bool program_running(const PROGRAM_RECORD_TYPE *r) { return r->tCtrl > 0; }
// The program's pid was reported and taken.
inline bool program_reported(const PROGRAM_RECORD_TYPE *r) { return r->tProgram > 0; }

// The start report naming pid: false (nothing changed but what the record knows of a given-up
// run) unless a control process runs, no program was taken yet and pid is that control process's
// child (or has ended already: no process has the pid, and it is not a given-up run's program).
// A stop asked for meanwhile is sent now.
bool program_started(PROGRAM_RECORD_TYPE *r, pid_t pid);

// Sends signal to the reported program while it is the control process's child; true when sent.
// Nothing is ever sent to a pid of 1 or below.
bool program_signal(const PROGRAM_RECORD_TYPE *r, int signal);

// The stop: the signal to the reported program, or, before the start report, kept and sent with
// it. True when the signal was sent now. Without a control process nothing happens.
bool program_stop(PROGRAM_RECORD_TYPE *r, int signal);

// The stop guard ran out: SIGKILL to the program (while it is not reported, to the control
// process's child, or to the control process itself when it runs none: before it forked one, or
// after it collected it), the control process reaped, the run given up: its reports that still come
// are dropped.
void program_kill(PROGRAM_RECORD_TYPE *r);

// The end report naming pid: false (nothing changed but what the record knows of a given-up run)
// unless a control process runs and pid is the reported program (any pid above 1 while none was
// reported, except a given-up run's), and that program no longer runs. Otherwise the control
// process, which ends right after its report, is reaped (without waiting when no program was
// reported: the end then cannot be told from a made-up one) and the record cleared.
bool program_ended(PROGRAM_RECORD_TYPE *r, pid_t pid);

// The end report of a family whose end report names no pid: the end of what the control process
// ran; false without a control process, and for the end of a given-up run (an end report before
// the next run's start report was taken). Otherwise as program_ended.
bool program_ended_without_pid(PROGRAM_RECORD_TYPE *r);

// Without waiting: true (record cleared) when no control process runs for the record any more.
bool program_reaped(PROGRAM_RECORD_TYPE *r);

// The owner itself ends: SIGTERM to the reported program and to the control process, which only
// supervises and goes at once; the control process waited for, the record cleared.
void program_end_with_owner(PROGRAM_RECORD_TYPE *r);

// The owner gives the run up without waiting for its end (its reports are no longer looked for):
// the record is cleared, the control process collected whenever it has ended; the run's reports
// that still come are dropped. A stop asked for before the start report goes to the control
// process's child now. A control process that runs no program (not forked yet, or collected
// already) is killed and collected at once: a program not started by then never is.
void program_release(PROGRAM_RECORD_TYPE *r);

// ---- the starter ----

using PROGRAM_STARTER_FN = pid_t (*)(const CTRL_PROCESS_TYPE *c);
// Tests and fuzz harnesses replace what forks the control processes of every record (NULL:
// start_ctrl_process again).
void program_set_starter(PROGRAM_STARTER_FN starter);
// A starter that forks nothing: the calling process stands for the control process. No wait takes
// it as a child, and only its own children pass as reported programs.
pid_t program_starter_forking_nothing(const CTRL_PROCESS_TYPE *c);
