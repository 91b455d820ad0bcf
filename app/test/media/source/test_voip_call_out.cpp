/*
 * Runs the outgoing VoIP call test's state machine. On the framework's start it either asks the
 * TR-069 control for the line's VoIP configuration, guarded by the instance's timer, or starts the
 * call straight from the VoIP profile. The profile start builds the URIs from the profile, the
 * line's address and the destination, sends event 47 to the engine and the call-out record to the
 * menu; a TR-069 answer that carries a configured line builds both from its line URI and proxy
 * instead. While running, engine events, menu requests, stop and failure go to the shared call
 * handling, and a stop, an abort or a hang-up that must await the emulator leads to the end state.
 * There the end comes from the engine's events, the emulator's end report or its guard.
 */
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

#define CALL_OUT_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "CALL_OUT %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, \
               ##__VA_ARGS__)

namespace {

// The message's bytes from byte 0 to the end of its body.
std::size_t message_size(const LX_MSG_TYPE *m) { return std::size_t{LX_MSG_HEADER_SIZE} + msg_body_length(m); }

constexpr std::size_t REQ_FORWARD_ZERO_AT = 18;  // menu requests 6 and 7: block byte 1

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
const LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
// The first body byte is the event of MSG_CC_COMMON, of menu requests and of TR-069 messages
// alike.
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return msg(ctx)->abBody[0]; }
// The engine's event is a big-endian u16; a body shorter than two bytes gives 0xFFFF, which no
// handler takes.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
void go(TEST_CTX_TYPE &ctx, VOIP_CALL_OUT_STATE_TYPE s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

void unhandled(TEST_CTX_TYPE &ctx, const char *fn) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      CALL_OUT_LOG(fn, "unhandled MSG_CC_COMMON event %d", cc_event(ctx));
      break;
    case MSG_CE_TEST_REQ_COMMON:
      CALL_OUT_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", cc_event(ctx));
      break;
    case MSG_CE_TEST_COMMON:
      CALL_OUT_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ce_event(ctx));
      break;
    case MSG_CC_TR069:
      CALL_OUT_LOG(fn, "unhandled MSG_CC_TR069 event %d", cc_event(ctx));
      break;
    default:
      CALL_OUT_LOG(fn, "unhandled message %d", type(ctx));
      break;
  }
}

const VOIP_PROFILE_TYPE *profile(TEST_CTX_TYPE &ctx) { return voip_profile_of(test_conf(ctx), test_ip_profile(ctx)); }

// The request carries the instance's test id in its control block and a zero body apart from the
// event byte. If creating or sending fails, no request is out (a failed send releases the message
// here), and the guard's expiry later starts the call from the profile.
void send_tr069_request(TEST_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TR069, VOIP_TR069_REQ_BODY);
  if (m == nullptr) return;
  m->tCtrl = LX_MSG_CTRL_TYPE{};
  m->tCtrl.bSvcId = VOIP_TR069_REQ_SERVICE;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  std::memset(m->abBody, 0, VOIP_TR069_REQ_BODY);
  m->abBody[0] = EVENT_CC_TR069_VOIP_CONF_REQ;
  if (__snd_msg(IPC_TR069_CTRL, &m, 1) < 0) release_msg(&m);
}

void append(uint8_t *field, std::size_t room, const char *text) { voip_call_put_text(field, room, text); }

// ---- the states

void voip_call_out_state_idle(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_call_out_state_idle";
  // Menu requests before the start are dropped without a log.
  if (type(ctx) == MSG_CE_TEST_REQ_COMMON) return;
  if (type(ctx) != MSG_CC_COMMON || cc_event(ctx) != TEST_EV_ACTIVATED) {
    unhandled(ctx, fn);
    return;
  }
  const VOIP_PROFILE_TYPE *p = profile(ctx);
  // The TR-069 path is taken only when bUnused1978 in the service info is nonzero and the
  // profile's TR069 byte is set; otherwise the call starts at once.
  if (inst(ctx).tServiceInfoA.bUnused1978 != 0 && p != nullptr && voip_profile_u8(*p, voip_field::TR069) != 0) {
    send_tr069_request(ctx);
    start_test_ctrl_timer(ctx, VOIP_CALL_OUT_TIMER_TR069, VOIP_CALL_OUT_TR069_GUARD_S);
    go(ctx, VOIP_CALL_OUT_STATE_TR069_DATA_WAIT);
    return;
  }
  voip_call_out_handle_act_ind(ctx);
}

void voip_call_out_state_tr069_data_wait(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_call_out_state_tr069_data_wait";
  // An expiry counts only while started_test_ctrl_timer reports the guard as running; the call
  // then starts with the profile's settings.
  if (type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx)) {
    CALL_OUT_LOG(fn, "no TR-069 VoIP configuration within %u s: the profile's settings are used",
                 VOIP_CALL_OUT_TR069_GUARD_S);
    voip_call_out_handle_act_ind(ctx);
    return;
  }
  // A stop while the answer is awaited is only logged: the call starts when the answer or the
  // guard comes, and the stop of the running call ends it.
  if (type(ctx) != MSG_CC_TR069) {
    unhandled(ctx, fn);
    return;
  }
  if (cc_event(ctx) != EVENT_CC_TR069_VOIP_CONF_RESP) {
    unhandled(ctx, fn);
    return;
  }
  // The whole configuration block must lie within the message before any field of it is read.
  if (message_size(msg(ctx)) < VOIP_TR069_CONF_AT + VOIP_TR069_CONF_SIZE) {
    CALL_OUT_LOG(fn, "TR-069 VoIP configuration of %u bytes: dropped", msg_body_length(msg(ctx)));
    return;
  }
  const uint8_t *conf = msg_bytes(msg(ctx)) + VOIP_TR069_CONF_AT;
  // A nonzero first byte marks a configured line; only then are the line URI and proxy used as C
  // strings, so each needs a NUL within VOIP_TR069_TEXT bytes. A dropped answer leaves the guard
  // running, so its expiry still starts the call.
  if (conf[0] != 0 && (memchr(conf + VOIP_TR069_LINE1_URI_AT, 0, VOIP_TR069_TEXT) == nullptr ||
                       memchr(conf + VOIP_TR069_PROXY_AT, 0, VOIP_TR069_TEXT) == nullptr)) {
    CALL_OUT_LOG(fn, "TR-069 VoIP configuration with a text without end: dropped");
    return;
  }
  // The guard is stopped before the start, so its expiry cannot also reach the running state.
  stop_test_ctrl_timer(ctx);
  if (conf[0] != 0) {
    voip_call_out_handle_tr069_conf(ctx);
  } else {
    voip_call_out_handle_act_ind(ctx);
  }
}

void voip_call_out_state_running(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_call_out_state_running";
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON: {
      const uint16_t ev = ce_event(ctx);
      if (ev == VOIP_EV_HUNG_UP) {
        // A result of 1 means the emulator's end is still awaited; 0 means the test has already
        // ended.
        if (voip_call_handle_hungup_call(ctx) == 1) go(ctx, VOIP_CALL_OUT_STATE_END_AWAITING);
      } else if (!voip_call_handle_engine_event(ctx, ev)) {
        unhandled(ctx, fn);
      }
      return;
    }
    case MSG_CE_TEST_REQ_COMMON:
      // Request 1 sends DTMF; 3 and 4 are forwarded unchanged (zero_at 0); 6 and 7 are forwarded
      // with message byte 18 cleared.
      switch (cc_event(ctx)) {
        case VOIP_REQ_DTMF:
          voip_call_handle_send_dtmf(ctx);
          return;
        case 3:
        case 4:
          voip_call_forward_request(ctx, 0);
          return;
        case 6:
        case 7:
          voip_call_forward_request(ctx, REQ_FORWARD_ZERO_AT);
          return;
        default:
          unhandled(ctx, fn);
          return;
      }
    case MSG_CC_COMMON:
      if (cc_event(ctx) == TEST_EV_STOP) {
        // End record byte 6 is marked as stopped before event 34, so the record sent at the call's
        // end reports the stop.
        inst(ctx).tEndRecord.bByte6 = VOIP_CALL_OUT_STOPPED;
        voip_call_handle_cc_stop(ctx);
        go(ctx, VOIP_CALL_OUT_STATE_END_AWAITING);
      } else if (cc_event(ctx) == TEST_EV_FAILED) {
        // cc_abort sends event 109 or, on error 7, sets boEngineGone. A gone engine sends no
        // hang-up, so the test ends here; otherwise it waits for the end.
        voip_call_handle_cc_abort(ctx, 0);
        if (voip_call_area(ctx).boEngineGone != 0) {
          voip_call_handle_voip_test_end(ctx, 0);
        } else {
          go(ctx, VOIP_CALL_OUT_STATE_END_AWAITING);
        }
      } else {
        unhandled(ctx, fn);
      }
      return;
    // Information indications are ignored in the running state.
    case MSG_CC_COMMON_INFO:
      return;
    case MSG_EXPIRY:
      // The TR-069 guard was stopped before the start, so here an expiry is taken only as the
      // emulator's guard.
      if (!voip_call_handle_emulator_guard(ctx)) unhandled(ctx, fn);
      return;
    default:
      unhandled(ctx, fn);
  }
}

void voip_call_out_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_call_out_state_end_awaiting";
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    if (!voip_call_handle_end_event(ctx, ce_event(ctx))) unhandled(ctx, fn);
    return;
  }
  // A failure in the end state ends the test only when the engine is gone; otherwise the pending
  // hang-up or emulator end still ends it.
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_FAILED) {
    voip_call_handle_cc_abort(ctx, 0);
    if (voip_call_area(ctx).boEngineGone != 0) voip_call_handle_voip_test_end(ctx, 0);
    return;
  }
  // A stop here is only logged: after a hang-up the emulator's end, or its guard, ends the call.
  if (voip_call_handle_emulator_guard(ctx)) return;
  unhandled(ctx, fn);
}

const ADT_SM_STATE_DEF_TYPE a1tStates[VOIP_CALL_OUT_NOF_STATES] = {
    {VOIP_CALL_OUT_STATE_IDLE, "VOIP_CALL_OUT_STATE_IDLE", nullptr, LINE_STATE_THUNK<voip_call_out_state_idle>::run},
    {VOIP_CALL_OUT_STATE_TR069_DATA_WAIT, "VOIP_CALL_OUT_STATE_TR069_DATA_WAIT", nullptr,
     LINE_STATE_THUNK<voip_call_out_state_tr069_data_wait>::run},
    {VOIP_CALL_OUT_STATE_RUNNING, "VOIP_CALL_OUT_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<voip_call_out_state_running>::run},
    {VOIP_CALL_OUT_STATE_END_AWAITING, "VOIP_CALL_OUT_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<voip_call_out_state_end_awaiting>::run},
};

}  // namespace

void reg_voip_call_out_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tStates, VOIP_CALL_OUT_NOF_STATES, inst(ctx).bTestId);
}

// voip_call_init fills acDestination from the configuration. voip_call_own_address writes the own
// address as text into `local` and returns its kind. A destination equal to that address sends an
// end record with result 0 and returns to idle without any event to the engine.
void voip_call_out_handle_act_ind(TEST_CTX_TYPE &ctx) {
  voip_call_init(ctx, 0);
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  const char *dest = a.acDestination;
  char local[IPV6_ADDR_STR_SIZE];
  const uint8_t kind = voip_call_own_address(inst(ctx).tServiceInfoA, dest, local);
  if (std::strcmp(dest, local) == 0) {
    CALL_OUT_LOG("voip_call_out_handle_act_ind", "destination %s is the own address: no call", dest);
    TEST_END_RECORD_TYPE &end = inst(ctx).tEndRecord;
    end.bResult = 0;
    end.boNormalExited = 0;
    send_msg_mc_test_end(ctx);
    go(ctx, VOIP_CALL_OUT_STATE_IDLE);
    return;
  }
  // Without a VoIP profile, every field below is read from a zero-filled profile instead.
  static const VOIP_PROFILE_TYPE none{};
  const VOIP_PROFILE_TYPE &p = profile(ctx) != nullptr ? *profile(ctx) : none;
  using namespace voip_field;
  char user[51], identity[51], domain[42], base[32], suffix[VOIP_NUMBER_SUFFIX_SIZE + 1] = {}, alt[51];
  voip_profile_text(p, USER, user);
  voip_profile_text(p, IDENTITY, identity);
  voip_profile_text(p, DOMAIN, domain);
  voip_profile_text(p, NUMBER_BASE, base);
  voip_profile_text(p, ALT_IDENTITY, alt);
  // A failed suffix lookup is only logged; the call goes on with the zeroed suffix.
  if (!voip_call_number_suffix(p, suffix)) {
    CALL_OUT_LOG("voip_call_out_handle_act_ind", "number suffix index %u out of range: no suffix",
                 voip_profile_u8(p, NUMBER_SUFFIX_INDEX));
  }
  VOIP_CALL_OUT_INPUT_TYPE in{};
  VOIP_SERVER_TEXTS_TYPE registrar, proxy;
  // Each server's texts go into a local buffer, and the input gets the server's settings.
  voip_call_server_of(p, REGISTRAR, &registrar, &in.tRegistrar);
  voip_call_server_of(p, PROXY, &proxy, &in.tProxy);
  in.pcDest = dest;
  in.pcLocal = local;
  in.bLocalKind = kind;
  in.boLineAddressMode = voip_profile_u8(p, LINE_ADDRESS_MODE) != 0 ? 1 : 0;
  char line_address[IPV6_ADDR_STR_SIZE];
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  // The line address is the first IPv6 address when it is valid, flagged as IPv6; otherwise it is
  // the IPv4 address in text form.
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
  // The URIs are built once, so the engine's start body and the menu's record name the same call.
  voip_call_out_uris(in, &u);
  uint8_t body[VOIP_CALL_START_BODY];
  voip_call_out_start_body(in, u, body);
  send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, VOIP_EV_START_CALL, body, sizeof body);
  uint8_t rec[VOIP_REC_CALL_OUT_SIZE];
  voip_call_out_record(in, u, rec);
  send_msg_mc_test_with_union(ctx, VOIP_REC_CALL_OUT, rec, sizeof rec);
  go(ctx, VOIP_CALL_OUT_STATE_RUNNING);
}

// The start body's first field is destination@proxy, capped at VOIP_TO_SIZE - 1 bytes: destination
// 1234 and proxy px give 1234@px. The line URI goes at byte 52.
void voip_call_out_handle_tr069_conf(TEST_CTX_TYPE &ctx) {
  // The answer was checked: its texts end within their fields.
  const uint8_t *conf = msg_bytes(msg(ctx)) + VOIP_TR069_CONF_AT;
  const char *uri = reinterpret_cast<const char *>(conf + VOIP_TR069_LINE1_URI_AT);
  const char *proxy = reinterpret_cast<const char *>(conf + VOIP_TR069_PROXY_AT);
  // The texts point into the message, not into the working area, so clearing the area here leaves
  // them intact.
  voip_call_init(ctx, 0);
  const char *dest = voip_call_area(ctx).acDestination;
  uint8_t body[VOIP_CALL_START_BODY] = {};
  append(body, VOIP_TO_SIZE - 1, dest);
  append(body, VOIP_TO_SIZE - 1, "@");
  append(body, VOIP_TO_SIZE - 1, proxy);
  append(body + 52, VOIP_TEXT_SIZE, uri);
  send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, VOIP_EV_START_CALL, body, sizeof body);
  uint8_t rec[VOIP_REC_CALL_OUT_SIZE] = {};
  // The record's user is the URI past its first four bytes when it contains sip:, up to the first
  // '@', capped at VOIP_TEXT_SIZE bytes; sip:42@host gives 42.
  const char *user = std::strstr(uri, "sip:") != nullptr ? uri + 4 : uri;
  const char *at = std::strchr(user, '@');
  const std::size_t n = at != nullptr ? static_cast<std::size_t>(at - user) : std::strlen(user);
  std::memcpy(rec, user, n < VOIP_TEXT_SIZE ? n : VOIP_TEXT_SIZE);
  // The destination goes into the record from byte 51.
  append(rec + 51, VOIP_TEXT_SIZE - 1, dest);
  send_msg_mc_test_with_union(ctx, VOIP_REC_CALL_OUT, rec, sizeof rec);
  go(ctx, VOIP_CALL_OUT_STATE_RUNNING);
}
