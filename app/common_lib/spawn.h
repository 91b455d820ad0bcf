// Outside programs and control processes.
//
// A module process never starts an outside program itself: it forks a control process, the control
// process forks again and the grandchild executes the program; the control process reports that the
// program started (with its pid), waits for it, reports that it ended (with the raw wait status) and
// exits. What the owner keeps of it (the control process, the program it was told, a stop asked
// for, the reaping) is its program record (common_lib/program_record.h).
//
// Every control process and program process starts with SIGTERM at its default action (the module's
// handler would stop the whole application) and holds none of the owner's queues (a held queue keeps
// a dead owner's FIFO readable, so senders block instead of failing). A child whose exec fails ends
// with _exit, so the owner's exit handlers and stdio buffers do not run twice. The starting process
// writes each program's argument vector to the command log (common_lib/command_log.h) before the fork.
//
// Nothing outlives its owner (fork_tied_to_owner, kerdosem/source/processes.h): a control process
// is killed when its owner dies (kill -9 included), and a program is sent SIGTERM when its control
// process (or the process that ran it directly) dies, so a dead module takes its control processes
// and their programs with it.
#pragma once

#include <sys/types.h>

#include <cstdint>

// ---- the start descriptor ----

inline constexpr uint8_t SPAWN_MAX_NOF_ARGS = 9;
inline constexpr unsigned SPAWN_ARG_SIZE = 32;        // at most 31 characters of a slot are used
inline constexpr uint32_t SPAWN_MAX_EXTRA_DELAY_US = 999999;

struct SPAWN_TYPE {
  // Slot 0 the program (looked up along the search path), slots 1-8 its arguments in order; a slot
  // is set when it is not empty; the tenth slot must stay empty.
  char a1cArgs[SPAWN_MAX_NOF_ARGS + 1][SPAWN_ARG_SIZE];
  void (*fpFunc)();                  // run in the child instead of a program, or NULL
  void (*fpStarted)(int32_t pid);    // called in the control process with the child's pid, or NULL
  void (*fpEnded)(int32_t status);   // called in the control process with the raw wait status, or NULL
  uint32_t dwStartDelay;             // seconds
  uint32_t dwStartDelayUs;           // microseconds, at most 999999 used
  uint8_t boKeepStdout;              // 0: the program's standard output goes to /dev/null
};

// Forks the control process; returns its pid. In it SIGTERM is reset; with a control function given
// it runs that function with the descriptor, otherwise the standard supervision; then it ends with
// status 0.
int32_t spawn_ctrl_proc_with_execvp(void (*ctrl)(SPAWN_TYPE *), SPAWN_TYPE *d);
// Forks a child that waits the start delay and executes the program; returns the child's pid.
int32_t spawn_execvp(SPAWN_TYPE *d);
// Forks a child that waits the start delay and runs the descriptor's function; returns its pid.
int32_t spawn_func(SPAWN_TYPE *d);
// Index 0..8 of the first empty slot, 9 when slots 0-8 are all set.
uint8_t spawn_get_free_arg_index(const SPAWN_TYPE *d);
// Empties the last n set slots, so that the descriptor can be reused with other trailing arguments.
void spawn_reset_last_arglist_params(SPAWN_TYPE *d, uint8_t n);
// True when a function or a program is set.
bool spawn_check_proc_set(const SPAWN_TYPE *d);

// ---- the owner's control-process pattern ----

// Where a start failed, for owners that report it to the menu first.
enum CTRL_PROCESS_FAILURE_TYPE : uint8_t {
  CTRL_FAIL_FORK_CTRL = 0,     // in the owner: the control process could not be forked
  CTRL_FAIL_FORK_PROGRAM = 1,  // in the control process: the program process could not be forked
  CTRL_FAIL_EXEC = 2,          // in the program process: the program could not be executed
};

struct CTRL_PROCESS_TYPE {
  const char *pcFunction;      // the owner's function name for the default log texts
  const char *const *ppcArgv;  // the program (looked up along the search path) and its arguments, NULL-ended
  void *pvUser;                // handed to the callbacks
  // In the control process, after the program was forked; typically sends the owner's started event.
  void (*fpStarted)(void *user, int32_t pid);
  // In the control process, after the program ended; typically sends the owner's ended event.
  void (*fpEnded)(void *user, int32_t pid, int32_t status);
  // In the program process just before the exec (environment, a message to the menu), or NULL.
  void (*fpBeforeExec)(void *user);
  // In the process where the start failed: logs the owner's own text (and reports to the menu where
  // the owner does), or NULL for the default texts "%s(): Error on fork" / "%s(): Error on execlp".
  // The failing process ends afterwards with status 1.
  void (*fpFailed)(void *user, CTRL_PROCESS_FAILURE_TYPE where);
  int32_t iCpu;                // processor the program is pinned to, or -1
  uint8_t boKeepOutput;        // 0: standard output and error go to /dev/null
  // The program file to run with ppcArgv as it stands (argv[0] then need not name the file), or
  // NULL: ppcArgv[0] is looked up along the search path.
  const char *pcPath;
  // The program leads a process group of its own (with whatever it starts itself), and its record
  // signals that group: a stop reaches the whole of what it runs.
  uint8_t boOwnGroup;
};

// Forks the control process and returns its pid; owners start it through their program record,
// which collects it once the ended event has arrived. A failed fork ends the owner (the application
// cannot go on without it).
pid_t start_ctrl_process(const CTRL_PROCESS_TYPE *c);

// ---- helpers for every forked process ----

// The spawn functions' own form of a failure, "SPAWN <line> <function>: <text>" in red, with the
// system's error text; for a caller whose program runs under their control process. The caller
// ends the process.
void spawn_report_failure(int line, const char *fn, const char *text);

// In a freshly forked process that will not run module code: SIGTERM back to its default action and
// the owner's queue descriptors closed. Message sends afterwards open their own descriptors.
void become_ctrl_process();
// Ends a control process or a failed child without the owner's exit handlers.
[[noreturn]] void end_forked_process(int status);
// Waits for a child, retrying when a signal interrupts; returns the raw wait status, or -1. (Owners
// of control processes leave that to their program record.)
int wait_child(pid_t pid);
// True when pid is a living child of parent. A control process's report names the pid that gets
// signals later: only the program it started may be meant, never a pid a message made up.
bool process_is_child_of(pid_t pid, pid_t parent);

// ---- the process's search path ----

// PATH of appcore: fixed folders only, no inherited entries. On a host with a sandbox root its bin
// folders come first.
inline constexpr const char *FIXED_SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";
void set_fixed_search_path();

// ---- fixed shell commands ----

// Runs a fixed command line of the code through "sh -c" and returns the raw wait status (-1 when it
// could not be started). Never put outside text (names, addresses, configuration strings) into it:
// outside programs with such arguments are started with argument vectors.
// For tests: the command line goes to the command log (common_lib/command_log.h), as do the argument
// vectors of the programs started here.
int run_command(const char *command);
// Record mode of the command seams (APPCORE_COMMAND_NORUN=1, for tests and fuzz harnesses): fixed
// commands, and the outside programs a caller waits for (outside_program_run*, the updater's
// fw_setenv), go to the command log but are not run; they count as succeeded (status 0).
bool command_record_only();
