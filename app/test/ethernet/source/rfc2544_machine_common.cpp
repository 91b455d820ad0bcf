/*
 * Shared helpers of the RFC 2544 main machines, working on the instance and the message held in a
 * TEST_CTX_TYPE. Logs go through vlog to error_report, so every line has the same head, line
 * number and function prefix. The other functions read the type and event of the message in hand,
 * send control messages to the service control and to pkt_gen_ctrl, and write the end record. In
 * the end record, note_stop and note_pgc_exit decide which code survives.
 */
#include "test/ethernet/source/rfc2544_machine_common.h"

#include <sys/wait.h>

#include <cstdio>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/ethernet/source/rfc2544_records.h"

namespace rfc2544_machine {

namespace {

constexpr std::size_t LINE_BYTE_AT = 1953;  // of the first service's information
constexpr uint8_t FR_STOPPED = 4;  // the forerun indication of a stopped test

void write_line(uint8_t severity, const char *head, unsigned line, const char *function, const char *text) {
  // The carriage return and the cursor-forward escape place the text at column 60; the trailing
  // escape resets the terminal attributes.
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, severity, "%s %u %s: \r\033[60C%s\033[0m", head, line,
               function, text);
}

void log(const char *head, unsigned line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void log(const char *head, unsigned line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(head, line, function, format, ap);
  va_end(ap);
}

}  // namespace

void vlog(const char *head, unsigned line, const char *function, const char *format, va_list ap) {
  char text[256];
  // vsnprintf cuts off text longer than 255 characters.
  vsnprintf(text, sizeof text, format, ap);
  write_line(SEV_PRINT, head, line, function, text);
}

void log_start_failure(const char *head, unsigned line, const TEST_PROGRAM_FAILURE_TYPE &f) {
  write_line(SEV_ERRNO, head, line, f.pcFunction, f.pcText);
}

void note_stop(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  test_func_send_forerun_ind_to_menu(ctx, FR_STOPPED, 0, 0);
  set_code(ctx, TEST_ERROR_STOPPED);
}

void send_sv_intern_req(TEST_CTX_TYPE &ctx, uint8_t event, uint8_t service) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = service;
  c.bTestId = inst(ctx).bTestId;
  c.bAddr8 = static_cast<uint8_t>(inst(ctx).eTestType);
  send_cc_common(event, IPC_SV_CTRL, &c);
}

void send_to_pgc(TEST_CTX_TYPE &ctx, uint16_t event, const uint8_t (&block)[PKT_GEN_BLOCK_SIZE]) {
  send_msg_ce_test_with_union(ctx, IPC_PKT_GEN_CTRL, event, block, PKT_GEN_BLOCK_SIZE);
}

void send_pgc_exit(TEST_CTX_TYPE &ctx) {
  // The exit event carries a full-size block of zeros.
  const uint8_t block[PKT_GEN_BLOCK_SIZE] = {};
  send_to_pgc(ctx, EVENT_CE_TEST_PKT_GEN_EXIT, block);
}

uint8_t line_byte(TEST_CTX_TYPE &ctx) {
  // Reads the structure as raw bytes, so the result depends on its layout: it is the byte 1953
  // bytes from its start.
  return reinterpret_cast<const uint8_t *>(&inst(ctx).tServiceInfoA)[LINE_BYTE_AT];
}

bool rates_known(TEST_CTX_TYPE &ctx) {
  for (const PREFIX_STYLE_TYPE &r : inst(ctx).tRatesA.a1tRate) {
    // A single unknown rate among the first line's rates is enough to return false.
    if (r.dwMantissa.get() == PREFIX_STYLE_NO_VALUE) return false;
  }
  return true;
}

bool own_expiry(TEST_CTX_TYPE &ctx, const char *head, const char *function) {
  if (type(ctx) != MSG_EXPIRY) return false;
  // An expiry that arrives while the instance's timer is not running is treated as stale.
  if (started_test_ctrl_timer(ctx)) return true;
  log(head, __LINE__, function, "stale expiry, ignored");
  return false;
}

void unhandled(TEST_CTX_TYPE &ctx, const char *head, const char *function) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      log(head, __LINE__, function, "unhandled CC_COMMON_EVENT");
      break;
    case MSG_CE_TEST_COMMON:
      log(head, __LINE__, function, "unhandled CE_TEST_EVENT");
      break;
    case MSG_CC_TEST_COMMON:
      log(head, __LINE__, function, "unhandled CC_TEST_EVENT");
      break;
    case MSG_EXPIRY:
      break;
    default:
      log(head, __LINE__, function, "unhandled message %d", type(ctx));
  }
}

void note_pgc_exit(TEST_CTX_TYPE &ctx, int status, uint8_t code, const char *head, const char *function) {
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  const bool normal = WIFEXITED(status);
  // The exit status only means something for a normal exit; an end by signal counts as status 0.
  const uint8_t exit_status = normal ? static_cast<uint8_t>(WEXITSTATUS(status)) : 0;
  // A refused profile keeps the end record of its refusal: the generator was only told to end.
  if (e.bError == RFC2544_ERROR_REFUSED) return;
  e.boNormalExited = normal ? 1 : 0;
  // Only the first error stands. An earlier code is kept, and a normal exit with status 0 sets
  // nothing, so bExitStatus and bResult stay as they were.
  if (e.bError == 0 && (!normal || exit_status != 0)) {
    log(head, __LINE__, function, "no previous error was set! boNormalExited <%d>, bExitStatus <%d>",
        e.boNormalExited, exit_status);
    e.bError = code;
    e.bExitStatus = exit_status;
    e.bResult = 0;
  }
}

bool ignored_while_generator_ends(TEST_CTX_TYPE &ctx) {
  // Event 10 passes only while the generator ends; the other events are those of
  // ignored_while_services_end.
  return ignored_while_services_end(ctx) || is_cc(ctx, 10);
}

bool ignored_while_services_end(TEST_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CC_COMMON) return false;
  switch (cc_event(ctx)) {
    case 1: case 2: case 7: case 8: case 9: case 11: case 12: case 17:
      return true;
    default:
      return false;
  }
}

}  // namespace rfc2544_machine
