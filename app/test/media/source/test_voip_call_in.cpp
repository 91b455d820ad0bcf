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

#define CALL_IN_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "CALL_IN %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, \
               ##__VA_ARGS__)

namespace {

// Menu requests (MSG_CE_TEST_REQ_COMMON event byte) the test handles.
constexpr uint8_t REQ_ACCEPT = 2, REQ_STOP_CALL = 5, REQ_6 = 6, REQ_7 = 7;
// Forwarded requests: the block byte set to 0 first (message bytes).
constexpr std::size_t ACCEPT_ZERO_AT = 17, REQ_67_ZERO_AT = 18;

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint16_t type() { return msg_type(msg()); }
uint16_t body_len() { return msg_body_length(msg()); }
void go(uint32_t s) { adt_sm_set_state_id(&inst().ptTypeSm, s); }
bool auto_test() { return inst().eTestType == VOIP_CALL_IN_AUTO_TYPE; }
uint8_t cc_event() { return body_len() >= 1 ? msg()->abBody[0] : 0xFF; }
uint16_t ce_event() { return body_len() >= 2 ? get_be16(msg()->abBody) : 0xFFFF; }
bool no_call() {
  const VOIP_CALL_DATA_TYPE &a = voip_call_area();
  return a.boConnected == 0 && a.boIncoming == 0;
}

void send_engine(uint16_t event, const uint8_t *data, uint16_t length) {
  send_msg_ce_test_with_union(IPC_EXT_VOIP, event, data, length);
}

uint8_t ip_auto_test_setting() {
  const IP_PROFILE_TYPE *ip = test_ip_profile();
  return ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[VOIP_IP_AUTO_TEST_AT] : 0;
}

bool number_flag() {
  const VOIP_PROFILE_TYPE *p = voip_profile_of(test_conf(), test_ip_profile());
  return p != nullptr && voip_profile_u8(*p, voip_field::NUMBER_FLAG) != 0;
}

void send_auto_test(uint8_t index) {
  const uint8_t b[VOIP_AUTO_TEST_BODY] = {voip_call_area().bAutoTestSetting, index};
  send_engine(VOIP_EV_AUTO_TEST, b, sizeof b);
}

// Event 33: a call is announced.
void incoming_call(const char *fn) {
  if (body_len() < 2 + VOIP_INCOMING_IDENTITY_AT + 1) {
    CALL_IN_LOG(fn, "incoming call of %u body bytes: dropped", body_len());
    return;
  }
  voip_call_area().boIncoming = 1;
  uint8_t r[VOIP_REC_INCOMING_SIZE];
  voip_call_in_record_incoming(msg()->abBody + 2, body_len() - 2u, number_flag(), r);
  send_msg_mc_test_with_union(VOIP_REC_INCOMING, r, sizeof r);
}

// The auto test's rearm after a call (the end hook of type 20): true when it rearmed instead of
// ending.
bool rearm(uint8_t index) {
  VOIP_CALL_DATA_TYPE &a = voip_call_area();
  if (a.boStop != 0 || a.boAbort != 0) return false;
  // The priority lowered when the call connected is given back, as the end of a test does.
  if (a.boConnected != 0 && nice(-1) == -1) CALL_IN_LOG(__func__, "nice(-1) failed");
  const uint8_t setting = a.bAutoTestSetting;
  if (a.boEngineGone == 0) {
    const uint8_t end[VOIP_END_BODY] = {0, index};
    send_engine(VOIP_EV_END, end, sizeof end);
    const uint8_t arm[VOIP_AUTO_TEST_BODY] = {setting, index};
    send_engine(VOIP_EV_AUTO_TEST, arm, sizeof arm);
  }
  const uint8_t next = 0;
  send_msg_mc_test_with_union(VOIP_REC_NEXT_CALL, &next, 1);
  voip_call_init(index);
  voip_call_area().bAutoTestSetting = setting;
  go(VOIP_CALL_IN_STATE_RUNNING);
  close_snd_msg_queue(IPC_EXT_VOIP);
  return true;
}

void stop_request(bool running) {
  VOIP_CALL_DATA_TYPE &a = voip_call_area();
  a.boStop = 1;
  if (running) {
    if (auto_test() && no_call()) {
      voip_call_handle_voip_test_end(0);
      return;
    }
    voip_call_handle_cc_stop();
    go(VOIP_CALL_IN_STATE_END_AWAITING);
    return;
  }
  if (no_call()) voip_call_handle_voip_test_end(0);
}

void error_indication(bool running) {
  voip_call_handle_cc_abort(0);
  const VOIP_CALL_DATA_TYPE &a = voip_call_area();
  if (running) {
    if ((auto_test() && no_call()) || a.boEngineGone != 0) {
      voip_call_handle_voip_test_end(0);
    } else {
      go(VOIP_CALL_IN_STATE_END_AWAITING);
    }
    return;
  }
  if (a.boEngineGone != 0) voip_call_handle_voip_test_end(0);
}

void menu_request(const char *fn) {
  switch (body_len() >= 1 ? msg()->abBody[0] : 0xFF) {
    case VOIP_REQ_DTMF: voip_call_handle_send_dtmf(); return;
    case REQ_ACCEPT: voip_call_forward_request(ACCEPT_ZERO_AT); return;
    case REQ_6:
    case REQ_7: voip_call_forward_request(REQ_67_ZERO_AT); return;
    case REQ_STOP_CALL: voip_call_handle_cc_stop(); return;
    default: CALL_IN_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", body_len() >= 1 ? msg()->abBody[0] : -1);
  }
}

void log_unhandled(const char *fn) {
  if (type() == MSG_CC_COMMON) {
    CALL_IN_LOG(fn, "unhandled MSG_CC_COMMON event %d", cc_event());
  } else if (type() == MSG_CE_TEST_COMMON) {
    CALL_IN_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ce_event());
  } else {
    CALL_IN_LOG(fn, "unhandled message %d", type());
  }
}

// ---- the states

void voip_call_in_state_idle(uint32_t) {
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_ACTIVATED) {
    voip_call_in_handle_act_ind();
    return;
  }
  log_unhandled(__func__);
}

void voip_call_in_state_running(uint32_t) {
  if (type() == MSG_CE_TEST_COMMON) {
    const uint16_t ev = ce_event();
    if (ev == VOIP_EV_INCOMING) {
      incoming_call(__func__);
    } else if (ev == VOIP_EV_HUNG_UP) {
      if (voip_call_handle_hungup_call() == 1) go(VOIP_CALL_IN_STATE_END_AWAITING);
    } else if (!voip_call_handle_engine_event(ev)) {
      log_unhandled(__func__);
    }
    return;
  }
  if (type() == MSG_CE_TEST_REQ_COMMON) {
    menu_request(__func__);
    return;
  }
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_STOP) {
    stop_request(true);
    return;
  }
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_FAILED) {
    error_indication(true);
    return;
  }
  log_unhandled(__func__);
}

void voip_call_in_state_end_awaiting(uint32_t) {
  if (type() == MSG_CE_TEST_COMMON) {
    if (!voip_call_handle_end_event(ce_event())) log_unhandled(__func__);
    return;
  }
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_STOP) {
    stop_request(false);
    return;
  }
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_FAILED) {
    error_indication(false);
    return;
  }
  CALL_IN_LOG(__func__, "unhandled message %d", type());
}

const ADT_SM_STATE_DEF_TYPE a1tStates[VOIP_CALL_IN_NOF_STATES] = {
    ADT_SM_STATE_DEF(VOIP_CALL_IN_STATE_IDLE, voip_call_in_state_idle),
    ADT_SM_STATE_DEF(VOIP_CALL_IN_STATE_RUNNING, voip_call_in_state_running),
    ADT_SM_STATE_DEF(VOIP_CALL_IN_STATE_END_AWAITING, voip_call_in_state_end_awaiting),
};

}  // namespace

void reg_voip_call_in_state_machine() {
  voip_call_set_end_hook(VOIP_CALL_IN_AUTO_TYPE, rearm);
  adt_sm_new_with_states(&inst().ptTypeSm, a1tStates, VOIP_CALL_IN_NOF_STATES, inst().bTestId);
}

void voip_call_in_handle_act_ind() {
  voip_call_init(0);
  if (auto_test()) {
    const uint8_t setting = ip_auto_test_setting();
    error_report(7, 0, "INCOMING_VOIP_AUTO_TEST %d", setting);
    voip_call_area().bAutoTestSetting = setting;
    send_auto_test(0);
  } else {
    uint8_t b[VOIP_TAKE_CALL_BODY] = {};
    put_be16(b, inst().wMagic);
    send_engine(VOIP_EV_TAKE_CALL, b, sizeof b);
  }
  go(VOIP_CALL_IN_STATE_RUNNING);
}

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
