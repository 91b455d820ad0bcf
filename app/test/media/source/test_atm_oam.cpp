// The shared part of the ATM OAM ping and the VPI/VCI scan.
#include "test/media/source/test_atm_oam.h"

#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"

namespace {

// Message byte where an event's data begins, right after the two-byte event number at the start of
// the body.
constexpr std::size_t EV_DATA_AT = 17;                    // message byte of an event's data
// The start request's body is the 2-byte event plus the 74-byte request (76 bytes); the stop
// request's is the event and one more byte.
constexpr uint16_t START_REQ_BODY = 2 + sizeof(ATM_OAM_REQ_TYPE), STOP_REQ_BODY = 3;
// An end indication needs 6 body bytes to hold its 4-byte cause, and 10 to also hold the 4-byte
// record count.
constexpr uint16_t END_IND_CAUSE_BODY = 2 + 4, END_IND_HEAD_BODY = 2 + 8;
constexpr std::size_t RESULT_RECORD_SIZE = 32;

// These accessors read the instance and message in hand; they are used only by this file.
TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }

// A message to atm_oam: the ping's with a control block of zeros but for the class and the test
// index, the scan's with the usual defaults.
LX_MSG_TYPE *create_atm_oam_msg(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, uint16_t event,
                                uint16_t body_length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, body_length);
  // Only for the ping row: the block is cleared before the three ids below are set, so every other
  // control field is zero; the scan keeps what create_msg filled in.
  if (row.boZeroControlBlock) memset(&m->tCtrl, 0, sizeof m->tCtrl);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bTestId;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  // The event goes big-endian into the first two body bytes, so the data starts at EV_DATA_AT.
  put_be16(m->abBody, event);
  return m;
}

void send_to_atm_oam(LX_MSG_TYPE *m, const char *what) {
  // A negative return releases the message here and logs it; there is no retry, and the caller's
  // state change goes ahead as if it had been sent.
  if (__snd_msg(IPC_ATM_OAM, &m, 1) < 0) {
    release_msg(&m);
    atm_oam_log(__func__, "%s not delivered to atm_oam", what);
  }
}

// The end of the test: the end record, and the queue's descriptor closed (the next test's program
// makes its FIFO anew).
void end_test(TEST_CTX_TYPE &ctx) {
  // Sends the end record from tEndRecord as the handlers left it.
  send_msg_mc_test_end(ctx);
  close_snd_msg_queue(IPC_ATM_OAM);
  // Back to IDLE, so only a new activation can start the test again.
  go(ctx, ATM_OAM_STATE_IDLE);
}

}  // namespace

ATM_OAM_RUN_TYPE &atm_oam_run(TEST_CTX_TYPE &ctx) {
  // Both working records begin with ATM_OAM_RUN_TYPE, so this view fits the ping's and the scan's
  // type area alike.
  return *reinterpret_cast<ATM_OAM_RUN_TYPE *>(inst(ctx).abTypeArea);
}

uint8_t atm_oam_line_process_id(TEST_CTX_TYPE &ctx) {
  // Only the low byte is kept: an IpcId of 0x1234 gives 0x34.
  return static_cast<uint8_t>(inst(ctx).tServiceInfoA.dwHwIpcId.get());
}

uint16_t atm_oam_ce_event(TEST_CTX_TYPE &ctx) {
  // Other message types and bodies shorter than two bytes give 0xFFFF, which matches no event
  // case, so switches fall to their default.
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}

bool atm_oam_stop_or_failure(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_COMMON && (msg(ctx)->abBody[0] == TEST_EV_STOP || msg(ctx)->abBody[0] == TEST_EV_FAILED);
}

// An expiry counts only while started_test_ctrl_timer holds. A late expiry of a stopped timer
// fails this test and is logged as unhandled.
bool atm_oam_own_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }

void atm_oam_log(const char *handler, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts the text at ERROR_REPORT_BUFSIZE - 1 characters.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "TEST %s: " LOG_COL(40) "%s" LOG_RESET,
               handler, text);
}

namespace {
// "unhandled message: %d" (ping) or "unhandled message type: %d" (scan); a stale expiry is one too.
void log_unhandled_type(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler) {
  atm_oam_log(handler, "unhandled message%s %d", row.boColonInLogs ? ":" : " type:", type(ctx));
}
}  // namespace

void atm_oam_log_unhandled(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler) {
  // The ping gives "event: 21", the scan "event 21".
  const char *colon = row.boColonInLogs ? ":" : "";
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      atm_oam_log(handler, "unhandled MSG_CE_TEST_COMMON event%s %d", colon, atm_oam_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      atm_oam_log(handler, "unhandled MSG_CC_COMMON event%s %d", colon, msg(ctx)->abBody[0]);
      return;
    default:
      log_unhandled_type(ctx, row, handler);
  }
}

void atm_oam_start_program(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row) {
  // Eight bytes hold any uint8_t in decimal (at most "255").
  char line[8], index[8];
  snprintf(line, sizeof line, "%u", atm_oam_run(ctx).bLineProcessId);
  snprintf(index, sizeof index, "%u", inst(ctx).bTestId);
  // The program gets the line process id and the test index as option values; the array ends in
  // nullptr.
  const char *const argv[] = {"atm_oam_ping", "-nPhysProcessId", line, "-bTestId", index, nullptr};
  test_program_start(ctx, row.ptProgram, argv, 0);
}

ATM_OAM_REQ_TYPE atm_oam_request(TEST_CTX_TYPE &ctx, uint16_t count, uint32_t nof_entries) {
  // Value-initialised, so every field not set below is zero, including both loopback entries that
  // the caller fills.
  ATM_OAM_REQ_TYPE r{};
  r.dwLineProcessId.set(atm_oam_run(ctx).bLineProcessId);
  r.dwTestId.set(inst(ctx).bTestId);
  r.dwCount.set(count);
  memset(r.abAllOnes, 0xFF, sizeof r.abAllOnes);
  // Only the five characters are copied; acText stays NUL-terminated because r was zeroed.
  memcpy(r.acText, "0.0.1", 5);
  r.dwNofEntries.set(nof_entries);
  return r;
}

void atm_oam_send_start_req(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const ATM_OAM_REQ_TYPE &req) {
  LX_MSG_TYPE *m = create_atm_oam_msg(ctx, row, EVENT_CE_TEST_ATM_OAM_START_REQ, START_REQ_BODY);
  // The request is copied raw after the event, so its big-endian fields go out as they are.
  memcpy(msg_bytes(m) + EV_DATA_AT, &req, sizeof req);
  send_to_atm_oam(m, "start request");
}

void atm_oam_send_stop_req(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row) {
  send_to_atm_oam(create_atm_oam_msg(ctx, row, EVENT_CE_TEST_ATM_OAM_STOP_REQ, STOP_REQ_BODY), "stop request");
}

void atm_oam_started_while_starting(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler) {
  // Only the program of the own control process counts: no pid a message makes up is ever signalled.
  if (!test_program_started(ctx)) {
    atm_oam_log(handler, "start report of a program that is not the test's, ignored");
    return;
  }
  // Whichever of the started report and the ready event comes second sends the first request. The
  // first one to arrive restarts the timer to wait for the other: 10 s for the ready event after a
  // start, 60 s for the start after a ready event.
  stop_test_ctrl_timer(ctx);
  atm_oam_run(ctx).boStarted = 1;
  if (atm_oam_run(ctx).boReady) {
    row.fpSendFirstRequest(ctx);
    go(ctx, ATM_OAM_STATE_RUNNING);
  } else {
    start_test_ctrl_timer(ctx, ATM_OAM_TIMER_READY, ATM_OAM_READY_S);
  }
}

void atm_oam_ready_while_starting(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row) {
  stop_test_ctrl_timer(ctx);
  atm_oam_run(ctx).boReady = 1;
  if (atm_oam_run(ctx).boStarted) {
    row.fpSendFirstRequest(ctx);
    go(ctx, ATM_OAM_STATE_RUNNING);
  } else {
    start_test_ctrl_timer(ctx, ATM_OAM_TIMER_START, ATM_OAM_START_S);
  }
}

void atm_oam_terminate(TEST_CTX_TYPE &ctx) {
  // SIGTERM only to the program the own control process reported; the guard runs also while no
  // start was reported yet, so that the state cannot wait for ever.
  if (test_program_known(ctx)) program_signal(&inst(ctx).tProgram, SIGTERM);
  // Timer 4 runs whether or not SIGTERM could be sent; its expiry takes the KILL state on to
  // SIGKILL.
  start_test_ctrl_timer(ctx, ATM_OAM_TIMER_KILL, ATM_OAM_KILL_S);
  go(ctx, ATM_OAM_STATE_KILL);
}

void atm_oam_program_ended(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &, const char *handler) {
  int status = 0;
  // A terminated report that test_program_ended does not accept leaves the state and timers
  // unchanged.
  if (!test_program_ended(ctx, &status)) {
    atm_oam_log(handler, "end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // Wait-status encoding: low seven bits zero means a normal exit, and the exit code is bits
  // 8..15. For example, status 0x0300 gives exited 1 and status 3. A signal death leaves
  // bExitStatus untouched.
  r.boNormalExited = (status & 0x7F) == 0 ? 1 : 0;
  if (r.boNormalExited) r.bExitStatus = static_cast<uint8_t>((status >> 8) & 0xFF);
  end_test(ctx);
}

void atm_oam_kill_state(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler) {
  ATM_OAM_RUN_TYPE &run = atm_oam_run(ctx);
  switch (atm_oam_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) {
        atm_oam_log(handler, "start report of a program that is not the test's, ignored");
        return;
      }
      // A late start: the program is told to end now, under the guard.
      if (program_signal(&inst(ctx).tProgram, SIGTERM)) start_test_ctrl_timer(ctx, ATM_OAM_TIMER_KILL, ATM_OAM_KILL_S);
      return;
    case TEST_CE_EV_TERMINATED:
      atm_oam_program_ended(ctx, row, handler);
      return;
    default:
      break;
  }
  if (!atm_oam_own_expiry(ctx)) {
    // The scan row ignores a stop or failure here without logging it.
    if (!row.boColonInLogs && atm_oam_stop_or_failure(ctx)) return;  // the scan ignores them here
    // The ping's KILL state takes no MSG_CC_COMMON at all: each is an unhandled message.
    if (row.boColonInLogs && type(ctx) == MSG_CC_COMMON) {
      log_unhandled_type(ctx, row, handler);
    } else {
      atm_oam_log_unhandled(ctx, row, handler);
    }
    return;
  }
  // Each own expiry in KILL records the row's guard error, replacing any earlier error.
  inst(ctx).tEndRecord.bError = row.bGuardError;
  // First expiry: the flag is set even when no pid is known, SIGKILL is sent only to a known
  // program, and 3 s more are given. A second expiry ends the test, at most 6 s after
  // atm_oam_terminate.
  if (!run.boKillEscalated) {
    run.boKillEscalated = 1;
    if (test_program_known(ctx)) program_signal(&inst(ctx).tProgram, SIGKILL);
    start_test_ctrl_timer(ctx, ATM_OAM_TIMER_KILL, ATM_OAM_KILL_S);
    return;
  }
  // The control process has not reported the end 3 s after SIGKILL: it is killed and reaped here, the
  // menu told when a program was known, and the test ends without it.
  const bool known = test_program_known(ctx);
  program_kill(&inst(ctx).tProgram);
  if (known) {
    // The system error names the row's source file and this line.
    __send_mc_system_error(1, ATM_OAM_ORIGIN_NO_END, 0, inst(ctx).bTestId, row.ptProgram->pcSourceFile, __LINE__,
                           nullptr);
  } else {
    atm_oam_log(handler, "no report of the program's control process, the test ends without it");
  }
  end_test(ctx);
}

bool atm_oam_activated(TEST_CTX_TYPE &ctx, const char *handler, const char *what) {
  // The state can be run with no message in hand; that case is logged with type -1 and starts
  // nothing.
  if (msg(ctx) != nullptr && type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == TEST_EV_ACTIVATED) return true;
  atm_oam_log(handler, "message %d while no %s runs, ignored", msg(ctx) != nullptr ? type(ctx) : -1, what);
  return false;
}

void atm_oam_begin(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row) {
  // The start timer is armed before the program is started, so the 60 s cover the whole start.
  start_test_ctrl_timer(ctx, ATM_OAM_TIMER_START, ATM_OAM_START_S);
  atm_oam_start_program(ctx, row);
  go(ctx, ATM_OAM_STATE_STARTING);
}

bool atm_oam_starting_event(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler) {
  switch (atm_oam_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      atm_oam_started_while_starting(ctx, row, handler);
      return true;
    case EVENT_CE_TEST_ATM_OAM_READY:
      atm_oam_ready_while_starting(ctx, row);
      return true;
    default:
      return false;
  }
}

bool atm_oam_guard(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row) {
  // Only an expiry of the instance's own running timer counts; the guard error is set before
  // terminating so that it is in the end record.
  if (!atm_oam_own_expiry(ctx)) return false;
  inst(ctx).tEndRecord.bError = row.bGuardError;
  atm_oam_terminate(ctx);
  return true;
}

void atm_oam_stopped(TEST_CTX_TYPE &ctx) {
  // This error stands unless a later KILL-state expiry replaces it with the guard error.
  inst(ctx).tEndRecord.bError = TEST_ERROR_STOPPED;
  stop_test_ctrl_timer(ctx);
}

void atm_oam_stop_or_log(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler) {
  if (atm_oam_stop_or_failure(ctx)) {
    atm_oam_stopped(ctx);
    atm_oam_terminate(ctx);
  } else {
    atm_oam_log_unhandled(ctx, row, handler);
  }
}

void atm_oam_running_stop_or_log(TEST_CTX_TYPE &ctx, const ATM_OAM_TEST_ROW_TYPE &row, const char *handler) {
  if (atm_oam_stop_or_failure(ctx)) {
    atm_oam_stopped(ctx);
    // In RUNNING the program is asked to stop and has 5 s (timer 3) to send its end indication.
    // MSG_CC_COMMON_INFO is dropped without a log.
    atm_oam_send_stop_req(ctx, row);
    start_test_ctrl_timer(ctx, ATM_OAM_TIMER_END, ATM_OAM_END_S);
    go(ctx, ATM_OAM_STATE_END_AWAITING);
  } else if (type(ctx) != MSG_CC_COMMON_INFO) {
    atm_oam_log_unhandled(ctx, row, handler);
  }
}

bool atm_oam_end_indication(TEST_CTX_TYPE &ctx, const char *handler, uint32_t *cause, const uint8_t **last) {
  *last = nullptr;
  if (body(ctx) < END_IND_CAUSE_BODY) {
    atm_oam_log(handler, "end indication of %u body bytes holds no end cause, dropped", body(ctx));
    return false;
  }
  const uint8_t *d = msg_bytes(msg(ctx)) + EV_DATA_AT;
  *cause = get_be32(d);
  // Without the count field, n is 0; that is logged as "no result", but the cause still counts and
  // true is returned.
  const uint32_t n = body(ctx) >= END_IND_HEAD_BODY ? get_be32(d + 4) : 0;
  // Worked case: a body of 74 bytes holds (74 - 10) / 32 = 2 records. With n = 2, *last points 8 +
  // 32 bytes past the cause.
  const uint32_t held = body(ctx) >= END_IND_HEAD_BODY ? (body(ctx) - END_IND_HEAD_BODY) / RESULT_RECORD_SIZE : 0;
  if (n == 0 || n > held) {
    atm_oam_log(handler, "end indication with %u result records, %u held: no result", n, held);
    return true;
  }
  *last = d + 8 + (n - 1) * RESULT_RECORD_SIZE;
  return true;
}

void atm_oam_evaluate_end_cause(TEST_CTX_TYPE &ctx, uint32_t cause, const char *handler, const char *unknown_text) {
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // Cause 0 → bResult 1, error 0; 1 → 26; 2 → TEST_ERROR_STOPPED; 3 → 27; 4 or more → logged,
  // error 29.
  static constexpr uint8_t errors[] = {0, 26, TEST_ERROR_STOPPED, 27};
  r.bResult = cause == 0 ? 1 : 0;
  if (cause < sizeof errors) {
    r.bError = errors[cause];
  } else {
    atm_oam_log(handler, "%s", unknown_text);
    r.bError = 29;
  }
}
