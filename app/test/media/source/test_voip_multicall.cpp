/*
 * Runs up to 30 calls as one test through a state machine. Activation starts a one-second
 * pre-start; the call setup then comes from a TR-069 answer or from the profile, and call 0 is
 * placed. The next call starts only after every started call is connected and a one-second pacing
 * timer in START_AWAITING has expired; incoming requests take the next free index. Each engine
 * event is sent to the call whose index sits at a fixed body offset, by making it current and then
 * running the call machine. Stops and failures move to END_AWAITING, where each internal "ended"
 * event stops or aborts the next call until none runs and the test ends.
 */
#include "test/media/source/test_voip_multicall.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cerrno>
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

// The multicall area is placed inside the instance's type area at an aligned address, so its size
// plus its alignment padding must fit. An area that grows too large fails the build.
static_assert(sizeof(VOIP_MULTICALL_AREA_TYPE) + alignof(VOIP_MULTICALL_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// Each log line carries the source line and the caller's function name, which is passed in because
// these helpers log for whichever state called them.
#define MCALL_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "MCALL %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, ##__VA_ARGS__)

namespace {

// The message's bytes from byte 0 to the end of its body.
std::size_t message_size(const LX_MSG_TYPE *m) { return std::size_t{LX_MSG_HEADER_SIZE} + msg_body_length(m); }

// Event bodies start at message byte 17, just after the two event bytes. Every offset in kCallAt
// counts from here.
constexpr std::size_t BODY_AT = VOIP_EV_BODY_AT;
// The menu's DTMF request names its call at message byte 21.
constexpr std::size_t DTMF_CALL_AT = 21;
// The TR-069 request and its answer (as the outgoing call test has them).
constexpr uint8_t TR069_CONF_REQ = 2, TR069_CONF_RESP = 3;
constexpr uint16_t TR069_REQ_BODY = 2092;
constexpr uint8_t TR069_REQ_SERVICE = 38;
constexpr std::size_t TR069_CONF_AT = 16, TR069_CONF_SIZE = 2091, TR069_TEXT = 65;
constexpr std::size_t TR069_LINE1_URI_AT = 2, TR069_PROXY_AT = 1961;
constexpr std::size_t TR069_URI_COPY = 50;  // the From URI takes 50 characters of line 1's URI

// Where an engine event or the internal stop names its call (offsets from message byte 17).
struct CALL_AT_TYPE {
  uint16_t wEvent;
  uint16_t wAt;
};
// The internal events carry their index at offset 0, because voip_multicall_send_internal writes
// it at body byte 2, just after the event. For example, event 28's index is at message byte 17 +
// 125 = 142.
constexpr CALL_AT_TYPE kCallAt[] = {
    {VOIP_EV_PROGRESS, 1},   {VOIP_EV_CONNECTED, 125},     {VOIP_EV_RTP_INFO, 39},       {VOIP_EV_RTCP_INFO, 30},
    {VOIP_EV_DTMF, 65},      {VOIP_EV_INCOMING, 101},      {VOIP_EV_HUNG_UP, 65},        {VOIP_EV_REMOTE_ADDRESS, 298},
    {VOIP_EV_ACTIVE_CODEC, 4}, {VOIP_MULTICALL_EV_STOP_CALL, 0}, {VOIP_MULTICALL_EV_ENDED_CAUSE, 0},
    {VOIP_MULTICALL_EV_ENDED, 0},
};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
const LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return msg(ctx)->abBody[0]; }
// The event is the body's first two bytes, big-endian. A body shorter than two bytes yields
// 0xFFFF, which is none of the events in kCallAt.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
// The body length without the two event bytes, so it counts from message byte 17 just as the
// kCallAt offsets do. It is 0 when the body is too short to hold an event.
uint16_t body_length(TEST_CTX_TYPE &ctx) {
  const uint16_t n = msg_body_length(msg(ctx));
  return n >= 2 ? static_cast<uint16_t>(n - 2) : 0;
}
VOIP_CALL_DATA_TYPE &area(TEST_CTX_TYPE &ctx) { return voip_call_area(ctx); }
void go(TEST_CTX_TYPE &ctx, VOIP_MULTICALL_STATE_TYPE s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

void unhandled_cc(TEST_CTX_TYPE &ctx, const char *fn) {
  MCALL_LOG(fn, "unhandled MSG_CC_COMMON event %d", cc_event(ctx));
}

// Callers take a null result as "no profile".
const VOIP_PROFILE_TYPE *profile(TEST_CTX_TYPE &ctx) { return voip_profile_of(test_conf(ctx), test_ip_profile(ctx)); }

// ---- the calls

uint8_t count(TEST_CTX_TYPE &ctx, uint8_t status) {
  uint8_t n = 0;
  for (const VOIP_CALL_INFO_TYPE &c : area(ctx).a1tCall) n += c.bCallStatus == status ? 1 : 0;
  return n;
}

// The first call (lowest index) of the status; -1 when none.
int first(TEST_CTX_TYPE &ctx, uint8_t status) {
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) {
    if (area(ctx).a1tCall[i].bCallStatus == status) return i;
  }
  return -1;
}

// Prefers the first status and falls back to the second. For example, with no connected call and
// call 4 starting, a stop request picks call 4.
int first_of(TEST_CTX_TYPE &ctx, uint8_t status, uint8_t otherwise) {
  const int i = first(ctx, status);
  return i >= 0 ? i : first(ctx, otherwise);
}

// The call machine works on ptCurrentCall, so this must come before every
// voip_multicall_run_current_call.
void make_current(TEST_CTX_TYPE &ctx, uint8_t index) { area(ctx).ptCurrentCall = &area(ctx).a1tCall[index]; }

// The call of the current engine event (or internal event), checked: -1 (logged) when the body does
// not reach the index, the index is not a call of the test, or (need_status) the call is idle.
int routed_call(TEST_CTX_TYPE &ctx, const char *fn, bool need_status) {
  const uint16_t event = ce_event(ctx);
  for (const CALL_AT_TYPE &e : kCallAt) {
    if (e.wEvent != event) continue;
    // The offset must lie inside the body. For event 28 (offset 125), a body of 125 bytes after
    // the event is dropped and one of 126 bytes is taken.
    if (body_length(ctx) <= e.wAt) {
      MCALL_LOG(fn, "event %u: body of %u bytes, %u needed: dropped", event, body_length(ctx), e.wAt + 1u);
      return -1;
    }
    const uint8_t index = msg_bytes(msg(ctx))[BODY_AT + e.wAt];
    if (index >= VOIP_NOF_CALLS) {
      MCALL_LOG(fn, "event %u: call index %u out of range: dropped", event, index);
      return -1;
    }
    // need_status is false only in END_AWAITING for internal events, which may name a call that
    // has just gone idle.
    if (need_status && area(ctx).a1tCall[index].bCallStatus == VOIP_CALL_IDLE) {
      MCALL_LOG(fn, "event %u: call %u is not running: dropped", event, index);
      return -1;
    }
    return index;
  }
  MCALL_LOG(fn, "event %u names no call: dropped", event);
  return -1;
}

// The current engine event to the call it names.
void route(TEST_CTX_TYPE &ctx, const char *fn, bool need_status = true) {
  const int i = routed_call(ctx, fn, need_status);
  if (i < 0) return;
  make_current(ctx, static_cast<uint8_t>(i));
  voip_multicall_run_current_call(ctx);
}

// The menu's request 1 (DTMF) to its call.
void route_request(TEST_CTX_TYPE &ctx, const char *fn) {
  // message_size counts from byte 0, so the request must be at least 22 bytes long to contain byte
  // 21.
  if (message_size(msg(ctx)) <= DTMF_CALL_AT) {
    MCALL_LOG(fn, "request %u too short: dropped", cc_event(ctx));
    return;
  }
  const uint8_t index = msg_bytes(msg(ctx))[DTMF_CALL_AT];
  if (index >= VOIP_NOF_CALLS || area(ctx).a1tCall[index].bCallStatus == VOIP_CALL_IDLE) {
    MCALL_LOG(fn, "request %u for call %u, which is not running: dropped", cc_event(ctx), index);
    return;
  }
  make_current(ctx, index);
  voip_multicall_run_current_call(ctx);
}

// Internal event 54 for the call.
void stop_call(TEST_CTX_TYPE &ctx, int index) {
  // The stop goes out as a message to the test control queue rather than being run here, so it
  // comes back through the current state's handler like any engine event naming its call.
  voip_multicall_send_internal(ctx, VOIP_MULTICALL_EV_STOP_CALL, static_cast<uint8_t>(index));
}

// Record 104 of a connected (28) or hung-up (35) call before it is routed; false when the event's
// call is not one to route (logged).
bool call_state_record(TEST_CTX_TYPE &ctx, const char *fn) {
  // Runs the same checks that route applies later, so record 104 is sent only for a call that will
  // actually receive the event.
  const int i = routed_call(ctx, fn, true);
  if (i < 0) return false;
  uint8_t state = VOIP_MC_CALL_CONNECTED;
  if (ce_event(ctx) == VOIP_EV_HUNG_UP) {
    // The hang-up cause is the body's first byte. Causes 2, 3 and 13 are recorded as a normal end,
    // and any other cause as ended otherwise.
    const uint8_t cause = msg_bytes(msg(ctx))[BODY_AT];
    state = cause == 2 || cause == 3 || cause == 13 ? VOIP_MC_CALL_ENDED_NORMAL : VOIP_MC_CALL_ENDED_OTHER;
  }
  voip_multicall_send_call_state(ctx, static_cast<uint8_t>(i), state);
  return true;
}

// All started calls connected: the next call 1 s from now.
bool pacing_due(TEST_CTX_TYPE &ctx) {
  // For example, with 3 calls started and 3 connected the one-second timer starts. With 2 of 3
  // connected nothing happens, and the next connection checks again.
  const VOIP_CALL_DATA_TYPE &a = area(ctx);
  if (count(ctx, VOIP_CALL_CONNECTED) != a.bCallsStarted) return false;
  start_test_ctrl_timer(ctx, VOIP_MULTICALL_TIMER_PACING, 1);
  return true;
}

// ---- the end

// Every way the test ends: record 103 first where asked, the end record, the engine's queue closed,
// the priority given back, the call machines freed, state 0.
void end_test(TEST_CTX_TYPE &ctx, bool counts_first) {
  TEST_END_RECORD_TYPE &end = inst(ctx).tEndRecord;
  end.bError = 0;
  end.boNormalExited = 1;
  VOIP_MULTICALL_AREA_TYPE &m = voip_multicall_area(ctx);
  // Marking every call idle before settling the priority means the wanted value counts no
  // connected call. The process therefore returns to the priority saved at the start.
  for (VOIP_CALL_INFO_TYPE &c : m.tCall.a1tCall) c.bCallStatus = VOIP_CALL_IDLE;
  voip_multicall_settle_priority(ctx);
  // Cleared so no later settle changes the priority again before the next test saves it anew.
  m.boPrioritySaved = 0;
  if (counts_first) voip_multicall_send_call_counts(ctx);
  send_msg_mc_test_end(ctx);
  close_snd_msg_queue(IPC_EXT_VOIP);
  unreg_voip_multicall_inst_state_machine(ctx);
  go(ctx, VOIP_MULTICALL_STATE_IDLE);
}

// A stop before any call: the test ends as stopped normally.
void end_before_calls(TEST_CTX_TYPE &ctx) {
  // Nothing was started yet: no queue is closed, no priority was saved, and no call machines are
  // registered, so only the records and the state change are needed.
  TEST_END_RECORD_TYPE &end = inst(ctx).tEndRecord;
  end.bResult = 1;
  end.bError = 0;
  end.boNormalExited = 1;
  voip_multicall_send_call_counts(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, VOIP_MULTICALL_STATE_IDLE);
}

// The framework's error indication: the first connected call is aborted and its end awaited; the
// test ends at once without a connected call, or when the engine is gone (no end will come).
void error_indication(TEST_CTX_TYPE &ctx) {
  // Stopping the timer first keeps a pending pacing expiry from starting another call.
  stop_test_ctrl_timer(ctx);
  voip_multicall_send_call_counts(ctx);
  const int i = first(ctx, VOIP_CALL_CONNECTED);
  if (i < 0) {
    end_test(ctx, false);
    return;
  }
  make_current(ctx, static_cast<uint8_t>(i));
  voip_call_handle_cc_abort(ctx, static_cast<uint8_t>(i));
  // Without the engine, no end event will come for the aborted call, so waiting in END_AWAITING
  // would never finish.
  if (area(ctx).boEngineGone != 0) {
    end_test(ctx, false);
    return;
  }
  go(ctx, VOIP_MULTICALL_STATE_END_AWAITING);
}

// A stop request while calls may run: the first connected call, else the first starting one, is
// stopped and the ends are awaited; without either the test ends.
void stop_request(TEST_CTX_TYPE &ctx) {
  const int i = first_of(ctx, VOIP_CALL_CONNECTED, VOIP_CALL_STARTING);
  if (i < 0) {
    end_test(ctx, true);
    return;
  }
  // Only the first call is stopped here. The ended events handled in END_AWAITING then stop the
  // rest one at a time.
  voip_multicall_send_call_counts(ctx);
  stop_call(ctx, i);
  go(ctx, VOIP_MULTICALL_STATE_END_AWAITING);
}

// ---- the start

void send_tr069_request(TEST_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TR069, TR069_REQ_BODY);
  if (m == nullptr) return;
  m->tCtrl = LX_MSG_CTRL_TYPE{};
  m->tCtrl.bSvcId = TR069_REQ_SERVICE;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  std::memset(m->abBody, 0, TR069_REQ_BODY);
  m->abBody[0] = TR069_CONF_REQ;
  // If the send fails the message is released here. The guard timer that the caller starts then
  // falls back to the profile's settings.
  if (__snd_msg(IPC_TR069_CTRL, &m, 1) < 0) release_msg(&m);
}

// After the expiry of the pre-start: the TR-069 configuration, or the profile's.
void choose_source(TEST_CTX_TYPE &ctx) {
  const VOIP_PROFILE_TYPE *p = profile(ctx);
  // TR-069 is asked only when the instance's bUnused1978 is nonzero and the profile exists with
  // its TR-069 field set.
  if (inst(ctx).tServiceInfoA.bUnused1978 != 0 && p != nullptr && voip_profile_u8(*p, voip_field::TR069) != 0) {
    send_tr069_request(ctx);
    start_test_ctrl_timer(ctx, VOIP_MULTICALL_TIMER_TR069, VOIP_MULTICALL_TR069_GUARD_S);
    go(ctx, VOIP_MULTICALL_STATE_TR069_DATA_WAIT);
    return;
  }
  voip_multicall_handle_act_ind(ctx);
}

// The working area for a new test: call 0 from the profile, every record's statistics at their
// start values (voip_call_init), records 31, 32, 34-37 suppressed, the starting priority kept.
void init_calls(TEST_CTX_TYPE &ctx) {
  voip_call_init(ctx, 0);
  VOIP_MULTICALL_AREA_TYPE &m = voip_multicall_area(ctx);
  m.tCall.boRecordsSuppressed = 1;
  // getpriority can return -1 as a valid value, so errno is cleared beforehand and checked
  // afterwards. The priority counts as saved only when the read succeeded.
  errno = 0;
  const int prio = getpriority(PRIO_PROCESS, 0);
  m.boPrioritySaved = errno == 0 ? 1 : 0;
  m.iPriorityBefore = prio;
}

// Steps 6 to 8 of either start: the call machines, call 0 placed with the message in hand.
void start_calls(TEST_CTX_TYPE &ctx) {
  VOIP_CALL_DATA_TYPE &a = area(ctx);
  // Every slot is idle before the call machines are registered, so counts and first-of searches
  // see only the calls placed from now on.
  for (VOIP_CALL_INFO_TYPE &c : a.a1tCall) c.bCallStatus = VOIP_CALL_IDLE;
  reg_voip_multicall_inst_state_machine(ctx);
  make_current(ctx, 0);
  // Record 104 announces call 0 as starting before its machine runs on the call start body
  // prepared by the caller.
  voip_multicall_send_call_state(ctx, 0, VOIP_MC_CALL_STARTING);
  voip_multicall_run_current_call(ctx);
  go(ctx, VOIP_MULTICALL_STATE_RUNNING);
}

// A registrar or proxy of the profile; a kind other than IPv4, IPv6 or name leaves it without an
// address.
void server_of(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f, VOIP_SERVER_TEXTS_TYPE *t,
               VOIP_SERVER_TYPE *s) {
  voip_call_server_of(p, f, t, s);
  if (s->bKind > VOIP_ADDR_NAME) {
    // An unknown kind: an empty IPv4 text, so the URI builder gives an empty host without its log line.
    t->acIpv4[0] = '\0';
    s->bKind = VOIP_ADDR_IPV4;
  }
}

void put_text(uint8_t *field, std::size_t room, const char *text) { voip_call_put_text(field, room, text); }

// ---- the states

void voip_multicall_state_idle(TEST_CTX_TYPE &ctx) {
  // Only the activation is acted on here; every other message is logged.
  constexpr const char *fn = "voip_multicall_state_idle";
  if (type(ctx) != MSG_CC_COMMON) {
    MCALL_LOG(fn, "unhandled message %d", type(ctx));
    return;
  }
  if (cc_event(ctx) != TEST_EV_ACTIVATED) {
    unhandled_cc(ctx, fn);
    return;
  }
  // Cleared so that nothing restores a priority from an earlier test before init_calls reads the
  // current one.
  voip_multicall_area(ctx).boPrioritySaved = 0;
  start_test_ctrl_timer(ctx, VOIP_MULTICALL_TIMER_PRE_START, 1);
  go(ctx, VOIP_MULTICALL_STATE_PRE_START);
}

void voip_multicall_state_pre_start(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_state_pre_start";
  switch (type(ctx)) {
    case MSG_EXPIRY:
      choose_source(ctx);
      return;
    case MSG_CC_COMMON:
      if (cc_event(ctx) == TEST_EV_STOP) {
        stop_test_ctrl_timer(ctx);
        end_before_calls(ctx);
      } else {
        unhandled_cc(ctx, fn);
      }
      return;
    case MSG_CC_COMMON_INFO:
      if (cc_event(ctx) != TEST_INFO_EV_RATES) MCALL_LOG(fn, "Unknown EVENT for MSG_CC_COMMON_INFO: %d", cc_event(ctx));
      return;
    default:
      MCALL_LOG(fn, "unhandled message %d", type(ctx));
      return;
  }
}

void voip_multicall_state_tr069_data_wait(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_state_tr069_data_wait";
  // Only an expiry while the control timer counts as started is taken as the end of the guard.
  if (type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx)) {
    MCALL_LOG(fn, "no TR-069 VoIP configuration within %u s: the profile's settings are used",
              VOIP_MULTICALL_TR069_GUARD_S);
    voip_multicall_handle_act_ind(ctx);
    return;
  }
  // Anything else, a stop request included, is only logged: the answer or the guard starts the calls.
  if (type(ctx) != MSG_CC_TR069) {
    MCALL_LOG(fn, "unhandled message %d", type(ctx));
    return;
  }
  if (cc_event(ctx) != TR069_CONF_RESP) {
    MCALL_LOG(fn, "unhandled MSG_CC_TR069 event %d", cc_event(ctx));
    return;
  }
  // The configuration must reach message byte 16 + 2091 = 2107; anything shorter is dropped and
  // the guard keeps running.
  if (message_size(msg(ctx)) < TR069_CONF_AT + TR069_CONF_SIZE) {
    MCALL_LOG(fn, "TR-069 VoIP configuration of %u bytes: dropped", msg_body_length(msg(ctx)));
    return;
  }
  const uint8_t *conf = msg_bytes(msg(ctx)) + TR069_CONF_AT;
  // A zero first byte means the profile is used and the texts are never read, so only a nonzero
  // first byte requires both texts to end within their 65 bytes.
  if (conf[0] != 0 && (memchr(conf + TR069_LINE1_URI_AT, 0, TR069_TEXT) == nullptr ||
                       memchr(conf + TR069_PROXY_AT, 0, TR069_TEXT) == nullptr)) {
    MCALL_LOG(fn, "TR-069 VoIP configuration with a text without end: dropped");
    return;
  }
  stop_test_ctrl_timer(ctx);
  if (conf[0] != 0) {
    voip_multicall_handle_tr069_conf(ctx);
  } else {
    voip_multicall_handle_act_ind(ctx);
  }
}

// Engine events in RUNNING and START_AWAITING (`awaiting`: the pacing timer runs).
bool engine_event(TEST_CTX_TYPE &ctx, const char *fn, bool awaiting) {
  // Returns false for the events it leaves to the caller, which handles those depending on its
  // state.
  switch (ce_event(ctx)) {
    case VOIP_EV_PROGRESS:
    case VOIP_EV_RTP_INFO:
    case VOIP_EV_RTCP_INFO:
    case VOIP_EV_DTMF:
    case VOIP_EV_REMOTE_ADDRESS:
    case VOIP_EV_ACTIVE_CODEC:
      route(ctx, fn);
      return true;
    case VOIP_EV_CONNECTED: {
      if (!call_state_record(ctx, fn)) return true;
      // Reading the index directly is safe because call_state_record has already checked that the
      // body reaches offset 125.
      const uint8_t index = msg_bytes(msg(ctx))[BODY_AT + 125];
      if (awaiting) {
        error_report(7, 0,
                     LOG_CYAN "MCALL %4u %s:" LOG_COL(60) "EVENT_CE_TEST_VOIP_CALL_CONNECTED received, bSubTestId: %d" LOG_RESET,
                     static_cast<unsigned>(__LINE__), fn, index);
      }
      route(ctx, fn);
      voip_multicall_send_call_counts(ctx);
      // In RUNNING, a connection that completes the started set starts pacing and moves the state
      // to START_AWAITING. In START_AWAITING, pacing_due starts the timer again and the state
      // stays.
      if (pacing_due(ctx) && !awaiting) go(ctx, VOIP_MULTICALL_STATE_START_AWAITING);
      return true;
    }
    case VOIP_EV_HUNG_UP:
      if (!call_state_record(ctx, fn)) return true;
      route(ctx, fn);
      voip_multicall_send_call_counts(ctx);
      return true;
    default: return false;
  }
}

void voip_multicall_state_running(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_state_running";
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON: {
      const uint16_t ev = ce_event(ctx);
      if (engine_event(ctx, fn, false)) return;
      if (ev == TEST_CE_EV_PEER_REQUEST) {
        if (message_size(msg(ctx)) < VOIP_MC_REQUEST_ID_AT + 2) {
          MCALL_LOG(fn, "incoming-call request too short: dropped");
          return;
        }
        VOIP_CALL_DATA_TYPE &a = area(ctx);
        // Every index from 0 to 29 has been used, so the request is refused, echoing its two-byte
        // identifier back to the engine.
        if (a.bCallsStarted >= VOIP_NOF_CALLS) {
          send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, VOIP_EV_REFUSE, msg_bytes(msg(ctx)) + VOIP_MC_REQUEST_ID_AT,
                                      2);
          return;
        }
        // The incoming call takes the next unused index, which is the count of calls started so
        // far.
        make_current(ctx, a.bCallsStarted);
        voip_multicall_send_call_state(ctx, a.bCallsStarted, VOIP_MC_CALL_STARTING);
        voip_multicall_run_current_call(ctx);
        return;
      }
      if (ev == VOIP_EV_INCOMING || ev == VOIP_MULTICALL_EV_STOP_CALL) {
        route(ctx, fn);
      } else if (ev != VOIP_MULTICALL_EV_ENDED_CAUSE && ev != VOIP_MULTICALL_EV_ENDED) {
        MCALL_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %u", ev);
      }
      return;
    }
    case MSG_CE_TEST_REQ_COMMON:
      if (cc_event(ctx) == VOIP_REQ_DTMF) {
        route_request(ctx, fn);
      } else if (cc_event(ctx) != 6 && cc_event(ctx) != 7) {
        MCALL_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", cc_event(ctx));
      }
      return;
    case MSG_CC_COMMON:
      if (cc_event(ctx) == TEST_EV_STOP) {
        stop_request(ctx);
      } else if (cc_event(ctx) == TEST_EV_FAILED) {
        error_indication(ctx);
      } else {
        unhandled_cc(ctx, fn);
      }
      return;
    case MSG_CC_COMMON_INFO:
      if (cc_event(ctx) != TEST_INFO_EV_RATES) MCALL_LOG(fn, "unhandled MSG_CC_COMMON_INFO event %d", cc_event(ctx));
      return;
    default:
      MCALL_LOG(fn, "unhandled message type: %d", type(ctx));
      return;
  }
}

void voip_multicall_state_start_awaiting(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_state_start_awaiting";
  switch (type(ctx)) {
    case MSG_EXPIRY: {
      if (!started_test_ctrl_timer(ctx)) return;
      VOIP_CALL_DATA_TYPE &a = area(ctx);
      // Places the next call at index bCallsStarted. Once all 30 have been started, only the
      // counts are sent.
      if (a.bCallsStarted < VOIP_NOF_CALLS) {
        make_current(ctx, a.bCallsStarted);
        voip_multicall_send_call_state(ctx, a.bCallsStarted, VOIP_MC_CALL_STARTING);
        voip_multicall_run_current_call(ctx);
      } else {
        voip_multicall_send_call_counts(ctx);
      }
      go(ctx, VOIP_MULTICALL_STATE_RUNNING);
      return;
    }
    case MSG_CE_TEST_COMMON: {
      const uint16_t ev = ce_event(ctx);
      if (engine_event(ctx, fn, true)) return;
      // An internal stop moves the test into END_AWAITING, which is how a stop requested in
      // START_AWAITING takes effect once it comes back as this event.
      if (ev == VOIP_MULTICALL_EV_STOP_CALL) {
        route(ctx, fn);
        go(ctx, VOIP_MULTICALL_STATE_END_AWAITING);
      } else if (ev != VOIP_MULTICALL_EV_ENDED_CAUSE) {
        MCALL_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ev);
      }
      return;
    }
    case MSG_CE_TEST_REQ_COMMON:
      if (cc_event(ctx) == VOIP_REQ_DTMF) {
        route_request(ctx, fn);
      } else if (cc_event(ctx) != 6 && cc_event(ctx) != 7) {
        MCALL_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", cc_event(ctx));
      }
      return;
    case MSG_CC_COMMON:
      if (cc_event(ctx) == TEST_EV_STOP) {
        // The timer is stopped so that no new call starts. Every started call is connected in this
        // state, so only connected calls are searched.
        stop_test_ctrl_timer(ctx);
        // No connected call any more: nothing will end, so the test ends now.
        const int i = first(ctx, VOIP_CALL_CONNECTED);
        if (i < 0) {
          end_test(ctx, true);
          return;
        }
        voip_multicall_send_call_counts(ctx);
        // The state stays the same. The stop comes back as an internal event and moves the test to
        // END_AWAITING.
        stop_call(ctx, i);
      } else if (cc_event(ctx) == TEST_EV_FAILED) {
        error_indication(ctx);
      } else {
        unhandled_cc(ctx, fn);
      }
      return;
    default:
      MCALL_LOG(fn, "unhandled message %d", type(ctx));
      return;
  }
}

void voip_multicall_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_state_end_awaiting";
  if (type(ctx) != MSG_CE_TEST_COMMON) {
    if (type(ctx) == MSG_CC_COMMON) {
      unhandled_cc(ctx, fn);
    } else {
      MCALL_LOG(fn, "unhandled message type: %d", type(ctx));
    }
    return;
  }
  const uint16_t ev = ce_event(ctx);
  switch (ev) {
    // Events for running calls are still routed, but no counts are sent and no new call starts.
    case VOIP_EV_PROGRESS:
    case VOIP_EV_CONNECTED:
    case VOIP_EV_RTP_INFO:
    case VOIP_EV_RTCP_INFO:
    case VOIP_EV_DTMF:
    case VOIP_EV_REMOTE_ADDRESS:
    case VOIP_EV_ACTIVE_CODEC:
      route(ctx, fn);
      return;
    case VOIP_EV_HUNG_UP:
      if (call_state_record(ctx, fn)) route(ctx, fn);
      return;
    case VOIP_MULTICALL_EV_STOP_CALL:
      route(ctx, fn, false);
      return;
    case VOIP_MULTICALL_EV_ENDED_CAUSE: {
      // After a call has ended, the first starting call is stopped next, or else the first
      // connected one. When neither is left, the test ends.
      if (routed_call(ctx, fn, false) < 0) return;
      const int i = first_of(ctx, VOIP_CALL_STARTING, VOIP_CALL_CONNECTED);
      if (i < 0) {
        end_test(ctx, false);
      } else {
        stop_call(ctx, i);
      }
      return;
    }
    case VOIP_MULTICALL_EV_ENDED: {
      // The first connected call is aborted; when none is left, the test ends.
      if (routed_call(ctx, fn, false) < 0) return;
      const int i = first(ctx, VOIP_CALL_CONNECTED);
      if (i < 0) {
        end_test(ctx, false);
      } else {
        voip_multicall_send_abort(ctx, static_cast<uint8_t>(i));
      }
      return;
    }
    default: MCALL_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ev); return;
  }
}

// Each state has a handler wrapped by LINE_STATE_THUNK and no entry action.
const ADT_SM_STATE_DEF_TYPE a1tStates[VOIP_MULTICALL_NOF_STATES] = {
    {VOIP_MULTICALL_STATE_IDLE, "VOIP_MULTICALL_STATE_IDLE", nullptr, LINE_STATE_THUNK<voip_multicall_state_idle>::run},
    {VOIP_MULTICALL_STATE_PRE_START, "VOIP_MULTICALL_STATE_PRE_START", nullptr,
     LINE_STATE_THUNK<voip_multicall_state_pre_start>::run},
    {VOIP_MULTICALL_STATE_TR069_DATA_WAIT, "VOIP_MULTICALL_STATE_TR069_DATA_WAIT", nullptr,
     LINE_STATE_THUNK<voip_multicall_state_tr069_data_wait>::run},
    {VOIP_MULTICALL_STATE_RUNNING, "VOIP_MULTICALL_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<voip_multicall_state_running>::run},
    {VOIP_MULTICALL_STATE_START_AWAITING, "VOIP_MULTICALL_STATE_START_AWAITING", nullptr,
     LINE_STATE_THUNK<voip_multicall_state_start_awaiting>::run},
    {VOIP_MULTICALL_STATE_END_AWAITING, "VOIP_MULTICALL_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<voip_multicall_state_end_awaiting>::run},
};

}  // namespace

void reg_voip_multicall_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tStates, VOIP_MULTICALL_NOF_STATES, inst(ctx).bTestId);
}

VOIP_MULTICALL_AREA_TYPE &voip_multicall_area(TEST_CTX_TYPE &ctx) {
  // The multicall area extends the call area: tCall sits at offset 0 with the same alignment, so
  // the call area's address is also the multicall area's.
  static_assert(offsetof(VOIP_MULTICALL_AREA_TYPE, tCall) == 0);
  static_assert(alignof(VOIP_MULTICALL_AREA_TYPE) == alignof(VOIP_CALL_DATA_TYPE));
  return *reinterpret_cast<VOIP_MULTICALL_AREA_TYPE *>(&voip_call_area(ctx));
}

void voip_multicall_handle_act_ind(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_handle_act_ind";
  init_calls(ctx);
  VOIP_CALL_DATA_TYPE &a = area(ctx);
  const char *dest = a.acDestination;
  char local[IPV6_ADDR_STR_SIZE];
  const uint8_t kind = voip_call_own_address(inst(ctx).tServiceInfoA, dest, local);
  // A destination equal to the own address ends the test at once, with result 0 and not exited
  // normally. No call machines are registered and no call is placed.
  if (std::strcmp(dest, local) == 0) {
    MCALL_LOG(fn, "destination %s is the own address: no call", dest);
    TEST_END_RECORD_TYPE &end = inst(ctx).tEndRecord;
    end.bResult = 0;
    end.boNormalExited = 0;
    voip_multicall_area(ctx).boPrioritySaved = 0;
    send_msg_mc_test_end(ctx);
    go(ctx, VOIP_MULTICALL_STATE_IDLE);
    return;
  }
  // A missing profile is read as a default-constructed one, so each field read below gets that
  // profile's values.
  static const VOIP_PROFILE_TYPE none{};
  const VOIP_PROFILE_TYPE &p = profile(ctx) != nullptr ? *profile(ctx) : none;
  using namespace voip_field;
  char user[51], domain[42], base[32], suffix[VOIP_NUMBER_SUFFIX_SIZE + 1] = {};
  voip_profile_text(p, USER, user);
  voip_profile_text(p, DOMAIN, domain);
  voip_profile_text(p, NUMBER_BASE, base);
  voip_call_number_suffix(p, suffix);
  VOIP_CALL_OUT_INPUT_TYPE in{};
  VOIP_SERVER_TEXTS_TYPE registrar, proxy;
  server_of(p, REGISTRAR, &registrar, &in.tRegistrar);
  server_of(p, PROXY, &proxy, &in.tProxy);
  in.pcDest = dest;
  in.pcLocal = local;
  in.bLocalKind = kind;
  in.pcDomain = domain;
  in.pcUser = user;
  in.boNumber = voip_profile_u8(p, NUMBER_FLAG) != 0 ? 1 : 0;
  in.pcNumberBase = base;
  in.pcNumberSuffix = suffix;
  in.boNumberMark = voip_profile_u8(p, NUMBER_MARK) != 0 ? 1 : 0;
  in.bCallOption = voip_profile_u8(p, CALL_OPTION);
  in.bTransport = voip_profile_u8(p, TRANSPORT);
  // No line-address mode and no alternative identity here; the alternative URI stays empty.
  VOIP_CALL_OUT_URIS_TYPE u;
  voip_call_out_uris(in, &u);
  // The call start body that every placed call uses: the To and From URIs, the number mark, the
  // call option, and a local start flag of 1.
  uint8_t *t = a.abCallStart;
  std::memset(t, 0, VOIP_CALL_START_BODY);
  put_text(t, VOIP_TO_SIZE - 1, u.acTo);
  // The mark is set only when both the number flag and the number mark are on.
  t[VOIP_MC_NUMBER_MARK_AT] = in.boNumber != 0 && in.boNumberMark != 0 ? 1 : 0;
  put_text(t + VOIP_MC_FROM_AT, VOIP_FROM_SIZE - 1, u.acFrom);
  t[VOIP_MC_CALL_OPTION_AT] = in.bCallOption;
  t[VOIP_MC_LOCAL_START_AT] = 1;
  start_calls(ctx);
}

void voip_multicall_handle_tr069_conf(TEST_CTX_TYPE &ctx) {
  // The answer was checked: its texts end within their fields.
  const uint8_t *conf = msg_bytes(msg(ctx)) + TR069_CONF_AT;
  const char *uri = reinterpret_cast<const char *>(conf + TR069_LINE1_URI_AT);
  const char *proxy = reinterpret_cast<const char *>(conf + TR069_PROXY_AT);
  init_calls(ctx);
  VOIP_CALL_DATA_TYPE &a = area(ctx);
  uint8_t *t = a.abCallStart;
  std::memset(t, 0, VOIP_CALL_START_BODY);
  put_text(t, VOIP_TO_SIZE - 1, a.acDestination);
  put_text(t, VOIP_TO_SIZE - 1, "@");
  put_text(t, VOIP_TO_SIZE - 1, proxy);
  put_text(t + VOIP_MC_FROM_AT, TR069_URI_COPY, uri);
  start_calls(ctx);
}

void voip_multicall_send_call_counts(TEST_CTX_TYPE &ctx) {
  // Record 103 holds the number of connected calls and the number of ended calls.
  const uint8_t r[VOIP_REC_CALL_COUNTS_SIZE] = {count(ctx, VOIP_CALL_CONNECTED), area(ctx).bCallsEnded};
  send_msg_mc_test_with_union(ctx, VOIP_REC_CALL_COUNTS, r, sizeof r);
}

void voip_multicall_send_call_state(TEST_CTX_TYPE &ctx, uint8_t index, uint8_t state) {
  const uint8_t r[VOIP_REC_CALL_STATE_SIZE] = {index, state};
  send_msg_mc_test_with_union(ctx, VOIP_REC_CALL_STATE, r, sizeof r);
}

void voip_multicall_send_abort(TEST_CTX_TYPE &ctx, uint8_t index) {
  // boAbort is set before the abort is sent.
  area(ctx).boAbort = 1;
  const uint8_t b[VOIP_ABORT_BODY] = {index};
  send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, VOIP_EV_ABORT, b, sizeof b);
}

void voip_multicall_send_internal(TEST_CTX_TYPE &ctx, uint16_t event, uint8_t index) {
  // The message is addressed to this test instance through the test control queue, so it returns
  // to the state machine as a MSG_CE_TEST_COMMON event.
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, VOIP_MULTICALL_INTERNAL_BODY);
  if (m == nullptr) return;
  m->tCtrl = LX_MSG_CTRL_TYPE{};
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = static_cast<uint8_t>(VOIP_MULTICALL_TYPE);
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  put_be16(m->abBody, event);
  m->abBody[2] = index;
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void voip_multicall_settle_priority(TEST_CTX_TYPE &ctx) {
  const VOIP_MULTICALL_AREA_TYPE &m = voip_multicall_area(ctx);
  if (m.boPrioritySaved == 0) return;
  // For example, with a saved priority of 0 and 4 connected calls, the wanted value is 4. With a
  // saved 17 and 5 connected, the sum of 22 is capped at 19.
  int want = m.iPriorityBefore + count(ctx, VOIP_CALL_CONNECTED);
  if (want > 19) want = 19;
  errno = 0;
  // The set call is skipped when the process already runs at the wanted value. errno separates a
  // valid -1 from a failed read.
  if (getpriority(PRIO_PROCESS, 0) == want && errno == 0) return;
  if (setpriority(PRIO_PROCESS, 0, want) != 0) {
    MCALL_LOG("voip_multicall_settle_priority", "priority %d not set: %s", want, std::strerror(errno));
  }
}
