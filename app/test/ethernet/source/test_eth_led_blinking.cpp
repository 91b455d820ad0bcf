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

enum : uint32_t {
  ETH_LED_BLINKING_STATE_IDLE = 0,
  ETH_LED_BLINKING_STATE_ACTIVATED = 1,
  ETH_LED_BLINKING_STATE_STOPPING = 2,
  ETH_LED_BLINKING_NOF_STATES = 3,
};

constexpr uint8_t LED_CONSTANT = 7;
constexpr uint8_t RECORD_LED = 75;
constexpr std::size_t REPORT_AT = 17;
constexpr uint16_t REPORT_BODY = 2 + 2;
const char *const SOURCE = "source/test_eth_led_blinking";

// ETH_LED_BLINKING_PEER_TYPE, at the start of the type area.
struct ETH_LED_BLINKING_PEER_TYPE {
  be32 dwQueue;
  uint8_t bItem0;
  uint8_t bItem1;
  uint8_t bConstant;
  uint8_t bZero;
};
static_assert(sizeof(ETH_LED_BLINKING_PEER_TYPE) == 8);

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
ETH_LED_BLINKING_PEER_TYPE &peer(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<ETH_LED_BLINKING_PEER_TYPE *>(inst(ctx).abTypeArea);
}
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint8_t queue(TEST_CTX_TYPE &ctx) { return static_cast<uint8_t>(peer(ctx).dwQueue.get()); }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }

#define LED_LOG(fmt, ...) \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "TEST LED:" fmt LOG_RESET, ##__VA_ARGS__)

void log_unknown(TEST_CTX_TYPE &ctx) {
  const uint16_t type = msg_type(msg(ctx));
  if (type == MSG_CE_TEST_COMMON) {
    LED_LOG("rcvd unknown event <%d>", eth_port_ce_event(ctx));
  } else if (type == MSG_CC_COMMON) {
    LED_LOG("rcvd unknown event <%d>", msg(ctx)->abBody[0]);
  } else {
    LED_LOG("unknown msg type <%d>", type);
  }
}

bool cc_event(TEST_CTX_TYPE &ctx, uint8_t event) {
  return msg_type(msg(ctx)) == MSG_CC_COMMON && msg(ctx)->abBody[0] == event;
}
bool ce_event(TEST_CTX_TYPE &ctx, uint16_t event) {
  return msg_type(msg(ctx)) == MSG_CE_TEST_COMMON && eth_port_ce_event(ctx) == event;
}

void finish(TEST_CTX_TYPE &ctx) {
  close_snd_msg_queue(queue(ctx));
  send_msg_mc_test_end(ctx);
  go(ctx, ETH_LED_BLINKING_STATE_IDLE);
}

void fail(TEST_CTX_TYPE &ctx, const char *why) {
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  r.bResult = 0;
  r.bError = ETH_PORT_ERROR_NO_REPORT;
  LED_LOG("%s", why);
  finish(ctx);
}

void eth_led_blinking_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc_event(ctx, TEST_EV_ACTIVATED)) {
    log_unknown(ctx);
    return;
  }
  uint32_t q = 0;
  if (!eth_port_controller_queue(ctx, &q)) {
    // No controller to ask: the test fails at once instead of writing to a queue that is none.
    inst(ctx).tEndRecord.bResult = 0;
    inst(ctx).tEndRecord.bError = ETH_PORT_ERROR_NO_REPORT;
    LED_LOG("no hardware controller for the port <%u>", q);
    send_msg_mc_test_end(ctx);
    return;
  }
  ETH_LED_BLINKING_PEER_TYPE &p = peer(ctx);
  p.dwQueue.set(q);
  p.bItem0 = test_conf(ctx).tEthLedBlinking[0];
  p.bItem1 = test_conf(ctx).tEthLedBlinking[1];
  p.bConstant = LED_CONSTANT;
  p.bZero = 0;
  start_test_ctrl_timer(ctx, ETH_PORT_TIMER_ID, ETH_PORT_REPORT_GUARD_S);
  const uint8_t req[3] = {p.bItem1, p.bItem0, p.bConstant};
  send_msg_ce_test_with_union(ctx, queue(ctx), EVENT_CE_TEST_ETH_LED_REQ, req, sizeof req);
  go(ctx, ETH_LED_BLINKING_STATE_ACTIVATED);
}

void send_stop(TEST_CTX_TYPE &ctx) {
  const uint8_t stop[1] = {0};
  send_msg_ce_test_with_union(ctx, queue(ctx), EVENT_CE_TEST_ETH_LED_STOP, stop, sizeof stop);
}

void eth_led_blinking_state_activated(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx, EVENT_CE_TEST_ETH_LED_IND)) {
    if (msg_body_length(msg(ctx)) < REPORT_BODY) {
      LED_LOG("LED report of %u bytes, dropped", msg_body_length(msg(ctx)));
      return;
    }
    stop_test_ctrl_timer(ctx);
    send_msg_mc_test_with_union(ctx, RECORD_LED, msg_bytes(msg(ctx)) + REPORT_AT, 2);
    return;
  }
  if (cc_event(ctx, TEST_EV_STOP) || cc_event(ctx, TEST_EV_FAILED)) {
    stop_test_ctrl_timer(ctx);
    send_stop(ctx);
    start_test_ctrl_timer(ctx, ETH_PORT_TIMER_ID, ETH_PORT_REPORT_GUARD_S);
    go(ctx, ETH_LED_BLINKING_STATE_STOPPING);
    return;
  }
  if (msg_type(msg(ctx)) == MSG_EXPIRY) {
    if (!started_test_ctrl_timer(ctx)) return;  // a stale expiry
    TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
    r.bResult = 0;
    r.bError = ETH_PORT_ERROR_NO_REPORT;
    send_msg_mc_test_end(ctx);
    __send_mc_system_error(0, ETH_PORT_ORIGIN_NO_REPORT, 0, inst(ctx).bTestId, SOURCE, __LINE__, nullptr);
    close_snd_msg_queue(queue(ctx));
    go(ctx, ETH_LED_BLINKING_STATE_IDLE);
    return;
  }
  log_unknown(ctx);
}

void eth_led_blinking_state_stopping(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx, EVENT_CE_TEST_ETH_HW_STOPPED)) {
    stop_test_ctrl_timer(ctx);
    finish(ctx);
    return;
  }
  if (msg_type(msg(ctx)) == MSG_EXPIRY) {
    if (started_test_ctrl_timer(ctx)) fail(ctx, "no stopped report of the controller, the test ends");
    return;
  }
  log_unknown(ctx);
}

const ADT_SM_STATE_DEF_TYPE a1tStates[ETH_LED_BLINKING_NOF_STATES] = {
    LINE_STATE_DEF(ETH_LED_BLINKING_STATE_IDLE, eth_led_blinking_state_idle),
    LINE_STATE_DEF(ETH_LED_BLINKING_STATE_ACTIVATED, eth_led_blinking_state_activated),
    LINE_STATE_DEF(ETH_LED_BLINKING_STATE_STOPPING, eth_led_blinking_state_stopping),
};

}  // namespace

void reg_eth_led_blinking_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tStates, ETH_LED_BLINKING_NOF_STATES);
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  r.bResult = 1;
  r.bError = 0;
  r.boNormalExited = 1;
}
