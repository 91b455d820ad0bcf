// test_ctrl's process: start, the receive loop, the routing of every message to its instance, the
// admission of start requests, the queue of peer requests, the configuration link, the line
// information, the registration of a test and the power-management bookkeeping.
#include "test/core/source/test_ctrl.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/outside_program.h"
#include "test/core/source/test_types.h"

namespace {

// The process's single control record; ptTest points at it, and test_ctrl_init clears it at every
// start.
TEST_CTRL_TYPE tTestCtrl;

// MSG_CE_TEST_COMMON carries a big-endian u16 event in body bytes 0..1, so ctx.bEvent holds only
// its high byte for these messages.
uint16_t ce_event_of(const LX_MSG_TYPE *m) { return get_be16(m->abBody); }
// The message in hand as raw bytes, so the *_AT offsets count from the start of the header.
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg); }

// The fewest body bytes (event included) a message must carry for what is read of it here or by
// the generic machine; a shorter one is logged and dropped.
uint16_t min_body(uint16_t type, uint8_t event) {
  // Each case needs the body to reach the last byte read at that offset. For example,
  // TEST_EV_FAILED reads the detail byte at message offset 20, so its body must hold 20 + 1 −
  // LX_MSG_HEADER_SIZE bytes.
  switch (type) {
    case MSG_CC_COMMON:
      switch (event) {
        case TEST_EV_START: return TEST_REQ_SERVICE_B_AT + 1 - LX_MSG_HEADER_SIZE;
        case TEST_EV_NUMBER_GIVEN:
        case TEST_EV_NUMBER_REFUSED: return TEST_NUMBER_MAGIC_AT + 2 - LX_MSG_HEADER_SIZE;
        case TEST_EV_FAILED: return TEST_FAILURE_DETAIL_AT + 1 - LX_MSG_HEADER_SIZE;
        // The event byte plus the single line-information byte that handle_cc_message reads.
        case TEST_EV_LINE_INFO: return 2;
        default: return 1;
      }
    case MSG_CC_TEST_COMMON:
      // Event 3 needs the whole 7-byte end record at TEST_END_RECORD_AT; the other events need
      // only the event byte.
      return event == TEST_CC_TEST_EV_END_RECORD ? TEST_END_RECORD_AT + 7 - LX_MSG_HEADER_SIZE : 1;
    case MSG_CC_COMMON_INFO:
      // Rates need the event byte plus one 10-byte TEST_RATES_TYPE, 11 bytes in all; any other
      // info event needs the event byte and one value byte.
      return event == TEST_INFO_EV_RATES ? 1 + sizeof(TEST_RATES_TYPE) : 2;
    case MSG_CE_TEST_COMMON:
    case MSG_CE_TEST_REQ_COMMON:
      // Only the u16 event is checked here; a peer request's longer body is checked separately in
      // test_handle_message.
      return 2;
    case MSG_CC_CONFIGURATION_SET:
      return TEST_CONF_SET_INSTANCE_AT + 1 - LX_MSG_HEADER_SIZE;
    case MSG_EXPIRY:
      // The whole timer handle, because the instance is read from byte 2 of it.
      return TIMER_HANDLE_SIZE;
    default:
      // Any other type passes unchecked; the type machines read those messages themselves.
      return 0;
  }
}

// Messages of the tests' helper programs, passed to the addressed instance's machine unchanged
// once its header index has been checked.
bool is_helper_message(uint16_t type) {
  switch (type) {
    case TEST_MSG_128: case TEST_MSG_130: case MSG_CC_DEVICE_TEST: case MSG_CC_EVENT_INFO: case MSG_CC_TR069:
    case TEST_MSG_170: case TEST_MSG_171: case MSG_CE_TEST_REQ_COMMON: case MSG_CE_DEVICE_TEST_COMMON:
    case TEST_MSG_233: case TEST_MSG_237: case TEST_MSG_259: case TEST_MSG_266:
      return true;
    default:
      return false;
  }
}

// ---- peer requests ----

TEST_PEER_QUEUE_TYPE &queue() { return tTestPeerQueue; }

// MSG_CE_TEST_COMMON event 1 to a requester: the request was not taken. magic as the request
// carries it (big-endian).
void answer_peer_refused(uint8_t requester, const uint8_t *magic) {
  // The 4-byte body holds the u16 event followed by the 2 magic bytes.
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, TEST_CE_TEST_COMMON_REFUSAL_BODY);
  // If no buffer is available, the requester gets no answer.
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  // Both ids name the peer instance, 10, the one that carries number requests.
  m->tCtrl.bInstId = TEST_PEER_INSTANCE;
  m->tCtrl.bTestId = TEST_PEER_INSTANCE;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  put_be16(&m->abBody[0], TEST_CE_EV_PEER_REFUSED);
  // The magic is copied byte for byte, so it keeps the big-endian order the request gave it.
  memcpy(&m->abBody[2], magic, 2);
  // When the send fails, the buffer is released here.
  if (__snd_msg(requester, &m, 1) < 0) release_msg(&m);
}

// The queued request of a type (low byte as the menu gives it) and magic; -1 when none.
int find_queued(uint8_t type, uint16_t magic) {
  // Linear scan over the bCount filled slots; the first match wins. The request's be32 type is
  // compared only through its low byte, the form the menu sends back. The magic matches by value:
  // it went to the menu little-endian and came back little-endian.
  for (uint8_t i = 0; i < queue().bCount; ++i) {
    const uint8_t *q = msg_bytes(&queue().a1tSlot[i]);
    if (static_cast<uint8_t>(get_be32(q + TEST_PEER_TYPE_AT)) == type && get_be16(q + TEST_PEER_MAGIC_AT) == magic) {
      return i;
    }
  }
  return -1;
}

// Swap-remove, so slot order is not kept. With three slots, removing slot 0 sets bCount to 2 and
// copies slot 2 into slot 0. The caller must pass a slot that find_queued returned.
void remove_queued(int slot) {
  TEST_PEER_QUEUE_TYPE &q = queue();
  --q.bCount;
  if (slot != q.bCount) memcpy(&q.a1tSlot[slot], &q.a1tSlot[q.bCount], sizeof q.a1tSlot[0]);
}

// A peer asks for a test without an instance. The request is queued, and the menu is asked for a
// number for it.
void handle_peer_request(TEST_CTX_TYPE &ctx) {
  const uint8_t *b = bytes(ctx);
  const uint8_t requester = b[TEST_PEER_REQUESTER_AT];
  // The requester must be a valid IPC id, because any refusal is sent to it.
  if (requester >= NOF_IPC_IDS) {
    TEST_LOG("peer request from unknown process <%u>, dropped", requester);
    return;
  }
  TEST_PEER_QUEUE_TYPE &q = queue();
  // With all 10 slots taken, the request is refused at once and the menu never sees it.
  if (q.bCount >= TEST_NOF_PEER_SLOTS) {
    answer_peer_refused(requester, b + TEST_PEER_MAGIC_AT);
    return;
  }
  const uint32_t type = get_be32(b + TEST_PEER_TYPE_AT);
  // An incoming-call request goes first to the lowest-indexed busy instance whose type takes
  // calls; that instance gets the message directly and nothing is queued.
  if (test_type_has(type, TEST_TYPE_INCOMING_CALL)) {
    // A running multi-call test takes the incoming call itself.
    for (uint8_t i = 0; i < TEST_NOF_INSTANCES; ++i) {
      const TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[i];
      if (test_type_has(inst.eTestType, TEST_TYPE_TAKES_CALLS) && test_state(&inst) != TEST_STATE_IDLE) {
        test_select(ctx, i);
        test_run_instance(ctx);
        return;
      }
    }
  }
  // The whole message is copied into the slot, because the main loop releases the receive buffer
  // after handling.
  memcpy(&q.a1tSlot[q.bCount++], ctx.ptMsg, sizeof q.a1tSlot[0]);
  LX_MSG_TYPE *m = test_create_mc_ind(TEST_PEER_INSTANCE, TEST_IND_NUMBER_WANTED);
  if (m == nullptr) return;
  // Body bytes 1..5 hold the low bytes of the type and of service A, no service B, and the magic
  // little-endian; the menu returns that magic at TEST_NUMBER_MAGIC_AT.
  m->abBody[1] = static_cast<uint8_t>(type);
  m->abBody[2] = static_cast<uint8_t>(get_be32(b + TEST_PEER_SERVICE_AT));
  m->abBody[3] = TEST_NO_SERVICE;
  put_le16(&m->abBody[4], get_be16(b + TEST_PEER_MAGIC_AT));
  test_send_to_trace_ctrl(m);
}

// The menu's answer to a number request: event 5 gives the instance (header byte 7, current),
// event 6 refuses the request.
void handle_number_answer(TEST_CTX_TYPE &ctx, uint8_t event) {
  const uint8_t *b = bytes(ctx);
  const uint8_t type = b[TEST_REQ_TYPE_AT];
  const uint16_t magic = get_le16(b + TEST_NUMBER_MAGIC_AT);
  const int slot = find_queued(type, magic);
  TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
  // queued is NULL when no slot holds this type and magic.
  const uint8_t *queued = slot >= 0 ? msg_bytes(&queue().a1tSlot[slot]) : nullptr;
  // A refusal concerns only the queued peer: it is answered and its slot is freed, and the menu's
  // instance is left untouched.
  if (event == TEST_EV_NUMBER_REFUSED) {
    if (queued == nullptr) {
      TEST_LOG("Test number refused, but test with magic number unavailable");
      return;
    }
    answer_peer_refused(queued[TEST_PEER_REQUESTER_AT], queued + TEST_PEER_MAGIC_AT);
    remove_queued(slot);
    return;
  }
  const uint32_t state = test_state(&inst);
  // A busy instance cannot take the request: the menu gets an ended indication with the preset
  // error, and a matching peer is refused.
  if (state != TEST_STATE_IDLE) {
    TEST_LOG("New test number received, but test instance busy - state: %d", static_cast<int>(state));
    test_send_mc_ind_for(inst.bTestId, TEST_IND_ENDED, type, TEST_END_ERROR, TEST_ERROR_PRESET, 0, 0);
    if (queued != nullptr) answer_peer_refused(queued[TEST_PEER_REQUESTER_AT], queued + TEST_PEER_MAGIC_AT);
    return;
  }
  if (queued == nullptr) {
    TEST_LOG("New test number received, but test with magic number unavailable");
    test_send_mc_ind_for(inst.bTestId, TEST_IND_ENDED, type, TEST_END_ERROR, TEST_ERROR_PRESET, 0, 0);
    return;
  }
  // The queued request is handled in place of the answer.
  memcpy(ctx.ptMsg, queued, sizeof(LX_MSG_TYPE));
  test_ctx_take(ctx, ctx.ptMsg);
  remove_queued(slot);
  test_run_instance(ctx);
}

// ---- start requests ----

void admit_start(TEST_CTX_TYPE &ctx) {
  // A start is refused when the instance is busy or when the connection limit would be exceeded;
  // otherwise the generic machine takes it.
  TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
  const uint8_t *b = bytes(ctx);
  const uint8_t type = b[TEST_REQ_TYPE_AT];
  const uint32_t state = test_state(&inst);
  if (state != TEST_STATE_IDLE) {
    TEST_LOG("New test requested, but test instance busy - state: %d", static_cast<int>(state));
    // The refusal echoes the start request's device instance, header bInstNr.
    test_send_mc_ind_for(inst.bTestId, TEST_IND_ENDED, type, TEST_END_ERROR, TEST_ERROR_PRESET, 0,
                         ctx.ptMsg->tCtrl.bInstNr);
    return;
  }
  // The new type's connections plus those counted at start (bConnections) by every busy instance
  // 0..9; the peer instance is left out. For example, 3 requested plus running counts of 12 and 11
  // gives 26 > 25, so the start is refused.
  uint32_t connections = test_type_connections(type, ptTest->tConf);
  for (uint8_t i = 0; i < TEST_PEER_INSTANCE; ++i) {
    const TEST_INSTANCE_TYPE &other = ptTest->a1tInst[i];
    if (test_state(&other) != TEST_STATE_IDLE) connections += other.bConnections;
  }
  if (connections > TEST_MAX_CONNECTIONS) {
    // No machine ran for this start, so the next TEST_EV_RELEASE is answered directly by
    // handle_cc_message.
    inst.boRefusedConnections = 1;
    TEST_LOG("Max count(%d) of simultan connections exceeded!", static_cast<int>(TEST_MAX_CONNECTIONS));
    test_send_mc_ind_for(inst.bTestId, TEST_IND_ENDED, type, TEST_END_ERROR, TEST_ERROR_PRESET, 0,
                         ctx.ptMsg->tCtrl.bInstNr);
    // An end-record-shaped record under record id 0: result 0, error 120, normal exit 1, the rest
    // zero.
    const uint8_t record[7] = {0, TEST_ERROR_CONNECTIONS, 1, 0, 0, 0, 0};
    send_msg_mc_test_with_union(ctx, 0, record, sizeof record);
    return;
  }
  test_run_instance(ctx);
}

// ---- line information ----

void end_for_unusable_ip_version(TEST_CTX_TYPE &ctx) {
  TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
  // The error is preset and the flag is set, so the end record reports the unusable IP version
  // whatever the type ends with.
  inst.dwErrorCode = TEST_ERROR_PRESET;
  inst.bErrorDetail = 1;
  inst.boIpVersionUnusable = 1;
  // The type machine is still working and must end the test itself.
  if (!test_type_machine_idle(ctx)) {
    // The test runs: its type machine is stopped and ends it with its own end record, which
    // reports the unusable version.
    LX_MSG_TYPE stop;
    memset(&stop, 0, sizeof stop);
    stop.wMsgTyp = MSG_CC_COMMON;
    // One body byte, holding the stop event; everything else in the local message stays zero.
    stop.wLength = LX_MSG_MIN_LENGTH + 1;
    // The header is copied from the message in hand, so the stop addresses the same test id and
    // instance.
    stop.tCtrl = ctx.ptMsg->tCtrl;
    stop.tCtrl.bMsgTypeId = TEST_ID;
    stop.abBody[0] = TEST_EV_STOP;
    // The stop runs in a context of its own, on the same instance; the information stays in hand.
    TEST_CTX_TYPE stop_ctx = ctx;
    test_ctx_take(stop_ctx, &stop);
    test_run_instance(stop_ctx);
    // Set after the stop has run, so the end cause is an error whatever the stop's handling left
    // there.
    inst.dwEndCause = TEST_END_ERROR;
    return;
  }
  inst.dwEndCause = TEST_END_ERROR;
  // With the type machine idle, the end report goes out directly and test_check_end takes the
  // instance on.
  send_msg_mc_test_end(ctx);
  test_check_end(ctx);
}

void handle_ip_version(TEST_CTX_TYPE &ctx, uint8_t negotiated) {
  TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
  const uint32_t state = test_state(&inst);
  // The version is acted on only while a test is starting, starting its HAL environment, or
  // activated.
  if (state != TEST_STATE_STARTING && state != TEST_STATE_HAL_TEST_ENV_STARTING && state != TEST_STATE_ACTIVATED) {
    return;  // no test starting or running on the instance
  }
  // A reference into the instance's configuration copy, so the adopted value persists for the rest
  // of the test.
  uint8_t &setting = inst.tConf.tIpVersionTest[0];
  // Negotiated values of 5 or more are logged and ignored; which value is logged depends on
  // whether the setting is at most 2.
  if (negotiated >= 5) {
    if (setting <= 2) TEST_LOG("unhandled bNegotiatedIpVersion: %d", negotiated);
    else TEST_LOG("unhandled IpVersion: %d", setting);
    return;
  }
  switch (setting) {
    // Setting 0 adopts the negotiated value: 0 becomes 1 and 1 becomes 2; negotiated values 2..4
    // leave it at 0.
    case 0:
      if (negotiated == 0) setting = 1;
      else if (negotiated == 1) setting = 2;
      return;
    // Setting 1 ends the test when 1 is negotiated, and setting 2 ends it when 0 is negotiated;
    // any other pair lets the test go on.
    case 1:
      if (negotiated == 1) end_for_unusable_ip_version(ctx);
      return;
    case 2:
      if (negotiated == 0) end_for_unusable_ip_version(ctx);
      return;
    default:
      TEST_LOG("unhandled IpVersion: %d", setting);
  }
}

// ---- configuration ----

void handle_configuration(TEST_CTX_TYPE &ctx) {
  // Passed on to sv_ctrl; a buffer that could not be sent stays in the context and is released.
  conf_chain_take(IPC_TEST_CTRL, &ctx.ptMsg, &ptTest->tConf);
  // The line information is reset to unknown until sv_ctrl reports a new event 13.
  if (access_mode_changed()) ptTest->dwLineInfo = TEST_LINE_INFO_UNKNOWN;
}

void run_init_script(const char *script, const char *argument) {
  // A NULL-terminated argument vector: the script and its single argument.
  const char *const argv[] = {script, argument, nullptr};
  outside_program_run(argv);
}

// Used for messages that name their instance in the body rather than in header byte 7; an
// out-of-range index is logged and the message dropped.
bool select_logged(TEST_CTX_TYPE &ctx, uint32_t index, const char *what) {
  if (test_select(ctx, index)) return true;
  TEST_LOG("%s: test instance <%u> out of range, dropped", what, index);
  return false;
}

}  // namespace

TEST_CTRL_TYPE *ptTest = &tTestCtrl;
TEST_PEER_QUEUE_TYPE tTestPeerQueue;

void test_log(unsigned line, const char *function, const char *format, ...) {
  // vsnprintf truncates longer text to the report buffer; the function name is followed by a jump
  // to column 50.
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "TEST %4u %s:" LOG_COL(50) "%s" LOG_RESET,
               line, function, text);
}

// A NULL message yields zero type, body, event and index; an empty body yields event 0. ptInst is
// left as it was.
void test_ctx_take(TEST_CTX_TYPE &ctx, LX_MSG_TYPE *m) {
  ctx.ptMsg = m;
  ctx.wType = m != nullptr ? msg_type(m) : 0;
  ctx.wBody = m != nullptr ? msg_body_length(m) : 0;
  ctx.bEvent = ctx.wBody > 0 ? m->abBody[0] : 0;
  ctx.bIndex = m != nullptr ? m->tCtrl.bTestId : 0;
}

// For example, with end = 30, at = 28 and size = 4, two bytes are copied and two are zeroed; an at
// at or beyond end zeroes all of to.
void test_msg_copy(const LX_MSG_TYPE *m, std::size_t at, void *to, std::size_t size) {
  const std::size_t end = LX_MSG_HEADER_SIZE + std::size_t{msg_body_length(m)};
  const std::size_t held = at >= end ? 0 : (end - at < size ? end - at : size);
  if (held > 0) memcpy(to, msg_bytes(m) + at, held);
  memset(static_cast<uint8_t *>(to) + held, 0, size - held);
}

bool test_select(TEST_CTX_TYPE &ctx, uint32_t index) {
  // On failure ptInst keeps its previous instance.
  if (index >= TEST_NOF_INSTANCES) return false;
  ctx.ptInst = &ptTest->a1tInst[index];
  return true;
}

uint32_t test_state(const TEST_INSTANCE_TYPE *inst) {
  ADT_SM_TYPE *sm = inst->ptSm;
  // An instance without a generic machine counts as idle.
  return sm != nullptr ? adt_sm_get_state_id(&sm) : TEST_STATE_IDLE;
}

void test_run_instance(TEST_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptSm); }

namespace {

// The instances that registered a test since the last start (test_reg_instance_sm): only those
// wrote their copy of the configuration and their type area, nine tenths of the process's records.
bool a1boRegisteredSinceStart[TEST_NOF_INSTANCES];
// False until the first test_ctrl_init, so that call zeroes every instance whole.
bool boStarted = false;

}  // namespace

void test_ctrl_init() {
  // A second start in one process (tests, fuzz targets) keeps the instances' machines, set back to
  // their first state below, and clears the copies and type areas only of the instances that
  // registered a test since: the others are still zero.
  ADT_SM_TYPE *kept[TEST_NOF_INSTANCES];
  // The large region runs from tConf to the end of abTypeArea; the assertion keeps tConf clear of
  // the type area, so skipping the region leaves no field outside it unzeroed.
  constexpr std::size_t big_at = offsetof(TEST_INSTANCE_TYPE, tConf);
  constexpr std::size_t big_end = offsetof(TEST_INSTANCE_TYPE, abTypeArea) + TEST_TYPE_AREA_SIZE;
  static_assert(big_at + sizeof(ALL_CONF_TYPE) <= offsetof(TEST_INSTANCE_TYPE, abTypeArea));
  for (uint8_t i = 0; i < TEST_NOF_INSTANCES; ++i) {
    TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[i];
    // Any type machine is freed before clearing, because memset would lose its pointer.
    if (inst.ptTypeSm != nullptr) adt_sm_free(&inst.ptTypeSm);
    // The generic machine is kept and reattached after clearing, then renewed to its first state.
    kept[i] = inst.ptSm;
    auto *b = reinterpret_cast<uint8_t *>(&inst);
    if (!boStarted || a1boRegisteredSinceStart[i]) {
      memset(b, 0, sizeof inst);
    } else {
      memset(b, 0, big_at);
      memset(b + big_end, 0, sizeof inst - big_end);
    }
    a1boRegisteredSinceStart[i] = false;
  }
  boStarted = true;
  constexpr std::size_t after_instances = offsetof(TEST_CTRL_TYPE, a1tInst) + sizeof ptTest->a1tInst;
  // Zeroes everything after the instances: the line information, the power-management count and
  // flag, and the process configuration.
  memset(reinterpret_cast<uint8_t *>(ptTest) + after_instances, 0, sizeof *ptTest - after_instances);
  memset(&tTestPeerQueue, 0, sizeof tTestPeerQueue);
  ptTest->dwLineInfo = TEST_LINE_INFO_UNKNOWN;
  // Power management counts as running, so the first sensitive test's start stops it.
  ptTest->boPmRunning = 1;
  for (uint8_t i = 0; i < TEST_NOF_INSTANCES; ++i) {
    TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[i];
    inst.bTestId = i;
    inst.ptSm = kept[i];
    // The instance index is passed on as the machine's id.
    adt_sm_renew_with_states(&inst.ptSm, a1tTestStates, TEST_NOF_STATES, i);
  }
}

void handle_cc_message(TEST_CTX_TYPE &ctx) {
  const uint8_t event = ctx.bEvent;
  switch (event) {
    case TEST_EV_START:
      admit_start(ctx);
      return;
    case TEST_EV_STOP: case TEST_EV_RESTART: case TEST_EV_ACTIVATED: case TEST_EV_DEACTIVATED: case TEST_EV_FAILED:
    case TEST_EV_15: case TEST_EV_16:
      test_run_instance(ctx);
      return;
    case TEST_EV_RELEASE:
      // A release after a start that was refused for connections: no machine ran, so the menu is
      // answered directly and the flag cleared.
      if (ctx.ptInst->boRefusedConnections) {
        ctx.ptInst->boRefusedConnections = 0;
        test_send_mc_ind_for(ctx.ptInst->bTestId, TEST_IND_RELEASED, bytes(ctx)[TEST_REQ_TYPE_AT], 0, 0, 0,
                             ctx.ptMsg->tCtrl.bInstNr);
        return;
      }
      test_run_instance(ctx);
      return;
    case TEST_EV_NUMBER_GIVEN:
    case TEST_EV_NUMBER_REFUSED:
      handle_number_answer(ctx, event);
      return;
    case TEST_EV_LINE_INFO:
      // A single byte becomes the process-wide line information.
      ptTest->dwLineInfo = bytes(ctx)[TEST_CC_UNION_AT];
      return;
    default:
      TEST_LOG("unhandled MSG_CC_COMMON event: %d", event);
  }
}

void handle_cc_info_message(TEST_CTX_TYPE &ctx) {
  TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
  const uint8_t event = ctx.bEvent;
  if (event == TEST_INFO_EV_RATES) {
    const uint8_t svc = ctx.ptMsg->tCtrl.bSvcId;
    // Rates are stored only when the service id matches service A or B; a rate for any other
    // service is dropped. The machine runs afterwards for every info event.
    if (svc == inst.dwServiceA) memcpy(&inst.tRatesA, bytes(ctx) + TEST_CC_UNION_AT, sizeof inst.tRatesA);
    else if (svc == inst.dwServiceB) memcpy(&inst.tRatesB, bytes(ctx) + TEST_CC_UNION_AT, sizeof inst.tRatesB);
  } else if (event == TEST_INFO_EV_IP_VERSION) {
    handle_ip_version(ctx, bytes(ctx)[TEST_CC_UNION_AT]);
  }
  test_run_instance(ctx);
}

void test_reg_instance_sm(TEST_CTX_TYPE &ctx, uint32_t service_a, uint32_t service_b, uint32_t type, uint16_t magic,
                          uint8_t device_inst) {
  TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
  const LX_MSG_TYPE *m = ctx.ptMsg;
  // Marks the instance so the next test_ctrl_init clears its configuration copy and type area.
  a1boRegisteredSinceStart[&inst - ptTest->a1tInst] = true;
  // Timer id 0 means no timer is running.
  memset(inst.tTimer.abId, 0, sizeof inst.tTimer.abId);
  inst.eTestType = type;
  inst.dwServiceA = service_a;
  inst.dwServiceB = service_b;
  inst.wMagic = magic;
  inst.boIncomingCall = test_type_has(type, TEST_TYPE_INCOMING_CALL);
  program_release(&inst.tProgram);
  // Every rate of both services is preset to prefix 254 and mantissa 0xFFFFFFFE until sv_ctrl
  // reports rates.
  for (TEST_RATES_TYPE *r : {&inst.tRatesA, &inst.tRatesB}) {
    for (PREFIX_STYLE_TYPE &rate : r->a1tRate) {
      rate.bPrefix = 254;
      rate.dwMantissa = 0xFFFFFFFEu;
    }
  }
  inst.boServiceAReady = inst.boServiceBReady = inst.boServiceAStopped = inst.boServiceBStopped = 0;
  inst.bDeviceTestInst = device_inst;
  inst.boInternRequester = m->tCtrl.bMsgTypeId == INTERN_ID;
  inst.bRequesterByte12 = m->tCtrl.bModule;
  inst.bRequesterTestId = m->tCtrl.bTestId;
  // Read through test_msg_copy, so a short request gives 0 rather than an earlier message's byte.
  test_msg_copy(m, TEST_REQ_PARAMS_AT, &inst.bRequesterByte19, 1);
  inst.boEvent16 = 0;
  inst.boRefusedConnections = 0;
  inst.boHalEnvRequested = 0;
  inst.boIpVersionUnusable = 0;
  // A new test starts without the end record of the one before.
  memset(&inst.tEndRecord, 0, sizeof inst.tEndRecord);
  // Counted now and kept, so admit_start can sum it for later starts.
  inst.bConnections = test_type_connections(type, ptTest->tConf);

  const auto *from = reinterpret_cast<const uint8_t *>(&ptTest->tConf);
  auto *to = reinterpret_cast<uint8_t *>(&inst.tConf);
  constexpr std::size_t tail = offsetof(ALL_CONF_TYPE, tProfileAttributes);
  // Later configuration messages change only the process copy, not this snapshot.
  memcpy(to + tail, from + tail, sizeof(ALL_CONF_TYPE) - tail);
  memset(inst.abTypeArea, 0, sizeof inst.abTypeArea);

  // Freed before the type's registration creates a new machine on ptTypeSm.
  if (inst.ptTypeSm != nullptr) adt_sm_free(&inst.ptTypeSm);
  const TEST_TYPE_ROW_TYPE *row = test_type_row(type);
  if (row != nullptr && row->fpPresetArea != nullptr) row->fpPresetArea(inst.abTypeArea);
  // An unknown type is only logged; its services are still requested.
  if (row != nullptr && row->fpRegister != nullptr) {
    row->fpRegister(ctx);
  } else {
    TEST_LOG("unknown test requested %d", static_cast<int>(type));
  }
  test_start_services(ctx, service_a, service_b);
}

void test_pm_control(TEST_CTX_TYPE &ctx, bool starts, uint32_t type) {
  TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
  const TEST_TYPE_ROW_TYPE *row = test_type_row(type);
  // Only sensitive types are counted, and boPmCounted keeps each instance counted at most once;
  // the count never drops below 0.
  if (row != nullptr && row->boPmSensitive) {
    if (starts && !inst.boPmCounted) {
      ++ptTest->bPmCount;
      inst.boPmCounted = 1;
    } else if (!starts && inst.boPmCounted) {
      if (ptTest->bPmCount > 0) --ptTest->bPmCount;
      inst.boPmCounted = 0;
    }
  }
  // The packet accelerator's hooks follow power management on a G.fast router.
  const bool ppa = router_mode_is_configured() && gfast_mode_is_configured();
  // The scripts run only on transitions. With two sensitive tests, the count reaching 1 stops
  // power management and 2 does nothing; after both end, the count reaching 0 starts it again. The
  // accelerator hooks are enabled while it is stopped and disabled again when it restarts.
  if (ptTest->bPmCount > 0 && ptTest->boPmRunning) {
    run_init_script("/etc/init.d/pm", "stop");
    ptTest->boPmRunning = 0;
    if (ppa) run_init_script("/etc/init.d/ppa", "enable_hooks");
  } else if (ptTest->bPmCount == 0 && !ptTest->boPmRunning) {
    run_init_script("/etc/init.d/pm", "start");
    ptTest->boPmRunning = 1;
    if (ppa) run_init_script("/etc/init.d/ppa", "disable_hooks");
  }
}

void test_handle_message(TEST_CTX_TYPE &ctx) {
  const uint16_t type = ctx.wType;
  const uint16_t body = ctx.wBody;
  // Configuration-chain messages are handled before any length or instance check.
  if (conf_chain_message(type)) {
    handle_configuration(ctx);
    return;
  }
  const uint8_t event = ctx.bEvent;
  if (body < min_body(type, event)) {
    const char *name = msg_name(type);
    TEST_LOG("%s(%u) with %u body bytes too short, dropped", name != nullptr ? name : "unknown", type, body);
    return;
  }
  const uint8_t index = ctx.bIndex;
  // These types name their instance in the body rather than in header byte 7, or are peer requests
  // that have no instance yet.
  switch (type) {
    case MSG_CC_CONFIGURATION_SET:
      if (select_logged(ctx, bytes(ctx)[TEST_CONF_SET_INSTANCE_AT], "MSG_CC_CONFIGURATION_SET")) test_run_instance(ctx);
      return;
    case MSG_EXPIRY:
      if (select_logged(ctx, bytes(ctx)[TEST_EXPIRY_INSTANCE_AT], "MSG_EXPIRY")) test_run_instance(ctx);
      return;
    case MSG_CE_TEST_COMMON:
      // A peer request needs its body through the requester byte; any other CE event falls through
      // to header routing.
      if (ce_event_of(ctx.ptMsg) == TEST_CE_EV_PEER_REQUEST) {
        if (body < TEST_PEER_REQUEST_BODY) {
          TEST_LOG("peer request with %u body bytes too short, dropped", body);
          return;
        }
        handle_peer_request(ctx);
        return;
      }
      break;
    default:
      break;
  }
  // Every remaining type is routed by header byte 7, which must be 0..10.
  if (index >= TEST_NOF_INSTANCES) {
    TEST_LOG("Received to high TestId=%hhu", index);
    return;
  }
  test_select(ctx, index);
  switch (type) {
    case MSG_CC_COMMON:
      handle_cc_message(ctx);
      return;
    case MSG_CC_TEST_COMMON:
      if (event == TEST_CC_TEST_EV_END_RECORD) {
        TEST_INSTANCE_TYPE &inst = *ctx.ptInst;
        memcpy(&inst.tEndRecord, bytes(ctx) + TEST_END_RECORD_AT, sizeof inst.tEndRecord);
        // A failed result with no cause recorded yet makes the end cause an error.
        if (inst.tEndRecord.bResult == 0 && inst.dwEndCause == TEST_END_NONE) inst.dwEndCause = TEST_END_ERROR;
      }
      test_run_instance(ctx);
      return;
    case MSG_CC_COMMON_INFO:
      handle_cc_info_message(ctx);
      return;
    case MSG_CE_TEST_COMMON:
      test_run_instance(ctx);
      return;
    default:
      if (is_helper_message(type)) {
        test_run_instance(ctx);
        return;
      }
      TEST_LOG("unhandled message");
  }
}

void test_message_evaluation() {
  // Runs once; the loop that follows never returns.
  test_ctrl_init();
  TEST_CTX_TYPE ctx;
  for (;;) {
    test_ctx_take(ctx, rcv_msg(IPC_TEST_CTRL, 0));
    test_handle_message(ctx);
    // A handler that sent the message on leaves NULL; anything left in the context is released
    // here.
    if (ctx.ptMsg != nullptr) release_msg(&ctx.ptMsg);
  }
}

// The instance's snapshot, as opposed to the process copy that configuration messages update.
const ALL_CONF_TYPE &test_conf(TEST_CTX_TYPE &ctx) { return ctx.ptInst->tConf; }
ALL_CONF_TYPE &test_process_conf() { return ptTest->tConf; }
