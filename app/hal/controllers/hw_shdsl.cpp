// The SHDSL line controller's machine, the interface messages that pass through it, and its
// operation table.
#include "hal/controllers/hw_shdsl.h"

#include <cstdlib>

#include "common_lib/msg_builders.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_line_ctrl.h"

namespace {

void shdsl_send_open();

const HW_LINE_DEF_TYPE SHDSL_DEF = {
    .pcLogPrefix = LOG_RED "HW_SHDSL %4d %s:" LOG_COL(45),
    .bIndOpen = SHDSL_IND_OPEN,
    .bIndClosed = SHDSL_IND_CLOSED,
    .eIdle = SHDSL_STATE_IDLE,
    .eOpening = SHDSL_STATE_OPENING,
    .eOpened = SHDSL_STATE_OPENED,
    .eReconnect = SHDSL_STATE_RECONNECT,
    .eClosing = SHDSL_STATE_CLOSING,
    .eClosed = SHDSL_STATE_CLOSED,
    .fpOpenRequest = nullptr,
    .fpSendOpen = shdsl_send_open,
    .fpClosedDone = nullptr,
    .boRestoreKept = true,
    .boClosedDropsIndications = true,
};

// The handled message and its controller (one SHDSL controller on the board).
HW_LINE_MSG_TYPE g = {.ptDef = &SHDSL_DEF};

constexpr uint8_t IF_ANSWER_EVENT = 1;
constexpr unsigned IF_ANSWER_SUBLAYER = 0;  // first byte after the event (message byte 16)

SHDSL_HW_MEM_TYPE *mem() { return static_cast<SHDSL_HW_MEM_TYPE *>(*g.ppvHwSpecificMem); }

// The open request in the handled buffer, completed, to the program.
void shdsl_send_open() {
  shdsl_fill_parameters(g.bytes(), hw_line_access_profile(), mem()->eSublayer);
  g.send(static_cast<uint8_t>(g.ptHwCtrl->eIpcId));
}

void shdsl_state_idle(uint32_t) { hw_line_state_idle(g); }
void shdsl_state_opening(uint32_t) { hw_line_state_opening(g); }
void shdsl_state_reconnect(uint32_t) { hw_line_state_reconnect(g); }
void shdsl_state_closing(uint32_t) { hw_line_state_closing(g); }
void shdsl_state_closed(uint32_t) { hw_line_state_closed(g); }

void shdsl_state_opened(uint32_t) {
  if (hw_line_opened_common(g)) return;
  // The program reports the sublayer it runs; if_ctrl is told it and the next open uses it.
  if (g.event() == SHDSL_IND_LINE_DOWN) mem()->eSublayer = g.bytes()[SHDSL_IND_SUBLAYER_AT];
  g.send(IPC_PL_CTRL);
}

const ADT_SM_STATE_DEF_TYPE SHDSL_STATES[SHDSL_NOF_STATES] = {
    ADT_SM_STATE_DEF(SHDSL_STATE_IDLE, shdsl_state_idle),
    ADT_SM_STATE_DEF(SHDSL_STATE_OPENING, shdsl_state_opening),
    ADT_SM_STATE_DEF(SHDSL_STATE_OPENED, shdsl_state_opened),
    ADT_SM_STATE_DEF(SHDSL_STATE_RECONNECT, shdsl_state_reconnect),
    ADT_SM_STATE_DEF(SHDSL_STATE_CLOSING, shdsl_state_closing),
    ADT_SM_STATE_DEF(SHDSL_STATE_CLOSED, shdsl_state_closed),
};

// if_ctrl asks for the sublayer in use: the request's addressing, event 1 and the sublayer.
void answer_if_common() {
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[IF_ANSWER_SUBLAYER] = static_cast<uint8_t>(mem()->eSublayer);
  send_cc_if_common_with_union(IF_ANSWER_EVENT, IPC_IF_CTRL, &g.ptMsg->tCtrl, u);
}

void shdsl_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE **msg) {
  g.set(r, a, pm, *msg);
  SHDSL_HW_MEM_TYPE *m = mem();
  if (m != nullptr) {
    g.tRec = {&m->ptSm, &m->tOpenBuf, &m->tCloseBuf, &m->tReconnectBuf, &m->boReconnectPending, nullptr, &m->ePlId};
  }
  switch (g.wMsgType) {
    case MSG_CE_IF_REQ: g.send(static_cast<uint8_t>(r->eIpcId)); break;
    case MSG_CC_IF_COMMON:
      // Without its record (the start failed or has not run) there is no sublayer to tell.
      if (m == nullptr) {
        SHDSL_LOG("no state machine: wMsgType<%d> dropped", g.wMsgType);
      } else {
        answer_if_common();
      }
      break;
    case MSG_CE_PL_XDSL_IND:
    case MSG_CE_PL_XDSL_REQ:
    case MSG_CE_HW_COMMON: hw_line_exec(g); break;
    default: g.log_unknown_msg_type(); break;
  }
  *msg = g.ptMsg;
}

void shdsl_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm) {
  void *m =
      hw_ctrl_start_machine(SHDSL_DEF.pcLogPrefix, __func__, r, a, pm, sizeof(SHDSL_HW_MEM_TYPE), SHDSL_STATES, SHDSL_NOF_STATES);
  if (m != nullptr) static_cast<SHDSL_HW_MEM_TYPE *>(m)->eSublayer = hw_line_access_profile()[SHDSL_PROFILE_TRANSPORT];
}

void shdsl_term(HW_CTRL_TYPE *r) {
  hw_common_send_xdsl_req(static_cast<uint8_t>(r->eIpcId), r->bInstId, PL_REQ_TERMINATE);
}

}  // namespace

void shdsl_soc4e_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = shdsl_msg_eval;
  f->fpStart = shdsl_start;
  f->fpTerm = shdsl_term;
  f->fpStop = hw_ctrl_stop_machine;
}
