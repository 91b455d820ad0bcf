// The intern controller (tTelnet, queue 62, on modules with the bcm v2 chip only): a relay that
// passes the connect and disconnect requests of other controllers to the Ethernet switch controller
// under its own name and returns the switch's answers to the controller that asked.
#include <cstdint>

#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_simple.h"

namespace {

constexpr const char *TAG = HW_RED_TAG("INTERN_HW");
#define INTERN_LOG(...) hw_tag_log(TAG, __LINE__, __func__, __VA_ARGS__)

// The controller whose request is relayed now (the latest: a second request before the first
// answer takes its place).
struct INTERN_HW_MEM_TYPE {
  uint32_t eRequester;
};

void relay(LX_MSG_TYPE **msg, uint32_t receiver, uint32_t own) {
  uint8_t *b = msg_bytes(*msg);
  put_be32(&b[HW_MSG_RECEIVER], receiver);
  put_be32(&b[HW_MSG_SENDER], own);
  if (__snd_msg(IPC_HAL_CTRL, msg, 1) < 0) release_msg(msg);
}

void intern_hw_handling_hw_common_msg(HW_CTRL_TYPE *r, INTERN_HW_MEM_TYPE *mem, LX_MSG_TYPE **msg) {
  uint8_t *b = msg_bytes(*msg);
  switch (b[HW_MSG_EVENT]) {
    case 8:
    case 10:
      mem->eRequester = get_be32(&b[HW_MSG_SENDER]);
      return relay(msg, IPC_ETH_SW_CTRL, r->eIpcId);
    case 9:
    case 11: return relay(msg, mem->eRequester, r->eIpcId);
    default: INTERN_LOG("unknown event <%d> recieved", b[HW_MSG_EVENT]); return;
  }
}

void intern_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **pv, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CE_HW_COMMON) {
    INTERN_LOG("unknown msg type<%d>", msg_type(*msg));
    return;
  }
  auto *mem = static_cast<INTERN_HW_MEM_TYPE *>(*pv);
  if (mem == nullptr) {
    INTERN_LOG("hwctrl<%s> not started: event <%d> dropped", r->caName, msg_bytes(*msg)[HW_MSG_EVENT]);
    return;
  }
  intern_hw_handling_hw_common_msg(r, mem, msg);
}

void intern_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) {
  hw_simple_start(TAG, "intern_start", pv, sizeof(INTERN_HW_MEM_TYPE));
}

void intern_stop(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_stop(r, pv); }

}  // namespace

void intern_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = intern_msg_eval;
  f->fpStart = intern_start;
  f->fpTerm = hw_common_hwctrl_method_default_term;
  f->fpStop = intern_stop;
}
