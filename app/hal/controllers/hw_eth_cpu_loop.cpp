// The loop controllers of the tests' data path: the Ethernet-loop test's controller (tEthCpuLoop,
// queue 54, program danube_loop_ctrl), and the traffic generator's loop (tg_loop, bound to no record
// on this board). The looping is the program's work; the controller only answers the test's
// data-path request at once, tEthCpuLoop naming itself and the calling slot in the answer.
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_simple.h"

namespace {

constexpr uint8_t EVENT_DATA_PATH_REQ = 1, EVENT_DATA_PATH_DONE = 2;
constexpr unsigned LINE_AT = 40, SLOT_AT = 44, IPC_AT = 48;
constexpr uint32_t FIRST_SECOND_SLOT_LINE = 3;  // lines from eth1 on loop in the second slot

// One loop controller: its log prefix, and whether its answer names itself and the slot.
struct LOOP_TYPE {
  const char *pcTag;
  bool boNamesItself;
};
const LOOP_TYPE ETH_CPU_LOOP = {HW_RED_TAG("ETH_CPU_LOOP_HW"), true};
const LOOP_TYPE TG_LOOP = {HW_RED_TAG("TG_LOOP"), false};

void msg_cc_test_common_eval(const LOOP_TYPE &l, HW_CTRL_TYPE *r, LX_MSG_TYPE **msg) {
  uint8_t *b = msg_bytes(*msg);
  if (b[15] != EVENT_DATA_PATH_REQ) {
    hw_tag_log(l.pcTag, __LINE__, "eth_cpu_loop_msg_cc_test_common_eval", "unknown MSG_CC_TEST_COMMON event <%d>", b[15]);
    return;
  }
  b[15] = EVENT_DATA_PATH_DONE;
  if (l.boNamesItself) {
    put_be32(&b[IPC_AT], r->eIpcId);
    put_be32(&b[SLOT_AT], get_be32(&b[LINE_AT]) < FIRST_SECOND_SLOT_LINE ? 0 : 1);
  }
  if (__snd_msg(IPC_TEST_CTRL, msg, 1) < 0) release_msg(msg);
}

void msg_eval(const LOOP_TYPE &l, const char *function, HW_CTRL_TYPE *r, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CC_TEST_COMMON) {
    hw_tag_log(l.pcTag, __LINE__, function, "unknown msg type <%d>", msg_type(*msg));
    return;
  }
  msg_cc_test_common_eval(l, r, msg);
}

void eth_cpu_loop_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  msg_eval(ETH_CPU_LOOP, __func__, r, msg);
}
void tg_loop_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  msg_eval(TG_LOOP, __func__, r, msg);
}

void eth_cpu_loop_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) {
  hw_simple_start(ETH_CPU_LOOP.pcTag, __func__, pv, 0);
}
void tg_loop_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_start(TG_LOOP.pcTag, __func__, pv, 0); }

}  // namespace

void eth_cpu_loop_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  hw_simple_func_init(f, eth_cpu_loop_msg_eval, eth_cpu_loop_start, hw_simple_term);
}
void tg_loop_hw_func_init(HW_CTRL_FUNCS_TYPE *f) { hw_simple_func_init(f, tg_loop_msg_eval, tg_loop_start, hw_simple_term); }
