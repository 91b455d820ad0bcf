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
#include <cstdint>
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

// ---- steps that must run to their end ----
//
// A step of the application's undo (a short program that takes back a change of the application):
// it must run to its end whatever the application's process group gets, and must not outlive the
// process that runs it. So it runs in a process group of its own with every catchable signal
// ignored and none blocked (a terminal's Ctrl-C, a service manager's SIGTERM to the group do not
// reach it, SIGKILL aside), and is killed (SIGKILL) when the process that started it ends. Its
// standard input is a descriptor given (or /dev/null); its output (standard output and error: some
// programs tell a failure on the one, some on the other) is kept for the caller to tell why it
// failed (its first OUTSIDE_STEP_OUTPUT_MAX bytes, or as many as its caller asks to keep); it runs
// with LC_ALL=C, so that its texts are the same on every machine. How it ended is told whatever the
// SIGCHLD disposition of the process that runs it (ignored, a handler that collects every child,
// the default): the program runs under a runner of its own, a process that no SIGCHLD tells of and
// no wait for any child collects, which reports the program's end over a pipe only it holds. It has
// a time bound: reached, the step's process group is killed (SIGKILL) and the step collected. The
// runner holds none of the caller's descriptors but the step's own, and only waits: it ends at its
// kill, and the caller is never held by a program (or a call) that the kernel keeps after its kill
// (a wait in the kernel that SIGKILL does not end: a file system whose server read the request and
// never answers). Such a process is left behind, killed and holding nothing of the caller's; the
// kernel's init collects it once it ends.
inline constexpr std::size_t OUTSIDE_STEP_OUTPUT_MAX = 4096;
// How long the caller waits for a killed runner to end: beyond it the caller goes on, and collects
// the runner at a later look at any step.
inline constexpr int OUTSIDE_STEP_KILL_GRACE_MS = 1000;

enum OUTSIDE_STEP_END_TYPE : uint8_t {
  STEP_RUNNING = 0,
  STEP_EXITED,       // wait status in iStatus
  STEP_SIGNALLED,    // ended by a signal: wait status in iStatus
  STEP_NOT_STARTED,  // iError: why (ENOENT: no such program; its exec's errno, or the fork's)
  STEP_TIMED_OUT,    // killed at its time bound
};

struct OUTSIDE_STEP_TYPE {
  OUTSIDE_STEP_END_TYPE eEnd = STEP_RUNNING;
  int iStatus = 0;
  int iError = 0;
  std::string output;  // its output, the first dwOutputMax bytes
  std::size_t dwOutputMax = OUTSIDE_STEP_OUTPUT_MAX;  // how much of its output is kept
  bool boOutputCut = false;  // it wrote more than that: output is only the start of its answer
  // While it runs:
  pid_t pid = -1;  // its runner, the leader of its process group
  int iReportFd = -1;
  int iOutFd = -1;
  int iExecFd = -1;  // the step's exec's errno when it fails; end of file once it executed
  uint64_t qwDeadlineMs = 0;
};

// Starts the step, with the time bound bound_ms from now; stdin_fd: its standard input (-1:
// /dev/null); output_max: how much of its output is kept (a program that answers for each of many
// lines of its input writes more than one answer's worth). Written to the command log. A step that
// cannot be started has ended at once (STEP_NOT_STARTED); in the record mode of the command seams
// it has ended at once with status 0.
void outside_step_start(const char *const argv[], int stdin_fd, int bound_ms, OUTSIDE_STEP_TYPE *s,
                        std::size_t output_max = OUTSIDE_STEP_OUTPUT_MAX);
// A call of the caller's own code that may block in the kernel for good (a file of a file system
// that does not answer): a step as above, whose process under the runner calls fn(arg) in place of
// a program, with the caller's memory as it was at the start (a copy: nothing it changes reaches
// the caller), its standard input /dev/null, its standard output and error the step's output (for
// the caller to tell why it failed), and no other descriptor of the caller's open. It counts as
// exited with fn's result (0 to 255) as its status. Its process is a copy of the caller made by the
// kernel's clone: fn must not take a lock that another thread of the caller may hold.
using OUTSIDE_CALL_FN = int (*)(const void *arg);
void outside_call_start(OUTSIDE_CALL_FN fn, const void *arg, int bound_ms, OUTSIDE_STEP_TYPE *s);
// Waits until one of the steps that still run has ended (a step at its time bound is killed and
// counts as ended); the others go on. Returns at once when none runs.
void outside_steps_wait(OUTSIDE_STEP_TYPE *const steps[], std::size_t n);
