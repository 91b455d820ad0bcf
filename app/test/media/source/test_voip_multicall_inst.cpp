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

// Every log line carries the source line and the name of the state handler that passed fn.
#define MCALL_INST_LOG(fn, fmt, ...)                                                                                   \
  error_report(7, 0, LOG_RED "MCALL_INST %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, \
               ##__VA_ARGS__)

namespace {

// Request events to the engine sent through request(): accept puts the announced call's byte at
// block byte 0, and connected puts the connected call's byte at block byte 1.
constexpr uint8_t REQ_ACCEPT = 2, REQ_CONNECTED = 7;
// Offsets into the event body (from BODY_AT): the byte that connected() passes on in its request,
// and the byte that hung_up() sends as the call index of its internal event.
constexpr std::size_t CONNECTED_CALL_AT = 125, HUNG_UP_CALL_AT = 65;
constexpr std::size_t BODY_AT = VOIP_EV_BODY_AT;

// The machines this process created for each instance: a test taken down without its end leaves
// them behind, and the next creation frees them.
ADT_SM_TYPE *g_made[TEST_NOF_INSTANCES][VOIP_NOF_CALLS];

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
const LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint16_t type() { return msg_type(msg()); }
uint8_t cc_event() { return msg()->abBody[0]; }
// A body shorter than two bytes gives 0xFFFF, which matches no event case, so the message ends up
// in an unhandled branch.
uint16_t ce_event() { return msg_body_length(msg()) >= 2 ? get_be16(msg()->abBody) : 0xFFFF; }
const uint8_t *body() { return msg_bytes(msg()) + BODY_AT; }
VOIP_CALL_DATA_TYPE &area() { return voip_call_area(); }
// Dereferenced without a check: every handler below relies on the test's machine having set
// ptCurrentCall before it ran this machine.
VOIP_CALL_INFO_TYPE &current() { return *area().ptCurrentCall; }
void go(VOIP_MULTICALL_INST_STATE_TYPE s) { adt_sm_set_state_id(&current().ptSm, s); }

// The event is read the way each message type carries it: a u16 at body bytes 0..1 for
// MSG_CE_TEST_COMMON, and one byte at body byte 0 for the request messages.
void unhandled(const char *fn) {
  switch (type()) {
    case MSG_CE_TEST_COMMON: MCALL_INST_LOG(fn, "unhandled MSG_CE_TEST_COMMON event %d", ce_event()); break;
    case MSG_CE_TEST_REQ_COMMON: MCALL_INST_LOG(fn, "unhandled MSG_CE_TEST_REQ_COMMON event %d", cc_event()); break;
    default: MCALL_INST_LOG(fn, "unhandled message typeID: %d", type()); break;
  }
}

// The call counts as started: its index and the IP profile's byte in the template, status starting.
void start_call() {
  VOIP_CALL_DATA_TYPE &a = area();
  VOIP_CALL_INFO_TYPE &c = current();
  ++a.bCallsStarted;
  // The template in abCallStart is shared by all calls, so this call's index is stamped into it
  // right before each send.
  a.abCallStart[VOIP_MC_CALL_INDEX_AT] = c.bCallIndex;
  c.bCallStatus = VOIP_CALL_STARTING;
  const IP_PROFILE_TYPE *ip = test_ip_profile();
  // Without an IP profile the engine gets 0 at byte 51.
  a.abCallStart[VOIP_MC_IP_BYTE_AT] = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[VOIP_MC_IP_PROFILE_BYTE] : 0;
}

// Event 2 to the engine: the announced call (its request id) is taken as this call.
void take_announced_call() {
  start_call();
  uint8_t b[5] = {};
  // The two bytes of the request id are copied as they stand, with no byte-order change.
  std::memcpy(b, msg_bytes(msg()) + VOIP_MC_REQUEST_ID_AT, 2);
  b[2] = current().bCallIndex;
  b[3] = 1;
  send_msg_ce_test_with_union(IPC_EXT_VOIP, VOIP_EV_TAKE_CALL, b, sizeof b);
}

void place_call() {
  start_call();
  // Sends the shared template only after start_call has written this call's index and IP byte, so
  // each placed call carries its own index.
  send_msg_ce_test_with_union(IPC_EXT_VOIP, VOIP_EV_START_CALL, area().abCallStart, VOIP_CALL_START_BODY);
}

void request(uint8_t event, std::size_t at, uint8_t value) {
  // A zeroed block with a single byte set; at must lie inside TEST_CE_REQ_BLOCK_SIZE (here it is 0
  // or 1).
  uint8_t block[TEST_CE_REQ_BLOCK_SIZE] = {};
  block[at] = value;
  send_msg_ce_test_req_with_union(IPC_EXT_VOIP, event, block);
}

void connected() {
  // The status is set first so that a later hung_up() sees the call as connected and hands its
  // priority back.
  current().bCallStatus = VOIP_CALL_CONNECTED;
  request(REQ_CONNECTED, 1, body()[CONNECTED_CALL_AT]);
  voip_call_handle_call_connected();
}

// A text field of up to `size` bytes that need not end in NUL, as a string.
void text_of(const uint8_t *field, std::size_t size, char *out) {
  // out needs size + 1 bytes: a 50-byte caller with no NUL gives 50 characters, with the NUL at
  // out[50].
  const std::size_t n = strnlen(reinterpret_cast<const char *>(field), size);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

void stop() {
  // The end record's last byte marks the call as stopped by the test; the machine then waits in
  // END_AWAITING for the engine's hang-up.
  inst().tEndRecord.bByte6 = VOIP_MC_CALL_STOPPED;
  voip_call_handle_cc_stop();
  go(VOIP_MULTICALL_INST_STATE_END_AWAITING);
}

// Event 33: accepted when the caller is the test's own From URI or the profile's user name.
void incoming_information() {
  char caller[VOIP_MC_CALLER_SIZE + 1];
  text_of(body(), VOIP_MC_CALLER_SIZE, caller);
  char from[VOIP_FROM_SIZE + 1];
  text_of(area().abCallStart + VOIP_MC_FROM_AT, VOIP_FROM_SIZE, from);
  // Zeroed so that it stays empty when there is no VoIP profile; an empty From or user name never
  // matches, so an empty caller is not accepted through them.
  char user[voip_field::USER.bWidth + 1] = {};
  const VOIP_PROFILE_TYPE *p = voip_profile_of(test_conf(), test_ip_profile());
  if (p != nullptr) voip_profile_text(*p, voip_field::USER, user);
  const bool known = (from[0] != '\0' && std::strcmp(from, caller) == 0) ||
                     (user[0] != '\0' && std::strcmp(user, caller) == 0);
  if (known) {
    request(REQ_ACCEPT, 0, body()[VOIP_MC_INCOMING_CALL_AT]);
    return;
  }
  // An unknown caller is not accepted; the call is stopped.
  stop();
}

void hung_up() {
  VOIP_CALL_DATA_TYPE &a = area();
  VOIP_CALL_INFO_TYPE &c = current();
  ++a.bCallsEnded;
  // Read before the status is reset. settle_priority then counts the connected calls without this
  // one.
  const bool was_connected = c.bCallStatus == VOIP_CALL_CONNECTED;
  c.bCallStatus = VOIP_CALL_IDLE;
  // The priority the call took when it connected goes back with it.
  if (was_connected) voip_multicall_settle_priority();
  // 55 when body byte 0 holds a nonzero hang-up cause, 56 for cause 0. The index sent is the
  // engine's byte at body offset 65, not bCallIndex.
  voip_multicall_send_internal(body()[0] != 0 ? VOIP_MULTICALL_EV_ENDED_CAUSE : VOIP_MULTICALL_EV_ENDED,
                               body()[HUNG_UP_CALL_AT]);
  // Back in IDLE, the record can be used again by the next expiry or announced call.
  go(VOIP_MULTICALL_INST_STATE_IDLE);
}

// ---- the states

void voip_multicall_inst_state_idle(uint32_t) {
  constexpr const char *fn = "voip_multicall_inst_state_idle";
  switch (type()) {
    case MSG_CE_TEST_COMMON:
      if (ce_event() == TEST_CE_EV_PEER_REQUEST) {
        take_announced_call();
        go(VOIP_MULTICALL_INST_STATE_RUNNING);
      } else if (ce_event() != VOIP_MULTICALL_EV_STOP_CALL) {
        MCALL_INST_LOG(fn, "unhandled tCeTestCommon.wEvent: %u", ce_event());
      }
      return;
    case MSG_CC_TR069:
      // Only MSG_CC_TR069 event 3 places a call, the same way a pacing expiry does; other events
      // of that type are logged.
      if (cc_event() != 3) {
        MCALL_INST_LOG(fn, "unhandled MSG_CC_TR069 event %d", cc_event());
        return;
      }
      [[fallthrough]];
    case MSG_EXPIRY:
      place_call();
      go(VOIP_MULTICALL_INST_STATE_RUNNING);
      return;
    default:
      MCALL_INST_LOG(fn, "unhandled wMsgTyp: %u", type());
  }
}

void voip_multicall_inst_state_running(uint32_t) {
  constexpr const char *fn = "voip_multicall_inst_state_running";
  // The only request handled is DTMF to send; any other request, and any type besides
  // MSG_CE_TEST_COMMON, is logged.
  if (type() == MSG_CE_TEST_REQ_COMMON) {
    if (cc_event() == VOIP_REQ_DTMF) {
      voip_call_handle_send_dtmf();
    } else {
      unhandled(fn);
    }
    return;
  }
  if (type() != MSG_CE_TEST_COMMON) {
    unhandled(fn);
    return;
  }
  switch (ce_event()) {
    case VOIP_EV_PROGRESS: voip_call_handle_voip_call_progress(); return;
    case VOIP_EV_RTP_INFO: voip_call_handle_rtp_packet_info(); return;
    case VOIP_EV_RTCP_INFO: voip_call_handle_rtcp_info_rcvd(); return;
    case VOIP_EV_DTMF: voip_call_handle_dtmf_rcvd(); return;
    case VOIP_EV_REMOTE_ADDRESS: voip_call_handle_voip_remote_address(); return;
    case VOIP_EV_ACTIVE_CODEC: voip_call_handle_voip_act_dsp_codec(); return;
    case VOIP_EV_CONNECTED: connected(); return;
    case VOIP_EV_INCOMING: incoming_information(); return;
    case VOIP_EV_HUNG_UP: hung_up(); return;
    case VOIP_MULTICALL_EV_STOP_CALL: stop(); return;
    default: unhandled(fn); return;
  }
}

void voip_multicall_inst_state_end_awaiting(uint32_t) {
  constexpr const char *fn = "voip_multicall_inst_state_end_awaiting";
  if (type() != MSG_CE_TEST_COMMON) {
    unhandled(fn);
    return;
  }
  switch (ce_event()) {
    case VOIP_EV_RTP_INFO: voip_call_handle_rtp_packet_info(); return;
    case VOIP_EV_RTCP_INFO: voip_call_handle_rtcp_info_rcvd(); return;
    case VOIP_EV_HUNG_UP: hung_up(); return;
    // The call is already being stopped, so progress reports and repeated stops are dropped; only
    // RTP/RTCP reports and the hang-up are still handled.
    case VOIP_EV_PROGRESS:
    case VOIP_MULTICALL_EV_STOP_CALL: return;
    default: unhandled(fn); return;
  }
}

// Each entry pairs a state id with its name and handler; go() selects a state by these ids.
const ADT_SM_STATE_DEF_TYPE a1tInstStates[VOIP_MULTICALL_INST_NOF_STATES] = {
    {VOIP_MULTICALL_INST_STATE_IDLE, "VOIP_MULTICALL_INST_STATE_IDLE", voip_multicall_inst_state_idle},
    {VOIP_MULTICALL_INST_STATE_RUNNING, "VOIP_MULTICALL_INST_STATE_RUNNING", voip_multicall_inst_state_running},
    {VOIP_MULTICALL_INST_STATE_END_AWAITING, "VOIP_MULTICALL_INST_STATE_END_AWAITING",
     voip_multicall_inst_state_end_awaiting},
};

}  // namespace

void reg_voip_multicall_inst_state_machine() {
  // One slot per remainder of the test id, so machines left behind by an earlier test on the same
  // slot are freed before new ones are made.
  ADT_SM_TYPE **made = g_made[inst().bTestId % TEST_NOF_INSTANCES];
  VOIP_CALL_DATA_TYPE &a = area();
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) {
    if (made[i] != nullptr) adt_sm_free(&made[i]);
    VOIP_CALL_INFO_TYPE &c = a.a1tCall[i];
    // Cleared so that creation starts from an empty pointer even when the record still held a
    // stale one.
    c.ptSm = nullptr;
    adt_sm_new_with_states(&c.ptSm, a1tInstStates, VOIP_MULTICALL_INST_NOF_STATES, inst().bTestId);
    made[i] = c.ptSm;
    // Each record's call index equals its position, 0..29.
    c.bCallIndex = i;
  }
}

void unreg_voip_multicall_inst_state_machine() {
  ADT_SM_TYPE **made = g_made[inst().bTestId % TEST_NOF_INSTANCES];
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) {
    VOIP_CALL_INFO_TYPE &c = area().a1tCall[i];
    if (made[i] != nullptr) adt_sm_free(&made[i]);
    // Cleared so that voip_multicall_run_current_call skips the record from now on.
    c.ptSm = nullptr;
  }
}

void voip_multicall_run_current_call() {
  VOIP_CALL_INFO_TYPE *c = area().ptCurrentCall;
  // Does nothing when there is no current call or its machine has been freed.
  if (c == nullptr || c->ptSm == nullptr) return;
  adt_sm_exec_state(&c->ptSm);
}
