// The Ethernet-loop test's controller (tEthCpuLoop, queue 54, program danube_loop_ctrl): the looping
// is the program's work; the controller only answers the test's data-path request at once.
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_simple.h"

namespace {

constexpr const char *TAG = HW_RED_TAG("ETH_CPU_LOOP_HW");
#define LOOP_LOG(...) hw_tag_log(TAG, __LINE__, __func__, __VA_ARGS__)

constexpr uint8_t EVENT_DATA_PATH_REQ = 1, EVENT_DATA_PATH_DONE = 2;
constexpr unsigned LINE_AT = 40, SLOT_AT = 44, IPC_AT = 48;
constexpr uint32_t FIRST_SECOND_SLOT_LINE = 3;  // lines from eth1 on loop in the second slot

void eth_cpu_loop_msg_cc_test_common_eval(HW_CTRL_TYPE *r, LX_MSG_TYPE **msg) {
  uint8_t *b = msg_bytes(*msg);
  if (b[15] != EVENT_DATA_PATH_REQ) {
    LOOP_LOG("unknown MSG_CC_TEST_COMMON event <%d>", b[15]);
    return;
  }
  b[15] = EVENT_DATA_PATH_DONE;
  put_be32(&b[IPC_AT], r->eIpcId);
  put_be32(&b[SLOT_AT], get_be32(&b[LINE_AT]) < FIRST_SECOND_SLOT_LINE ? 0 : 1);
  if (__snd_msg(IPC_TEST_CTRL, msg, 1) < 0) release_msg(msg);
}

void eth_cpu_loop_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CC_TEST_COMMON) {
    LOOP_LOG("unknown msg type <%d>", msg_type(*msg));
    return;
  }
  eth_cpu_loop_msg_cc_test_common_eval(r, msg);
}

void eth_cpu_loop_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) {
  hw_simple_start(TAG, "eth_cpu_loop_start", pv, 0);
}

void eth_cpu_loop_term(HW_CTRL_TYPE *r) { hw_simple_term(r); }

void eth_cpu_loop_stop(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_stop(r, pv); }

}  // namespace

void eth_cpu_loop_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = eth_cpu_loop_msg_eval;
  f->fpStart = eth_cpu_loop_start;
  f->fpTerm = eth_cpu_loop_term;
  f->fpStop = eth_cpu_loop_stop;
}
