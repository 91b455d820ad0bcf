// The port LED blinking test. The first report of the controller is guarded for 5 s; after it the
// blinking lasts until a stop request. The wait for the controller's "stopped" report is guarded
// too, so that a silent controller cannot keep the instance forever.
#include "test/ethernet/source/test_eth_led_blinking.h"

#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "test/ethernet/source/test_eth_port_peer.h"

namespace {

// States of the instance's machine; the values index a1tStates, so ETH_LED_BLINKING_NOF_STATES
// must stay one past the last state.
enum : uint32_t {
  ETH_LED_BLINKING_STATE_IDLE = 0,
  ETH_LED_BLINKING_STATE_ACTIVATED = 1,
  ETH_LED_BLINKING_STATE_STOPPING = 2,
  ETH_LED_BLINKING_NOF_STATES = 3,
};

constexpr uint8_t LED_CONSTANT = 7;
constexpr uint8_t RECORD_LED = 75;
// The report's two payload bytes start at message byte 17, and REPORT_BODY asks the body for the
// 2-byte event plus those 2 bytes; a shorter report is dropped and the guard keeps running.
constexpr std::size_t REPORT_AT = 17;
constexpr uint16_t REPORT_BODY = 2 + 2;
const char *const SOURCE = "source/test_eth_led_blinking";

// ETH_LED_BLINKING_PEER_TYPE, at the start of the type area.
struct ETH_LED_BLINKING_PEER_TYPE {
  // Controller queue, big-endian; queue() keeps only its low byte for every send and for the
  // close.
  be32 dwQueue;
  uint8_t bItem0;
  uint8_t bItem1;
  uint8_t bConstant;
  uint8_t bZero;
};
static_assert(sizeof(ETH_LED_BLINKING_PEER_TYPE) == 8);

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
// The peer record overlays the first 8 bytes of the instance's type area, so its values last from
// one message to the next.
ETH_LED_BLINKING_PEER_TYPE &peer() { return *reinterpret_cast<ETH_LED_BLINKING_PEER_TYPE *>(inst().abTypeArea); }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint8_t queue() { return static_cast<uint8_t>(peer().dwQueue.get()); }
void go(uint32_t state) { adt_sm_set_state_id(&inst().ptTypeSm, state); }

#define LED_LOG(fmt, ...) \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "TEST LED:" fmt LOG_RESET, ##__VA_ARGS__)

// Logs the current message by what it is: a CE event through eth_port_ce_event, a CC event by its
// first body byte, anything else by its type.
void log_unknown() {
  const uint16_t type = msg_type(msg());
  if (type == MSG_CE_TEST_COMMON) {
    LED_LOG("rcvd unknown event <%d>", eth_port_ce_event());
  } else if (type == MSG_CC_COMMON) {
    LED_LOG("rcvd unknown event <%d>", msg()->abBody[0]);
  } else {
    LED_LOG("unknown msg type <%d>", type);
  }
}

bool cc_event(uint8_t event) { return msg_type(msg()) == MSG_CC_COMMON && msg()->abBody[0] == event; }
bool ce_event(uint16_t event) { return msg_type(msg()) == MSG_CE_TEST_COMMON && eth_port_ce_event() == event; }

// The controller's queue is closed before the end message goes out, and the machine returns to
// idle for the next activation.
void finish() {
  close_snd_msg_queue(queue());
  send_msg_mc_test_end();
  go(ETH_LED_BLINKING_STATE_IDLE);
}

// Marks the end record failed with the no-report error, logs why and ends the run through
// finish().
void fail(const char *why) {
  TEST_END_RECORD_TYPE &r = inst().tEndRecord;
  r.bResult = 0;
  r.bError = ETH_PORT_ERROR_NO_REPORT;
  LED_LOG("%s", why);
  finish();
}

// Only an activation starts the test; every other message in idle is logged and dropped.
void eth_led_blinking_state_idle(uint32_t) {
  if (!cc_event(TEST_EV_ACTIVATED)) {
    log_unknown();
    return;
  }
  uint32_t q = 0;
  if (!eth_port_controller_queue(&q)) {
    // No controller to ask: the test fails at once instead of writing to a queue that is none.
    inst().tEndRecord.bResult = 0;
    inst().tEndRecord.bError = ETH_PORT_ERROR_NO_REPORT;
    LED_LOG("no hardware controller for the port <%u>", q);
    send_msg_mc_test_end();
    return;
  }
  // The two configured items and the constant are kept in the peer record; the request sends them
  // as item1, item0, constant, the reverse of their stored order.
  ETH_LED_BLINKING_PEER_TYPE &p = peer();
  p.dwQueue.set(q);
  p.bItem0 = test_conf().tEthLedBlinking[0];
  p.bItem1 = test_conf().tEthLedBlinking[1];
  p.bConstant = LED_CONSTANT;
  p.bZero = 0;
  // The guard is armed before the request goes out, so a controller that never reports ends the
  // test after ETH_PORT_REPORT_GUARD_S.
  start_test_ctrl_timer(ETH_PORT_TIMER_ID, ETH_PORT_REPORT_GUARD_S);
  const uint8_t req[3] = {p.bItem1, p.bItem0, p.bConstant};
  send_msg_ce_test_with_union(queue(), EVENT_CE_TEST_ETH_LED_REQ, req, sizeof req);
  go(ETH_LED_BLINKING_STATE_ACTIVATED);
}

void send_stop() {
  const uint8_t stop[1] = {0};
  send_msg_ce_test_with_union(queue(), EVENT_CE_TEST_ETH_LED_STOP, stop, sizeof stop);
}

// Forwards each full LED report to the menu as record 75, turns a stop or failure into a stop
// request, and ends the test as failed when the guard runs out.
void eth_led_blinking_state_activated(uint32_t) {
  if (ce_event(EVENT_CE_TEST_ETH_LED_IND)) {
    if (msg_body_length(msg()) < REPORT_BODY) {
      LED_LOG("LED report of %u bytes, dropped", msg_body_length(msg()));
      return;
    }
    // From the first full report on no guard runs, so the blinking lasts until a stop or failure
    // arrives.
    stop_test_ctrl_timer();
    send_msg_mc_test_with_union(RECORD_LED, msg_bytes(msg()) + REPORT_AT, 2);
    return;
  }
  if (cc_event(TEST_EV_STOP) || cc_event(TEST_EV_FAILED)) {
    stop_test_ctrl_timer();
    send_stop();
    // A fresh guard covers the wait for the controller's stopped report in the stopping state.
    start_test_ctrl_timer(ETH_PORT_TIMER_ID, ETH_PORT_REPORT_GUARD_S);
    go(ETH_LED_BLINKING_STATE_STOPPING);
    return;
  }
  if (msg_type(msg()) == MSG_EXPIRY) {
    if (!started_test_ctrl_timer()) return;  // a stale expiry
    TEST_END_RECORD_TYPE &r = inst().tEndRecord;
    r.bResult = 0;
    r.bError = ETH_PORT_ERROR_NO_REPORT;
    send_msg_mc_test_end();
    __send_mc_system_error(0, ETH_PORT_ORIGIN_NO_REPORT, 0, inst().bTestId, SOURCE, __LINE__, nullptr);
    close_snd_msg_queue(queue());
    go(ETH_LED_BLINKING_STATE_IDLE);
    return;
  }
  log_unknown();
}

// The controller's stopped report ends the run normally; an expiry of a running guard ends it as
// failed through fail().
void eth_led_blinking_state_stopping(uint32_t) {
  if (ce_event(EVENT_CE_TEST_ETH_HW_STOPPED)) {
    stop_test_ctrl_timer();
    finish();
    return;
  }
  if (msg_type(msg()) == MSG_EXPIRY) {
    if (started_test_ctrl_timer()) fail("no stopped report of the controller, the test ends");
    return;
  }
  log_unknown();
}

const ADT_SM_STATE_DEF_TYPE a1tStates[ETH_LED_BLINKING_NOF_STATES] = {
    ADT_SM_STATE_DEF(ETH_LED_BLINKING_STATE_IDLE, eth_led_blinking_state_idle),
    ADT_SM_STATE_DEF(ETH_LED_BLINKING_STATE_ACTIVATED, eth_led_blinking_state_activated),
    ADT_SM_STATE_DEF(ETH_LED_BLINKING_STATE_STOPPING, eth_led_blinking_state_stopping),
};

}  // namespace

// Registers the three states and presets the end record to passed and normally exited; only the
// failure paths later clear bResult.
void reg_eth_led_blinking_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tStates, ETH_LED_BLINKING_NOF_STATES);
  TEST_END_RECORD_TYPE &r = inst().tEndRecord;
  r.bResult = 1;
  r.bError = 0;
  r.boNormalExited = 1;
}
