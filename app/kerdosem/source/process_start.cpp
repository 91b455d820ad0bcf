// The start with the program's own module table. Kept apart so that programs and tests that bring
// another table do not need a1tProcessTable.
#include "kerdosem/source/processes.h"

void start_processes(int argc, char **argv) { start_processes_with_table(a1tProcessTable, argc, argv); }
