// What the ATM OAM ping (type 5) and the VPI/VCI scan (type 6) share: the outside program
// atm_oam_ping on the queue atm_oam, its command line, the messages exchanged with it, its start
// under a control process, its termination (SIGTERM, then SIGKILL under the 3-second timer 4) and
// the end of the test on the control process's terminated report.
//
// Both working records begin with ATM_OAM_RUN_TYPE; both machines have the same five states, so the
// shared handling names them by number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_program.h"

// MSG_CE_TEST_COMMON events of atm_oam_ping.
inline constexpr uint16_t EVENT_CE_TEST_ATM_OAM_START_REQ = 19;
inline constexpr uint16_t EVENT_CE_TEST_ATM_OAM_READY = 20;
inline constexpr uint16_t EVENT_CE_TEST_ATM_OAM_CELL_IND = 21;
inline constexpr uint16_t EVENT_CE_TEST_ATM_OAM_STOP_REQ = 22;
inline constexpr uint16_t EVENT_CE_TEST_ATM_OAM_END_IND = 23;

// The states of both machines.
enum ATM_OAM_STATE_TYPE : uint32_t {
  ATM_OAM_STATE_IDLE = 0,
  ATM_OAM_STATE_STARTING = 1,
  ATM_OAM_STATE_RUNNING = 2,
  ATM_OAM_STATE_END_AWAITING = 3,
  ATM_OAM_STATE_KILL = 4,
};
inline constexpr uint32_t ATM_OAM_NOF_STATES = 5;

// Timers of the instance.
inline constexpr uint16_t ATM_OAM_TIMER_START = 1, ATM_OAM_TIMER_READY = 2, ATM_OAM_TIMER_END = 3,
                          ATM_OAM_TIMER_KILL = 4;
inline constexpr uint32_t ATM_OAM_START_S = 60, ATM_OAM_READY_S = 10, ATM_OAM_END_S = 5, ATM_OAM_KILL_S = 3;
// The program that would not end even after SIGKILL.
inline constexpr uint8_t ATM_OAM_ORIGIN_NO_END = 52;

// ATM_OAM_LOOPBACK_ENTRY_TYPE: 13 bytes, unaligned.
struct ATM_OAM_LOOPBACK_ENTRY_TYPE {
  be32 dwVci;
  be32 dwVpi;
  uint8_t bCellCode;
  be32 dwLoopbackParam;
};
static_assert(sizeof(ATM_OAM_LOOPBACK_ENTRY_TYPE) == 13);

// ATM_OAM_REQ_TYPE: the 74-byte request of EVENT_CE_TEST_ATM_OAM_START_REQ (message bytes 17..90).
struct ATM_OAM_REQ_TYPE {
  be32 dwLineProcessId;
  be32 dwTestId;
  be32 dwCount;
  uint8_t abAllOnes[16];
  char acText[16];                  // "0.0.1"
  be32 dwNofEntries;
  ATM_OAM_LOOPBACK_ENTRY_TYPE a1tEntry[2];
};
static_assert(sizeof(ATM_OAM_REQ_TYPE) == 74);
RECORD_OFFSET(ATM_OAM_REQ_TYPE, dwCount, 8);
RECORD_OFFSET(ATM_OAM_REQ_TYPE, acText, 28);
RECORD_OFFSET(ATM_OAM_REQ_TYPE, dwNofEntries, 44);
RECORD_OFFSET(ATM_OAM_REQ_TYPE, a1tEntry, 48);

// The head of both working records.
struct ATM_OAM_RUN_TYPE {
  uint8_t bLineProcessId;
  uint8_t boStarted;                // the control process reported the program's pid
  uint8_t boReady;                  // atm_oam_ping sent EVENT_CE_TEST_ATM_OAM_READY
  uint8_t boKillEscalated;          // SIGKILL was sent (the first expiry of timer 4 is past)
};

// What differs between the two tests in the shared handling.
struct ATM_OAM_TEST_ROW_TYPE {
  const TEST_PROGRAM_ROW_TYPE *ptProgram;
  uint8_t bGuardError;              // a guard timer ran out
  bool boZeroControlBlock;          // the ping's messages to atm_oam carry a zero control block
  bool boColonInLogs;               // "unhandled ... event: %d" (ping) or "... event %d" (scan)
  void (*fpSendFirstRequest)(TEST_CTX_TYPE &ctx);  // both the started report and the ready event are in
};

// ---- the working state ----
ATM_OAM_RUN_TYPE &atm_oam_run(TEST_CTX_TYPE &ctx);
// The low byte of the IpcId of the process serving the first service's port.
uint8_t atm_oam_line_process_id(TEST_CTX_TYPE &ctx);

// ---- the message in hand ----
// The MSG_CE_TEST_COMMON event of the message in hand, 0xFFFF for other messages.
uint16_t atm_oam_ce_event(TEST_CTX_TYPE &ctx);
// MSG_CC_COMMON event 2 (stop) or 11 (service failure).
bool atm_oam_stop_or_failure(TEST_CTX_TYPE &ctx);
// MSG_EXPIRY of the instance's running timer.
bool atm_oam_own_expiry(TEST_CTX_TYPE &ctx);
void atm_oam_log_unhandled(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler);
// The log line of these tests: "TEST <handler>: " and the text at column 40.
void atm_oam_log(const char *handler, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- the program ----
void atm_oam_start_program(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row);
void atm_oam_send_start_req(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const ATM_OAM_REQ_TYPE &req);
void atm_oam_send_stop_req(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row);
// A request with the fields both tests fill alike; the entries are the caller's.
ATM_OAM_REQ_TYPE atm_oam_request(TEST_CTX_TYPE &ctx, uint16_t count, uint32_t nof_entries);

// ---- the states' shared steps ----
// STARTING: the started report and the ready event (the first request once both are in).
void atm_oam_started_while_starting(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler);
void atm_oam_ready_while_starting(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row);
// SIGTERM to the program when its start was reported, timer 4 in any case, state KILL.
void atm_oam_terminate(TEST_CTX_TYPE &ctx);
// The terminated report: the end record from the wait status and the end of the test.
void atm_oam_program_ended(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler);
// Timer 4 ran out, or a late start report came: the KILL state's handling.
void atm_oam_kill_state(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler);

// IDLE: true for hal_ctrl's report that the test's environment is ready; another message is
// logged ("message %d while no <what> runs, ignored") and starts nothing.
bool atm_oam_activated(TEST_CTX_TYPE &ctx, const char *handler, const char *what);
// IDLE with the settings accepted: timer 1, the program started, STARTING.
void atm_oam_begin(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row);
// STARTING: the started report or the ready event handled; false for another message.
bool atm_oam_starting_event(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler);
// States 1 to 3: the instance's timer ran out: the row's guard error, the program terminated;
// false for another message.
bool atm_oam_guard(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row);
// A stop or a failure of the service: the end record's error, the running timer stopped.
void atm_oam_stopped(TEST_CTX_TYPE &ctx);
// What STARTING and END_AWAITING leave: a stop or a failure terminates the program, anything else
// is logged.
void atm_oam_stop_or_log(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler);
// What RUNNING leaves: a stop or a failure asks atm_oam_ping to stop (timer 3, END_AWAITING);
// anything but the service's information is logged.
void atm_oam_running_stop_or_log(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler);

// ---- the end indication ----
// The end cause and the last result record of the current EVENT_CE_TEST_ATM_OAM_END_IND. False
// (logged) when the message is too short to hold the cause. *last is NULL (logged) when the record
// count is 0 or the message does not hold that many records.
bool atm_oam_end_indication(TEST_CTX_TYPE &ctx, const char *handler, uint32_t *cause, const uint8_t **last);
// The end record from an end cause: 0 passed; 1, 2, 3 and others the error codes 26, 1, 27, 29.
void atm_oam_evaluate_end_cause(TEST_CTX_TYPE &ctx, uint32_t cause, const char *handler, const char *unknown_text);
