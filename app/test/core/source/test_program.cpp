// A test's outside program under its control process, kept in the instance's program record.
#include "test/core/source/test_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "common_lib/spawn.h"

namespace {

// What the forked processes need of the start (they run on their copy of it).
struct START_TYPE {
  TEST_CTX_TYPE tCtx;  // the context of the start: its instance is the program's
  const TEST_PROGRAM_ROW_TYPE *ptRow;
  // The instance's test id (from ctx.ptInst->bTestId), used in the system-error reports and the
  // failure line; bProgramIndex is the caller's index among the instance's programs, 0 for a
  // single program.
  uint8_t bIndex;
  // Not 0: before_exec ends the program process with this status before any environment or
  // preparation is done.
  uint8_t bExitStatus;
  const char *const *ppcEnv;
  uint8_t bProgramIndex;
};
// One start record shared by every start: each start overwrites it, and its address is the user
// pointer of all the spawn callbacks below.
START_TYPE tStart;

START_TYPE &start_of(void *user) { return *static_cast<START_TYPE *>(user); }

void reported_started(void *user, int32_t pid) {
  START_TYPE &s = start_of(user);
  // The pid goes out in its full 32 bits; test_program_started_in later checks its low 16 bits
  // against the device's field.
  send_msg_ce_test_started(s.tCtx, static_cast<uint32_t>(pid), s.bProgramIndex);
}

// The pid is not sent: test_program_ended_in matches the end by the record alone
// (program_ended_without_pid).
void reported_ended(void *user, int32_t, int32_t status) {
  START_TYPE &s = start_of(user);
  send_msg_ce_test_terminated(s.tCtx, static_cast<uint32_t>(status), s.bProgramIndex);
}

void before_exec(void *user) {
  START_TYPE &s = start_of(user);
  if (s.bExitStatus != 0) end_forked_process(s.bExitStatus);
  // A NULL list is skipped; the list itself ends at its first NULL. putenv keeps the given string
  // rather than a copy, so the texts must outlive the exec.
  for (const char *const *e = s.ppcEnv; e != nullptr && *e != nullptr; ++e) putenv(const_cast<char *>(*e));
  if (s.ptRow->fpBeforeExec != nullptr) s.ptRow->fpBeforeExec(s.tCtx);
}

// The log line first, while errno is still the failure's; the process ends afterwards (spawn.h).
void start_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const START_TYPE &s = *static_cast<const START_TYPE *>(user);
  const TEST_PROGRAM_ROW_TYPE &r = *s.ptRow;
  // The name is that of the step running in the process that failed: a failed control fork is met
  // in the start function, a failed program fork in the control process, a failed exec in the
  // program process.
  const TEST_PROGRAM_FAILURE_TYPE f = {where,
                                       where == CTRL_FAIL_FORK_CTRL      ? r.pcStartFunction
                                       : where == CTRL_FAIL_FORK_PROGRAM ? r.pcCtrlFunction
                                                                         : r.pcProgramFunction,
                                       where == CTRL_FAIL_EXEC ? "Error on execlp" : "Error on fork", s.bIndex,
                                       s.bProgramIndex};
  // Chosen by the same three cases; an origin of 0 means no system error is sent for that place.
  const uint8_t origin = where == CTRL_FAIL_FORK_CTRL    ? r.bOriginFork
                         : where == CTRL_FAIL_FORK_PROGRAM ? r.bOriginForkInner
                                                           : r.bOriginExec;
  // The system error first, then the line with the failure's own error text: the send may change
  // errno.
  const int failure = errno;
  // First argument 0: unlike the guard's expiry, no restart flag.
  if (origin != 0) __send_mc_system_error(0, origin, 0, s.bIndex, r.pcSourceFile, __LINE__, nullptr);
  errno = failure;
  (r.fpFailedLog != nullptr ? r.fpFailedLog : test_program_failed_log)(f);
}

PROGRAM_RECORD_TYPE &record(TEST_CTX_TYPE &ctx) { return ctx.ptInst->tProgram; }
const uint8_t *message(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg); }

}  // namespace

void test_program_failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO, "TEST %s(): %s", f.pcFunction, f.pcText);
}

void test_program_failed_log_text(const TEST_PROGRAM_FAILURE_TYPE &f) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO, "%s", f.pcText);
}

void test_program_start_in(TEST_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *rec, uint8_t index,
                           const TEST_PROGRAM_ROW_TYPE *row, const char *const *argv, uint8_t exit_status,
                           const char *const *env, const char *path) {
  // Aggregate order follows START_TYPE: bIndex gets the test id, bProgramIndex the index.
  tStart = {ctx, row, ctx.ptInst->bTestId, exit_status, env, index};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = row->pcStartFunction;
  c.ppcArgv = argv;
  c.pvUser = &tStart;
  c.fpStarted = reported_started;
  c.fpEnded = reported_ended;
  c.fpBeforeExec = before_exec;
  c.fpFailed = start_failed;
  c.iCpu = row->boCpu0 ? 0 : -1;
  // Its own process group lets program_signal reach the program and whatever it started.
  c.boOwnGroup = 1;
  c.boKeepOutput = row->boKeepOutput;
  c.pcPath = path;
  program_start(rec, &c);
}

void test_program_start(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, const char *const *argv,
                        uint8_t exit_status, const char *const *env, const char *path) {
  // Index 0 marks the instance's single program in events 3 and 4.
  test_program_start_in(ctx, &record(ctx), 0, row, argv, exit_status, env, path);
}

bool test_program_started_in(TEST_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *rec) {
  // A short body is rejected before any field is read.
  if (msg_body_length(ctx.ptMsg) < TEST_CE_PROGRAM_BODY) return false;
  const uint32_t pid = get_be32(message(ctx) + TEST_CE_FULL_PID_AT);
  // The device's 16 bits must be the whole pid's.
  if (static_cast<uint16_t>(pid) != get_be16(message(ctx) + TEST_CE_PID_AT)) return false;
  // Example: pid 70000 (0x11170) passes only if the device field reads 0x1170 (4464); then the
  // record decides whether it is its program.
  return program_started(rec, static_cast<pid_t>(pid));
}

bool test_program_started(TEST_CTX_TYPE &ctx) { return test_program_started_in(ctx, &record(ctx)); }

bool test_program_ended_in(TEST_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *rec, int *status) {
  if (msg_body_length(ctx.ptMsg) < TEST_CE_PROGRAM_BODY) return false;
  *status = static_cast<int>(get_be32(message(ctx) + TEST_CE_STATUS_AT));
  return program_ended_without_pid(rec);
}

bool test_program_ended(TEST_CTX_TYPE &ctx, int *status) { return test_program_ended_in(ctx, &record(ctx), status); }

bool test_program_stop_in(PROGRAM_RECORD_TYPE *rec, const TEST_PROGRAM_ROW_TYPE *row) {
  // Short-circuit: no signal before the start was reported.
  return program_reported(rec) && program_signal(rec, row->iStopSignal);
}

bool test_program_stop(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row) {
  return test_program_stop_in(&record(ctx), row);
}

bool test_program_started_logged(TEST_CTX_TYPE &ctx, unsigned line, const char *function) {
  if (test_program_started(ctx)) return true;
  test_log(line, function, "start report of a program that is not the test's, ignored");
  return false;
}

bool test_program_ended_logged(TEST_CTX_TYPE &ctx, int *status, unsigned line, const char *function) {
  if (test_program_ended(ctx, status)) return true;
  test_log(line, function, "end of a program that does not run for the test, ignored");
  return false;
}

bool test_program_stop_held(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, bool *sent) {
  const bool went = test_program_stop(ctx, row);
  if (sent != nullptr) *sent = went;
  // One that was killed (its program then no longer its child, so no signal goes) sends no end
  // report: only the guard's expiry reaps it and ends the test.
  return program_running(&record(ctx));
}

bool test_program_stop_guarded(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, uint16_t timer, uint32_t seconds) {
  bool sent = false;
  // The guard starts only while a control process is held; the return value is whether the signal
  // went, not whether the guard started.
  if (test_program_stop_held(ctx, row, &sent)) start_test_ctrl_timer(ctx, timer, seconds);
  return sent;
}

bool test_program_known(TEST_CTX_TYPE &ctx) { return program_reported(&record(ctx)); }

void test_program_guard_expired(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, int line) {
  // Kill and reap first, so the record no longer holds the program when the end report goes out.
  program_kill(&record(ctx));
  send_msg_mc_test_end(ctx);
  // First argument 1: the system error carries the restart flag.
  __send_mc_system_error(1, row->bOriginNoStop, 0, ctx.ptInst->bTestId, row->pcSourceFile, line, nullptr);
}
