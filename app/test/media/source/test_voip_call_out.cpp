#include "test/media/source/test_voip_call_out.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/net/ipv6_func.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_voip_call_out_input.h"
#include "test/media/source/test_voip_profile.h"

static_assert(sizeof(VOIP_CALL_OUT_AREA_TYPE) + alignof(VOIP_CALL_OUT_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

#define CALL_OUT_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "CALL_OUT %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, \
               ##__VA_ARGS__)

namespace {

// The message's bytes from byte 0 to the end of its body.
std::size_t message_size(const LX_MSG_TYPE *m) { return std::size_t{LX_MSG_HEADER_SIZE} + msg_body_length(m); }

constexpr std::size_t REQ_FORWARD_ZERO_AT = 18;  // menu requests 6 and 7: block byte 1

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
const LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint16_t type() { return msg_type(msg()); }
uint8_t cc_event() { return msg()->abBody[0]; }
uint16_t ce_event() { return msg_body_length(msg()) >= 2 ? get_be16(msg()->abBody) : 0xFFFF; }
void go(VOIP_CALL_OUT_STATE_TYPE s) { adt_sm_set_state_id(&inst().ptTypeSm, s); }

void unhandled(const char *fn) {
  switch (type()) {
    case MSG_CC_COMMON: CALL_OUT_LOG(fn, "unhandled MSG_CC_COMMON event %d", cc_event()); break;
    case MSG_CE_TEST_REQ_COMMON: CALL_OUT_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", cc_event()); break;
    case MSG_CE_TEST_COMMON: CALL_OUT_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ce_event()); break;
    case MSG_CC_TR069: CALL_OUT_LOG(fn, "unhandled MSG_CC_TR069 event %d", cc_event()); break;
    default: CALL_OUT_LOG(fn, "unhandled message %d", type()); break;
  }
}

const VOIP_PROFILE_TYPE *profile() { return voip_profile_of(test_conf(), test_ip_profile()); }

void send_tr069_request() {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TR069, VOIP_TR069_REQ_BODY);
  if (m == nullptr) return;
  m->tCtrl = LX_MSG_CTRL_TYPE{};
  m->tCtrl.bSvcId = VOIP_TR069_REQ_SERVICE;
  m->tCtrl.bTestId = inst().bTestId;
  std::memset(m->abBody, 0, VOIP_TR069_REQ_BODY);
  m->abBody[0] = EVENT_CC_TR069_VOIP_CONF_REQ;
  if (__snd_msg(IPC_TR069_CTRL, &m, 1) < 0) release_msg(&m);
}

void append(uint8_t *field, std::size_t room, const char *text) { voip_call_put_text(field, room, text); }

// Ends the test without a call: the end record as it stands.
void end_without_call() {
  send_msg_mc_test_end();
  go(VOIP_CALL_OUT_STATE_IDLE);
}

// A stop while the TR-069 answer was awaited: no call is made once the answer or the guard comes.
bool stopped_while_waiting() {
  if (voip_call_out_area().boStopWhileWaiting == 0) return false;
  TEST_END_RECORD_TYPE &end = inst().tEndRecord;
  end.bResult = 0;
  end.bError = TEST_ERROR_STOPPED;
  end.bByte6 = VOIP_CALL_OUT_STOPPED;
  end_without_call();
  return true;
}

// ---- the states

void voip_call_out_state_idle(uint32_t) {
  constexpr const char *fn = "voip_call_out_state_idle";
  if (type() == MSG_CE_TEST_REQ_COMMON) return;
  if (type() != MSG_CC_COMMON || cc_event() != TEST_EV_ACTIVATED) {
    unhandled(fn);
    return;
  }
  voip_call_out_area().boStopWhileWaiting = 0;
  const VOIP_PROFILE_TYPE *p = profile();
  if (inst().tServiceInfoA.bUnused1978 != 0 && p != nullptr && voip_profile_u8(*p, voip_field::TR069) != 0) {
    send_tr069_request();
    start_test_ctrl_timer(VOIP_CALL_OUT_TIMER_TR069, VOIP_CALL_OUT_TR069_GUARD_S);
    go(VOIP_CALL_OUT_STATE_TR069_DATA_WAIT);
    return;
  }
  voip_call_out_handle_act_ind();
}

void voip_call_out_state_tr069_data_wait(uint32_t) {
  constexpr const char *fn = "voip_call_out_state_tr069_data_wait";
  if (type() == MSG_EXPIRY && started_test_ctrl_timer()) {
    CALL_OUT_LOG(fn, "no TR-069 VoIP configuration within %u s: the profile's settings are used",
                 VOIP_CALL_OUT_TR069_GUARD_S);
    if (!stopped_while_waiting()) voip_call_out_handle_act_ind();
    return;
  }
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_STOP) {
    // The answer is still awaited (its sender keeps the request); the test ends when it comes.
    CALL_OUT_LOG(fn, "stop while the TR-069 VoIP configuration is awaited: no call will be made");
    voip_call_out_area().boStopWhileWaiting = 1;
    return;
  }
  if (type() != MSG_CC_TR069) {
    unhandled(fn);
    return;
  }
  if (cc_event() != EVENT_CC_TR069_VOIP_CONF_RESP) {
    unhandled(fn);
    return;
  }
  if (message_size(msg()) < VOIP_TR069_CONF_AT + VOIP_TR069_CONF_SIZE) {
    CALL_OUT_LOG(fn, "TR-069 VoIP configuration of %u bytes: dropped", msg_body_length(msg()));
    return;
  }
  const uint8_t *conf = msg_bytes(msg()) + VOIP_TR069_CONF_AT;
  if (conf[0] != 0 && (memchr(conf + VOIP_TR069_LINE1_URI_AT, 0, VOIP_TR069_TEXT) == nullptr ||
                       memchr(conf + VOIP_TR069_PROXY_AT, 0, VOIP_TR069_TEXT) == nullptr)) {
    CALL_OUT_LOG(fn, "TR-069 VoIP configuration with a text without end: dropped");
    return;
  }
  stop_test_ctrl_timer();
  if (stopped_while_waiting()) return;
  if (conf[0] != 0) {
    voip_call_out_handle_tr069_conf();
  } else {
    voip_call_out_handle_act_ind();
  }
}

void voip_call_out_state_running(uint32_t) {
  constexpr const char *fn = "voip_call_out_state_running";
  switch (type()) {
    case MSG_CE_TEST_COMMON: {
      const uint16_t ev = ce_event();
      if (ev == VOIP_EV_HUNG_UP) {
        if (voip_call_handle_hungup_call() == 1) go(VOIP_CALL_OUT_STATE_END_AWAITING);
      } else if (!voip_call_handle_engine_event(ev)) {
        unhandled(fn);
      }
      return;
    }
    case MSG_CE_TEST_REQ_COMMON:
      switch (cc_event()) {
        case VOIP_REQ_DTMF: voip_call_handle_send_dtmf(); return;
        case 3:
        case 4: voip_call_forward_request(0); return;
        case 6:
        case 7: voip_call_forward_request(REQ_FORWARD_ZERO_AT); return;
        default: unhandled(fn); return;
      }
    case MSG_CC_COMMON:
      if (cc_event() == TEST_EV_STOP) {
        inst().tEndRecord.bByte6 = VOIP_CALL_OUT_STOPPED;
        voip_call_handle_cc_stop();
        go(VOIP_CALL_OUT_STATE_END_AWAITING);
      } else if (cc_event() == TEST_EV_FAILED) {
        voip_call_handle_cc_abort(0);
        if (voip_call_area().boEngineGone != 0) {
          voip_call_handle_voip_test_end(0);
        } else {
          go(VOIP_CALL_OUT_STATE_END_AWAITING);
        }
      } else {
        unhandled(fn);
      }
      return;
    case MSG_CC_COMMON_INFO:
      return;
    default:
      unhandled(fn);
  }
}

void voip_call_out_state_end_awaiting(uint32_t) {
  constexpr const char *fn = "voip_call_out_state_end_awaiting";
  if (type() == MSG_CE_TEST_COMMON) {
    if (!voip_call_handle_end_event(ce_event())) unhandled(fn);
    return;
  }
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_FAILED) {
    voip_call_handle_cc_abort(0);
    if (voip_call_area().boEngineGone != 0) voip_call_handle_voip_test_end(0);
    return;
  }
  unhandled(fn);
}

const ADT_SM_STATE_DEF_TYPE a1tStates[VOIP_CALL_OUT_NOF_STATES] = {
    {VOIP_CALL_OUT_STATE_IDLE, "VOIP_CALL_OUT_STATE_IDLE", voip_call_out_state_idle},
    {VOIP_CALL_OUT_STATE_TR069_DATA_WAIT, "VOIP_CALL_OUT_STATE_TR069_DATA_WAIT", voip_call_out_state_tr069_data_wait},
    {VOIP_CALL_OUT_STATE_RUNNING, "VOIP_CALL_OUT_STATE_RUNNING", voip_call_out_state_running},
    {VOIP_CALL_OUT_STATE_END_AWAITING, "VOIP_CALL_OUT_STATE_END_AWAITING", voip_call_out_state_end_awaiting},
};

}  // namespace

void reg_voip_call_out_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tStates, VOIP_CALL_OUT_NOF_STATES, inst().bTestId);
}

VOIP_CALL_OUT_AREA_TYPE &voip_call_out_area() {
  static_assert(offsetof(VOIP_CALL_OUT_AREA_TYPE, tCall) == 0);
  static_assert(alignof(VOIP_CALL_OUT_AREA_TYPE) == alignof(VOIP_CALL_DATA_TYPE));
  return *reinterpret_cast<VOIP_CALL_OUT_AREA_TYPE *>(&voip_call_area());
}

void voip_call_out_handle_act_ind() {
  voip_call_init(0);
  VOIP_CALL_DATA_TYPE &a = voip_call_area();
  const char *dest = a.acDestination;
  char local[IPV6_ADDR_STR_SIZE];
  const uint8_t kind = voip_call_own_address(inst().tServiceInfoA, dest, local);
  if (std::strcmp(dest, local) == 0) {
    CALL_OUT_LOG("voip_call_out_handle_act_ind", "destination %s is the own address: no call", dest);
    TEST_END_RECORD_TYPE &end = inst().tEndRecord;
    end.bResult = 0;
    end.boNormalExited = 0;
    end_without_call();
    return;
  }
  static const VOIP_PROFILE_TYPE none{};
  const VOIP_PROFILE_TYPE &p = profile() != nullptr ? *profile() : none;
  using namespace voip_field;
  char user[51], identity[51], domain[42], base[32], suffix[VOIP_NUMBER_SUFFIX_SIZE + 1] = {}, alt[51];
  voip_profile_text(p, USER, user);
  voip_profile_text(p, IDENTITY, identity);
  voip_profile_text(p, DOMAIN, domain);
  voip_profile_text(p, NUMBER_BASE, base);
  voip_profile_text(p, ALT_IDENTITY, alt);
  if (!voip_call_number_suffix(p, suffix)) {
    CALL_OUT_LOG("voip_call_out_handle_act_ind", "number suffix index %u out of range: no suffix",
                 voip_profile_u8(p, NUMBER_SUFFIX_INDEX));
  }
  VOIP_CALL_OUT_INPUT_TYPE in{};
  VOIP_SERVER_TEXTS_TYPE registrar, proxy;
  voip_call_server_of(p, REGISTRAR, &registrar, &in.tRegistrar);
  voip_call_server_of(p, PROXY, &proxy, &in.tProxy);
  in.pcDest = dest;
  in.pcLocal = local;
  in.bLocalKind = kind;
  in.boLineAddressMode = voip_profile_u8(p, LINE_ADDRESS_MODE) != 0 ? 1 : 0;
  char line_address[IPV6_ADDR_STR_SIZE];
  const VL_IP_INFO_TYPE &info = inst().tServiceInfoA;
  if (ipv6_address_is_valid(&info.a1tIpv6Addr[0].tAddr)) {
    inet_ntop(AF_INET6, &info.a1tIpv6Addr[0].tAddr, line_address, sizeof line_address);
    in.boLineAddressIpv6 = 1;
  } else {
    ip_addr_numb_to_str(line_address, &info.tIpAddr);
  }
  in.pcLineAddress = line_address;
  in.pcDomain = domain;
  in.pcUser = user;
  in.pcIdentity = identity;
  in.boNumber = voip_profile_u8(p, NUMBER_FLAG) != 0 ? 1 : 0;
  in.pcNumberBase = base;
  in.pcNumberSuffix = suffix;
  in.boNumberMark = voip_profile_u8(p, NUMBER_MARK) != 0 ? 1 : 0;
  in.boAltIdentity = voip_profile_u8(p, ALT_IDENTITY_FLAG) != 0 ? 1 : 0;
  in.pcAltIdentity = alt;
  in.bCallOption = voip_profile_u8(p, CALL_OPTION);
  in.bTransport = voip_profile_u8(p, TRANSPORT);
  VOIP_CALL_OUT_URIS_TYPE u;
  voip_call_out_uris(in, &u);
  uint8_t body[VOIP_CALL_START_BODY];
  voip_call_out_start_body(in, u, body);
  send_msg_ce_test_with_union(IPC_EXT_VOIP, VOIP_EV_START_CALL, body, sizeof body);
  uint8_t rec[VOIP_REC_CALL_OUT_SIZE];
  voip_call_out_record(in, u, rec);
  send_msg_mc_test_with_union(VOIP_REC_CALL_OUT, rec, sizeof rec);
  go(VOIP_CALL_OUT_STATE_RUNNING);
}

void voip_call_out_handle_tr069_conf() {
  // The answer was checked: its texts end within their fields.
  const uint8_t *conf = msg_bytes(msg()) + VOIP_TR069_CONF_AT;
  const char *uri = reinterpret_cast<const char *>(conf + VOIP_TR069_LINE1_URI_AT);
  const char *proxy = reinterpret_cast<const char *>(conf + VOIP_TR069_PROXY_AT);
  voip_call_init(0);
  const char *dest = voip_call_area().acDestination;
  uint8_t body[VOIP_CALL_START_BODY] = {};
  append(body, VOIP_TO_SIZE - 1, dest);
  append(body, VOIP_TO_SIZE - 1, "@");
  append(body, VOIP_TO_SIZE - 1, proxy);
  append(body + 52, VOIP_TEXT_SIZE, uri);
  send_msg_ce_test_with_union(IPC_EXT_VOIP, VOIP_EV_START_CALL, body, sizeof body);
  uint8_t rec[VOIP_REC_CALL_OUT_SIZE] = {};
  const char *user = std::strstr(uri, "sip:") != nullptr ? uri + 4 : uri;
  const char *at = std::strchr(user, '@');
  const std::size_t n = at != nullptr ? static_cast<std::size_t>(at - user) : std::strlen(user);
  std::memcpy(rec, user, n < VOIP_TEXT_SIZE ? n : VOIP_TEXT_SIZE);
  append(rec + 51, VOIP_TEXT_SIZE - 1, dest);
  send_msg_mc_test_with_union(VOIP_REC_CALL_OUT, rec, sizeof rec);
  go(VOIP_CALL_OUT_STATE_RUNNING);
}
