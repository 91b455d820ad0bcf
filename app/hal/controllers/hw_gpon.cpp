// The GPON and XGS-PON hardware controller (records tGpon1, tGpon2, tXgspon1). It takes pl_ctrl's
// line requests, runs the record's action lists that prepare the FPGA, the switch and the SFP's PHY
// before and after the GPON program acts, passes the requests to the program and the program's
// indications to pl_ctrl, holding back those that must wait for a list. Besides open and close it
// serves a reconnect (MSG_CE_HW_COMMON event 12) and a toggle of the link (request event 2).
// Requests that arrive while a list runs are remembered and taken in the order close, reconnect,
// toggle when the list ends.
#include <unistd.h>

#include <cstdio>
#include <cstddef>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"
#include "hal/framework/hw_ctrl_util.h"

#define GPON_LOG_PREFIX HW_RED_TAG("GPON_HW")
#define GPON_LOG(...) hw_tag_log(GPON_LOG_PREFIX, __LINE__, __func__, __VA_ARGS__)

namespace {

enum GPON_STATE_TYPE : uint32_t {
  GPON_STATE_IDLE = 0,
  GPON_STATE_OPENING = 1,
  GPON_STATE_OPENED = 2,
  GPON_STATE_RECONNECT = 3,
  GPON_STATE_CLOSING = 4,
  GPON_STATE_CLOSED = 5,
  GPON_STATE_TOGGLE_LINK = 6,
};
constexpr uint32_t GPON_NOF_STATES = 7;

struct GPON_HW_MEM_TYPE {
  ADT_SM_TYPE *ptSm;
  LX_MSG_TYPE tOpenBuf;       // the open request; from the port-ready indication on, that indication
  LX_MSG_TYPE tCloseBuf;      // the close request; in CLOSED the closed indication
  uint8_t boClosePending;
  LX_MSG_TYPE tReconnectBuf;  // the last reconnect request
  uint8_t boReconnectPending;
  uint8_t boToggleLinkPending;
  uint32_t ePlId;             // line of the open request
};
// hw_ctrl_start_machine finds the machine at the start of the record.
static_assert(offsetof(GPON_HW_MEM_TYPE, ptSm) == 0);

HW_CTRL_CONTEXT_TYPE g = {};

// Requests, indications (byte 15 their event or type) and the controller messages.
constexpr uint8_t EVENT_CONNECT = 8, EVENT_CONNECTED = 9, EVENT_DISCONNECT = 10, EVENT_DISCONNECTED = 11;
constexpr uint8_t FIRST_PASSED_EVENT = 35, LAST_PASSED_EVENT = 38;  // between the program and the FPGA's
constexpr unsigned TOGGLE_STEP_WAIT_S = 2;

// Data of the connect and disconnect requests the controller completes for its program.
constexpr uint16_t SW_PORT = 27, SW_PORT_TEXT = 28, SW_VLAN_EXTRA = 48, SW_SPARE = 49, SW_CPU_WORD = 54,
                   SW_CPU_FLAG = 74, SW_MODE = 75, SW_VLAN_TAG = 79;
constexpr unsigned SW_PORT_TEXT_SIZE = 20;
constexpr uint32_t SW_CONNECT_MODE = 3;

GPON_HW_MEM_TYPE *mem() { return static_cast<GPON_HW_MEM_TYPE *>(*g.ppvHwSpecificMem); }
LX_MSG_TYPE *msg() { return g.msg(); }
uint8_t *bytes() { return g.bytes(); }
uint8_t event() { return g.event(); }

// The answer 13 to a reconnect request (the HAL bridge's, or another controller's).
void answer_reconnect(const LX_MSG_TYPE *request) { hw_ctrl_reply_reconnect(g.ptHwCtrl, request); }

void gpon_run_pending_request() {
  GPON_HW_MEM_TYPE *m = mem();
  if (m->boClosePending != 0) {
    g.go(GPON_STATE_CLOSING);
    g.run_list(HW_ACTION_CLOSE);
    m->boClosePending = 0;
  } else if (m->boReconnectPending != 0) {
    g.go(GPON_STATE_RECONNECT);
    g.run_list(HW_ACTION_RECONNECT, 0);
    m->boReconnectPending = 0;
  } else if (m->boToggleLinkPending != 0) {
    g.go(GPON_STATE_TOGGLE_LINK);
    g.run_list(HW_ACTION_SPECIAL_5);
    m->boToggleLinkPending = 0;
  } else {
    g.go(GPON_STATE_OPENED);
  }
}

// The controller's own steps of its reconnect list: the program gets them completed as a switch
// request would be, for the controller named in the sender word (itself).
void fill_switch_request(uint8_t *b) {
  const uint32_t sender = get_be32(&b[HW_MSG_SENDER]);
  const HW_CTRL_HW_ATTR_TYPE *a = hw_get_hw_ctrl_hw_attr(sender);
  const uint8_t port = a != nullptr ? a->bSwitchPort : HW_CTRL_NO_SWITCH_PORT;
  b[SW_PORT] = port;
  snprintf(reinterpret_cast<char *>(&b[SW_PORT_TEXT]), SW_PORT_TEXT_SIZE, "%d", port);
  b[SW_VLAN_EXTRA] = 0;
  memcpy(&b[SW_CPU_WORD], "cpu", 4);
  b[SW_CPU_FLAG] = 1;
  if (b[HW_MSG_EVENT] != EVENT_CONNECT) return;
  uint8_t tag[4] = {};
  hw_common_hwctrl_get_vlan(sender, tag, &b[SW_VLAN_EXTRA]);
  put_be32(&b[SW_SPARE], g.ptHwAttr->dwSpare);
  put_be32(&b[SW_MODE], SW_CONNECT_MODE);
  memcpy(&b[SW_VLAN_TAG], tag, sizeof tag);
}

bool own_step() {
  const uint32_t own = g.ptHwCtrl->eIpcId;
  return get_be32(&bytes()[HW_MSG_SENDER]) == own && get_be32(&bytes()[HW_MSG_RECEIVER]) == own;
}

// The requests that arrive while a list runs.
void remember_request(bool toggle_counts) {
  switch (event()) {
    case PL_REQ_CLOSE:
      g.keep(&mem()->tCloseBuf);
      mem()->boClosePending = 1;
      return;
    case PL_REQ_OPEN: g.to_program(); return;
    case PL_GPON_REQ_TOGGLE_LINK:
      if (toggle_counts) mem()->boToggleLinkPending = 1;
      return;
    default: GPON_LOG("unknown event<%d>", event()); return;
  }
}

void gpon_state_idle(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_PL_GPON_REQ:
      if (event() == PL_REQ_OPEN) {
        g.keep(&mem()->tOpenBuf);
        mem()->ePlId = msg()->tCtrl.ePhysicLineId;
        g.go(GPON_STATE_OPENING);
        g.run_list(HW_ACTION_OPEN);
      } else if (event() != PL_GPON_REQ_TOGGLE_LINK) {
        GPON_LOG("unknown event type <%d> in MSG_CE_PL_GPON_REQ", event());
      }
      return;
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_CE_HW_RECONNECT) return answer_reconnect(msg());
      GPON_LOG("unknown event <%d> in MSG_CE_HW_COMMON", event());
      return;
    default: GPON_LOG("unknown wMsgType <%d>", g.wMsgType); return;
  }
}

void gpon_state_opening(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON: return g.opening_hw_common(mem()->tOpenBuf, &mem()->tReconnectBuf, &mem()->boReconnectPending);
    case MSG_CE_PL_GPON_IND:
      if (event() != GPON_IND_PORT_READY) return GPON_LOG("unknown eEvent<%d>", event());
      g.keep(&mem()->tOpenBuf);
      g.go(GPON_STATE_OPENED);
      g.run_list(HW_ACTION_OPENED);
      return;
    case MSG_CE_PL_GPON_REQ:
      // A second open while the first is under way is dropped.
      if (event() == PL_REQ_OPEN) return;
      return remember_request(true);
    default: GPON_LOG("unknown msg type<%d>", g.wMsgType); return;
  }
}

void gpon_state_opened(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      switch (event()) {
        case EVENT_CE_HW_ACTIONS_DONE:
          hw_ctrl_send_kept(mem()->tOpenBuf, IPC_PL_CTRL);
          return gpon_run_pending_request();
        case EVENT_CE_HW_RECONNECT:
          g.keep(&mem()->tReconnectBuf);
          g.go(GPON_STATE_RECONNECT);
          return g.run_list(HW_ACTION_RECONNECT, 0);
        case EVENT_CONNECTED:
        case EVENT_DISCONNECTED: return;
        default: return g.step_list(HW_ACTION_OPENED);
      }
    case MSG_CE_PL_GPON_IND: return g.to_pl_ctrl();
    case MSG_CE_PL_GPON_REQ:
      switch (event()) {
        case PL_REQ_CLOSE:
          g.keep(&mem()->tCloseBuf);
          g.go(GPON_STATE_CLOSING);
          return g.run_list(HW_ACTION_CLOSE);
        case PL_REQ_OPEN: return g.to_program();
        case PL_GPON_REQ_TOGGLE_LINK:
          g.go(GPON_STATE_TOGGLE_LINK);
          return g.run_list(HW_ACTION_SPECIAL_5);
        default: GPON_LOG("unknown event<%d>", event()); return;
      }
    default: GPON_LOG("unknown wMsgType<%d>", g.wMsgType); return;
  }
}

void gpon_state_reconnect(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      if ((event() == EVENT_DISCONNECT || event() == EVENT_CONNECT) && own_step()) {
        if (event() == EVENT_CONNECT) hw_common_act_ind_update(g.ptHwCtrl, g.ptHwAttr, static_cast<uint8_t>(mem()->ePlId));
        fill_switch_request(bytes());
        return g.pass_on(get_be32(&bytes()[HW_MSG_RECEIVER]));
      }
      if (event() == EVENT_CE_HW_ACTIONS_DONE) {
        if (hw_ctrl_kept(mem()->tReconnectBuf)) answer_reconnect(&mem()->tReconnectBuf);
        return gpon_run_pending_request();
      }
      return g.step_list(HW_ACTION_RECONNECT);
    case MSG_CE_PL_GPON_IND: return g.to_pl_ctrl();
    case MSG_CE_PL_GPON_REQ: return remember_request(true);
    default: GPON_LOG("unknown wMsgType<%d>", g.wMsgType); return;
  }
}

void gpon_state_toggle_link(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      if (event() == EVENT_CE_HW_ACTIONS_DONE) return gpon_run_pending_request();
      if (event() == EVENT_CE_HW_RECONNECT) {
        g.keep(&mem()->tReconnectBuf);
        mem()->boReconnectPending = 1;
        return;
      }
      // The SFP's PHY needs the time between switching off and on: hal_ctrl waits here.
      sleep(TOGGLE_STEP_WAIT_S);
      return g.step_list(HW_ACTION_SPECIAL_5);
    case MSG_CE_PL_GPON_IND: return g.to_pl_ctrl();
    case MSG_CE_PL_GPON_REQ: return remember_request(false);
    default: GPON_LOG("unknown wMsgType<%d>", g.wMsgType); return;
  }
}

void gpon_state_closing(uint32_t) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON: return g.closing_hw_common(mem()->tCloseBuf);
    case MSG_CE_PL_GPON_IND:
      if (event() != GPON_IND_CLOSED) return g.to_pl_ctrl();
      g.keep(&mem()->tCloseBuf);
      g.go(GPON_STATE_CLOSED);
      return g.run_list(HW_ACTION_CLOSED);
    case MSG_CE_PL_GPON_REQ:
      if (event() != PL_REQ_CLOSE) GPON_LOG("unknown event<%d>", event());
      return;
    default: GPON_LOG("unknown msg type<%d>", g.wMsgType); return;
  }
}

void gpon_state_closed(uint32_t) {
  if (g.wMsgType != MSG_CE_HW_COMMON) return GPON_LOG("unknown msg type<%d>", g.wMsgType);
  GPON_HW_MEM_TYPE *m = mem();
  if (g.closed_hw_common(m->tCloseBuf, GPON_STATE_IDLE)) m->boClosePending = m->boReconnectPending = m->boToggleLinkPending = 0;
}

void gpon_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pp, LX_MSG_TYPE **m) {
  if (m == nullptr || *m == nullptr) return;
  g = {r, a, pp, msg_type(*m), m};
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      // What the program and the FPGA's program say to each other passes untouched.
      if (event() >= FIRST_PASSED_EVENT && event() <= LAST_PASSED_EVENT) {
        g.pass_on(get_be32(&bytes()[HW_MSG_RECEIVER]));
        break;
      }
      [[fallthrough]];
    case MSG_CE_PL_GPON_IND:
    case MSG_CE_PL_GPON_REQ:
      if (*pp == nullptr) {
        GPON_LOG("controller not started: wMsgType<%d> dropped", g.wMsgType);
        break;
      }
      adt_sm_exec_state(&mem()->ptSm);
      break;
    default: GPON_LOG("unknown msg type<%d>", g.wMsgType); break;
  }
  g = {};
}

void gpon_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pp) {
  static const ADT_SM_STATE_DEF_TYPE STATES[GPON_NOF_STATES] = {
      ADT_SM_STATE_DEF(GPON_STATE_IDLE, gpon_state_idle),
      ADT_SM_STATE_DEF(GPON_STATE_OPENING, gpon_state_opening),
      ADT_SM_STATE_DEF(GPON_STATE_OPENED, gpon_state_opened),
      ADT_SM_STATE_DEF(GPON_STATE_RECONNECT, gpon_state_reconnect),
      ADT_SM_STATE_DEF(GPON_STATE_CLOSING, gpon_state_closing),
      ADT_SM_STATE_DEF(GPON_STATE_CLOSED, gpon_state_closed),
      ADT_SM_STATE_DEF(GPON_STATE_TOGGLE_LINK, gpon_state_toggle_link),
  };
  hw_ctrl_start_machine(GPON_LOG_PREFIX, __func__, r, a, pp, sizeof(GPON_HW_MEM_TYPE), STATES, GPON_NOF_STATES);
}

void gpon_term(HW_CTRL_TYPE *r) { hw_common_send_gpon_req(static_cast<uint8_t>(r->eIpcId), r->bInstId, PL_GPON_REQ_TERMINATE); }

}  // namespace

void gpon_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = gpon_msg_eval;
  f->fpIfStat = hw_simple_if_stat;  // the GPON program answers by message, later
  f->fpStart = gpon_start;
  f->fpTerm = gpon_term;
  f->fpStop = hw_ctrl_stop_machine;
}
