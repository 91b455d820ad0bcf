// Process start and the life of process 0.
//
// appcore becomes one process per module. The process the system starts becomes process 0
// ("timer"); it forks one child for every row of the module table whose start flag is set, strictly
// one after another (each child reports MSG_PROCESS_CREATED before the next is forked), then releases
// all children at once through a semaphore and runs the timer service. When any child ends, process
// 0 stops every other child, removes the queues and ends, so the application stops as one.
//
// Process 0's signal handlers (SIGTERM, SIGCHLD) only note the signal on a pipe; the reaping and
// stopping run in its main loop. A child's SIGTERM handler passes SIGTERM on to process 0, removes
// the child's queue and ends the child. Every child is tied to process 0: when process 0 ends,
// however it ends, each child is sent SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "kerdosem/source/messages.h"
#include "kerdosem/source/process_table.h"

// One row of the module table; the row index is the IpcId.
struct PROCESS_TABLE_ENTRY_TYPE {
  void (*fpMain)();    // the module's main loop (runs after the release)
  void (*fpInit)();    // or NULL; runs in the new process before it reports itself
  const char *pcName;  // process and queue name
  uint8_t bStart;      // 1 forked at start-up, 0 names the queue of an outside program
};

// The program's module table, 76 rows (defined by the program, app/appcore).
extern const PROCESS_TABLE_ENTRY_TYPE a1tProcessTable[NOF_IPC_IDS];

// Pid of each started process by IpcId. Process 0 holds every started row; a child holds process
// 0, the rows forked before it and itself. A row is cleared once its process is reaped, or once
// process 0 has left it to the kernel at the stop (PROCESS_KILL_GRACE_MS).
extern int32_t a1Pid[NOF_IPC_IDS];

// Forks a child that does not outlive the calling process: the kernel sends it `signal_on_owner_end`
// when the caller dies, and a child whose owner died before that was arranged ends at once. Returns
// as fork() does. The tie is to the calling thread: only a process's main thread forks with it.
// Module processes, control processes and the programs they run are all forked so.
pid_t fork_tied_to_owner(int signal_on_owner_end);

// The end of a module process on SIGTERM, for modules with a SIGTERM handling of their own (safe in
// a signal handler): process 0 is told while it is still the parent, so that the application stops
// as one; the module's queue is removed (and process 0's, when process 0 is gone); the process
// ends with status 0.
[[noreturn]] void processes_end_child_on_sigterm();

// What process 0 does once the application has ended, every process of it collected, before it
// exits (the program takes back what its modules left in the system). Set before the start. From
// the start of its end on (a SIGTERM, a child's end, the end of the timer service, a fatal error)
// process 0 ignores the signals of its process group (processes_ignore_group_signals), so that a
// Ctrl-C or a service manager's SIGTERM again and again does not cut off what the hook takes back;
// only SIGKILL ends it there.
void processes_on_end(void (*hook)());

// Every signal a process group can get ignored from here on (set to SIG_IGN, not blocked: a blocked
// signal waits for its unblocking and ends the process then), but SIGKILL and SIGSTOP, which no
// process can ignore, and SIGCHLD, which keeps what it has (process 0's handler; the default, which
// does not take the ended children from their waits as an ignored SIGCHLD would). A fault of the
// process's own (SIGSEGV, SIGBUS, ...) still ends it: the kernel sets its signal back to the default.
// The programs forked from here on inherit the ignored signals through their exec.
void processes_ignore_group_signals();

// The whole start-up and the life of process 0 with a1tProcessTable. Returns only in process 0,
// after the timer service has ended on MSG_KERDOSEM_CLEANUP.
void start_processes(int argc, char **argv);
void start_processes_with_table(const PROCESS_TABLE_ENTRY_TYPE *table, int argc, char **argv);

// How long process 0 gives its children, all asked at once, to end on SIGTERM before it kills
// those still running.
inline constexpr int PROCESS_STOP_WAIT_MS = 1000;
// How long process 0 then waits for the killed ones, all together, before it goes on with its end
// without them. A process the kernel keeps past SIGKILL (held in a wait in the kernel that the
// signal does not end: a read on a network or USB file system that does not answer, a FUSE file
// system whose server read the request and never answers) would otherwise hold process 0, and with
// it the undo of the application's changes and the end of its queues, for as long as the kernel
// keeps it. Such a child is logged and left to the kernel (killed, it changes nothing any more); it
// is collected without waiting once it has ended.
inline constexpr int PROCESS_KILL_GRACE_MS = 1000;
// Units added to the start semaphore at the release: one per possible child row.
inline constexpr int PROCESS_RELEASE_UNITS = 75;
