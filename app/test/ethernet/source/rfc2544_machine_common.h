// What the one-port and the two-port RFC 2544 main machines share: reading the message in hand,
// the end record's code, the messages to pkt_gen_ctrl and to the service control, the guard of the
// instance's timer and the logs. Each machine brings its own log head (the text before the line
// number); the rest is the same for both.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/program_record.h"
#include "test/core/source/test_program.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/include/pkt_gen_msgs.h"

namespace rfc2544_machine {

inline TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
inline LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
inline const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg); }
inline uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(ctx.ptMsg); }
inline uint16_t body_length(TEST_CTX_TYPE &ctx) { return msg_body_length(ctx.ptMsg); }
inline uint8_t cc_event(TEST_CTX_TYPE &ctx) { return body_length(ctx) > 0 ? msg(ctx)->abBody[0] : 0xFF; }
inline uint8_t cc_service(TEST_CTX_TYPE &ctx) { return msg(ctx)->tCtrl.bSvcId; }
inline uint16_t ce_event(TEST_CTX_TYPE &ctx) { return body_length(ctx) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
inline bool is_cc(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && cc_event(ctx) == ev; }
inline bool is_ce(TEST_CTX_TYPE &ctx, uint16_t ev) {
  return type(ctx) == MSG_CE_TEST_COMMON && ce_event(ctx) == ev;
}
inline bool is_stop(TEST_CTX_TYPE &ctx) { return is_cc(ctx, TEST_EV_STOP) || is_cc(ctx, TEST_EV_FAILED); }
inline void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }
inline PROGRAM_RECORD_TYPE &program(TEST_CTX_TYPE &ctx) { return inst(ctx).tProgram; }

inline void set_code(TEST_CTX_TYPE &ctx, uint8_t code) { inst(ctx).tEndRecord.bError = code; }
inline void fail(TEST_CTX_TYPE &ctx, uint8_t code) {
  inst(ctx).tEndRecord.bError = code;
  inst(ctx).tEndRecord.bResult = 0;
}

// A red log line "<head> <line> <function>: <text>".
void vlog(const char *head, unsigned line, const char *function, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
// A program's start failure in that form, with the system's error text.
void log_start_failure(const char *head, unsigned line, const TEST_PROGRAM_FAILURE_TYPE &f);

// A stop (or a failure) for the test: the guard stopped, the forerun reported stopped, the code set.
void note_stop(TEST_CTX_TYPE &ctx);

// ---- messages ----

void send_sv_intern_req(TEST_CTX_TYPE &ctx, uint8_t event, uint8_t service);
void send_to_pgc(TEST_CTX_TYPE &ctx, uint16_t event, const uint8_t (&block)[PKT_GEN_BLOCK_SIZE]);
void send_pgc_exit(TEST_CTX_TYPE &ctx);
// The line byte of the first service's information.
uint8_t line_byte(TEST_CTX_TYPE &ctx);

// ---- common handling ----

// All link rates of the first line are known.
bool rates_known(TEST_CTX_TYPE &ctx);
// An own expiry; a stale one is logged and false.
bool own_expiry(TEST_CTX_TYPE &ctx, const char *head, const char *function);
// Logs a message the state does not handle (an expiry silently).
void unhandled(TEST_CTX_TYPE &ctx, const char *head, const char *function);
// pkt_gen_ctrl ended with wait status `status`: the end record notes how, and an abnormal end with
// no earlier error becomes `code`; a refused profile's end record (code 69) stays as it is.
// `function` names the caller in the log.
void note_pgc_exit(TEST_CTX_TYPE &ctx, int status, uint8_t code, const char *head, const char *function);
// The MSG_CC_COMMON events that pass unremarked while the generator is told to end, and while the
// internal services are told to end (there event 10 is not among them).
bool ignored_while_generator_ends(TEST_CTX_TYPE &ctx);
bool ignored_while_services_end(TEST_CTX_TYPE &ctx);

}  // namespace rfc2544_machine
