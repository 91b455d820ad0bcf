// The Ethernet port controller: the ports whose control program speaks MSG_CE_PL_ETH_REQ and
// MSG_CE_PL_ETH_IND.
//
// An open or close request of pl_ctrl first runs the record's action lists, so that the other
// controllers of the data path (switch, FPGA, PHYs) are set up, and only then goes to the port's
// program; the program's answer is held until the follow-up list has run, and only then goes to
// pl_ctrl. While the port is open every further indication goes straight to pl_ctrl, and reconnect
// requests of other controllers (MSG_CE_HW_COMMON event 12) run the reconnect list.
//
//   open:  list 0, request to the program, port ready, list 1, port ready to pl_ctrl
//   close: list 2, request to the program, close answer, list 3, close answer to pl_ctrl
//
// The qt7319 build (tEth0) is the same controller that also sets the switch's flow control on each
// link change when the port-ready indication asked for it.
#include <cstdio>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "common_lib/spawn.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"
#include "hal/framework/hw_ctrl_util.h"
#include "hal/framework/hw_simple.h"

namespace {

struct ETH_HW_MEM_TYPE {
  ADT_SM_TYPE *ptSm;             // first: the record is the machine's handle
  LX_MSG_TYPE tOpenBuf;          // the open request, from the port-ready indication on that one
  LX_MSG_TYPE tCloseBuf;         // the close request, from the close answer on that one
  LX_MSG_TYPE tReconnectBuf;     // the last reconnect request
  uint8_t boReconnectPending;    // a reconnect request arrived while opening
  uint32_t ePlId;                // the line being opened (header byte 11 of the open request)
};

enum ETH_STATE_TYPE : uint32_t {
  ETH_STATE_IDLE,
  ETH_STATE_OPENING,
  ETH_STATE_OPENED,
  ETH_STATE_RECONNECT,
  ETH_STATE_CLOSING,
  ETH_STATE_CLOSED,
  ETH_NOF_STATES,
};

constexpr unsigned FLOW_CONTROL_AT = 16, FLOW_CONTROL_OFF_AT = 30;  // in the port-ready indication
constexpr unsigned DEVICE_FLOW_CONTROL_AT = 20;                     // in the device record

// The record, message and flavour of the evaluation that runs now.
struct EthCall {
  HW_CTRL_TYPE *ctrl;
  HW_CTRL_HW_ATTR_TYPE *attr;
  ETH_HW_MEM_TYPE *mem;
  LX_MSG_TYPE **msg;
  uint16_t type;
  const char *tag;
  bool flow_control;
};
EthCall g;

constexpr const char *TAG_PLAIN = HW_RED_TAG("ETH_HW");
constexpr const char *TAG_QT7319 = HW_RED_TAG("ETH_QT7319_HW");

#define ETH_LOG(...) hw_tag_log(g.tag, __LINE__, __func__, __VA_ARGS__)

uint8_t *bytes() { return msg_bytes(*g.msg); }
uint8_t event() { return bytes()[15]; }

void goto_state(uint32_t state) { adt_sm_set_state_id(&g.mem->ptSm, state); }

void keep(LX_MSG_TYPE *buffer) { memcpy(buffer, *g.msg, sizeof(LX_MSG_TYPE)); }

void send(uint8_t dest) {
  if (__snd_msg(dest, g.msg, 1) < 0) release_msg(g.msg);
}
void to_program() { send(static_cast<uint8_t>(g.ctrl->eIpcId)); }
void to_pl_ctrl() { send(IPC_PL_CTRL); }

// A kept message goes out in the buffer of the message being handled.
void send_kept(const LX_MSG_TYPE *kept, uint8_t dest) {
  hw_common_restore_buffered_message(kept, g.msg);
  send(dest);
}

void start_list(uint32_t list, uint32_t inst_type) {
  hw_common_process_actions(g.ctrl, g.attr, inst_type, list, nullptr, nullptr);
}
void step_reply(uint32_t list) {
  hw_common_process_actions(g.ctrl, g.attr, (*g.msg)->tCtrl.bMsgTypeId, list, *g.msg, nullptr);
}

// Answers a step of another controller's list (its event + 1 is 13 for a reconnect).
void reply_reconnected(const LX_MSG_TYPE *req) { hw_ctrl_reply_reconnect(g.ctrl, req); }

// The switch follows the link's pause settings when the port asked for it in its ready indication.
void set_flow_control() {
  const uint8_t *open = msg_bytes(&g.mem->tOpenBuf);
  const uint8_t *ind = bytes();
  if (!g.flow_control || open[FLOW_CONTROL_AT] != 1 || ind[15] != ETH_IND_LINK_STATUS) return;
  const char *word = nullptr;
  if (ind[16] == PL_LINK_DOWN) {
    word = "auto";
  } else if (ind[16] == PL_LINK_UP) {
    word = open[FLOW_CONTROL_OFF_AT] != 0 ? "off" : "on";
  } else {
    return;
  }
  const uint8_t device = reinterpret_cast<const uint8_t *>(&ptHalAllConf->tDeviceConfig)[DEVICE_FLOW_CONTROL_AT];
  char command[50];
  snprintf(command, sizeof command, "eth_sw_ctrl -cl flow-ctrl %d %d %s", device, g.attr->bSwitchPort, word);
  run_command(command);
}

void eth_state_idle(uint32_t) {
  switch (g.type) {
    case MSG_CE_PL_ETH_REQ:
      if (event() != PL_REQ_OPEN) {
        ETH_LOG("unknown event type <%d> in MSG_CE_PL_ETH_REQ", event());
        return;
      }
      keep(&g.mem->tOpenBuf);
      g.mem->ePlId = (*g.msg)->tCtrl.ePhysicLineId;
      goto_state(ETH_STATE_OPENING);
      start_list(HW_ACTION_OPEN, (*g.msg)->tCtrl.bMsgTypeId);
      return;
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_CE_HW_RECONNECT) return reply_reconnected(*g.msg);
      ETH_LOG("unknown event <%d> in MSG_CE_HW_COMMON", event());
      return;
    default: ETH_LOG("unknown wMsgType <%d>", g.type); return;
  }
}

void eth_state_opening(uint32_t) {
  switch (g.type) {
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_CE_HW_ACTIONS_DONE) return send_kept(&g.mem->tOpenBuf, static_cast<uint8_t>(g.ctrl->eIpcId));
      if (event() == EVENT_CE_HW_RECONNECT) {
        // Served once the port is open.
        keep(&g.mem->tReconnectBuf);
        g.mem->boReconnectPending = 1;
        return;
      }
      return step_reply(HW_ACTION_OPEN);
    case MSG_CE_PL_ETH_IND:
      if (event() != ETH_IND_PORT_READY) {
        ETH_LOG("unknown eEvent<%d>", event());
        return;
      }
      keep(&g.mem->tOpenBuf);
      goto_state(ETH_STATE_OPENED);
      start_list(HW_ACTION_OPENED, (*g.msg)->tCtrl.bMsgTypeId);
      return;
    default: ETH_LOG("unknown msg type<%d>", g.type); return;
  }
}

void start_reconnect() {
  goto_state(ETH_STATE_RECONNECT);
  start_list(HW_ACTION_RECONNECT, HW_INST_PL);
}

void eth_state_opened(uint32_t) {
  switch (g.type) {
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_CE_HW_ACTIONS_DONE) {
        send_kept(&g.mem->tOpenBuf, IPC_PL_CTRL);
        if (g.mem->boReconnectPending != 0) start_reconnect();
        return;
      }
      if (event() == EVENT_CE_HW_RECONNECT) {
        keep(&g.mem->tReconnectBuf);
        return start_reconnect();
      }
      return step_reply(HW_ACTION_OPENED);
    case MSG_CE_PL_ETH_REQ:
      if (event() == PL_REQ_OPEN) return to_program();
      if (event() == PL_REQ_CLOSE) {
        keep(&g.mem->tCloseBuf);
        goto_state(ETH_STATE_CLOSING);
        start_list(HW_ACTION_CLOSE, (*g.msg)->tCtrl.bMsgTypeId);
        return;
      }
      ETH_LOG("unknown event<%d>", event());
      return;
    default:
      set_flow_control();
      return to_pl_ctrl();
  }
}

void eth_state_reconnect(uint32_t) {
  switch (g.type) {
    case MSG_CE_HW_COMMON:
      if (event() != EVENT_CE_HW_ACTIONS_DONE) return step_reply(HW_ACTION_RECONNECT);
      reply_reconnected(&g.mem->tReconnectBuf);
      hw_common_act_ind_update(g.ctrl, g.attr, static_cast<uint8_t>(g.mem->ePlId));
      g.mem->boReconnectPending = 0;
      goto_state(ETH_STATE_OPENED);
      return;
    case MSG_CE_PL_ETH_IND: return to_pl_ctrl();
    default: ETH_LOG("unknown wMsgType<%d>", g.type); return;
  }
}

void eth_state_closing(uint32_t) {
  switch (g.type) {
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_CE_HW_ACTIONS_DONE) return send_kept(&g.mem->tCloseBuf, static_cast<uint8_t>(g.ctrl->eIpcId));
      if (event() == EVENT_CE_HW_RECONNECT) return reply_reconnected(*g.msg);
      return step_reply(HW_ACTION_CLOSE);
    case MSG_CE_PL_ETH_IND:
      if (event() != ETH_IND_CLOSED) return to_pl_ctrl();
      keep(&g.mem->tCloseBuf);
      goto_state(ETH_STATE_CLOSED);
      start_list(HW_ACTION_CLOSED, (*g.msg)->tCtrl.bMsgTypeId);
      return;
    default: ETH_LOG("unknown msg type<%d>", g.type); return;
  }
}

void eth_state_closed(uint32_t) {
  if (g.type != MSG_CE_HW_COMMON) {
    ETH_LOG("unknown msg type<%d>", g.type);
    return;
  }
  if (event() == EVENT_CE_HW_ACTIONS_DONE) {
    send_kept(&g.mem->tCloseBuf, IPC_PL_CTRL);
    goto_state(ETH_STATE_IDLE);
    return;
  }
  if (event() == EVENT_CE_HW_RECONNECT) return reply_reconnected(*g.msg);
  step_reply(HW_ACTION_CLOSED);
}

const ADT_SM_STATE_DEF_TYPE ETH_STATES[ETH_NOF_STATES] = {
    ADT_SM_STATE_DEF(ETH_STATE_IDLE, eth_state_idle),           ADT_SM_STATE_DEF(ETH_STATE_OPENING, eth_state_opening),
    ADT_SM_STATE_DEF(ETH_STATE_OPENED, eth_state_opened),       ADT_SM_STATE_DEF(ETH_STATE_RECONNECT, eth_state_reconnect),
    ADT_SM_STATE_DEF(ETH_STATE_CLOSING, eth_state_closing),     ADT_SM_STATE_DEF(ETH_STATE_CLOSED, eth_state_closed),
};

void msg_eval(const char *tag, bool flow_control, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pv,
              LX_MSG_TYPE **msg) {
  g = EthCall{r, a, static_cast<ETH_HW_MEM_TYPE *>(*pv), msg, msg_type(*msg), tag, flow_control};
  if (g.type != MSG_CE_PL_ETH_IND && g.type != MSG_CE_PL_ETH_REQ && g.type != MSG_CE_HW_COMMON) {
    ETH_LOG("unknown msg type<%d>", g.type);
    return;
  }
  if (g.mem == nullptr) {
    ETH_LOG("hwctrl<%s> has no hw specific mem: wMsgType<%d> dropped", r->caName, g.type);
    return;
  }
  adt_sm_exec_state(&g.mem->ptSm);
}

void start(const char *tag, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pv) {
  hw_ctrl_start_machine(tag, "eth_start", r, a, pv, sizeof(ETH_HW_MEM_TYPE), ETH_STATES, ETH_NOF_STATES);
}

void eth_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pv, LX_MSG_TYPE **msg) {
  msg_eval(TAG_PLAIN, false, r, a, pv, msg);
}
void eth_qt7319_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pv, LX_MSG_TYPE **msg) {
  msg_eval(TAG_QT7319, true, r, a, pv, msg);
}
void eth_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pv) { start(TAG_PLAIN, r, a, pv); }
void eth_qt7319_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pv) { start(TAG_QT7319, r, a, pv); }

void eth_term(HW_CTRL_TYPE *r) { hw_common_send_eth_req(static_cast<uint8_t>(r->eIpcId), r->bInstId, PL_REQ_TERMINATE); }

void fill(HW_CTRL_FUNCS_TYPE *f, HW_CTRL_MSG_FN eval, HW_CTRL_LIFE_FN start_fn) {
  f->fpMsgEval = eval;
  f->fpIfStat = hw_simple_if_stat;  // the program answers by message, later
  f->fpStart = start_fn;
  f->fpTerm = eth_term;
  f->fpStop = hw_ctrl_stop_machine;
}

}  // namespace

void eth_hw_func_init(HW_CTRL_FUNCS_TYPE *f) { fill(f, eth_msg_eval, eth_start); }
void eth_qt7319_hw_func_init(HW_CTRL_FUNCS_TYPE *f) { fill(f, eth_qt7319_msg_eval, eth_qt7319_start); }
