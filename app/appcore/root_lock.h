// One appcore per root: the lock of the sandbox root (the device's root on the device), and taking
// back what an instance that ended without its end left there.
//
// The lock is an flock of the file "/var/run/appcore.lock" of the root. Process 0 takes it first
// thing, before any queue, keeper or module; its keeper inherits the descriptor (one lock, two
// holders), and so do the runners of its undo's steps, which end with it: the lock is held while
// process 0 runs and until the keeper's undo has ended or the keeper was killed. Every
// other process forked from process 0 closes it (keeper.h), and no program gets it (close-on-exec):
// a module process that outlived process 0 and the keeper would otherwise hold the root. The file
// is never removed, so that two starts always lock the same file. While an instance runs it holds
// the pid of the holder (process 0, or its keeper once process 0 has ended) as decimal text and a
// line end; it is emptied once the instance's changes have all been taken back, so a pid found in
// it at a start is of an instance that ended without its end.
//
// Beside it, an flock of the file "/var/run/appcore.run" that process 0 alone holds (its keeper
// never gets it, every other process forked from process 0 closes it as the root's): it tells a
// start a running process 0 from a keeper still taking back, without a pid that may be stale or
// reused. Process 0 takes it before the root's lock. A start that finds it held is refused; a start
// that gets it and finds the root's lock held waits for the keeper (root_keeper_wait_ms() at most)
// and then takes the root as after any instance. The file holds the pid of process 0's keeper (for
// the log of such a start), and is emptied with the lock file.
#pragma once

#include <cstdint>
#include <string>

#include "appcore/keeper.h"
#include "common_lib/net/netsys.h"

struct PROCESS_TABLE_ENTRY_TYPE;

// Takes the lock, or ends the program (exit status 1) when another appcore's process 0 holds it,
// with "appcore: the root <ROOT> is in use by appcore with pid <PID>; not started" on standard error
// and in the system log, before it changed anything. When only the keeper of an appcore that ended
// holds it, waits until the keeper has ended, for root_keeper_wait_ms() at most, logging the wait,
// and ends the program (status 1, logged) when the keeper is not through by then. Then, when the
// instance before ended without its end (a pid in the file, or a journal of changes), takes back
// what it left (root_take_back) before anything is brought up. The file then holds this process's
// pid.
void root_lock_take();

// How long a start waits for the keeper of the instance before it: the keeper's own bounds, at the
// same pace (netsys_undo_bound_ms). The keeper first waits for the application's other processes
// (KEEPER_REST_WAIT_MS), then runs its undo: it reads the journal and at its end takes out what it
// took back, each under the journal's lock (NETSYS_JOURNAL_LOCK_BOUND_MS), and its steps are short
// programs and calls, each stopped at its own time bound (NETSYS_UNDO_STEP_BOUND_MS) when it
// hangs; its groups of steps run side by side, and a group ends at its first step that reaches the
// bound: the bound is those waits and, with room to spare, five steps at their bound (70 s on the
// device). An undo takes well under a second when nothing hangs (the largest journals, thousands of
// ip notes taken back in batches, a few seconds); a keeper that takes longer than this is not
// ending soon, and a start that waited on would only run into a service manager's start timeout
// (90 s by default with systemd) without a word of why.
int root_keeper_wait_ms();

// In process 0 once its keeper runs: the run file names it.
void root_lock_note_keeper(int keeper_pid);

// The holder's pid in the lock file's text: the decimal digits of its first line, or "?" when it
// holds none (a holder that has not written its pid yet, a file that is not ours).
std::string root_lock_holder_of(const std::string &text);

// In the keeper once process 0 has ended: the file names the keeper as the holder.
void root_lock_hold_in_keeper();
// Everything of the instance is taken back: the files emptied (the lock still held).
void root_lock_clear();
// In a process forked from process 0 that is not its keeper: the descriptors closed.
void root_lock_drop();
// In the keeper's start: the descriptor of the run file closed (the root's lock kept).
void root_lock_drop_run();

// Takes back what an instance of the application left in the root and the network: the undo of the
// journal (network changes, settings, mounts) and the queues of the module table, process 0's and
// those of the rows `table` forks, and of every other row those that nobody reads any more (a queue
// with a reader belongs to a living outside program). table NULL: no row is known forked. Logs one
// line for each kind with its count.
void root_take_back(const PROCESS_TABLE_ENTRY_TYPE *table);
