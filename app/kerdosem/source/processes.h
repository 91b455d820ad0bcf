// Process start and the life of process 0.
//
// appcore becomes one process per module. The process the system starts becomes process 0
// ("timer"); it forks one child for every row of the module table whose start flag is set, strictly
// one after another (each child reports MSG_PROCESS_CREATED before the next is forked), then releases
// all children at once through a semaphore and runs the timer service. When any child ends, process
// 0 stops every other child, removes its queue and ends, so the application stops as one.
//
// Process 0's signal handlers only note the signal on a pipe; the reaping and stopping run in its
// main loop. A child's SIGTERM handler passes SIGTERM on to process 0 and ends the child.
#pragma once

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
// 0, the rows forked before it and itself. A row is cleared once its process is reaped.
extern int32_t a1Pid[NOF_IPC_IDS];

// The whole start-up and the life of process 0 with a1tProcessTable. Returns only in process 0,
// after the timer service has ended on MSG_KERDOSEM_CLEANUP.
void start_processes(int argc, char **argv);
void start_processes_with_table(const PROCESS_TABLE_ENTRY_TYPE *table, int argc, char **argv);

// How long process 0 gives a child to end on SIGTERM before it kills it.
inline constexpr int PROCESS_STOP_WAIT_MS = 1000;
// Reaping period.
inline constexpr int PROCESS_REAP_PERIOD_S = 4;
// Units added to the start semaphore at the release: one per possible child row.
inline constexpr int PROCESS_RELEASE_UNITS = 75;
