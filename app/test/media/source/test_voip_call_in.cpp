// The incoming VoIP call tests (types 12 and 20).
#include "test/media/source/test_voip_call_in.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_voip_call.h"
#include "test/media/source/test_voip_profile.h"

// Each log line carries the source line and the calling function's name at level 7, so a dropped
// or unhandled message can be traced to the state that saw it.
#define CALL_IN_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "CALL_IN %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, \
               ##__VA_ARGS__)

namespace {

// Menu requests (MSG_CE_TEST_REQ_COMMON event byte) the test handles.
constexpr uint8_t REQ_ACCEPT = 2, REQ_STOP_CALL = 5, REQ_6 = 6, REQ_7 = 7;
// Forwarded requests: the block byte set to 0 first (message bytes).
constexpr std::size_t ACCEPT_ZERO_AT = 17, REQ_67_ZERO_AT = 18;

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body_len(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }
bool auto_test(TEST_CTX_TYPE &ctx) { return inst(ctx).eTestType == VOIP_CALL_IN_AUTO_TYPE; }
// An empty body gives 0xFF, which is none of the start, stop or failure events, so such a message
// falls through to the unhandled log.
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return body_len(ctx) >= 1 ? msg(ctx)->abBody[0] : 0xFF; }
// The engine's event is a big-endian u16 in the first two body bytes; a shorter body gives 0xFFFF,
// which no handler takes.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return body_len(ctx) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
// True when neither an announced nor a connected call is known; the auto test then has nothing to
// hang up, so a stop or failure ends it at once.
bool no_call(TEST_CTX_TYPE &ctx) {
  const VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  return a.boConnected == 0 && a.boIncoming == 0;
}

void send_engine(TEST_CTX_TYPE &ctx, uint16_t event, const uint8_t *data, uint16_t length) {
  send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, event, data, length);
}

// Reads one raw byte of the IP profile at VOIP_IP_AUTO_TEST_AT; with no IP profile the setting is
// 0.
uint8_t ip_auto_test_setting(TEST_CTX_TYPE &ctx) {
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  return ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[VOIP_IP_AUTO_TEST_AT] : 0;
}

bool number_flag(TEST_CTX_TYPE &ctx) {
  const VOIP_PROFILE_TYPE *p = voip_profile_of(test_conf(ctx), test_ip_profile(ctx));
  return p != nullptr && voip_profile_u8(*p, voip_field::NUMBER_FLAG) != 0;
}

// Event 52's body is the stored setting, then the call index; setting 3 and index 0 give {3, 0}.
void send_auto_test(TEST_CTX_TYPE &ctx, uint8_t index) {
  const uint8_t b[VOIP_AUTO_TEST_BODY] = {voip_call_area(ctx).bAutoTestSetting, index};
  send_engine(ctx, VOIP_EV_AUTO_TEST, b, sizeof b);
}

// Event 33: a call is announced.
void incoming_call(TEST_CTX_TYPE &ctx, const char *fn) {
  // The body needs the two event bytes plus the caller text and the identity byte: 2 + 50 + 1 = 53
  // bytes. A shorter body is dropped before boIncoming is set, so the call never counts as
  // announced. The callee text may be short or absent.
  if (body_len(ctx) < 2 + VOIP_INCOMING_IDENTITY_AT + 1) {
    CALL_IN_LOG(fn, "incoming call of %u body bytes: dropped", body_len(ctx));
    return;
  }
  voip_call_area(ctx).boIncoming = 1;
  uint8_t r[VOIP_REC_INCOMING_SIZE];
  // The record builder gets the body past the event number, so its offsets start at the caller
  // text.
  voip_call_in_record_incoming(msg(ctx)->abBody + 2, body_len(ctx) - 2u, number_flag(ctx), r);
  send_msg_mc_test_with_union(ctx, VOIP_REC_INCOMING, r, sizeof r);
}

// The auto test's rearm after a call (the end hook of type 20): true when it rearmed instead of
// ending.
bool rearm(TEST_CTX_TYPE &ctx, uint8_t index) {
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  // A stop or abort returns false, so the shared end sends the end record instead of rearming.
  if (a.boStop != 0 || a.boAbort != 0) return false;
  // The priority lowered when the call connected is given back, as the end of a test does.
  if (a.boConnected != 0 && nice(-1) == -1) CALL_IN_LOG(__func__, "nice(-1) failed");
  const uint8_t setting = a.bAutoTestSetting;
  // With the engine gone, nothing is sent to it, but the menu still gets the next-call record and
  // the instance is rearmed locally.
  if (a.boEngineGone == 0) {
    // Event 53 ends the finished call at `index`, then event 52 rearms the engine with the same
    // setting.
    const uint8_t end[VOIP_END_BODY] = {0, index};
    send_engine(ctx, VOIP_EV_END, end, sizeof end);
    const uint8_t arm[VOIP_AUTO_TEST_BODY] = {setting, index};
    send_engine(ctx, VOIP_EV_AUTO_TEST, arm, sizeof arm);
  }
  const uint8_t next = 0;
  send_msg_mc_test_with_union(ctx, VOIP_REC_NEXT_CALL, &next, 1);
  // voip_call_init clears the whole working area, bAutoTestSetting included, which is why the
  // setting was saved before and is restored on the next line.
  voip_call_init(ctx, index);
  voip_call_area(ctx).bAutoTestSetting = setting;
  go(ctx, VOIP_CALL_IN_STATE_RUNNING);
  close_snd_msg_queue(IPC_EXT_VOIP);
  return true;
}

// In the running state, the auto test with no call ends at once; otherwise event 34 goes to the
// engine and the test waits for the hang-up. In the end state, the test ends only when no call is
// announced or connected.
void stop_request(TEST_CTX_TYPE &ctx, bool running) {
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  a.boStop = 1;
  if (running) {
    if (auto_test(ctx) && no_call(ctx)) {
      voip_call_handle_voip_test_end(ctx, 0);
      return;
    }
    voip_call_handle_cc_stop(ctx);
    go(ctx, VOIP_CALL_IN_STATE_END_AWAITING);
    return;
  }
  if (no_call(ctx)) voip_call_handle_voip_test_end(ctx, 0);
}

// cc_abort runs first because it either sends event 109 or sets boEngineGone on error 7; the flag
// read afterwards decides. With the engine gone no hang-up will come, so the test ends now.
void error_indication(TEST_CTX_TYPE &ctx, bool running) {
  voip_call_handle_cc_abort(ctx, 0);
  const VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  if (running) {
    if ((auto_test(ctx) && no_call(ctx)) || a.boEngineGone != 0) {
      voip_call_handle_voip_test_end(ctx, 0);
    } else {
      go(ctx, VOIP_CALL_IN_STATE_END_AWAITING);
    }
    return;
  }
  if (a.boEngineGone != 0) voip_call_handle_voip_test_end(ctx, 0);
}

void menu_request(TEST_CTX_TYPE &ctx, const char *fn) {
  // The request is the first body byte; an empty body takes the default branch and logs -1.
  switch (body_len(ctx) >= 1 ? msg(ctx)->abBody[0] : 0xFF) {
    case VOIP_REQ_DTMF:
      voip_call_handle_send_dtmf(ctx);
      return;
    // Accept is forwarded with message byte 17 cleared, requests 6 and 7 with byte 18 cleared.
    case REQ_ACCEPT:
      voip_call_forward_request(ctx, ACCEPT_ZERO_AT);
      return;
    case REQ_6:
    case REQ_7:
      voip_call_forward_request(ctx, REQ_67_ZERO_AT);
      return;
    // Unlike the framework's stop, this sends event 34 without setting boStop or leaving the
    // running state; the hang-up that follows decides.
    case REQ_STOP_CALL:
      voip_call_handle_cc_stop(ctx);
      return;
    default:
      CALL_IN_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", body_len(ctx) >= 1 ? msg(ctx)->abBody[0] : -1);
  }
}

void log_unhandled(TEST_CTX_TYPE &ctx, const char *fn) {
  if (type(ctx) == MSG_CC_COMMON) {
    CALL_IN_LOG(fn, "unhandled MSG_CC_COMMON event %d", cc_event(ctx));
  } else if (type(ctx) == MSG_CE_TEST_COMMON) {
    CALL_IN_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ce_event(ctx));
  } else {
    CALL_IN_LOG(fn, "unhandled message %d", type(ctx));
  }
}

// ---- the states

void voip_call_in_state_idle(TEST_CTX_TYPE &ctx) {
  // The idle state reacts only to the framework's activation; everything else is logged.
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_ACTIVATED) {
    voip_call_in_handle_act_ind(ctx);
    return;
  }
  log_unhandled(ctx, __func__);
}

void voip_call_in_state_running(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    const uint16_t ev = ce_event(ctx);
    if (ev == VOIP_EV_INCOMING) {
      incoming_call(ctx, __func__);
    } else if (ev == VOIP_EV_HUNG_UP) {
      // A result of 1 means the emulator's end is still awaited, so the test waits in the end
      // state; 0 means the test has already ended.
      if (voip_call_handle_hungup_call(ctx) == 1) go(ctx, VOIP_CALL_IN_STATE_END_AWAITING);
    } else if (!voip_call_handle_engine_event(ctx, ev)) {
      log_unhandled(ctx, __func__);
    }
    return;
  }
  if (type(ctx) == MSG_CE_TEST_REQ_COMMON) {
    menu_request(ctx, __func__);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_STOP) {
    stop_request(ctx, true);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_FAILED) {
    error_indication(ctx, true);
    return;
  }
  // The emulator guard is tried last and claims only its own expiry; anything left is logged.
  if (voip_call_handle_emulator_guard(ctx)) return;
  log_unhandled(ctx, __func__);
}

void voip_call_in_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    if (!voip_call_handle_end_event(ctx, ce_event(ctx))) log_unhandled(ctx, __func__);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_STOP) {
    stop_request(ctx, false);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_FAILED) {
    error_indication(ctx, false);
    return;
  }
  // A stop of an announced or connected call ends nothing here: after a hang-up the emulator's
  // end, or its guard, ends the call.
  if (voip_call_handle_emulator_guard(ctx)) return;
  CALL_IN_LOG(__func__, "unhandled message %d", type(ctx));
}

const ADT_SM_STATE_DEF_TYPE a1tStates[VOIP_CALL_IN_NOF_STATES] = {
    LINE_STATE_DEF(VOIP_CALL_IN_STATE_IDLE, voip_call_in_state_idle),
    LINE_STATE_DEF(VOIP_CALL_IN_STATE_RUNNING, voip_call_in_state_running),
    LINE_STATE_DEF(VOIP_CALL_IN_STATE_END_AWAITING, voip_call_in_state_end_awaiting),
};

}  // namespace

// The end hook is registered for type 20 before the machine is built, so rearm runs in place of
// the normal end for the auto test only.
void reg_voip_call_in_state_machine(TEST_CTX_TYPE &ctx) {
  voip_call_set_end_hook(VOIP_CALL_IN_AUTO_TYPE, rearm);
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tStates, VOIP_CALL_IN_NOF_STATES, inst(ctx).bTestId);
}

// voip_call_init runs first because it clears the area. The auto test reads its setting from the
// IP profile and stores it, since rearm reuses it. Type 12 sends event 2 with the instance's magic
// number as the big-endian request id in bytes 0..1; the call index and the two bytes after it
// stay 0.
void voip_call_in_handle_act_ind(TEST_CTX_TYPE &ctx) {
  voip_call_init(ctx, 0);
  if (auto_test(ctx)) {
    const uint8_t setting = ip_auto_test_setting(ctx);
    error_report(7, 0, "INCOMING_VOIP_AUTO_TEST %d", setting);
    voip_call_area(ctx).bAutoTestSetting = setting;
    send_auto_test(ctx, 0);
  } else {
    uint8_t b[VOIP_TAKE_CALL_BODY] = {};
    put_be16(b, inst(ctx).wMagic);
    send_engine(ctx, VOIP_EV_TAKE_CALL, b, sizeof b);
  }
  go(ctx, VOIP_CALL_IN_STATE_RUNNING);
}

// The record starts zero-filled. Each text is copied up to its first NUL, capped by its field and
// by the body's end; a field that starts past the body stays zero. The identity byte is 1 when the
// body says 1, otherwise 2 with the number flag, otherwise 0. With a 60-byte body, for example,
// the callee field at 51 takes at most 9 bytes.
void voip_call_in_record_incoming(const uint8_t *body, std::size_t length, bool number_flag,
                                  uint8_t out[VOIP_REC_INCOMING_SIZE]) {
  std::memset(out, 0, VOIP_REC_INCOMING_SIZE);
  auto text = [&](std::size_t at, std::size_t size, uint8_t *to) {
    if (at >= length) return;
    const std::size_t n = strnlen(reinterpret_cast<const char *>(body + at), std::min(size, length - at));
    std::memcpy(to, body + at, n);
  };
  text(0, VOIP_INCOMING_CALLER_SIZE, out);
  const bool identity = length > VOIP_INCOMING_IDENTITY_AT && body[VOIP_INCOMING_IDENTITY_AT] == 1;
  out[VOIP_INCOMING_IDENTITY_AT] = identity ? 1 : number_flag ? 2 : 0;
  text(VOIP_INCOMING_CALLEE_AT, VOIP_INCOMING_CALLEE_SIZE, out + VOIP_INCOMING_CALLEE_AT);
}
