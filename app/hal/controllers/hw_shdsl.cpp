// The SHDSL line controller's row on the open/close machine, the interface messages that pass
// through it, and its operation table.
#include "hal/controllers/hw_shdsl.h"

#include <cstdlib>

#include "common_lib/msg_builders.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_line_machine.h"

namespace {

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr uint8_t IF_ANSWER_EVENT = 1;
constexpr unsigned IF_ANSWER_SUBLAYER = 0;  // first byte after the event (message byte 16)

SHDSL_HW_MEM_TYPE *mem() { return g.mem<SHDSL_HW_MEM_TYPE>(); }

// The open request in the handled buffer, completed, to the program.
void shdsl_send_open() {
  shdsl_fill_parameters(g.bytes(), hw_line_access_profile(), mem()->eSublayer);
  g.to_program();
}

// The program reports the sublayer it runs with its line-down report; if_ctrl is told it and the
// next open uses it. The indication goes on to pl_ctrl.
bool shdsl_opened() {
  if (g.is_ind() && g.event() == SHDSL_IND_LINE_DOWN) mem()->eSublayer = g.bytes()[SHDSL_IND_SUBLAYER_AT];
  return false;
}

// if_ctrl asks for the sublayer in use: the request's addressing, event 1 and the sublayer.
void answer_if_common() {
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[IF_ANSWER_SUBLAYER] = static_cast<uint8_t>(mem()->eSublayer);
  send_cc_if_common_with_union(IF_ANSWER_EVENT, IPC_IF_CTRL, &g.msg()->tCtrl, u);
}

// The interface side's requests go to the program; if_ctrl's question is answered here.
bool shdsl_interface_msgs() {
  switch (g.wMsgType) {
    case MSG_CE_IF_REQ: g.to_program(); return true;
    case MSG_CC_IF_COMMON:
      // Without its record (the start failed or has not run) there is no sublayer to tell.
      if (*g.ppvHwSpecificMem == nullptr) {
        HW_LINE_LOG("no state machine: wMsgType<%d> dropped", g.wMsgType);
      } else {
        answer_if_common();
      }
      return true;
    default: return false;
  }
}

void shdsl_started(void *m) {
  static_cast<SHDSL_HW_MEM_TYPE *>(m)->eSublayer = hw_line_access_profile()[SHDSL_PROFILE_TRANSPORT];
}

// The major stack of an MVL pair sends its kept open request unchanged when its minor stack's line
// is open (the minor stack's menu copy of the open indication); the end of the open list does not
// send it.
void shdsl_major_mvl_open_list_done() {}

void shdsl_major_mvl_minor_ind() {
  if (g.event() != SHDSL_IND_OPEN || *g.ppvHwSpecificMem == nullptr) return;
  const uint32_t state = adt_sm_get_state_id(&mem()->tLine.ptSm);
  if (state == g.state_of(HW_LINE_OPENING)) g.send_kept(mem()->tLine.tOpenBuf, g.ptHwCtrl->eIpcId);
}

const HW_LINE_STATE_TYPE SHDSL_STATES[SHDSL_NOF_STATES] = {
    {HW_LINE_IDLE, "SHDSL_STATE_IDLE", nullptr},         {HW_LINE_OPENING, "SHDSL_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "SHDSL_STATE_OPENED", shdsl_opened}, {HW_LINE_RECONNECT, "SHDSL_STATE_RECONNECT", nullptr},
    {HW_LINE_CLOSING, "SHDSL_STATE_CLOSING", nullptr},   {HW_LINE_CLOSED, "SHDSL_STATE_CLOSED", nullptr},
};

const HW_LINE_DEF_TYPE SHDSL_DEF = {
    .pcLogPrefix = HW_RED_TAG("HW_SHDSL"),
    .pcFunctions = "shdsl",
    .ptStates = SHDSL_STATES,
    .bNofStates = SHDSL_NOF_STATES,
    .dwMemSize = sizeof(SHDSL_HW_MEM_TYPE),
    .wReqId = MSG_CE_PL_XDSL_REQ,
    .wIndId = MSG_CE_PL_XDSL_IND,
    .bIndOpen = SHDSL_IND_OPEN,
    .bIndClosed = SHDSL_IND_CLOSED,
    .dwFlags = HW_LINE_RESTORE_KEPT | HW_LINE_RECONNECT_SERVED | HW_LINE_OPENING_IND_TO_PL | HW_LINE_CLOSED_DROPS_IND |
               HW_LINE_DSL_TEXTS,
    .fpSendReq = hw_common_send_xdsl_req,
    .bTerminateEvent = PL_REQ_TERMINATE,
    .fpPreEval = shdsl_interface_msgs,
    .fpSendOpen = shdsl_send_open,
    .fpStarted = shdsl_started,
};

// A further open while the line is open goes to the program as it is.
bool shdsl_major_mvl_opened() {
  if (g.is_req() && g.event() == PL_REQ_OPEN) {
    g.to_program();
    return true;
  }
  return shdsl_opened();
}

const HW_LINE_STATE_TYPE SHDSL_MAJOR_MVL_STATES[SHDSL_NOF_STATES] = {
    {HW_LINE_IDLE, "SHDSL_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "SHDSL_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "SHDSL_STATE_OPENED", shdsl_major_mvl_opened},
    {HW_LINE_RECONNECT, "SHDSL_STATE_RECONNECT", nullptr},
    {HW_LINE_CLOSING, "SHDSL_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "SHDSL_STATE_CLOSED", nullptr},
};

// Its program fills no SHDSL parameters and ends on SIGTERM; the log lines carry the tag SHDSL_HW.
constexpr HW_LINE_DEF_TYPE shdsl_major_mvl_def() {
  HW_LINE_DEF_TYPE d = SHDSL_DEF;
  d.pcLogPrefix = HW_RED_TAG("SHDSL_HW");
  d.pcFunctions = "shdsl_major_mvl";
  d.ptStates = SHDSL_MAJOR_MVL_STATES;
  d.dwFlags |= HW_LINE_MINOR_STACK;
  d.fpSendReq = nullptr;
  d.fpSendOpen = shdsl_major_mvl_open_list_done;
  d.fpMinorInd = shdsl_major_mvl_minor_ind;
  return d;
}
const HW_LINE_DEF_TYPE SHDSL_MAJOR_MVL_DEF = shdsl_major_mvl_def();

}  // namespace

HW_LINE_CONTROLLER(shdsl_soc4e, SHDSL_DEF)
HW_LINE_CONTROLLER(shdsl_major_mvl, SHDSL_MAJOR_MVL_DEF)
