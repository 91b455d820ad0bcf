// One appcore per root: the lock of the sandbox root (the device's root on the device), and taking
// back what an instance that ended without its end left there.
//
// The lock is an flock of the file "/var/run/appcore.lock" of the root. Process 0 takes it first
// thing, before any queue, keeper or module; its keeper inherits the descriptor (one lock, two
// holders), so the lock is held while process 0 runs and until the keeper's undo has ended. Every
// other process forked from process 0 closes it (keeper.h), and no program gets it (close-on-exec):
// a module process that outlived process 0 and the keeper would otherwise hold the root. The file
// is never removed, so that two starts always lock the same file. While an instance runs it holds
// the pid of the holder (process 0, or its keeper once process 0 has ended) as decimal text and a
// line end; it is emptied once the instance's changes have all been taken back, so a pid found in
// it at a start is of an instance that ended without its end.
#pragma once

#include <string>

struct PROCESS_TABLE_ENTRY_TYPE;

// Takes the lock, or ends the program (exit status 1) when another appcore holds it, with
// "appcore: the root <ROOT> is in use by appcore with pid <PID>; not started" on standard error and
// in the system log, before it changed anything. Then, when the instance before ended without its
// end (a pid in the file, or a journal of changes), takes back what it left (root_take_back) before
// anything is brought up. The file then holds this process's pid.
void root_lock_take();

// The holder's pid in the lock file's text: the decimal digits of its first line, or "?" when it
// holds none (a holder that has not written its pid yet, a file that is not ours).
std::string root_lock_holder_of(const std::string &text);

// In the keeper once process 0 has ended: the file names the keeper as the holder.
void root_lock_hold_in_keeper();
// Everything of the instance is taken back: the file emptied (the lock still held).
void root_lock_clear();
// In a process forked from process 0 that is not its keeper: the descriptor closed.
void root_lock_drop();

// Takes back what an instance of the application left in the root and the network: the undo of the
// journal (network changes, settings, mounts) and the queues of the module table, process 0's and
// those of the rows `table` forks, and of every other row those that nobody reads any more (a queue
// with a reader belongs to a living outside program). table NULL: no row is known forked. Logs one
// line for each kind with its count.
void root_take_back(const PROCESS_TABLE_ENTRY_TYPE *table);
