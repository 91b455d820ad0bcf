// The xDSL line controller's machine: between pl_ctrl, which opens and closes the line with
// MSG_CE_PL_XDSL_REQ, and xdsl_ctrl, which drives the modem chip and reports with
// MSG_CE_PL_XDSL_IND. Requests are held while the open or close list runs and go to the program
// when it is done; the program's open and closed indications are held until the follow-up list is
// done. While the line is open the program may report another access: relays, switch ports,
// interface settings and lists then move to that access before pl_ctrl is told.
#include "hal/controllers/hw_xdsl.h"

#include <cstdlib>
#include <cstring>

#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_line_ctrl.h"

namespace {

void xdsl_open_request();
void xdsl_send_open();
void xdsl_closed_done();

const HW_LINE_DEF_TYPE XDSL_DEF = {
    .pcLogPrefix = LOG_RED "HW_XDSL %4d %s:" LOG_COL(45),
    .bIndOpen = XDSL_IND_OPEN,
    .bIndClosed = XDSL_IND_CLOSED,
    .eIdle = XDSL_STATE_IDLE,
    .eOpening = XDSL_STATE_OPENING,
    .eOpened = XDSL_STATE_OPENED,
    .eReconnect = XDSL_STATE_RECONNECT,
    .eClosing = XDSL_STATE_CLOSING,
    .eClosed = XDSL_STATE_CLOSED,
    .fpOpenRequest = xdsl_open_request,
    .fpSendOpen = xdsl_send_open,
    .fpClosedDone = xdsl_closed_done,
    .boRestoreKept = false,
    .boClosedDropsIndications = false,
};

// The handled message and its controller (one xDSL controller on the board).
HW_LINE_MSG_TYPE g = {.ptDef = &XDSL_DEF};
// Answers of the switch controller still awaited during an access change.
uint8_t bPendingSwitchAnswers = 0;

constexpr uint8_t EVENT_RELAY_REPORT = 33;
// Switch-controller events of an access change (sent with list id 7, outside the seven lists) and
// their answers.
constexpr uint32_t ACCESS_CHANGE_LIST = 7;
constexpr uint8_t SW_PORT_ON = 8, SW_PORT_ON_DONE = 9, SW_PORT_OFF = 10, SW_PORT_OFF_DONE = 11;
constexpr uint8_t SW_VDSL_ON = 26, SW_VDSL_ON_DONE = 27, SW_VDSL_OFF = 28, SW_VDSL_OFF_DONE = 29;

XDSL_HW_MEM_TYPE *mem() { return static_cast<XDSL_HW_MEM_TYPE *>(*g.ppvHwSpecificMem); }

void to_pl_ctrl() { g.send(IPC_PL_CTRL); }

// The open request: the access and platform of its first entry choose the adapter, which sets the
// line up and switches its relays before the open list runs.
void xdsl_open_request() {
  XDSL_HW_MEM_TYPE *m = mem();
  const uint8_t *b = g.bytes();
  m->eAccess = get_be32(&b[XDSL_REQ_ENTRY]);
  m->ePlatform = get_be32(&b[XDSL_REQ_ENTRY + XDSL_ENTRY_PLATFORM]);
  xdsl_set_iface_settings(g.ptHwCtrl, g.ptHwAttr, m->eAccess, m->ePlatform);
  xdsl_relay_enable(m->eAccess, m->ePlatform);
}

void xdsl_send_open() { xdsl_open(g.ptHwCtrl->eIpcId, &g.ptMsg); }

// The relays of the access in use stay on until the closed list is done.
void xdsl_closed_done() { xdsl_relay_disable(mem()->eAccess, mem()->ePlatform); }

// ---- access change ----

void send_switch_event(uint8_t ev) {
  hw_common_send_msg_ce_hw_common(g.ptHwCtrl, ev, ACCESS_CHANGE_LIST, IPC_ETH_SW_CTRL, HW_INST_PL, nullptr);
  ++bPendingSwitchAnswers;
}

bool is_ltq_vdsl(uint32_t access, uint32_t platform) {
  return access == AP_ACCESS_VDSL && platform == XDSL_PLATFORM_16;
}

void end_access_change() {
  XDSL_HW_MEM_TYPE *m = mem();
  g.send_copy(&m->tAccessBuf, IPC_PL_CTRL);
  if (m->boClosePending != 0) {
    // A held close starts its list as a direct close does: with the close request's instance type.
    g.go(XDSL_STATE_CLOSING);
    g.run_list(HW_ACTION_CLOSE, m->tCloseBuf.tCtrl.bMsgTypeId);
  } else if (m->boReconnectPending != 0) {
    g.start_reconnect();
  } else {
    g.go(XDSL_STATE_OPENED);
  }
}

void begin_access_change() {
  XDSL_HW_MEM_TYPE *m = mem();
  const uint8_t *b = g.bytes();
  const uint32_t access = b[XDSL_IND_ACCESS_AT];
  const uint32_t platform = get_be16(&b[XDSL_IND_PLATFORM_AT]);
  bPendingSwitchAnswers = 0;
  if (access != m->eAccess || platform != m->ePlatform) {
    xdsl_relay_disable(m->eAccess, m->ePlatform);
    if (g.ptHwAttr->bSwitchPort != 0) send_switch_event(SW_PORT_OFF);
    if (is_ltq_vdsl(m->eAccess, m->ePlatform)) send_switch_event(SW_VDSL_OFF);
    xdsl_set_iface_settings(g.ptHwCtrl, g.ptHwAttr, access, platform);
    xdsl_relay_enable(access, platform);
    if (g.ptHwAttr->bSwitchPort != 0) send_switch_event(SW_PORT_ON);
    if (is_ltq_vdsl(access, platform)) send_switch_event(SW_VDSL_ON);
    m->eAccess = access;
    m->ePlatform = platform;
  }
  pa1tHalAccess[0].bAccess = static_cast<uint8_t>(access);
  pa1tHalAccess[0].wPlatform = static_cast<uint16_t>(platform);
  if (bPendingSwitchAnswers == 0) end_access_change();
}

// ---- states ----

void xdsl_state_idle(uint32_t) { hw_line_state_idle(g); }
void xdsl_state_opening(uint32_t) { hw_line_state_opening(g); }
void xdsl_state_reconnect(uint32_t) { hw_line_state_reconnect(g); }
void xdsl_state_closing(uint32_t) { hw_line_state_closing(g); }
void xdsl_state_closed(uint32_t) { hw_line_state_closed(g); }

void xdsl_state_opened(uint32_t) {
  if (hw_line_opened_common(g)) return;
  XDSL_HW_MEM_TYPE *m = mem();
  switch (g.event()) {
    case XDSL_IND_ACCESS_IN_USE:
      g.keep(&m->tAccessBuf);
      adt_sm_goto_state(&m->ptSm, XDSL_STATE_CHANGE_ACCESS);
      return;
    case XDSL_IND_OPEN:
      to_pl_ctrl();
      // A buffer that never held an access indication is no message: it is not sent.
      if (hw_ctrl_kept(m->tAccessBuf)) g.send_copy(&m->tAccessBuf, IPC_PL_CTRL);
      return;
    case XDSL_IND_ADSL_LINE_UP:
    case XDSL_IND_VDSL_LINE_UP:
      hw_common_act_ind_update(g.ptHwCtrl, g.ptHwAttr, static_cast<uint8_t>(m->ePlId));
      return to_pl_ctrl();
    default: return to_pl_ctrl();
  }
}

void xdsl_state_change_access(uint32_t) {
  XDSL_HW_MEM_TYPE *m = mem();
  if (g.late_opened_list_end()) return;
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND:
      if (g.event() == XDSL_IND_ACCESS_IN_USE) return begin_access_change();
      return to_pl_ctrl();
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case SW_PORT_ON_DONE:
        case SW_PORT_OFF_DONE:
        case SW_VDSL_ON_DONE:
        case SW_VDSL_OFF_DONE:
          if (--bPendingSwitchAnswers == 0) end_access_change();
          return;
        case EVENT_CE_HW_RECONNECT:
          g.keep(&m->tReconnectBuf);
          m->boReconnectPending = 1;
          return;
        default: g.step_list(HW_ACTION_OPENED); return;
      }
    case MSG_CE_PL_XDSL_REQ:
      switch (g.event()) {
        case PL_REQ_OPEN: xdsl_send_open(); return;
        case PL_REQ_CLOSE:
          g.keep(&m->tCloseBuf);
          m->boClosePending = 1;
          return;
        default: XDSL_LOG("unknown event<%d>", g.event()); return;
      }
    default: g.log_unknown_w_msg_type(); return;
  }
}

const ADT_SM_STATE_DEF_TYPE XDSL_STATES[XDSL_NOF_STATES] = {
    ADT_SM_STATE_DEF(XDSL_STATE_IDLE, xdsl_state_idle),
    ADT_SM_STATE_DEF(XDSL_STATE_OPENING, xdsl_state_opening),
    ADT_SM_STATE_DEF(XDSL_STATE_OPENED, xdsl_state_opened),
    ADT_SM_STATE_DEF(XDSL_STATE_CHANGE_ACCESS, xdsl_state_change_access),
    ADT_SM_STATE_DEF(XDSL_STATE_RECONNECT, xdsl_state_reconnect),
    ADT_SM_STATE_DEF(XDSL_STATE_CLOSING, xdsl_state_closing),
    ADT_SM_STATE_DEF(XDSL_STATE_CLOSED, xdsl_state_closed),
};

// ---- relay reports ----

const char *const RELAY_NAMES[] = {
    "XMD_RELAY_CTRL_CH0",  "XMD_RELAY_CTRL_CH1",      "XMD_RELAY_CTRL_CH2",      "XMD_RELAY_CTRL_GFAST",
    "XMD_RELAY_CTRL_BRI",  "XMD_RELAY_CTRL_PRI",      "XMD_RELAY_CTRL_POTS",     "XMD_RELAY_CTRL_LED0",
    "XMD_RELAY_CTRL_LED1", "XMD_RELAY_CTRL_ECHO_CH0", "XMD_RELAY_CTRL_ECHO_CH1", "XMD_RELAY_CTRL_2G5_SW",
};
const char *const OPCB_NAMES[] = {
    "OPCB_NONE",       "OPCB_XMD710_SHDSL_E1", "OPCB_XMD725_SFP",        "OPCB_XMD710_VDSL2BOND_SHDSL",
    "OPCB_XMD722_SFP", "OPCB_XMD722_SFP_LAN",  "OPCB_XMD725_BCM_V2_SFP", "OPCB_XMD722_SFP_V2",
};
const char *const VDEV_NAMES[] = {
    "VIRTUAL_DEVICE_ADSL",    "VIRTUAL_DEVICE_VDSL",    "VIRTUAL_DEVICE_SHDSL",   "VIRTUAL_DEVICE_ADMIN",
    "VIRTUAL_DEVICE_INTERN0", "VIRTUAL_DEVICE_INTERN1", "VIRTUAL_DEVICE_INTERN2", "VIRTUAL_DEVICE_DATA0",
    "VIRTUAL_DEVICE_DATA1",   "VIRTUAL_DEVICE_SFP1",    "VIRTUAL_DEVICE_SFP2",
};

template <std::size_t N>
const char *name_of(const char *const (&names)[N], uint8_t v) {
  return v < N ? names[v] : "unknown";
}

void log_relay_report() {
  const uint8_t *b = g.bytes();
  hw_tag_log(LOG_CYAN "HW_XDSL %4d %s:" LOG_COL(45), __LINE__, "xdsl_msg_eval",
             "Relay < %s > for Opcb < %s > VDev < %s > switched < %s >", name_of(RELAY_NAMES, b[HW_MSG_DATA]),
             name_of(OPCB_NAMES, b[HW_MSG_OPTION_PCB]), name_of(VDEV_NAMES, b[HW_MSG_VIRTUAL_DEV]),
             b[HW_MSG_DATA + 1] != 0 ? "on" : "off");
}

// ---- the operation table ----

void xdsl_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE **msg) {
  g.set(r, a, pm, *msg);
  if (XDSL_HW_MEM_TYPE *m = mem()) {
    g.tRec = {&m->ptSm,           &m->tOpenBuf, &m->tCloseBuf, &m->tReconnectBuf, &m->boReconnectPending,
              &m->boClosePending, &m->ePlId};
  }
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      if (g.event() == EVENT_RELAY_REPORT) {
        log_relay_report();
        break;
      }
      hw_line_exec(g);
      break;
    case MSG_CE_PL_XDSL_IND:
    case MSG_CE_PL_XDSL_REQ: hw_line_exec(g); break;
    default: g.log_unknown_msg_type(); break;
  }
  *msg = g.ptMsg;
}

void xdsl_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm) {
  hw_ctrl_start_machine(XDSL_DEF.pcLogPrefix, __func__, r, a, pm, sizeof(XDSL_HW_MEM_TYPE), XDSL_STATES, XDSL_NOF_STATES);
}

void xdsl_term(HW_CTRL_TYPE *r) {
  hw_common_send_xdsl_req(static_cast<uint8_t>(r->eIpcId), r->bInstId, PL_REQ_TERMINATE);
}

}  // namespace

void xdsl_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = xdsl_msg_eval;
  f->fpStart = xdsl_start;
  f->fpTerm = xdsl_term;
  f->fpStop = hw_ctrl_stop_machine;
}
