// The module table of appcore as a library: the program and the tests that start the application
// take its rows from here.
#pragma once

#include "kerdosem/source/processes.h"

// The table with the rows of `rows` (names separated by commas) left unforked, so that outside
// processes (a test's kpeer, a stand-in) can own their queues, as the outside programs' rows are
// owned. Unknown names are reported and ignored. NULL or "" gives the table itself.
const PROCESS_TABLE_ENTRY_TYPE *module_table_with_outside_rows(const char *rows);

// What appcore does: outside programs are looked up along fixed folders only, the timer service
// runs at the clock seam's pace (clock_port_time_scale), then the whole start-up with the table,
// less the rows named in APPCORE_OUTSIDE_ROWS (unset on the device).
// Returns in process 0 once the application ended.
void appcore_start(int argc, char **argv);

// What the parent handed down through the exec, undone first thing in the program: every signal it
// ignored back at its default, the signal mask emptied, every descriptor beyond the standard three
// closed. Handlers installed before main (a sanitizer's) are kept.
void appcore_reset_inherited_state();
