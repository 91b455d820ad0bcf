// Outside programs that a module runs and waits for itself (short helpers: a status line, a
// script), started directly with argument vectors, never through a shell. Programs given without a
// '/' are looked up along PATH; absolute device paths get the sandbox root in front. The child
// resets SIGTERM to its default and holds none of the module's queues.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Runs the program and waits for it. Returns its wait status, or -1 when it could not be started.
int outside_program_run(const char *const argv[]);

// Starts the program without waiting for it. Returns its pid, or -1.
pid_t outside_program_start(const char *const argv[]);

// Runs the program and keeps the first line of its standard output, without the line end (at most
// size - 1 characters). Returns 0, or -1 when the program could not be started or printed nothing
// and failed.
int outside_program_first_line(const char *const argv[], char *out, size_t size);

// The argument vector as one line, for log texts.
void outside_program_command_line(const char *const argv[], char *out, size_t size);
