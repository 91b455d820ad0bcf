// The copper cable test. One request, one report, a stop request and the controller's "stopped"
// report; the first report and the "stopped" report are each awaited at most 5 s.
#include "test/ethernet/source/test_cable.h"

#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "test/ethernet/source/test_eth_port_peer.h"

namespace {

// IDLE moves to ACTIVATED on activation. ACTIVATED moves to STOPPING after a result or a stop, or
// back to IDLE when the report guard expires. STOPPING moves to IDLE on the stopped report or its
// own guard expiry.
enum : uint32_t {
  CABLE_STATE_IDLE = 0,
  CABLE_STATE_ACTIVATED = 1,
  CABLE_STATE_STOPPING = 2,
  CABLE_NOF_STATES = 3,
};

// Record 51 carries the pair results of modes 0 and 1, and record 52 the mode 2 result.
constexpr uint8_t RECORD_PAIRS = 51, RECORD_MODE2 = 52;
constexpr uint8_t MODE_PAIRS_LAST = 1, MODE_2 = 2;
constexpr std::size_t REPORT_AT = 17;
constexpr uint64_t LIGHT_SPEED = 299792458;
// The count of wire types comes from the configuration array itself, so the velocity lookup's
// bound follows the table's size.
constexpr uint8_t NOF_WIRE_TYPES = sizeof ALL_CONF_TYPE::a1tWireType / sizeof ALL_CONF_TYPE::a1tWireType[0];
const char *const SOURCE = "source/test_cable";

// CABLE_TEST_DATA_TYPE, at the start of the type area.
struct CABLE_TEST_DATA_TYPE {
  // Only the low byte is used as the send queue (see queue()).
  be32 dwQueue;
  uint8_t bMode;
  uint8_t abUnused[115];
};
// The record lives in the instance's raw type area, so its size is pinned.
static_assert(sizeof(CABLE_TEST_DATA_TYPE) == 120);

// A pair of the report, from report byte 3 (message byte 20).
struct CABLE_PAIR_TYPE {
  uint8_t bSign;       // 0: the value is negative
  // The value's magnitude. rfc2544 record 51 negates it when bSign is 0.
  be16 wValue;
  // Overwritten with the computed length before the record is built.
  be16 wLength;
  uint8_t bDelayValid;
  be32 dwDelay;
};
// The size of 10 shows that there is no padding, which matches the stride of 10 bytes used to step
// from pair to pair.
static_assert(sizeof(CABLE_PAIR_TYPE) == 10);
constexpr std::size_t PAIRS_AT = 3;

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
CABLE_TEST_DATA_TYPE &data() { return *reinterpret_cast<CABLE_TEST_DATA_TYPE *>(inst().abTypeArea); }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint8_t queue() { return static_cast<uint8_t>(data().dwQueue.get()); }
void go(uint32_t state) { adt_sm_set_state_id(&inst().ptTypeSm, state); }

#define CABLE_LOG(fmt, ...) \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "TEST CABLE:" fmt LOG_RESET, ##__VA_ARGS__)

// Both checks require the message type before reading the event.
bool cc_event(uint8_t event) { return msg_type(msg()) == MSG_CC_COMMON && msg()->abBody[0] == event; }
bool ce_event(uint16_t event) { return msg_type(msg()) == MSG_CE_TEST_COMMON && eth_port_ce_event() == event; }

// The logs of what a state does not handle; stopping: the texts of CABLE_STATE_STOPPING.
void log_unknown(bool stopping) {
  // Outside STOPPING, a rates info message is ignored silently. In STOPPING every info message
  // falls through to the generic "unknown msg type" log.
  switch (msg_type(msg())) {
    case MSG_CE_TEST_COMMON:
      if (stopping) {
        CABLE_LOG("rcvd unknown MSG_CE_TEST_COMMON event <%d>", eth_port_ce_event());
      } else {
        CABLE_LOG("rcvd unknown event <%d>", eth_port_ce_event());
      }
      return;
    case MSG_CC_COMMON:
      if (stopping) {
        CABLE_LOG("rcvd unknown MSG_CC_COMMON event <%d>", msg()->abBody[0]);
      } else {
        CABLE_LOG("rcvd unknown event <%d>", msg()->abBody[0]);
      }
      return;
    case MSG_CC_COMMON_INFO:
      if (!stopping) {
        if (msg()->abBody[0] != TEST_INFO_EV_RATES) CABLE_LOG("rcvd unknown MSG_CC_COMMON_INFO <%d>", msg()->abBody[0]);
        return;
      }
      break;
    default:
      break;
  }
  CABLE_LOG("unknown msg type <%d>", msg_type(msg()));
}

// Each request to the controller carries a one-byte body.
void send_request(uint16_t event, uint8_t value) {
  const uint8_t b[1] = {value};
  send_msg_ce_test_with_union(queue(), event, b, sizeof b);
}

// The guard timer ends STOPPING even when the controller's stopped report never comes.
void stop_controller() {
  send_request(EVENT_CE_TEST_CABLE_STOP, 0);
  start_test_ctrl_timer(ETH_PORT_TIMER_ID, ETH_PORT_REPORT_GUARD_S);
  go(CABLE_STATE_STOPPING);
}

// The controller queue is closed before the end goes to the master.
void end_test() {
  close_snd_msg_queue(queue());
  send_msg_mc_test_end();
  go(CABLE_STATE_IDLE);
}

// This overwrites the success that reg_cable_state_machine preset.
void fail_no_report() {
  TEST_END_RECORD_TYPE &r = inst().tEndRecord;
  r.bResult = 0;
  r.bError = ETH_PORT_ERROR_NO_REPORT;
}

// The wire type's velocity factor; false (logged) for an index outside the table.
bool velocity(uint16_t *v) {
  // Configuration byte 1 selects the wire type.
  const uint8_t index = test_conf().tCableTest[1];
  if (index >= NOF_WIRE_TYPES) {
    CABLE_LOG("wire type <%u> unknown, no pair length", index);
    return false;
  }
  *v = get_be16(test_conf().a1tWireType[index]);
  return true;
}

// The required body length depends on the mode. Modes above 2 need only 2 bytes and send no
// record, but still stop the controller. A short report is dropped without stopping the guard
// timer, so the guard can still expire.
void result() {
  const uint16_t body = msg_body_length(msg());
  const uint8_t mode = data().bMode;
  const uint16_t need = mode == MODE_2 ? CABLE_REPORT_MODE2_BODY : mode <= MODE_PAIRS_LAST ? CABLE_REPORT_PAIRS_BODY : 2;
  if (body < need) {
    CABLE_LOG("cable report of %u bytes in mode <%u>, dropped", body, mode);
    return;
  }
  stop_test_ctrl_timer();
  uint8_t *report = msg_bytes(msg()) + REPORT_AT;
  if (mode <= MODE_PAIRS_LAST) {
    uint16_t v = 0;
    // Without a velocity, each pair's delay-valid byte is zeroed, so rfc2544 record 51 writes
    // CABLE_LENGTH_INVALID for every length.
    if (!velocity(&v)) {
      for (uint8_t p = 0; p < CABLE_NOF_PAIRS; ++p) report[PAIRS_AT + 10 * p + 5] = 0;  // no valid delay
    }
    uint8_t out[CABLE_RECORD_51_SIZE];
    cable_record_51(report, v, out);
    send_msg_mc_test_with_union(RECORD_PAIRS, out, sizeof out);
  } else if (mode == MODE_2) {
    uint8_t out[CABLE_RECORD_52_SIZE];
    cable_record_52(report, out);
    send_msg_mc_test_with_union(RECORD_MODE2, out, sizeof out);
  }
  stop_controller();
}

// Only an activation leaves IDLE. When no controller is found, the test fails and ends at once
// while the machine stays in IDLE. Otherwise the guard is started before the request is sent, so a
// lost reply still times out.
void cable_state_idle(uint32_t) {
  if (!cc_event(TEST_EV_ACTIVATED)) {
    log_unknown(false);
    return;
  }
  CABLE_TEST_DATA_TYPE &d = data();
  memset(&d, 0, sizeof d);
  uint32_t q = 0;
  if (!eth_port_controller_queue(&q)) {
    fail_no_report();
    CABLE_LOG("no hardware controller for the port <%u>", q);
    send_msg_mc_test_end();
    return;
  }
  d.dwQueue.set(q);
  start_test_ctrl_timer(ETH_PORT_TIMER_ID, ETH_PORT_REPORT_GUARD_S);
  d.bMode = test_conf().tCableTest[0];
  send_request(EVENT_CE_TEST_CABLE_REQ, d.bMode);
  go(CABLE_STATE_ACTIVATED);
}

void cable_state_activated(uint32_t) {
  if (ce_event(EVENT_CE_TEST_CABLE_RESULT)) {
    result();
    return;
  }
  if (cc_event(TEST_EV_STOP) || cc_event(TEST_EV_FAILED)) {
    stop_test_ctrl_timer();
    stop_controller();
    return;
  }
  if (msg_type(msg()) == MSG_EXPIRY) {
    // The check drops an expiry of a timer that is no longer running. A real timeout ends the test
    // without a stop request to the controller.
    if (!started_test_ctrl_timer()) return;  // a stale expiry
    fail_no_report();
    send_msg_mc_test_end();
    __send_mc_system_error(0, ETH_PORT_ORIGIN_NO_REPORT, 0, inst().bTestId, SOURCE, __LINE__, nullptr);
    close_snd_msg_queue(queue());
    go(CABLE_STATE_IDLE);
    return;
  }
  log_unknown(false);
}

void cable_state_stopping(uint32_t) {
  if (ce_event(EVENT_CE_TEST_ETH_HW_STOPPED)) {
    stop_test_ctrl_timer();
    end_test();
    return;
  }
  // A late result while stopping is dropped.
  if (ce_event(EVENT_CE_TEST_CABLE_RESULT)) return;
  if (cc_event(TEST_EV_STOP) || cc_event(TEST_EV_FAILED)) {
    // A repeated stop sends the stop request again without restarting the guard.
    send_request(EVENT_CE_TEST_CABLE_STOP, 0);
    return;
  }
  if (msg_type(msg()) == MSG_EXPIRY && started_test_ctrl_timer()) {
    CABLE_LOG("no stopped report of the controller, the test ends");
    fail_no_report();
    end_test();
    return;
  }
  log_unknown(true);
}

// The entries are in state-id order.
const ADT_SM_STATE_DEF_TYPE a1tStates[CABLE_NOF_STATES] = {
    {CABLE_STATE_IDLE, "CABLE_STATE_IDLE", cable_state_idle},
    {CABLE_STATE_ACTIVATED, "CABLE_STATE_ACTIVATED", cable_state_activated},
    {CABLE_STATE_STOPPING, "CABLE_STATE_STOPPING", cable_state_stopping},
};

}  // namespace

// Example: velocity 700 and delay 100000 give speed 20,985,472,060. scaled = 20,985,472,060 ×
// 100000 / 1e11 = 20985, and length = (20985 + 100) / 1000 = 21. A delay of 0 gives 0. Lengths at
// or above CABLE_LENGTH_INVALID are logged and returned as that value.
uint16_t cable_pair_length(uint16_t velocity, uint32_t delay) {
  if (delay == 0) return 0;
  const uint64_t speed = velocity * LIGHT_SPEED / 10;
  // speed x delay reaches 8.4e21: the product is taken in 128 bits.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(speed) * delay / 100000000000ULL;
  const unsigned __int128 length = (scaled + 100) / 1000;
  if (length >= CABLE_LENGTH_INVALID) {
    CABLE_LOG("pair length of delay <%u> at velocity <%u> out of range", delay, velocity);
    return CABLE_LENGTH_INVALID;
  }
  return static_cast<uint16_t>(length);
}

// The 3-byte header is copied as is. Each pair's computed length is also written back into the
// report in place. A sign of 0 negates the value in 16 bits, so 5 becomes 65531. Value and length
// become little-endian, while the delay's 4 bytes are copied unchanged.
void cable_record_51(uint8_t *report, uint16_t velocity, uint8_t out[CABLE_RECORD_51_SIZE]) {
  memcpy(out, report, 3);
  for (uint8_t p = 0; p < CABLE_NOF_PAIRS; ++p) {
    CABLE_PAIR_TYPE pair;
    memcpy(&pair, report + PAIRS_AT + 10 * p, sizeof pair);
    pair.wLength.set(pair.bDelayValid == 0 ? CABLE_LENGTH_INVALID : cable_pair_length(velocity, pair.dwDelay.get()));
    memcpy(report + PAIRS_AT + 10 * p, &pair, sizeof pair);
    uint16_t value = pair.wValue.get();
    if (pair.bSign == 0) value = static_cast<uint16_t>(-value);
    uint8_t *o = out + PAIRS_AT + 10 * p;
    o[0] = pair.bSign;
    put_le16(o + 1, value);
    put_le16(o + 3, pair.wLength.get());
    o[5] = pair.bDelayValid;
    memcpy(o + 6, &pair.dwDelay, 4);
  }
}

// The 4-byte header and 20 three-byte entries (64 bytes) are copied with each 16-bit field turned
// from big- to little-endian.
void cable_record_52(const uint8_t *report, uint8_t out[CABLE_RECORD_52_SIZE]) {
  out[0] = report[0];
  put_le16(out + 1, get_be16(report + 1));
  out[3] = report[3];
  for (std::size_t e = 0; e < 20; ++e) {
    const uint8_t *in = report + 4 + 3 * e;
    uint8_t *o = out + 4 + 3 * e;
    o[0] = in[0];
    put_le16(o + 1, get_be16(in + 1));
  }
}

// The end record is preset to success. fail_no_report replaces it on a failure.
void reg_cable_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tStates, CABLE_NOF_STATES);
  TEST_END_RECORD_TYPE &r = inst().tEndRecord;
  r.bResult = 1;
  r.bError = 0;
  r.boNormalExited = 1;
}
