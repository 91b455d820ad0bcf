// The Ethernet port controller: the ports whose control program speaks MSG_CE_PL_ETH_REQ and
// MSG_CE_PL_ETH_IND, on the open/close machine with reconnects (hw_line_machine.h):
//
//   open:  list 0, request to the program, port ready, list 1, port ready to pl_ctrl
//   close: list 2, request to the program, close answer, list 3, close answer to pl_ctrl
//
// The qt7319 build (tEth0) is the same controller that also sets the switch's flow control on each
// link change when the port-ready indication asked for it. The internal Ethernet line is an
// Ethernet line without hardware; the major stack of an MVL pair makes its indications itself.
#include <cstdio>

#include "common_lib/spawn.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_line_machine.h"
#include "hal/include/pl_line_msgs.h"

namespace {

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr unsigned FLOW_CONTROL_AT = 16, FLOW_CONTROL_OFF_AT = 30;  // in the port-ready indication
constexpr unsigned DEVICE_FLOW_CONTROL_AT = 20;                     // in the device record

// The switch follows the link's pause settings when the port asked for it in its ready indication;
// the indication then goes on to pl_ctrl.
bool eth_qt7319_opened() {
  if (!g.is_ind()) return false;
  const uint8_t *open = msg_bytes(&g.line()->tOpenBuf);
  const uint8_t *ind = g.bytes();
  if (open[FLOW_CONTROL_AT] != 1 || ind[PL_IND_TYPE_AT] != ETH_IND_LINK_STATUS) return false;
  const char *word = nullptr;
  if (ind[PL_IND_VALUE_AT] == PL_LINK_DOWN) {
    word = "auto";
  } else if (ind[PL_IND_VALUE_AT] == PL_LINK_UP) {
    word = open[FLOW_CONTROL_OFF_AT] != 0 ? "off" : "on";
  } else {
    return false;
  }
  const uint8_t device = reinterpret_cast<const uint8_t *>(&ptHalAllConf->tDeviceConfig)[DEVICE_FLOW_CONTROL_AT];
  char command[50];
  snprintf(command, sizeof command, "eth_sw_ctrl -cl flow-ctrl %d %d %s", device, g.ptHwAttr->bSwitchPort, word);
  run_command(command);
  return false;
}

#define ETH_STATES(opened_own)                                                                               \
  {                                                                                                          \
    {HW_LINE_IDLE, "ETH_STATE_IDLE", nullptr}, {HW_LINE_OPENING, "ETH_STATE_OPENING", nullptr},              \
        {HW_LINE_OPENED, "ETH_STATE_OPENED", opened_own}, {HW_LINE_RECONNECT, "ETH_STATE_RECONNECT", nullptr}, \
        {HW_LINE_CLOSING, "ETH_STATE_CLOSING", nullptr}, {HW_LINE_CLOSED, "ETH_STATE_CLOSED", nullptr},        \
  }
const HW_LINE_STATE_TYPE ETH_PLAIN_STATES[] = ETH_STATES(nullptr);
const HW_LINE_STATE_TYPE ETH_QT7319_STATES[] = ETH_STATES(eth_qt7319_opened);
#undef ETH_STATES

constexpr HW_LINE_DEF_TYPE eth_def(const char *prefix, const HW_LINE_STATE_TYPE *states) {
  return HW_LINE_DEF_TYPE{
      .pcLogPrefix = prefix,
      .pcFunctions = "eth",
      .ptStates = states,
      .bNofStates = 6,
      .dwMemSize = sizeof(HW_LINE_MEM_TYPE),
      .wReqId = MSG_CE_PL_ETH_REQ,
      .wIndId = MSG_CE_PL_ETH_IND,
      .bIndOpen = ETH_IND_PORT_READY,
      .bIndClosed = ETH_IND_CLOSED,
      .dwFlags = HW_LINE_RESTORE_KEPT | HW_LINE_RECONNECT_SERVED | HW_LINE_IF_STAT,
      .fpSendReq = hw_common_send_eth_req,
      .bTerminateEvent = PL_REQ_TERMINATE,
  };
}
const HW_LINE_DEF_TYPE ETH_DEF = eth_def(HW_RED_TAG("ETH_HW"), ETH_PLAIN_STATES);
const HW_LINE_DEF_TYPE ETH_QT7319_DEF = eth_def(HW_RED_TAG("ETH_QT7319_HW"), ETH_QT7319_STATES);

// The internal Ethernet line (bound to no record on this board) has no hardware: the controller
// answers the open and the close itself with the port-ready and closed indications, which then run
// the opened and closed lists like a program's answers.
const HW_LINE_STATE_TYPE INTERN_ETH_STATES[] = {
    {HW_LINE_IDLE, "INTERN_ETH_STATE_IDLE", nullptr},     {HW_LINE_OPENING, "INTERN_ETH_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "INTERN_ETH_STATE_OPENED", nullptr}, {HW_LINE_CLOSING, "INTERN_ETH_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "INTERN_ETH_STATE_CLOSED", nullptr},
};

constexpr HW_LINE_DEF_TYPE intern_eth_def() {
  HW_LINE_DEF_TYPE d = eth_def(HW_RED_TAG("INTERN_ETH_HW"), INTERN_ETH_STATES);
  d.pcFunctions = "intern_eth";
  d.bNofStates = 5;
  d.dwFlags = HW_LINE_RESTORE_KEPT;
  d.fpSendReq = nullptr;
  d.fpSendOpen = hw_line_answer_open;
  d.fpSendClose = hw_line_answer_close;
  return d;
}
const HW_LINE_DEF_TYPE INTERN_ETH_DEF = intern_eth_def();

// The Ethernet port of an MVL pair's major stack (bound to no record on this board): no program;
// its lists run as the plain controller's, and it makes pl_ctrl's indications itself: the port-ready
// one when the opened list is done (and on the minor stack's event 10), the closed one when the
// closed list is done, and the link and device status the minor stack's menu copies tell.
constexpr uint8_t MINOR_STACK_CLASS = 16, MINOR_PORT_READY = 10;

bool eth_major_mvl_minor_port_ready() {
  if (g.wMsgType != MSG_CC_COMMON || g.instance_type() != MINOR_STACK_CLASS || g.event() != MINOR_PORT_READY ||
      *g.ppvHwSpecificMem == nullptr) {
    return false;
  }
  g.send_own_ind(ETH_IND_PORT_READY, 0, IPC_PL_CTRL);
  return true;
}

void eth_major_mvl_minor_ind() {
  if (*g.ppvHwSpecificMem == nullptr) return;
  const uint8_t type = g.event();
  if (type != ETH_IND_LINK_STATUS && type != ETH_IND_DEVICE_STATUS) return;
  // The copy's body is the indication's: bytes 15 to 35 as they came.
  LX_MSG_TYPE *m = g.msg();
  const uint8_t line = static_cast<uint8_t>(g.line()->ePlId);
  m->wMsgTyp = MSG_CE_PL_ETH_IND;
  m->tCtrl.bMsgTypeId = HW_INST_PL;
  m->tCtrl.bInstId = line;
  m->tCtrl.ePhysicLineId = line;
  m->tCtrl.eSender = IPC_HAL_CTRL;
  m->tCtrl.eReceiver = IPC_NONE;
  g.to_pl_ctrl();
}

constexpr HW_LINE_DEF_TYPE eth_major_mvl_def() {
  HW_LINE_DEF_TYPE d = eth_def(HW_RED_TAG("ETH_HW"), ETH_PLAIN_STATES);
  d.pcFunctions = "eth_major_mvl";
  d.dwFlags = HW_LINE_RESTORE_KEPT | HW_LINE_RECONNECT_SERVED | HW_LINE_MINOR_STACK;
  d.fpSendReq = nullptr;
  d.fpPreEval = eth_major_mvl_minor_port_ready;
  d.fpSendOpen = hw_line_answer_open;
  d.fpSendClose = hw_line_answer_close;
  d.fpMinorInd = eth_major_mvl_minor_ind;
  return d;
}
const HW_LINE_DEF_TYPE ETH_MAJOR_MVL_DEF = eth_major_mvl_def();

}  // namespace

HW_LINE_CONTROLLER(eth, ETH_DEF)
HW_LINE_CONTROLLER(eth_major_mvl, ETH_MAJOR_MVL_DEF)
HW_LINE_CONTROLLER(eth_qt7319, ETH_QT7319_DEF)
HW_LINE_CONTROLLER(intern_eth, INTERN_ETH_DEF)
