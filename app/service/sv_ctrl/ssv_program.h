// What the sub-services that run outside programs share: the program under a control process that
// reports its start and end to sv_ctrl, the sub-service's one timer with its use in the id, and the
// files with secrets that the programs read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common_lib/program_record.h"
#include "service/sv_ctrl/sv_ctrl.h"

// ---------------------------------------------------------------- programs

// Where a start failed, as the owner reports it to the menu and logs it.
struct SSV_PROGRAM_FAILURE_TYPE {
  uint8_t bOrigin;        // MSG_MC_SYSTEM_ERROR origin, 0: no system error
  uint16_t wLine;         // the line given with it
  const char *pcName;     // the function name of the log text
};

// The form of a start failure's log text (severity 3), by the owner's module.
enum SSV_PROGRAM_FAILURE_TEXT_TYPE : uint8_t {
  SSV_FAILURE_TEXT_SV = 0,    // "SV %s(): Error on fork" / "... Error on execlp"
  SSV_FAILURE_TEXT_FILE = 1,  // the file named in the system errors instead of "SV"
  SSV_FAILURE_TEXT_IGMP = 2,  // the IGMP proxy's red line with the source line
};

inline constexpr uint8_t SSV_PROGRAM_MAX_ARGS = 8;
inline constexpr std::size_t SSV_PROGRAM_ARG_SIZE = 128;

// One program of a sub-service. Lives in static storage: the control process and the program
// process read it after the fork.
struct SSV_PROGRAM_TYPE {
  uint8_t bSlot;
  uint8_t bStartedEvent;                      // MSG_CE_SERVICE_COMMON events of the control process
  uint8_t bEndedEvent;
  uint8_t bRestartFlag;                       // of the system errors
  const char *pcFile;                         // the file named in the system errors
  SSV_PROGRAM_FAILURE_TYPE a1tFailure[3];     // fork in sv_ctrl, fork in the control process, exec
  char a1acArg[SSV_PROGRAM_MAX_ARGS][SSV_PROGRAM_ARG_SIZE];
  const char *apcArgv[SSV_PROGRAM_MAX_ARGS + 1];
  // The program's own running: the control process and the program (from the started report), and
  // when it started (for the spaced restart of a program that ends at once).
  PROGRAM_RECORD_TYPE tRun;
  uint64_t qwStartMs;
  uint32_t dwRestartDelayS;
  TIMER_HANDLE_TYPE tRestart;                 // the delayed start again (id: the started event)
  SSV_PROGRAM_FAILURE_TEXT_TYPE eFailureText;  // the form of the start failure's log text
};

// Sets the argument vector (program first); the texts are copied.
void ssv_program_args(SSV_PROGRAM_TYPE *p, std::initializer_list<const char *> args);
// Starts the program's control process; keeps its pid and the start time.
void ssv_program_start(SSV_PROGRAM_TYPE *p);
// The program's started report (u32 pid at 16): the pid when it is the program of this control
// process, else 0 (logged). Short reports are logged and give 0.
pid_t ssv_program_started(SV_CTX_TYPE &ctx, SSV_PROGRAM_TYPE *p, const char *function);
// The program's ended report: false (logged) when it is not the report of the running program;
// else the control process is reaped and both pids cleared.
bool ssv_program_ended(SV_CTX_TYPE &ctx, SSV_PROGRAM_TYPE *p, const char *function);
// Sends the program a signal when its pid is known (while it is the control process's child): true
// when the pid is known.
bool ssv_program_signal(const SSV_PROGRAM_TYPE *p, int signal);
// The program's stop: the signal to the reported program now, or, while its start report is still
// on the way, with that report. True while a control process runs for it (its end report is to be
// awaited).
bool ssv_program_stop(SSV_PROGRAM_TYPE *p, int signal);
// After the program's end, while it is to run: true when it is started again later (it ended
// within 10 s of its start: 2 s, doubling with every quick end up to 60 s; the restart timer runs),
// false when it is to start at once (the delay starts anew).
bool ssv_program_restart_later(SSV_PROGRAM_TYPE *p);
// True when the current MSG_EXPIRY is the program's restart timer (which then no longer runs).
bool ssv_program_restart_due(SV_CTX_TYPE &ctx, SSV_PROGRAM_TYPE *p);
void ssv_program_cancel_restart(SSV_PROGRAM_TYPE *p);
// A control process whose program ended while nobody listened (its reports dropped): reaped when
// it has ended; true when the program no longer runs.
bool ssv_program_gone(SSV_PROGRAM_TYPE *p);

// ---------------------------------------------------------------- the sub-service's timer

// Starts the current slot's timer (the running one is stopped first) with its use as id.
void ssv_timer_start(SV_CTX_TYPE &ctx, uint16_t use, uint32_t seconds);
void ssv_timer_stop(SV_CTX_TYPE &ctx);
// For a MSG_EXPIRY: its use when it is the running timer's expiry (the timer then no longer runs),
// else 0 (an old expiry, logged).
uint16_t ssv_timer_expired(SV_CTX_TYPE &ctx, const char *function);

// ---------------------------------------------------------------- messages

inline uint16_t ssv_msg_type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
// True when the current message carries at least n body bytes (event byte included); else logged.
bool ssv_body_at_least(SV_CTX_TYPE &ctx, uint16_t n, const char *function);
// The standard log texts of a message a state does not take.
void ssv_unhandled(SV_CTX_TYPE &ctx, const char *function);

// ---------------------------------------------------------------- files for the programs

// Writes the text to the device path through a temporary file and a rename, with the mode and
// group (-1: the owner's) given; false (logged) when it could not be written.
bool ssv_write_file(const char *device_path, const char *text, std::size_t length, mode_t mode, gid_t group);
// Removes a device path; a missing one is fine.
void ssv_remove_file(const char *device_path);
