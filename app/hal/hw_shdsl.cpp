// The SHDSL line controller's machine, the interface messages that pass through it, and its
// operation table.
#include "hal/hw_shdsl.h"

#include <cstdlib>
#include <cstring>

#include "hal/hal_conf.h"
#include "hal/hal_ctrl.h"
#include "hal/hw_common.h"
#include "hal/hw_line_ctrl.h"

namespace {

// The handled message and its controller (one SHDSL controller on the board).
HW_LINE_MSG_TYPE g;

constexpr uint8_t REQ_OPEN = 0, REQ_CLOSE = 1, REQ_TERMINATE = 2;
constexpr uint8_t IF_ANSWER_EVENT = 1;
constexpr uint16_t IF_ANSWER_SUBLAYER = 16;

// Valid only while the controller's record exists; shdsl_msg_eval checks the pointer before any
// state handler runs.
SHDSL_HW_MEM_TYPE *mem() { return static_cast<SHDSL_HW_MEM_TYPE *>(*g.ppvHwSpecificMem); }

void go(uint32_t state) { adt_sm_set_state_id(&mem()->ptSm, state); }

void to_pl_ctrl() { g.send(IPC_PL_CTRL); }

void log_unknown_msg_type() { SHDSL_LOG("unknown msg type<%d>", g.wMsgType); }
void log_unknown_w_msg_type() { SHDSL_LOG("unknown wMsgType<%d>", g.wMsgType); }

// The state moves before the list starts, so the list's step answers and its end are handled by
// the reconnect state.
void start_reconnect() {
  go(SHDSL_STATE_RECONNECT);
  g.run_list(HW_ACTION_RECONNECT, HW_INST_PL);
}

// The selected access-profile record; a line opened without one reads zeros.
const uint8_t *profile() {
  static const uint8_t none[sizeof(ACCESS_PROFILE_TYPE)] = {};
  const uint8_t *r = hal_selected_access_profile(ptHalAllConf);
  // A missing profile reads as zeros, so the open parameters and the starting sublayer come out as
  // 0.
  return r != nullptr ? r : none;
}

// The open request in the handled buffer, completed, to the program.
void shdsl_open(uint32_t eIpcId) {
  // The parameters are written into the handled buffer itself, which then goes to the program.
  // eSublayer is the last sublayer the program reported, or the profile's transport byte from the
  // start.
  shdsl_fill_parameters(g.bytes(), profile(), mem()->eSublayer);
  g.send(static_cast<uint8_t>(eIpcId));
}

void shdsl_state_idle(uint32_t) {
  SHDSL_HW_MEM_TYPE *m = mem();
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_REQ:
      if (g.event() != REQ_OPEN) {
        SHDSL_LOG("unknown event type <%d> in MSG_CE_PL_XDSL_REQ", g.event());
        return;
      }
      // The open request waits in tOpenBuf while the open list runs; the list's end brings it back
      // into the handled buffer and sends it to the program.
      g.keep(&m->tOpenBuf);
      m->ePlId = g.ptMsg->tCtrl.ePhysicLineId;
      go(SHDSL_STATE_OPENING);
      g.run_list(HW_ACTION_OPEN, g.instance_type());
      return;
    case MSG_CE_HW_COMMON:
      if (g.event() == EVENT_CE_HW_RECONNECT) {
        // With no line open there is nothing to redo, so the reconnect is answered at once.
        g.answer_reconnect(g.ptMsg);
      } else {
        SHDSL_LOG("unexpected event type <%d> in MSG_CE_HW_COMMON", g.event());
      }
      return;
    default: log_unknown_w_msg_type(); return;
  }
}

void shdsl_state_opening(uint32_t) {
  SHDSL_HW_MEM_TYPE *m = mem();
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND:
      // Indications other than the open report pass straight to pl_ctrl.
      if (g.event() != SHDSL_IND_OPEN) return to_pl_ctrl();
      // The open indication replaces the open request, which was already sent, in tOpenBuf; it is
      // held back from pl_ctrl until the opened list ends.
      g.keep(&m->tOpenBuf);
      go(SHDSL_STATE_OPENED);
      g.run_list(HW_ACTION_OPENED, g.instance_type());
      return;
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case EVENT_CE_HW_RECONNECT:
          // A reconnect during opening is only kept and flagged; the opened state starts it once
          // the opened list has ended.
          g.keep(&m->tReconnectBuf);
          m->boReconnectPending = 1;
          return;
        case EVENT_CE_HW_ACTIONS_DONE:
          g.take_back(&m->tOpenBuf);
          shdsl_open(g.ptHwCtrl->eIpcId);
          return;
        // Any other hw-common event is a step answer of the open list.
        default: g.step_list(HW_ACTION_OPEN); return;
      }
    default: log_unknown_msg_type(); return;
  }
}

void shdsl_state_opened(uint32_t) {
  SHDSL_HW_MEM_TYPE *m = mem();
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_REQ:
      switch (g.event()) {
        // A repeated open goes to the program again, filled in with the current sublayer, without
        // running any action list.
        case REQ_OPEN: shdsl_open(g.ptHwCtrl->eIpcId); return;
        case REQ_CLOSE:
          g.keep(&m->tCloseBuf);
          go(SHDSL_STATE_CLOSING);
          g.run_list(HW_ACTION_CLOSE, g.instance_type());
          return;
        default: SHDSL_LOG("unknown event<%d>", g.event()); return;
      }
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case EVENT_CE_HW_RECONNECT:
          g.keep(&m->tReconnectBuf);
          start_reconnect();
          return;
        case EVENT_CE_HW_ACTIONS_DONE:
          // The opened list has ended: the held open indication goes to pl_ctrl first, and then a
          // reconnect kept during opening starts.
          g.send_restored(&m->tOpenBuf, IPC_PL_CTRL);
          if (m->boReconnectPending != 0) start_reconnect();
          return;
        default: g.step_list(HW_ACTION_OPENED); return;
      }
    case MSG_CE_PL_XDSL_IND:
      // The program reports the sublayer it runs; if_ctrl is told it and the next open uses it.
      if (g.event() == SHDSL_IND_SUBLAYER) m->eSublayer = g.bytes()[SHDSL_IND_SUBLAYER_AT];
      return to_pl_ctrl();
    default: log_unknown_w_msg_type(); return;
  }
}

// The opened list ended behind the controller's move to a later state: the open indication it held
// goes to pl_ctrl now, and the end is not taken for that of the state's own list.
bool late_opened_list_end() {
  // For example, pl_ctrl's close request may arrive while the opened list still runs, so the state
  // becomes closing. The opened list's end, with list id HW_ACTION_OPENED, is caught here;
  // otherwise closing would take it for the close list's end and send the close request too early.
  if (!g.opened_list_done()) return false;
  g.send_restored(&mem()->tOpenBuf, IPC_PL_CTRL);
  return true;
}

void shdsl_state_reconnect(uint32_t) {
  SHDSL_HW_MEM_TYPE *m = mem();
  if (late_opened_list_end()) return;
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND: return to_pl_ctrl();
    case MSG_CE_HW_COMMON:
      if (g.event() != EVENT_CE_HW_ACTIONS_DONE) return g.step_list(HW_ACTION_RECONNECT);
      // The kept request is restored into the handled buffer so that the answer reads its list id
      // and sender.
      hw_common_restore_buffered_message(&m->tReconnectBuf, &g.ptMsg);
      g.answer_reconnect(g.ptMsg);
      hw_common_act_ind_update(g.ptHwCtrl, g.ptHwAttr, static_cast<uint8_t>(m->ePlId));
      // The line counts as open again, and a reconnect flagged during opening is cleared.
      go(SHDSL_STATE_OPENED);
      m->boReconnectPending = 0;
      return;
    default: log_unknown_w_msg_type(); return;
  }
}

void shdsl_state_closing(uint32_t) {
  SHDSL_HW_MEM_TYPE *m = mem();
  if (late_opened_list_end()) return;
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND:
      if (g.event() != SHDSL_IND_CLOSED) return to_pl_ctrl();
      // The closed indication replaces the close request, which was already sent, in tCloseBuf
      // until the closed list ends.
      g.keep(&m->tCloseBuf);
      go(SHDSL_STATE_CLOSED);
      g.run_list(HW_ACTION_CLOSED, g.instance_type());
      return;
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        // While closing, a reconnect is answered at once, without its list.
        case EVENT_CE_HW_RECONNECT: g.answer_reconnect(g.ptMsg); return;
        // The close list has ended: the kept close request overwrites the handled list-end message
        // and goes to the program.
        case EVENT_CE_HW_ACTIONS_DONE: g.send_copy(&m->tCloseBuf, static_cast<uint8_t>(g.ptHwCtrl->eIpcId)); return;
        default: g.step_list(HW_ACTION_CLOSE); return;
      }
    default: log_unknown_msg_type(); return;
  }
}

void shdsl_state_closed(uint32_t) {
  SHDSL_HW_MEM_TYPE *m = mem();
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case EVENT_CE_HW_RECONNECT: g.answer_reconnect(g.ptMsg); return;
        case EVENT_CE_HW_ACTIONS_DONE:
          // The closed indication reaches pl_ctrl only now, and the controller is idle again for
          // the next open.
          g.send_restored(&m->tCloseBuf, IPC_PL_CTRL);
          go(SHDSL_STATE_IDLE);
          return;
        default: g.step_list(HW_ACTION_CLOSED); return;
      }
    case MSG_CE_PL_XDSL_IND: return;  // late reports of a closed line go nowhere
    default: log_unknown_msg_type(); return;
  }
}

// Pairs each state id with its handler; adt_sm_exec_state in shdsl_msg_eval runs the current
// state's handler on the message held in g.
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
  LX_MSG_TYPE *a = create_msg(MSG_CC_IF_COMMON, SHDSL_IF_ANSWER_BODY);
  if (a == nullptr) return;
  // Copies the request's control header, as seen at byte 4 of each buffer, into the answer.
  memcpy(&msg_bytes(a)[4], &g.bytes()[4], sizeof(LX_MSG_CTRL_TYPE));
  a->abBody[0] = IF_ANSWER_EVENT;
  msg_bytes(a)[IF_ANSWER_SUBLAYER] = static_cast<uint8_t>(mem()->eSublayer);
  // A failed send releases the answer here; the request itself stays in g.ptMsg for the caller.
  if (__snd_msg(IPC_IF_CTRL, &a, 1) < 0) release_msg(&a);
}

void shdsl_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE **msg) {
  g.set(r, a, pm, *msg);
  switch (g.wMsgType) {
    // Interface requests go straight to the program and need neither the record nor the machine.
    case MSG_CE_IF_REQ: g.send(static_cast<uint8_t>(r->eIpcId)); break;
    case MSG_CC_IF_COMMON:
    case MSG_CE_PL_XDSL_IND:
    case MSG_CE_PL_XDSL_REQ:
    case MSG_CE_HW_COMMON:
      // Without its record (the start failed or has not run) there is no machine and no sublayer.
      if (*pm == nullptr) {
        SHDSL_LOG("no state machine: wMsgType<%d> dropped", g.wMsgType);
      } else if (g.wMsgType == MSG_CC_IF_COMMON) {
        answer_if_common();
      } else {
        adt_sm_exec_state(&mem()->ptSm);
      }
      break;
    default: log_unknown_msg_type(); break;
  }
  *msg = g.ptMsg;
}

void shdsl_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm) {
  if (*pm != nullptr) SHDSL_LOG("hw specific mem pointer not NULL");
  auto *m = static_cast<SHDSL_HW_MEM_TYPE *>(calloc(1, sizeof(SHDSL_HW_MEM_TYPE)));
  // On failure *pm is left as it was, so with no earlier record shdsl_msg_eval drops every machine
  // message.
  if (m == nullptr) {
    SHDSL_LOG("calloc()");
    return;
  }
  *pm = m;
  adt_sm_new_with_states(&m->ptSm, SHDSL_STATES, SHDSL_NOF_STATES, r->eIpcId);
  m->boReconnectPending = 0;
  // The first sublayer comes from the profile's transport byte; a sublayer indication from the
  // program replaces it later.
  m->eSublayer = profile()[SHDSL_PROFILE_TRANSPORT];
  hw_common_init_action_lists(a);
}

void shdsl_term(HW_CTRL_TYPE *r) {
  // The program is asked to end through an xDSL request carrying event 2 and the controller's
  // instance number.
  hw_common_send_xdsl_req(static_cast<uint8_t>(r->eIpcId), r->bInstId, REQ_TERMINATE);
}

void shdsl_stop(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **pm) {
  // The queue closes first so nothing more reaches the program; *pm then goes back to NULL, so
  // later messages are dropped.
  close_snd_msg_queue(static_cast<uint8_t>(r->eIpcId));
  auto *m = static_cast<SHDSL_HW_MEM_TYPE *>(*pm);
  if (m == nullptr) return;
  adt_sm_free(&m->ptSm);
  free(m);
  *pm = nullptr;
}

}  // namespace

// fpIfStat is left as the table had it before this call.
void shdsl_soc4e_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = shdsl_msg_eval;
  f->fpStart = shdsl_start;
  f->fpTerm = shdsl_term;
  f->fpStop = shdsl_stop;
}
