// The GPON and XGS-PON hardware controller (records tGpon1, tGpon2, tXgspon1). It takes pl_ctrl's
// line requests, runs the record's action lists that prepare the FPGA, the switch and the SFP's PHY
// before and after the GPON program acts, passes the requests to the program and the program's
// indications to pl_ctrl, holding back those that must wait for a list. Besides open and close it
// serves a reconnect (MSG_CE_HW_COMMON event 12) and a toggle of the link (request event 2).
// Requests that arrive while a list runs are remembered and taken in the order close, reconnect,
// toggle when the list ends.
//
// Also here, bound to no record on this board: the controllers of the same design for the MVL
// arrangement of major and minor stacks (the GPON and G.hn lines of the major stack, the minor
// stack's SFP, the major stack of an optical board).
#include <unistd.h>

#include <cstdio>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "common_lib/adt_sm.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"
#include "hal/framework/hw_line_machine.h"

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
  HW_LINE_MEM_TYPE tLine;  // first: the machine, the kept messages, the close and reconnect held
  uint8_t boToggleLinkPending;
};
static_assert(offsetof(GPON_HW_MEM_TYPE, tLine) == 0);

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr uint8_t EVENT_CONNECT = 8, EVENT_CONNECTED = 9, EVENT_DISCONNECT = 10, EVENT_DISCONNECTED = 11;
constexpr uint8_t FIRST_PASSED_EVENT = 35, LAST_PASSED_EVENT = 38;  // between the program and the FPGA's
constexpr unsigned TOGGLE_STEP_WAIT_S = 2;

// What differs between the rows of this design.
struct GPON_VARIANT_TYPE {
  bool boToggleLink;  // request event 2 toggles the link (the GPON line; not G.hn)
};
constexpr GPON_VARIANT_TYPE WITH_TOGGLE = {true}, WITHOUT_TOGGLE = {false};
bool toggles() { return static_cast<const GPON_VARIANT_TYPE *>(g.ptDef->pvOwn)->boToggleLink; }
bool toggle_request() { return toggles() && g.is_req() && g.event() == PL_GPON_REQ_TOGGLE_LINK; }

GPON_HW_MEM_TYPE *mem() { return g.mem<GPON_HW_MEM_TYPE>(); }
HW_LINE_MEM_TYPE &line() { return mem()->tLine; }
uint8_t *bytes() { return g.bytes(); }
uint8_t event() { return g.event(); }

void gpon_run_pending_request() {
  GPON_HW_MEM_TYPE *m = mem();
  if (m->tLine.boClosePending != 0) {
    g.go(GPON_STATE_CLOSING);
    g.run_list(HW_ACTION_CLOSE);
    m->tLine.boClosePending = 0;
  } else if (m->tLine.boReconnectPending != 0) {
    g.go(GPON_STATE_RECONNECT);
    g.run_list(HW_ACTION_RECONNECT, 0);
    m->tLine.boReconnectPending = 0;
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
  const HW_CTRL_HW_ATTR_TYPE *a = hw_common_fill_switch_request(b, b[HW_MSG_EVENT], sender, "cpu");
  b[HW_SW_PORT] = a != nullptr ? a->bSwitchPort : HW_CTRL_NO_SWITCH_PORT;
  if (b[HW_MSG_EVENT] != EVENT_CONNECT) return;
  put_be32(&b[HW_SW_SPARE], g.ptHwAttr->dwSpare);
  put_be32(&b[HW_SW_CONNECT_KIND], HW_SW_CONNECT_KIND_CPU);
}

bool own_step() {
  const uint32_t own = g.ptHwCtrl->eIpcId;
  return get_be32(&bytes()[HW_MSG_SENDER]) == own && get_be32(&bytes()[HW_MSG_RECEIVER]) == own;
}

// The requests that arrive while a list runs.
bool remember_request(bool toggle_counts) {
  switch (event()) {
    case PL_REQ_CLOSE:
      g.keep(&line().tCloseBuf);
      line().boClosePending = 1;
      return true;
    case PL_REQ_OPEN: g.to_program(); return true;
    case PL_GPON_REQ_TOGGLE_LINK:
      if (!toggles()) break;
      if (toggle_counts) mem()->boToggleLinkPending = 1;
      return true;
    default: break;
  }
  HW_LINE_LOG("unknown event<%d>", event());
  return true;
}

// What the program and the FPGA's program say to each other passes untouched, in every state.
bool gpon_passed_events() {
  if (!g.is_hw() || event() < FIRST_PASSED_EVENT || event() > LAST_PASSED_EVENT) return false;
  g.pass_on(get_be32(&bytes()[HW_MSG_RECEIVER]));
  return true;
}

// A toggle of a line that is not open is nothing to do.
bool gpon_idle() { return toggle_request(); }

bool gpon_opening() {
  if (!g.is_req()) return false;
  // A second open while the first is under way is dropped.
  if (event() == PL_REQ_OPEN) return true;
  return remember_request(true);
}

bool gpon_opened() {
  if (g.is_hw()) {
    switch (event()) {
      case EVENT_CE_HW_ACTIONS_DONE:
        g.report(line().tOpenBuf);
        gpon_run_pending_request();
        return true;
      case EVENT_CONNECTED:
      case EVENT_DISCONNECTED: return true;
      default: return false;
    }
  }
  if (toggle_request()) {
    g.go(GPON_STATE_TOGGLE_LINK);
    g.run_list(HW_ACTION_SPECIAL_5);
    return true;
  }
  return false;
}

bool gpon_reconnect() {
  if (g.is_hw()) {
    if ((event() == EVENT_DISCONNECT || event() == EVENT_CONNECT) && own_step()) {
      if (event() == EVENT_CONNECT) hw_common_act_ind_update(g.ptHwCtrl, g.ptHwAttr, static_cast<uint8_t>(line().ePlId));
      fill_switch_request(bytes());
      g.pass_on(get_be32(&bytes()[HW_MSG_RECEIVER]));
      return true;
    }
    if (event() != EVENT_CE_HW_ACTIONS_DONE) return false;
    g.reply_reconnect(line().tReconnectBuf);
    gpon_run_pending_request();
    return true;
  }
  if (g.is_req()) return remember_request(true);
  return false;
}

bool gpon_toggle_link() {
  if (g.is_hw()) {
    if (event() == EVENT_CE_HW_ACTIONS_DONE) {
      gpon_run_pending_request();
    } else if (event() == EVENT_CE_HW_RECONNECT) {
      g.keep(&line().tReconnectBuf);
      line().boReconnectPending = 1;
    } else {
      // The SFP's PHY needs the time between switching off and on: hal_ctrl waits here.
      sleep(TOGGLE_STEP_WAIT_S);
      g.step_list(HW_ACTION_SPECIAL_5);
    }
    return true;
  }
  if (g.is_ind()) {
    g.to_pl_ctrl();
  } else if (g.is_req()) {
    remember_request(false);
  } else {
    HW_LINE_LOG("unknown wMsgType<%d>", g.wMsgType);
  }
  return true;
}

bool gpon_closing() {
  if (!g.is_req()) return false;
  if (event() != PL_REQ_CLOSE) HW_LINE_LOG("unknown event<%d>", event());
  return true;
}

bool gpon_closed() {
  if (g.is_hw() && event() == EVENT_CE_HW_ACTIONS_DONE) mem()->boToggleLinkPending = 0;
  return false;
}

const HW_LINE_STATE_TYPE GPON_STATES[GPON_NOF_STATES] = {
    {HW_LINE_IDLE, "GPON_STATE_IDLE", gpon_idle},
    {HW_LINE_OPENING, "GPON_STATE_OPENING", gpon_opening},
    {HW_LINE_OPENED, "GPON_STATE_OPENED", gpon_opened},
    {HW_LINE_RECONNECT, "GPON_STATE_RECONNECT", gpon_reconnect},
    {HW_LINE_CLOSING, "GPON_STATE_CLOSING", gpon_closing},
    {HW_LINE_CLOSED, "GPON_STATE_CLOSED", gpon_closed},
    {HW_LINE_OWN, "GPON_STATE_TOGGLE_LINK", gpon_toggle_link},
};

const HW_LINE_DEF_TYPE GPON_DEF = {
    .pcLogPrefix = HW_RED_TAG("GPON_HW"),
    .pcFunctions = "gpon",
    .ptStates = GPON_STATES,
    .bNofStates = GPON_NOF_STATES,
    .dwMemSize = sizeof(GPON_HW_MEM_TYPE),
    .wReqId = MSG_CE_PL_GPON_REQ,
    .wIndId = MSG_CE_PL_GPON_IND,
    .bIndOpen = GPON_IND_PORT_READY,
    .bIndClosed = GPON_IND_CLOSED,
    .dwFlags = HW_LINE_RECONNECT_SERVED | HW_LINE_IF_STAT,
    .fpSendReq = hw_common_send_gpon_req,
    .bTerminateEvent = PL_GPON_REQ_TERMINATE,
    .fpPreEval = gpon_passed_events,
    .pvOwn = &WITH_TOGGLE,
};

// ---- the rows of the MVL arrangement (bound to no record on this board) ----

// The major stack's GPON line: its open list waits for the minor stack's line (event 8), its closed
// indication for the minor stack's close (event 10); the minor stack's menu copies are taken without
// a word; the FPGA program's events 35 and 37 go the way of a HAL transfer.
bool gpon_major_mvl_passed_events() {
  if (g.is_hw() && (event() == 35 || event() == 37)) {
    hw_common_send_msg_cc_hal_transfer(nullptr);
    return true;
  }
  return gpon_passed_events();
}

constexpr uint32_t MVL_FLAGS = HW_LINE_RESTORE_KEPT | HW_LINE_MINOR_STACK | HW_LINE_OPEN_ON_MINOR | HW_LINE_CLOSE_ON_MINOR;

constexpr HW_LINE_DEF_TYPE gpon_sfp_major_mvl_def() {
  HW_LINE_DEF_TYPE d = GPON_DEF;
  d.pcLogPrefix = HW_RED_TAG("gpon_sfp_major_mvl_hw");
  d.pcFunctions = "gpon_sfp_major_mvl";
  d.dwFlags |= MVL_FLAGS;
  d.fpPreEval = gpon_major_mvl_passed_events;
  return d;
}
const HW_LINE_DEF_TYPE GPON_SFP_MAJOR_MVL_DEF = gpon_sfp_major_mvl_def();

// The same for a G.hn line: its messages, six states, no toggle of the link.
constexpr HW_LINE_STATE_TYPE GHN_STATES[] = {
    {HW_LINE_IDLE, "GHN_STATE_IDLE", gpon_idle},
    {HW_LINE_OPENING, "GHN_STATE_OPENING", gpon_opening},
    {HW_LINE_OPENED, "GHN_STATE_OPENED", gpon_opened},
    {HW_LINE_RECONNECT, "GHN_STATE_RECONNECT", gpon_reconnect},
    {HW_LINE_CLOSING, "GHN_STATE_CLOSING", gpon_closing},
    {HW_LINE_CLOSED, "GHN_STATE_CLOSED", gpon_closed},
};
static_assert(GHN_STATES[GPON_STATE_CLOSING].eRole == HW_LINE_CLOSING, "the G.hn states keep the GPON ids");

constexpr HW_LINE_DEF_TYPE ghn_sfp_major_mvl_def() {
  HW_LINE_DEF_TYPE d = gpon_sfp_major_mvl_def();
  d.pcLogPrefix = HW_RED_TAG("ghn_sfp_major_mvl_hw");
  d.pcFunctions = "ghn_sfp_major_mvl";
  d.ptStates = GHN_STATES;
  d.bNofStates = static_cast<uint8_t>(std::size(GHN_STATES));
  d.wReqId = MSG_CE_PL_GHN_REQ;
  d.wIndId = MSG_CE_PL_GHN_IND;
  d.bIndOpen = GHN_IND_PORT_READY;
  d.bIndClosed = GHN_IND_CLOSED;
  d.fpSendReq = hw_common_send_ghn_req;
  d.pvOwn = &WITHOUT_TOGGLE;
  return d;
}
const HW_LINE_DEF_TYPE GHN_SFP_MAJOR_MVL_DEF = ghn_sfp_major_mvl_def();

// The minor stack's SFP of either medium (GPON or G.hn): no program; after the open and opened
// lists it makes the line's port-ready indication itself, after the close and closed lists its
// closed indication.

const HW_LINE_STATE_TYPE EQUIPMENT_SFP_STATES[] = {
    {HW_LINE_IDLE, "EQUIPMENT_SFP_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "EQUIPMENT_SFP_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "EQUIPMENT_SFP_STATE_OPENED", nullptr},
    {HW_LINE_CLOSING, "EQUIPMENT_SFP_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "EQUIPMENT_SFP_STATE_CLOSED", nullptr},
};

const HW_LINE_DEF_TYPE EQUIPMENT_SFP_MINOR_MVL_DEF = {
    .pcLogPrefix = HW_RED_TAG("EQUIP_SFP_HW"),
    .pcFunctions = "equipment_sfp_minor_mvl",
    .ptStates = EQUIPMENT_SFP_STATES,
    .bNofStates = static_cast<uint8_t>(std::size(EQUIPMENT_SFP_STATES)),
    .dwMemSize = sizeof(HW_LINE_MEM_TYPE),
    .wReqId = MSG_CE_PL_GPON_REQ,
    .wIndId = MSG_CE_PL_GPON_IND,
    .bIndOpen = GPON_IND_PORT_READY,
    .bIndClosed = GPON_IND_CLOSED,
    .bIndOpenAlt = GHN_IND_PORT_READY,
    .bIndClosedAlt = GHN_IND_CLOSED,
    .dwFlags = HW_LINE_RESTORE_KEPT,
    .wReqIdAlt = MSG_CE_PL_GHN_REQ,
    .wIndIdAlt = MSG_CE_PL_GHN_IND,
    .fpSendOpen = hw_line_answer_open,
    .fpSendClose = hw_line_answer_close,
};

// The major stack of one optical board, serving its Ethernet and its GPON line with the board's
// program: the step answers name the list they answer (byte 26), which takes them whatever the
// state.
bool opcb_xpon_step_answer() {
  if (!g.is_hw() || event() == EVENT_CE_HW_ACTIONS_DONE || event() == EVENT_CE_HW_RECONNECT) return false;
  if (*g.ppvHwSpecificMem == nullptr) return false;
  g.step_list(bytes()[HW_MSG_LIST_ID]);
  return true;
}

const HW_LINE_STATE_TYPE OPCB_XPON_STATES[] = {
    {HW_LINE_IDLE, "OPCB_XPON_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "OPCB_XPON_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "OPCB_XPON_STATE_OPENED", nullptr},
    {HW_LINE_RECONNECT, "OPCB_XPON_STATE_RECONNECT", nullptr},
    {HW_LINE_CLOSING, "OPCB_XPON_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "OPCB_XPON_STATE_CLOSED", nullptr},
};

const HW_LINE_DEF_TYPE OPCB_XPON_MAJOR_MVL_DEF = {
    .pcLogPrefix = LOG_RED "opcb_xpon_hw %4d %s:" LOG_COL(55),
    .pcFunctions = "opcb_xpon_major_mvl",
    .ptStates = OPCB_XPON_STATES,
    .bNofStates = static_cast<uint8_t>(std::size(OPCB_XPON_STATES)),
    .dwMemSize = sizeof(HW_LINE_MEM_TYPE),
    .wReqId = MSG_CE_PL_ETH_REQ,
    .wIndId = MSG_CE_PL_ETH_IND,
    .bIndOpen = ETH_IND_PORT_READY,
    .bIndClosed = ETH_IND_CLOSED,
    .bIndOpenAlt = GPON_IND_PORT_READY,
    .bIndClosedAlt = GPON_IND_CLOSED,
    .dwFlags = HW_LINE_RESTORE_KEPT | HW_LINE_RECONNECT_SERVED,
    .wReqIdAlt = MSG_CE_PL_GPON_REQ,
    .wIndIdAlt = MSG_CE_PL_GPON_IND,
    .fpSendReq = hw_common_send_eth_req,
    .bTerminateEvent = PL_REQ_TERMINATE,
    .fpPreEval = opcb_xpon_step_answer,
};

}  // namespace

HW_LINE_CONTROLLER(gpon, GPON_DEF)
HW_LINE_CONTROLLER(gpon_sfp_major_mvl, GPON_SFP_MAJOR_MVL_DEF)
HW_LINE_CONTROLLER(ghn_sfp_major_mvl, GHN_SFP_MAJOR_MVL_DEF)
HW_LINE_CONTROLLER(equipment_sfp_minor_mvl, EQUIPMENT_SFP_MINOR_MVL_DEF)
HW_LINE_CONTROLLER(opcb_xpon_major_mvl, OPCB_XPON_MAJOR_MVL_DEF)
