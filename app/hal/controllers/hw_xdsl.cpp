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
#include "hal/framework/hw_line_machine.h"

namespace {

HW_LINE_CONTEXT_TYPE &g = tLineCtx;
// Answers of the switch controller still awaited during an access change.
uint8_t bPendingSwitchAnswers = 0;

constexpr uint8_t EVENT_RELAY_REPORT = 33;
// Switch-controller events of an access change (sent with list id 7, outside the seven lists) and
// their answers.
constexpr uint32_t ACCESS_CHANGE_LIST = 7;
constexpr uint8_t SW_PORT_ON = 8, SW_PORT_ON_DONE = 9, SW_PORT_OFF = 10, SW_PORT_OFF_DONE = 11;
constexpr uint8_t SW_VDSL_ON = 26, SW_VDSL_ON_DONE = 27, SW_VDSL_OFF = 28, SW_VDSL_OFF_DONE = 29;

XDSL_HW_MEM_TYPE *mem() { return g.mem<XDSL_HW_MEM_TYPE>(); }

// What the major stack of an MVL pair does otherwise (its row's own data).
struct XDSL_VARIANT_TYPE {
  bool boMajorMvl;
};
bool major_mvl() { return static_cast<const XDSL_VARIANT_TYPE *>(g.ptDef->pvOwn)->boMajorMvl; }

void set_iface_settings(uint32_t access, uint32_t platform) {
  if (major_mvl()) return xdsl_major_mvl_set_iface_settings(g.ptHwCtrl, g.ptHwAttr, access, platform);
  xdsl_set_iface_settings(g.ptHwCtrl, g.ptHwAttr, access, platform);
}

// The open request: the access and platform of its first entry choose the adapter, which sets the
// line up and switches its relays before the open list runs.
void xdsl_open_request() {
  XDSL_HW_MEM_TYPE *m = mem();
  const uint8_t *b = g.bytes();
  m->eAccess = get_be32(&b[XDSL_REQ_ENTRY]);
  m->ePlatform = get_be32(&b[XDSL_REQ_ENTRY + XDSL_ENTRY_PLATFORM]);
  set_iface_settings(m->eAccess, m->ePlatform);
  xdsl_relay_enable(m->eAccess, m->ePlatform);
}

void xdsl_send_open() { xdsl_open(g.ptHwCtrl->eIpcId, g.pptMsg); }

// The relays of the access in use stay on until the closed list is done.
void xdsl_closed_done() { xdsl_relay_disable(mem()->eAccess, mem()->ePlatform); }

// ---- access change ----

void send_switch_event(uint8_t ev) {
  hw_common_send_msg_ce_hw_common(g.ptHwCtrl, ev, ACCESS_CHANGE_LIST, IPC_ETH_SW_CTRL, HW_INST_PL, nullptr);
  ++bPendingSwitchAnswers;
}

// The switch's VDSL port of the ltq chip follows the access; the major stack of an MVL pair leaves
// it to its minor stack.
bool is_ltq_vdsl(uint32_t access, uint32_t platform) {
  return access == AP_ACCESS_VDSL && platform == XDSL_PLATFORM_16 && !major_mvl();
}

void end_access_change() {
  XDSL_HW_MEM_TYPE *m = mem();
  g.send_kept(m->tAccessBuf, IPC_PL_CTRL);
  if (m->tLine.boClosePending != 0) {
    // A held close starts its list as a direct close does: with the close request's instance type.
    g.go(XDSL_STATE_CLOSING);
    g.run_list(HW_ACTION_CLOSE, m->tLine.tCloseBuf.tCtrl.bMsgTypeId);
  } else if (m->tLine.boReconnectPending != 0) {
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
    set_iface_settings(access, platform);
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

// ---- the controller's own handling ----

// The program's indications while the line is open: an access report starts the change, the open
// indication is followed by the access in use, a line-mode status renews the base interface.
bool xdsl_opened() {
  if (!g.is_ind()) return false;
  XDSL_HW_MEM_TYPE *m = mem();
  switch (g.event()) {
    case XDSL_IND_ACCESS_IN_USE:
      g.keep(&m->tAccessBuf);
      adt_sm_goto_state(&m->tLine.ptSm, XDSL_STATE_CHANGE_ACCESS);
      return true;
    case XDSL_IND_OPEN:
      g.to_pl_ctrl();
      // A buffer that never held an access indication is no message: it is not sent.
      if (hw_ctrl_kept(m->tAccessBuf)) g.send_kept(m->tAccessBuf, IPC_PL_CTRL);
      return true;
    case XDSL_IND_ADSL_LINE_UP:
    case XDSL_IND_VDSL_LINE_UP:
      hw_common_act_ind_update(g.ptHwCtrl, g.ptHwAttr, static_cast<uint8_t>(m->tLine.ePlId));
      return false;
    default: return false;
  }
}

bool xdsl_change_access() {
  XDSL_HW_MEM_TYPE *m = mem();
  if (hw_line_late_opened_list_end()) return true;
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND:
      if (g.event() == XDSL_IND_ACCESS_IN_USE) {
        begin_access_change();
      } else {
        g.to_pl_ctrl();
      }
      return true;
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case SW_PORT_ON_DONE:
        case SW_PORT_OFF_DONE:
        case SW_VDSL_ON_DONE:
        case SW_VDSL_OFF_DONE:
          if (--bPendingSwitchAnswers == 0) end_access_change();
          return true;
        case EVENT_CE_HW_RECONNECT:
          g.keep(&m->tLine.tReconnectBuf);
          m->tLine.boReconnectPending = 1;
          return true;
        default: g.step_list(HW_ACTION_OPENED); return true;
      }
    case MSG_CE_PL_XDSL_REQ:
      switch (g.event()) {
        case PL_REQ_OPEN: xdsl_send_open(); return true;
        case PL_REQ_CLOSE:
          g.keep(&m->tLine.tCloseBuf);
          m->tLine.boClosePending = 1;
          return true;
        default: HW_LINE_LOG("unknown event<%d>", g.event()); return true;
      }
    default: HW_LINE_LOG("unknown wMsgType<%d>", g.wMsgType); return true;
  }
}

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

// A relay report of the modem program: logged, the machine does not see it.
bool xdsl_relay_report() {
  if (!g.is_hw() || g.event() != EVENT_RELAY_REPORT) return false;
  const uint8_t *b = g.bytes();
  hw_tag_log(LOG_CYAN "HW_XDSL %4d %s:" LOG_COL(45), __LINE__, "xdsl_msg_eval",
             "Relay < %s > for Opcb < %s > VDev < %s > switched < %s >", name_of(RELAY_NAMES, b[HW_MSG_DATA]),
             name_of(OPCB_NAMES, b[HW_MSG_OPTION_PCB]), name_of(VDEV_NAMES, b[HW_MSG_VIRTUAL_DEV]),
             b[HW_MSG_DATA + 1] != 0 ? "on" : "off");
  return true;
}

// ---- the rows ----

const XDSL_VARIANT_TYPE XDSL_PLAIN = {false};
const XDSL_VARIANT_TYPE XDSL_MAJOR_MVL = {true};

#define XDSL_STATES(NAME)                                                                               \
  {                                                                                                     \
    {HW_LINE_IDLE, NAME "_STATE_IDLE", nullptr}, {HW_LINE_OPENING, NAME "_STATE_OPENING", nullptr},     \
        {HW_LINE_OPENED, NAME "_STATE_OPENED", xdsl_opened},                                            \
        {HW_LINE_OWN, NAME "_STATE_CHANGE_ACCESS", xdsl_change_access},                                 \
        {HW_LINE_RECONNECT, NAME "_STATE_RECONNECT", nullptr}, {HW_LINE_CLOSING, NAME "_STATE_CLOSING", nullptr}, \
        {HW_LINE_CLOSED, NAME "_STATE_CLOSED", nullptr},                                                \
  }
const HW_LINE_STATE_TYPE XDSL_STATES[XDSL_NOF_STATES] = XDSL_STATES("XDSL");
const HW_LINE_STATE_TYPE XDSL_MAJOR_MVL_STATES[XDSL_NOF_STATES] = XDSL_STATES("XDSL_MAJOR_MVL");
#undef XDSL_STATES

const HW_LINE_DEF_TYPE XDSL_DEF = {
    .pcLogPrefix = HW_RED_TAG("HW_XDSL"),
    .pcFunctions = "xdsl",
    .ptStates = XDSL_STATES,
    .bNofStates = XDSL_NOF_STATES,
    .dwMemSize = sizeof(XDSL_HW_MEM_TYPE),
    .wReqId = MSG_CE_PL_XDSL_REQ,
    .wIndId = MSG_CE_PL_XDSL_IND,
    .bIndOpen = XDSL_IND_OPEN,
    .bIndClosed = XDSL_IND_CLOSED,
    .dwFlags = HW_LINE_RECONNECT_SERVED | HW_LINE_OPENING_IND_TO_PL | HW_LINE_DSL_TEXTS,
    .fpSendReq = hw_common_send_xdsl_req,
    .bTerminateEvent = PL_REQ_TERMINATE,
    .fpPreEval = xdsl_relay_report,
    .fpOpenRequest = xdsl_open_request,
    .fpSendOpen = xdsl_send_open,
    .fpClosedDone = xdsl_closed_done,
    .pvOwn = &XDSL_PLAIN,
};

// The major stack of an MVL pair: the open list waits for the minor stack's line, the closed
// indication for its close; its menu copies of the xDSL indication are taken without a word; the
// kept messages go out restored.
constexpr HW_LINE_DEF_TYPE xdsl_major_mvl_def() {
  HW_LINE_DEF_TYPE d = XDSL_DEF;
  d.pcFunctions = "xdsl_major_mvl";
  d.ptStates = XDSL_MAJOR_MVL_STATES;
  d.dwFlags |= HW_LINE_RESTORE_KEPT | HW_LINE_MINOR_STACK | HW_LINE_OPEN_ON_MINOR | HW_LINE_CLOSE_ON_MINOR;
  d.pvOwn = &XDSL_MAJOR_MVL;
  return d;
}
const HW_LINE_DEF_TYPE XDSL_MAJOR_MVL_DEF = xdsl_major_mvl_def();

}  // namespace

HW_LINE_CONTROLLER(xdsl, XDSL_DEF)
HW_LINE_CONTROLLER(xdsl_major_mvl, XDSL_MAJOR_MVL_DEF)
