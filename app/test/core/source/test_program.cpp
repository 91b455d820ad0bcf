// A test's outside program under its control process, kept in the instance's program record.
#include "test/core/source/test_program.h"

#include <unistd.h>

#include <cstdlib>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "common_lib/spawn.h"

namespace {

// What the forked processes need of the start (they run on their copy of it).
struct START_TYPE {
  const TEST_PROGRAM_ROW_TYPE *ptRow;
  uint8_t bIndex;
  uint8_t bExitStatus;
  const char *const *ppcEnv;
  uint8_t bProgramIndex;
};
START_TYPE tStart;

uint8_t index_of(void *user) { return static_cast<const START_TYPE *>(user)->bProgramIndex; }

void reported_started(void *user, int32_t pid) { send_msg_ce_test_started(static_cast<uint32_t>(pid), index_of(user)); }

void reported_ended(void *user, int32_t, int32_t status) {
  send_msg_ce_test_terminated(static_cast<uint32_t>(status), index_of(user));
}

void before_exec(void *user) {
  const START_TYPE &s = *static_cast<const START_TYPE *>(user);
  if (s.bExitStatus != 0) end_forked_process(s.bExitStatus);
  for (const char *const *e = s.ppcEnv; e != nullptr && *e != nullptr; ++e) putenv(const_cast<char *>(*e));
  if (s.ptRow->fpBeforeExec != nullptr) s.ptRow->fpBeforeExec();
}

void start_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const START_TYPE &s = *static_cast<const START_TYPE *>(user);
  const TEST_PROGRAM_ROW_TYPE &r = *s.ptRow;
  const char *function = where == CTRL_FAIL_FORK_CTRL    ? r.pcStartFunction
                         : where == CTRL_FAIL_FORK_PROGRAM ? r.pcCtrlFunction
                                                           : r.pcProgramFunction;
  const uint8_t origin = where == CTRL_FAIL_FORK_CTRL    ? r.bOriginFork
                         : where == CTRL_FAIL_FORK_PROGRAM ? r.bOriginForkInner
                                                           : r.bOriginExec;
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST %s(): %s", function,
               where == CTRL_FAIL_EXEC ? "Error on execlp" : "Error on fork");
  if (origin != 0) __send_mc_system_error(0, origin, 0, s.bIndex, r.pcSourceFile, __LINE__, nullptr);
}

PROGRAM_RECORD_TYPE &record() { return ptTest->ptInst->tProgram; }
const uint8_t *message() { return msg_bytes(ptTest->ptMsg); }

}  // namespace

void test_program_start_in(PROGRAM_RECORD_TYPE *rec, uint8_t index, const TEST_PROGRAM_ROW_TYPE *row,
                           const char *const *argv, uint8_t exit_status, const char *const *env, const char *path) {
  tStart = {row, ptTest->ptInst->bTestId, exit_status, env, index};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = row->pcStartFunction;
  c.ppcArgv = argv;
  c.pvUser = &tStart;
  c.fpStarted = reported_started;
  c.fpEnded = reported_ended;
  c.fpBeforeExec = before_exec;
  c.fpFailed = start_failed;
  c.iCpu = row->boCpu0 ? 0 : -1;
  c.boOwnGroup = 1;
  c.boKeepOutput = row->boKeepOutput;
  c.pcPath = path;
  program_start(rec, &c);
}

void test_program_start(const TEST_PROGRAM_ROW_TYPE *row, const char *const *argv, uint8_t exit_status,
                        const char *const *env, const char *path) {
  test_program_start_in(&record(), 0, row, argv, exit_status, env, path);
}

bool test_program_started_in(PROGRAM_RECORD_TYPE *rec) {
  if (msg_body_length(ptTest->ptMsg) < TEST_CE_PROGRAM_BODY) return false;
  const uint32_t pid = get_be32(message() + TEST_CE_FULL_PID_AT);
  // The device's 16 bits must be the whole pid's.
  if (static_cast<uint16_t>(pid) != get_be16(message() + TEST_CE_PID_AT)) return false;
  return program_started(rec, static_cast<pid_t>(pid));
}

bool test_program_started() { return test_program_started_in(&record()); }

bool test_program_ended_in(PROGRAM_RECORD_TYPE *rec, int *status) {
  if (msg_body_length(ptTest->ptMsg) < TEST_CE_PROGRAM_BODY) return false;
  *status = static_cast<int>(get_be32(message() + TEST_CE_STATUS_AT));
  return program_ended_without_pid(rec);
}

bool test_program_ended(int *status) { return test_program_ended_in(&record(), status); }

bool test_program_stop_in(PROGRAM_RECORD_TYPE *rec, const TEST_PROGRAM_ROW_TYPE *row) {
  return program_reported(rec) && program_signal(rec, row->iStopSignal);
}

bool test_program_stop(const TEST_PROGRAM_ROW_TYPE *row) { return test_program_stop_in(&record(), row); }

bool test_program_started_logged(unsigned line, const char *function) {
  if (test_program_started()) return true;
  test_log(line, function, "start report of a program that is not the test's, ignored");
  return false;
}

bool test_program_ended_logged(int *status, unsigned line, const char *function) {
  if (test_program_ended(status)) return true;
  test_log(line, function, "end of a program that does not run for the test, ignored");
  return false;
}

bool test_program_stop_guarded(const TEST_PROGRAM_ROW_TYPE *row, uint16_t timer, uint32_t seconds) {
  if (!test_program_stop(row)) return false;
  start_test_ctrl_timer(timer, seconds);
  return true;
}

bool test_program_known() { return program_reported(&record()); }

void test_program_guard_expired(const TEST_PROGRAM_ROW_TYPE *row, int line) {
  program_kill(&record());
  send_msg_mc_test_end();
  __send_mc_system_error(1, row->bOriginNoStop, 0, ptTest->ptInst->bTestId, row->pcSourceFile, line, nullptr);
}
