// How a test runs its outside program: under a control process (spawn.h) kept in the instance's
// program record (program_record.h). The control process reports the program's start
// (MSG_CE_TEST_COMMON event 3, with the whole pid beside the device's 16 bits) and its end (event 4,
// the wait status). The program runs in a process group of its own: a stop signal reaches it and
// whatever it started itself, and only while the record holds it (up to its event 4). A program
// that will not stop is killed when the guard timer runs out and its control process is reaped;
// the test then ends and reports the fault to the menu.
//
// A row of a test type gives what differs between the test types: the names in its reports, the
// origin codes of its start failures and of a program that would not stop, its stop signal and the
// rule by which its wait status becomes the end record.
//
// A failed fork or exec ends the process that meets it (test_ctrl itself when its own fork fails).
// Before that, that process writes the type's log line, with the system's error text after it, and
// sends the menu the system error of that place where the row gives an origin.
#pragma once

#include <cstdint>

#include "common_lib/program_record.h"
#include "test/core/source/test_ctrl.h"

// A failed start as its log line names it.
struct TEST_PROGRAM_FAILURE_TYPE {
  CTRL_PROCESS_FAILURE_TYPE eWhere;
  const char *pcFunction;  // the row's name of the failing step
  const char *pcText;      // "Error on fork" or "Error on execlp"
  uint8_t bTestId;         // the instance
  uint8_t bProgramIndex;   // the program among the instance's (the upload instance)
};

struct TEST_PROGRAM_ROW_TYPE {
  const char *pcSourceFile;       // in the system-error reports ("source/test_ping")
  const char *pcStartFunction;    // names in the fork and exec failure logs
  const char *pcCtrlFunction;
  const char *pcProgramFunction;
  uint8_t bOriginFork;            // the control process could not be forked
  uint8_t bOriginForkInner;       // the program process could not be forked
  uint8_t bOriginExec;            // the program could not be executed
  uint8_t bOriginNoStop;          // the program did not end after its stop signal
  int iStopSignal;
  const TEST_EXIT_RULE_TYPE *ptRule;
  uint8_t boCpu0;                 // the program runs on processor 0 only
  // In the program process just before the exec (the instance current at the start is current
  // there), or NULL: the type's own preparation (environment, files the program reads).
  void (*fpBeforeExec)(TEST_CTX_TYPE &ctx);
  uint8_t boKeepOutput;           // the program writes to test_ctrl's standard output and error
  // Writes the failure's log line in the type's own form, with the system's error text appended
  // (error_report's SEV_ERRNO: errno is the failure's when it is called), or NULL: the form every
  // other type shares, "TEST %s(): Error on fork" or "TEST %s(): Error on execlp".
  void (*fpFailedLog)(const TEST_PROGRAM_FAILURE_TYPE &f);
};

// The failure lines of the rows without a form of their own.
void test_program_failed_log(const TEST_PROGRAM_FAILURE_TYPE &f);
// A failure's line that is its text alone ("Error on fork: %s" with the system's error text).
void test_program_failed_log_text(const TEST_PROGRAM_FAILURE_TYPE &f);

// The program's exit statuses before it is executed: its destination is no valid address for the
// IP version, or no IP mode is set (ping and path MTU; traceroute has its own).
inline constexpr uint8_t TEST_EXIT_BAD_DESTINATION = 249;
inline constexpr uint8_t TEST_EXIT_NO_IP_MODE = 250;

// Starts the program of argv (looked up along the search path) for the context's instance. With
// exit_status not 0 the program process ends with that status instead of executing anything (the
// argument vector could not be made). env: "NAME=value" texts (NULL-ended) that the program gets in
// its environment besides the process's, or NULL. path: the program file to execute with argv as it
// stands (a device path under the sandbox root), or NULL.
void test_program_start(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, const char *const *argv,
                        uint8_t exit_status, const char *const *env = nullptr, const char *path = nullptr);
// Event 3 of the message in hand: true when it names the program of the instance's control process.
bool test_program_started(TEST_CTX_TYPE &ctx);
// Event 4 of the message in hand: true (and the control process reaped) when a program runs for the
// instance; *status is its wait status.
bool test_program_ended(TEST_CTX_TYPE &ctx, int *status);
// The same two with the log of a report that is not of the instance's program, under the caller's
// line and function (pass __LINE__, __func__).
bool test_program_started_logged(TEST_CTX_TYPE &ctx, unsigned line, const char *function);
bool test_program_ended_logged(TEST_CTX_TYPE &ctx, int *status, unsigned line, const char *function);
// The stop signal to the program, when its start was reported; true when sent.
bool test_program_stop(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row);
// The stop signal as test_program_stop (*sent: whether it went out), true while a control process
// is held for the instance: then the stop's guard must run, whatever the signal did (a killed
// control process's program is nobody's child to signal, and no end report comes).
bool test_program_stop_held(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, bool *sent = nullptr);
// The same with the instance's guard timer `timer` for `seconds` started while a control process
// is held. True when the signal was sent.
bool test_program_stop_guarded(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, uint16_t timer, uint32_t seconds);
// The program's start was reported and it has not ended.
bool test_program_known(TEST_CTX_TYPE &ctx);
// The guard ran out: the program killed, its control process reaped; the end report, and the
// system error with the restart flag.
void test_program_guard_expired(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, int line);

// The same for one of several programs of the instance (the upload tests' uploaders): the program
// record is the caller's, and the control process's events 3 and 4 carry index at byte 19
// (TEST_CE_INDEX_AT) for the caller to find the record by.
void test_program_start_in(TEST_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *record, uint8_t index,
                           const TEST_PROGRAM_ROW_TYPE *row, const char *const *argv, uint8_t exit_status,
                           const char *const *env = nullptr, const char *path = nullptr);
bool test_program_started_in(TEST_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *record);
bool test_program_ended_in(TEST_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *record, int *status);
bool test_program_stop_in(PROGRAM_RECORD_TYPE *record, const TEST_PROGRAM_ROW_TYPE *row);
