// Outside programs that a module runs and waits for itself (short helpers: a status line, a
// script), started directly with argument vectors, never through a shell. Programs given without a
// '/' are looked up along PATH; absolute device paths get the sandbox root in front. The child
// resets SIGTERM to its default, holds none of the module's queues, and is sent SIGTERM when the
// module dies before it ends. Every start is written to the command log (common_lib/command_log.h).
// In the record mode of the command seams (command_record_only, spawn.h) the programs a caller
// waits for are only logged, not run: they count as ended with status 0 and without output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Runs the program and waits for it. Returns its wait status, or -1 when it could not be started.
// A program that cannot be executed ends with status 127.
int outside_program_run(const char *const argv[]);

// Standard input and output of a program run with outside_program_run_io.
struct OUTSIDE_PROGRAM_IO_TYPE {
  const char *stdin_path;  // file read as standard input (NULL: inherited); never a symbolic link
  bool stdout_to_null;     // standard output to "/dev/null"
  bool stderr_to_null;     // standard error to "/dev/null"
  // Text the program reads as its standard input (through a pipe; NULL: none), in place of
  // stdin_path. A program that asks for a secret on its terminal reads it there when it runs in a
  // session of its own (new_session), which has no terminal.
  const char *stdin_text = nullptr;
  std::size_t stdin_length = 0;
  bool new_session = false;
  int umask_value = -1;    // the program's file-mode mask, -1: inherited
};
int outside_program_run_io(const char *const argv[], const OUTSIDE_PROGRAM_IO_TYPE &io);

// Starts the program without waiting for it and without tying it to the caller: it goes on after
// the application has ended (the firmware update's script, which replaces the application). Returns
// its pid, or -1.
pid_t outside_program_start_detached(const char *const argv[]);

// Runs the program and collects its whole standard output, appended to *out. Returns its wait
// status, or -1 when it could not be started.
int outside_program_run_output(const char *const argv[], const OUTSIDE_PROGRAM_IO_TYPE &io, std::string *out);

// Runs the program and keeps the first line of its standard output, without the line end (at most
// size - 1 characters). Returns 0, or -1 when the program could not be started or printed nothing
// and failed.
int outside_program_first_line(const char *const argv[], char *out, size_t size);
