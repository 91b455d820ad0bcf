/*
 * Runs the line states that the xDSL and SHDSL controllers share, along with the HW_LINE_MSG_TYPE
 * operations they use. For each message, set fills the message fields of one HW_LINE_MSG_TYPE; set
 * leaves ptDef and tRec untouched, so these must already point at the controller's definition and
 * record. hw_line_exec then runs the current state's handler. A line moves from idle to opening,
 * opened, closing, closed and back to idle, and a reconnect is a detour from opened. Each step
 * keeps a request or indication in a record buffer, runs an action list, and sends what it kept
 * once MSG_CE_HW_COMMON reports the list's end.
 */
#include "hal/framework/hw_line_ctrl.h"

#include <cstring>

#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"

namespace {


// Passes the handled message on unchanged. States use it for indications they do not consume.
void to_pl_ctrl(HW_LINE_MSG_TYPE &g) { g.send(IPC_PL_CTRL); }

}  // namespace

void HW_LINE_MSG_TYPE::set(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE *m) {
  ptHwCtrl = r;
  ptHwAttr = a;
  ppvHwSpecificMem = pm;
  ptMsg = m;
  // ptMsg is this object's own copy of the pointer. send_copy and send_restored test this copy,
  // not the caller's pointer.
  wMsgType = msg_type(m);
}

void HW_LINE_MSG_TYPE::keep(LX_MSG_TYPE *field) const { memcpy(field, ptMsg, sizeof(LX_MSG_TYPE)); }

// A failed send is logged by __snd_msg; the buffer then stays for hal_ctrl to release.
void HW_LINE_MSG_TYPE::send(uint8_t dest) { __snd_msg(dest, &ptMsg, 1); }

void HW_LINE_MSG_TYPE::send_copy(const LX_MSG_TYPE *field, uint8_t dest) {
  // If the handled buffer was already sent on, a new one of the kept type is made. If that fails,
  // the kept message is not sent.
  if (ptMsg == nullptr) ptMsg = create_msg(msg_type(field), 0);
  if (ptMsg == nullptr) return;
  take_back(field);
  send(dest);
}

void HW_LINE_MSG_TYPE::send_restored(const LX_MSG_TYPE *field, uint8_t dest) {
  // The restore allocates a whole buffer when ptMsg is NULL. Otherwise it overwrites ptMsg and
  // keeps the larger of the two length fields.
  hw_common_restore_buffered_message(field, &ptMsg);
  send(dest);
}

void HW_LINE_MSG_TYPE::report(const LX_MSG_TYPE *field) {
  if (ptDef->boRestoreKept) {
    send_restored(field, IPC_PL_CTRL);
  } else {
    send_copy(field, IPC_PL_CTRL);
  }
}

void HW_LINE_MSG_TYPE::run_list(uint32_t list, uint32_t type) const {
  hw_common_process_actions(ptHwCtrl, ptHwAttr, type, list, nullptr, nullptr);
}

void HW_LINE_MSG_TYPE::step_list(uint32_t list) const {
  hw_common_process_actions(ptHwCtrl, ptHwAttr, instance_type(), list, ptMsg, nullptr);
}

void HW_LINE_MSG_TYPE::answer_reconnect(const LX_MSG_TYPE *req) const { hw_ctrl_reply_reconnect(ptHwCtrl, req); }

void HW_LINE_MSG_TYPE::start_reconnect() const {
  go(ptDef->eReconnect);
  // The reconnect list always starts with HW_INST_PL as its instance type, whether a reconnect
  // request or the opened list's end started it.
  run_list(HW_ACTION_RECONNECT, HW_INST_PL);
}

bool HW_LINE_MSG_TYPE::late_opened_list_end() {
  // The list id is what tells the opened list's end apart from the end of the reconnect or close
  // list handled in the same states. For example, in closing, ACTIONS_DONE with HW_ACTION_OPENED
  // reports the open indication, while ACTIONS_DONE with HW_ACTION_CLOSE falls through and sends
  // the close request.
  if (wMsgType != MSG_CE_HW_COMMON || event() != EVENT_CE_HW_ACTIONS_DONE ||
      msg_bytes(ptMsg)[HW_MSG_LIST_ID] != HW_ACTION_OPENED)
    return false;
  report(tRec.ptOpenBuf);
  return true;
}

void HW_LINE_MSG_TYPE::log_unknown_msg_type() const { HW_LINE_LOG(*this, "unknown msg type<%d>", wMsgType); }
void HW_LINE_MSG_TYPE::log_unknown_w_msg_type() const { HW_LINE_LOG(*this, "unknown wMsgType<%d>", wMsgType); }

void hw_line_state_idle(HW_LINE_MSG_TYPE &g) {
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_REQ:
      if (g.event() != PL_REQ_OPEN) {
        HW_LINE_LOG(g, "unknown event type <%d> in MSG_CE_PL_XDSL_REQ", g.event());
        return;
      }
      // The request is kept before fpOpenRequest runs. ePhysicLineId is saved for the interface
      // update that follows a reconnect.
      g.keep(g.tRec.ptOpenBuf);
      *g.tRec.pePlId = g.ptMsg->tCtrl.ePhysicLineId;
      if (g.ptDef->fpOpenRequest != nullptr) g.ptDef->fpOpenRequest();
      g.go(g.ptDef->eOpening);
      // The open list's answers arrive as later MSG_CE_HW_COMMON messages, and the opening state
      // steps them.
      g.run_list(HW_ACTION_OPEN, g.instance_type());
      return;
    case MSG_CE_HW_COMMON:
      if (g.event() == EVENT_CE_HW_RECONNECT) {
        // Idle answers a reconnect at once and runs no list.
        g.answer_reconnect(g.ptMsg);
      } else {
        HW_LINE_LOG(g, "unexpected event type <%d> in MSG_CE_HW_COMMON", g.event());
      }
      return;
    default: g.log_unknown_w_msg_type(); return;
  }
}

void hw_line_state_opening(HW_LINE_MSG_TYPE &g) {
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND:
      // Every indication other than the open one goes straight to pl_ctrl.
      if (g.event() != g.ptDef->bIndOpen) return to_pl_ctrl(g);
      // The open indication takes the request's place in ptOpenBuf. From here on, that buffer
      // holds what the opened list's end reports.
      g.keep(g.tRec.ptOpenBuf);
      g.go(g.ptDef->eOpened);
      g.run_list(HW_ACTION_OPENED, g.instance_type());
      return;
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case EVENT_CE_HW_RECONNECT:
          // During opening, a reconnect is only noted. The opened list's end starts it later.
          g.keep(g.tRec.ptReconnectBuf);
          *g.tRec.pboReconnectPending = 1;
          return;
        case EVENT_CE_HW_ACTIONS_DONE:
          // ACTIONS_DONE is taken as the open list's end without checking the list id. The whole
          // kept request is copied over the handled buffer, and fpSendOpen then completes and
          // sends that buffer.
          g.take_back(g.tRec.ptOpenBuf);
          g.ptDef->fpSendOpen();
          return;
        default: g.step_list(HW_ACTION_OPEN); return;
      }
    default: g.log_unknown_msg_type(); return;
  }
}

bool hw_line_opened_common(HW_LINE_MSG_TYPE &g) {
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_REQ:
      switch (g.event()) {
        // A repeated open request is completed and sent as it stands. It is not kept, and no list
        // runs.
        case PL_REQ_OPEN: g.ptDef->fpSendOpen(); return true;
        case PL_REQ_CLOSE:
          g.keep(g.tRec.ptCloseBuf);
          g.go(g.ptDef->eClosing);
          g.run_list(HW_ACTION_CLOSE, g.instance_type());
          return true;
        default: HW_LINE_LOG(g, "unknown event<%d>", g.event()); return true;
      }
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case EVENT_CE_HW_RECONNECT:
          // The request is kept so that the reconnect list's end can answer the original
          // requester.
          g.keep(g.tRec.ptReconnectBuf);
          g.start_reconnect();
          return true;
        case EVENT_CE_HW_ACTIONS_DONE:
          // The open indication reaches pl_ctrl first. Only after that does a reconnect noted
          // during opening start.
          g.report(g.tRec.ptOpenBuf);
          if (*g.tRec.pboReconnectPending != 0) g.start_reconnect();
          return true;
        default: g.step_list(HW_ACTION_OPENED); return true;
      }
    // Returning false leaves the program's indications to the controller's own opened state.
    case MSG_CE_PL_XDSL_IND: return false;
    default: g.log_unknown_w_msg_type(); return true;
  }
}

void hw_line_state_reconnect(HW_LINE_MSG_TYPE &g) {
  // An opened list that ends after the reconnect has begun still reports its open indication.
  if (g.late_opened_list_end()) return;
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND: return to_pl_ctrl(g);
    case MSG_CE_HW_COMMON:
      if (g.event() != EVENT_CE_HW_ACTIONS_DONE) return g.step_list(HW_ACTION_RECONNECT);
      // The kept request is answered, not the ACTIONS_DONE in hand. The pending flag is cleared so
      // that the next opened-list end does not start another reconnect.
      g.answer_reconnect(g.tRec.ptReconnectBuf);
      // The VLAN of the base interface may have changed: pl_ctrl learns the interface again.
      hw_common_act_ind_update(g.ptHwCtrl, g.ptHwAttr, static_cast<uint8_t>(*g.tRec.pePlId));
      g.go(g.ptDef->eOpened);
      *g.tRec.pboReconnectPending = 0;
      return;
    default: g.log_unknown_w_msg_type(); return;
  }
}

void hw_line_state_closing(HW_LINE_MSG_TYPE &g) {
  if (g.late_opened_list_end()) return;
  switch (g.wMsgType) {
    case MSG_CE_PL_XDSL_IND:
      if (g.event() != g.ptDef->bIndClosed) return to_pl_ctrl(g);
      // The closed indication takes the close request's place in ptCloseBuf.
      g.keep(g.tRec.ptCloseBuf);
      g.go(g.ptDef->eClosed);
      g.run_list(HW_ACTION_CLOSED, g.instance_type());
      return;
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case EVENT_CE_HW_RECONNECT: g.answer_reconnect(g.ptMsg); return;
        case EVENT_CE_HW_ACTIONS_DONE:
          // The close request always goes to the program as a full copy, whatever boRestoreKept
          // says. pboClosePending is cleared only for controllers that have one.
          g.send_copy(g.tRec.ptCloseBuf, static_cast<uint8_t>(g.ptHwCtrl->eIpcId));
          if (g.tRec.pboClosePending != nullptr) *g.tRec.pboClosePending = 0;
          return;
        default: g.step_list(HW_ACTION_CLOSE); return;
      }
    default: g.log_unknown_msg_type(); return;
  }
}

void hw_line_state_closed(HW_LINE_MSG_TYPE &g) {
  switch (g.wMsgType) {
    case MSG_CE_HW_COMMON:
      switch (g.event()) {
        case EVENT_CE_HW_RECONNECT: g.answer_reconnect(g.ptMsg); return;
        case EVENT_CE_HW_ACTIONS_DONE:
          // fpClosedDone runs before pl_ctrl is told that the line is closed. The line then goes
          // back to idle.
          if (g.ptDef->fpClosedDone != nullptr) g.ptDef->fpClosedDone();
          g.report(g.tRec.ptCloseBuf);
          g.go(g.ptDef->eIdle);
          return;
        default: g.step_list(HW_ACTION_CLOSED); return;
      }
    case MSG_CE_PL_XDSL_IND:
      // Indications for a closed line are either dropped or logged, never forwarded.
      if (g.ptDef->boClosedDropsIndications) return;
      return g.log_unknown_msg_type();
    default: g.log_unknown_msg_type(); return;
  }
}

void hw_line_exec(HW_LINE_MSG_TYPE &g) {
  // The test is on the record slot, not on tRec.pptSm. Without a record, the message stays with
  // hal_ctrl.
  if (*g.ppvHwSpecificMem == nullptr) {
    HW_LINE_LOG(g, "no state machine: wMsgType<%d> dropped", g.wMsgType);
    return;
  }
  adt_sm_exec_state(g.tRec.pptSm);
}

const uint8_t *hw_line_access_profile() {
  // The zeroed array is static, so the returned pointer stays valid after return and is never
  // NULL.
  static const uint8_t none[sizeof(ACCESS_PROFILE_TYPE)] = {};
  const uint8_t *r = hal_selected_access_profile(ptHalAllConf);
  return r != nullptr ? r : none;
}
