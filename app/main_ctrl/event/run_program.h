// Running an outside program to its end: fork, exec with an argument vector (never a shell), wait.
//
// The menu-side processes use it for short tools (port power, the QR encoder) whose end they wait
// for anyway, so no control process stands between. The program is looked up along the search path
// and gets the same start as every program of the system (common_lib/spawn.h).
#pragma once

struct RUN_PROGRAM_TYPE {
  const char *const *argv;      // program and arguments, ended by NULL
  const char *stdin_path;       // file read as standard input (NULL: inherited); never a symbolic link
  bool stdout_to_null;          // standard output to "/dev/null"
  bool stderr_to_null;          // standard error to "/dev/null"
};

// Returns the program's raw wait status, or -1 when it could not be started (logged). A program
// that cannot be executed ends with status 127.
int run_program(const RUN_PROGRAM_TYPE &run);
