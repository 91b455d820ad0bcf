// The intern relays: controllers without a state machine that pass connect and disconnect requests
// of other controllers (MSG_CE_HW_COMMON events 8 and 10) on to the Ethernet switch, or do them
// themselves, and return the answers (9, 11) to the controller that asked.
//
// - tTelnet (queue 62, on modules with the bcm v2 chip only): passes the requests to the Ethernet
//   switch controller under its own name.
// Bound to no record on this board:
// - eth_com and eth_cpu: complete the requests themselves for the switch's management ("mng") or
//   CPU ("cpu") port and send them to eth_sw_ctrl directly.
// - ppacmd: adds or removes the controller's base interface to the packet accelerator with the
//   ppacmd tool and answers at once.
// - an operation table with only the statistics operation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/profile_records.h"
#include "common_lib/spawn.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_line_machine.h"
#include "hal/framework/hw_simple.h"

namespace {

constexpr uint8_t EVENT_CONNECT = 8, EVENT_CONNECTED = 9, EVENT_DISCONNECT = 10, EVENT_DISCONNECTED = 11;

// ---- tTelnet ----

constexpr const char *INTERN_TAG = HW_RED_TAG("INTERN_HW");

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
    case EVENT_CONNECT:
    case EVENT_DISCONNECT:
      mem->eRequester = get_be32(&b[HW_MSG_SENDER]);
      return relay(msg, IPC_ETH_SW_CTRL, r->eIpcId);
    case EVENT_CONNECTED:
    case EVENT_DISCONNECTED: return relay(msg, mem->eRequester, r->eIpcId);
    default: hw_tag_log(INTERN_TAG, __LINE__, __func__, "unknown event <%d> recieved", b[HW_MSG_EVENT]); return;
  }
}

void intern_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **pv, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CE_HW_COMMON) {
    hw_tag_log(INTERN_TAG, __LINE__, __func__, "unknown msg type<%d>", msg_type(*msg));
    return;
  }
  auto *mem = static_cast<INTERN_HW_MEM_TYPE *>(*pv);
  if (mem == nullptr) {
    hw_tag_log(INTERN_TAG, __LINE__, __func__, "hwctrl<%s> not started: event <%d> dropped", r->caName,
               msg_bytes(*msg)[HW_MSG_EVENT]);
    return;
  }
  intern_hw_handling_hw_common_msg(r, mem, msg);
}

void intern_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) {
  hw_simple_start(INTERN_TAG, "intern_start", pv, sizeof(INTERN_HW_MEM_TYPE));
}

// ---- eth_com, eth_cpu ----

// One of the two: its log prefix and the switch port its connections go to.
struct SWITCH_PORT_RELAY_TYPE {
  const char *pcTag;
  const char *pcPortWord;
};
const SWITCH_PORT_RELAY_TYPE ETH_COM = {HW_RED_TAG("ETH_COM_HW"), "mng"};
const SWITCH_PORT_RELAY_TYPE ETH_CPU = {HW_RED_TAG("ETH_CPU_HW"), "cpu"};

void switch_port_msg_eval(const SWITCH_PORT_RELAY_TYPE &s, const char *function, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CE_HW_COMMON) {
    hw_tag_log(s.pcTag, __LINE__, function, "unknown msg type<%d>", msg_type(*msg));
    return;
  }
  uint8_t *b = msg_bytes(*msg);
  const uint8_t event = b[HW_MSG_EVENT];
  switch (event) {
    case EVENT_CONNECT:
    case EVENT_DISCONNECT: {
      const uint32_t requester = get_be32(&b[HW_MSG_SENDER]);
      if (hw_common_fill_switch_request(b, event, requester, s.pcPortWord) == nullptr) {
        hw_tag_log(s.pcTag, __LINE__, function, "no hwctrl having eSender<%d>: event <%d> dropped",
                   static_cast<int>(requester), event);
        return;
      }
      // Straight to the switch's program; its answer comes back through hal_ctrl to this controller.
      hw_ctrl_send(IPC_ETH_SW_CTRL, msg);
      return;
    }
    case EVENT_CONNECTED:
    case EVENT_DISCONNECTED: return hw_common_forward_indication_to_action_required_process(msg);
    default: hw_tag_log(s.pcTag, __LINE__, function, "unknown event <%d> recieved", event); return;
  }
}

void eth_com_msg_eval(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  switch_port_msg_eval(ETH_COM, __func__, msg);
}
void eth_cpu_msg_eval(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  switch_port_msg_eval(ETH_CPU, __func__, msg);
}
void eth_com_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_start(ETH_COM.pcTag, __func__, pv, 0); }
void eth_cpu_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_start(ETH_CPU.pcTag, __func__, pv, 0); }

// ---- ppacmd ----

constexpr const char *PPACMD_TAG = HW_RED_TAG("HW_PPACMD");

// The controller's line is the access profile's WAN line, or one of its LAN lines.
bool wan_line(const HW_CTRL_TYPE *r) { return hw_line_access_profile()[offsetof(ACCESS_PROFILE_TYPE, bPlType)] == r->bInstId; }

void ppacmd_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CE_HW_COMMON) {
    hw_tag_log(PPACMD_TAG, __LINE__, __func__, "unknown msg type<%d>", msg_type(*msg));
    return;
  }
  const uint8_t *b = msg_bytes(*msg);
  const uint8_t event = b[HW_MSG_EVENT];
  if (event != EVENT_CONNECT && event != EVENT_DISCONNECT) {
    hw_tag_log(PPACMD_TAG, __LINE__, __func__, "unknown event <%d> recieved", event);
    return;
  }
  char name[HW_CTRL_IF_NAME_SIZE + 1] = {};
  hw_common_hwctrl_get_base_interface_name(r, a, name);
  char command[64];
  snprintf(command, sizeof command, "ppacmd %s%s -i %s", event == EVENT_CONNECT ? "add" : "del",
           wan_line(r) ? "wan" : "lan", name);
  run_command(command);
  LX_MSG_TYPE *answer = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
  if (answer == nullptr) {
    hw_tag_log(PPACMD_TAG, __LINE__, __func__, "create msg MSG_CE_HW_COMMON failed");
    return;
  }
  memcpy(&answer->tCtrl, &(*msg)->tCtrl, sizeof answer->tCtrl + CE_HW_COMMON_BODY);
  answer->tCtrl.eReceiver = IPC_NONE;
  msg_bytes(answer)[HW_MSG_EVENT] = static_cast<uint8_t>(event + 1);
  hw_common_forward_indication_to_action_required_process(&answer);
}

void ppacmd_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_start(PPACMD_TAG, __func__, pv, 0); }

// The relays' workers end on SIGTERM.
void relay(HW_CTRL_FUNCS_TYPE *f, HW_CTRL_MSG_FN eval, HW_CTRL_LIFE_FN start) {
  hw_simple_func_init(f, eval, start, hw_common_hwctrl_method_default_term);
}

}  // namespace

void intern_hw_func_init(HW_CTRL_FUNCS_TYPE *f) { relay(f, intern_msg_eval, intern_start); }
void eth_com_hw_func_init(HW_CTRL_FUNCS_TYPE *f) { relay(f, eth_com_msg_eval, eth_com_start); }
void eth_cpu_hw_func_init(HW_CTRL_FUNCS_TYPE *f) { relay(f, eth_cpu_msg_eval, eth_cpu_start); }
void ppacmd_hw_func_init(HW_CTRL_FUNCS_TYPE *f) { relay(f, ppacmd_msg_eval, ppacmd_start); }

void if_stat_only_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  *f = HW_CTRL_FUNCS_TYPE{};
  f->fpIfStat = hw_simple_if_stat;
}
