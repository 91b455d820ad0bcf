// The machine of one call of the multi-call test: places or takes that call, follows it while it
// runs and reports its end to the test's machine (internal events 55 and 56). It works on the
// current call (voip_call_area().ptCurrentCall), which the test's machine set before running it.
#include <cstdint>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_voip_multicall.h"
#include "test/media/source/test_voip_profile.h"

#define MCALL_INST_LOG(fn, fmt, ...)                                                                                   \
  error_report(7, 0, LOG_RED "MCALL_INST %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, \
               ##__VA_ARGS__)

namespace {

constexpr uint8_t REQ_ACCEPT = 2, REQ_CONNECTED = 7;
constexpr std::size_t CONNECTED_CALL_AT = 125, HUNG_UP_CALL_AT = 65;
constexpr std::size_t BODY_AT = VOIP_EV_BODY_AT;

// The machines this process created for each instance: a test taken down without its end leaves
// them behind, and the next creation frees them.
ADT_SM_TYPE *g_made[TEST_NOF_INSTANCES][VOIP_NOF_CALLS];

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
const LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return msg(ctx)->abBody[0]; }
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
const uint8_t *body(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)) + BODY_AT; }
VOIP_CALL_DATA_TYPE &area(TEST_CTX_TYPE &ctx) { return voip_call_area(ctx); }
VOIP_CALL_INFO_TYPE &current(TEST_CTX_TYPE &ctx) { return *area(ctx).ptCurrentCall; }
void go(TEST_CTX_TYPE &ctx, VOIP_MULTICALL_INST_STATE_TYPE s) { adt_sm_set_state_id(&current(ctx).ptSm, s); }

void unhandled(TEST_CTX_TYPE &ctx, const char *fn) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      MCALL_INST_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ce_event(ctx));
      break;
    case MSG_CE_TEST_REQ_COMMON:
      MCALL_INST_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", cc_event(ctx));
      break;
    default:
      MCALL_INST_LOG(fn, "unhandled message typeID: %d", type(ctx));
      break;
  }
}

// The call counts as started: its index and the IP profile's byte in the template, status starting.
void start_call(TEST_CTX_TYPE &ctx) {
  VOIP_CALL_DATA_TYPE &a = area(ctx);
  VOIP_CALL_INFO_TYPE &c = current(ctx);
  ++a.bCallsStarted;
  a.abCallStart[VOIP_MC_CALL_INDEX_AT] = c.bCallIndex;
  c.bCallStatus = VOIP_CALL_STARTING;
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  a.abCallStart[VOIP_MC_IP_BYTE_AT] = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[VOIP_MC_IP_PROFILE_BYTE] : 0;
}

// Event 2 to the engine: the announced call (its request id) is taken as this call.
void take_announced_call(TEST_CTX_TYPE &ctx) {
  start_call(ctx);
  uint8_t b[5] = {};
  std::memcpy(b, msg_bytes(msg(ctx)) + VOIP_MC_REQUEST_ID_AT, 2);
  b[2] = current(ctx).bCallIndex;
  b[3] = 1;
  send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, VOIP_EV_TAKE_CALL, b, sizeof b);
}

void place_call(TEST_CTX_TYPE &ctx) {
  start_call(ctx);
  send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, VOIP_EV_START_CALL, area(ctx).abCallStart, VOIP_CALL_START_BODY);
}

void request(TEST_CTX_TYPE &ctx, uint8_t event, std::size_t at, uint8_t value) {
  uint8_t block[TEST_CE_REQ_BLOCK_SIZE] = {};
  block[at] = value;
  send_msg_ce_test_req_with_union(ctx, IPC_EXT_VOIP, event, block);
}

void connected(TEST_CTX_TYPE &ctx) {
  current(ctx).bCallStatus = VOIP_CALL_CONNECTED;
  request(ctx, REQ_CONNECTED, 1, body(ctx)[CONNECTED_CALL_AT]);
  voip_call_handle_call_connected(ctx);
}

// A text field of up to `size` bytes that need not end in NUL, as a string.
void text_of(const uint8_t *field, std::size_t size, char *out) {
  const std::size_t n = strnlen(reinterpret_cast<const char *>(field), size);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

void stop(TEST_CTX_TYPE &ctx) {
  inst(ctx).tEndRecord.bByte6 = VOIP_MC_CALL_STOPPED;
  voip_call_handle_cc_stop(ctx);
  go(ctx, VOIP_MULTICALL_INST_STATE_END_AWAITING);
}

// Event 33: accepted when the caller is the test's own From URI or the profile's user name.
void incoming_information(TEST_CTX_TYPE &ctx) {
  char caller[VOIP_MC_CALLER_SIZE + 1];
  text_of(body(ctx), VOIP_MC_CALLER_SIZE, caller);
  char from[VOIP_FROM_SIZE + 1];
  text_of(area(ctx).abCallStart + VOIP_MC_FROM_AT, VOIP_FROM_SIZE, from);
  char user[voip_field::USER.bWidth + 1] = {};
  const VOIP_PROFILE_TYPE *p = voip_profile_of(test_conf(ctx), test_ip_profile(ctx));
  if (p != nullptr) voip_profile_text(*p, voip_field::USER, user);
  const bool known = (from[0] != '\0' && std::strcmp(from, caller) == 0) ||
                     (user[0] != '\0' && std::strcmp(user, caller) == 0);
  if (known) {
    request(ctx, REQ_ACCEPT, 0, body(ctx)[VOIP_MC_INCOMING_CALL_AT]);
    return;
  }
  stop(ctx);
}

void hung_up(TEST_CTX_TYPE &ctx) {
  VOIP_CALL_DATA_TYPE &a = area(ctx);
  VOIP_CALL_INFO_TYPE &c = current(ctx);
  ++a.bCallsEnded;
  const bool was_connected = c.bCallStatus == VOIP_CALL_CONNECTED;
  c.bCallStatus = VOIP_CALL_IDLE;
  // The priority the call took when it connected goes back with it.
  if (was_connected) voip_multicall_settle_priority(ctx);
  voip_multicall_send_internal(ctx, body(ctx)[0] != 0 ? VOIP_MULTICALL_EV_ENDED_CAUSE : VOIP_MULTICALL_EV_ENDED,
                               body(ctx)[HUNG_UP_CALL_AT]);
  go(ctx, VOIP_MULTICALL_INST_STATE_IDLE);
}

// ---- the states

void voip_multicall_inst_state_idle(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_inst_state_idle";
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      if (ce_event(ctx) == TEST_CE_EV_PEER_REQUEST) {
        take_announced_call(ctx);
        go(ctx, VOIP_MULTICALL_INST_STATE_RUNNING);
      } else if (ce_event(ctx) != VOIP_MULTICALL_EV_STOP_CALL) {
        MCALL_INST_LOG(fn, "unhandled tCeTestCommon.wEvent: %u", ce_event(ctx));
      }
      return;
    case MSG_CC_TR069:
      if (cc_event(ctx) != 3) {
        MCALL_INST_LOG(fn, "unhandled MSG_CC_TR069 event %d", cc_event(ctx));
        return;
      }
      [[fallthrough]];
    case MSG_EXPIRY:
      place_call(ctx);
      go(ctx, VOIP_MULTICALL_INST_STATE_RUNNING);
      return;
    default:
      MCALL_INST_LOG(fn, "unhandled wMsgTyp: %u", type(ctx));
  }
}

void voip_multicall_inst_state_running(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_inst_state_running";
  if (type(ctx) == MSG_CE_TEST_REQ_COMMON) {
    if (cc_event(ctx) == VOIP_REQ_DTMF) {
      voip_call_handle_send_dtmf(ctx);
    } else {
      unhandled(ctx, fn);
    }
    return;
  }
  if (type(ctx) != MSG_CE_TEST_COMMON) {
    unhandled(ctx, fn);
    return;
  }
  switch (ce_event(ctx)) {
    case VOIP_EV_PROGRESS:
      voip_call_handle_voip_call_progress(ctx);
      return;
    case VOIP_EV_RTP_INFO:
      voip_call_handle_rtp_packet_info(ctx);
      return;
    case VOIP_EV_RTCP_INFO:
      voip_call_handle_rtcp_info_rcvd(ctx);
      return;
    case VOIP_EV_DTMF:
      voip_call_handle_dtmf_rcvd(ctx);
      return;
    case VOIP_EV_REMOTE_ADDRESS:
      voip_call_handle_voip_remote_address(ctx);
      return;
    case VOIP_EV_ACTIVE_CODEC:
      voip_call_handle_voip_act_dsp_codec(ctx);
      return;
    case VOIP_EV_CONNECTED:
      connected(ctx);
      return;
    case VOIP_EV_INCOMING:
      incoming_information(ctx);
      return;
    case VOIP_EV_HUNG_UP:
      hung_up(ctx);
      return;
    case VOIP_MULTICALL_EV_STOP_CALL:
      stop(ctx);
      return;
    default:
      unhandled(ctx, fn);
      return;
  }
}

void voip_multicall_inst_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  constexpr const char *fn = "voip_multicall_inst_state_end_awaiting";
  if (type(ctx) != MSG_CE_TEST_COMMON) {
    unhandled(ctx, fn);
    return;
  }
  switch (ce_event(ctx)) {
    case VOIP_EV_RTP_INFO:
      voip_call_handle_rtp_packet_info(ctx);
      return;
    case VOIP_EV_RTCP_INFO:
      voip_call_handle_rtcp_info_rcvd(ctx);
      return;
    case VOIP_EV_HUNG_UP:
      hung_up(ctx);
      return;
    case VOIP_EV_PROGRESS:
    case VOIP_MULTICALL_EV_STOP_CALL: return;
    default:
      unhandled(ctx, fn);
      return;
  }
}

const ADT_SM_STATE_DEF_TYPE a1tInstStates[VOIP_MULTICALL_INST_NOF_STATES] = {
    {VOIP_MULTICALL_INST_STATE_IDLE, "VOIP_MULTICALL_INST_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<voip_multicall_inst_state_idle>::run},
    {VOIP_MULTICALL_INST_STATE_RUNNING, "VOIP_MULTICALL_INST_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<voip_multicall_inst_state_running>::run},
    {VOIP_MULTICALL_INST_STATE_END_AWAITING, "VOIP_MULTICALL_INST_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<voip_multicall_inst_state_end_awaiting>::run},
};

}  // namespace

void reg_voip_multicall_inst_state_machine(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE **made = g_made[inst(ctx).bTestId % TEST_NOF_INSTANCES];
  VOIP_CALL_DATA_TYPE &a = area(ctx);
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) {
    if (made[i] != nullptr) adt_sm_free(&made[i]);
    VOIP_CALL_INFO_TYPE &c = a.a1tCall[i];
    c.ptSm = nullptr;
    adt_sm_new_with_states(&c.ptSm, a1tInstStates, VOIP_MULTICALL_INST_NOF_STATES, inst(ctx).bTestId);
    made[i] = c.ptSm;
    c.bCallIndex = i;
  }
}

void unreg_voip_multicall_inst_state_machine(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE **made = g_made[inst(ctx).bTestId % TEST_NOF_INSTANCES];
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) {
    VOIP_CALL_INFO_TYPE &c = area(ctx).a1tCall[i];
    if (made[i] != nullptr) adt_sm_free(&made[i]);
    c.ptSm = nullptr;
  }
}

void voip_multicall_run_current_call(TEST_CTX_TYPE &ctx) {
  VOIP_CALL_INFO_TYPE *c = area(ctx).ptCurrentCall;
  if (c == nullptr || c->ptSm == nullptr) return;
  adt_sm_exec_state_with(&c->ptSm, &ctx);
}
