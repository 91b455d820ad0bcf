// What the states of an instance and the port callbacks have in common: the reports to the users
// and to the menu, link loss, closing and release of the line, activation, the deferred requests
// and the instance timer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/line_context.h"
#include "phys/source/pl_ctrl.h"
#include "phys/source/pl_inst.h"

namespace {

// Origin number and source name that pl_inst_expiry_report passes with every timer-expiry system
// error.
constexpr uint8_t PL_SYSTEM_ERROR_ORIGIN = 66;
constexpr const char *PL_SOURCE_FILE = "source/pl_ctrl";

// Indexed by PL_TIMER_TYPE, so the order must follow that enum; pl_timer_name maps any kind from
// PL_TIMER_MAX upward to "PL_TIMER_UNKNOWN".
const char *const TIMER_NAMES[PL_TIMER_MAX] = {"PL_TIMER_IFACE_START", "PL_TIMER_IFACE_OPEN", "PL_TIMER_IFACE_CLOSE",
                                               "PL_TIMER_IFACE_TERM"};

// The line id doubles as the slot index of a1ptPlInst and as the line byte of messages and timer
// handles, hence the narrowing to one byte.
uint8_t line_of(const PL_INST_TYPE *inst) { return static_cast<uint8_t>(inst->ePhysicLineId); }

// The control block of a report to one user: the request's bytes 4 to 9 and 12, the user's number,
// the line, pl_ctrl as sender and the upper process as receiver.
LX_MSG_CTRL_TYPE report_ctrl(PL_CTX_TYPE &ctx, const LX_MSG_TYPE *from, uint8_t vl) {
  // Starts from the request's whole control block so the fields not overwritten below carry over
  // into the report.
  LX_MSG_CTRL_TYPE c = from->tCtrl;
  c.bInstNr = vl;
  c.ePhysicLineId = line_of(ctx.ptPlInst);
  c.eSender = IPC_PL_CTRL;
  c.eReceiver = static_cast<uint8_t>(ctx.ptPlInstMvlSettings->eUpperIpcId);
  return c;
}

void send_report(PL_CTX_TYPE &ctx, uint8_t event, const LX_MSG_TYPE *from, uint8_t vl, const uint8_t *u) {
  const LX_MSG_CTRL_TYPE c = report_ctrl(ctx, from, vl);
  send_cc_common_with_union(event, static_cast<uint8_t>(ctx.ptPlInstMvlSettings->eUpperIpcId), &c, u);
}

// The union is zeroed and only the three bytes of tLineInfo (access, then the big-endian platform)
// are copied in, so the rest of the union reads as zero.
void send_line_info(PL_CTX_TYPE &ctx, const LX_MSG_TYPE *from, uint8_t vl) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &ctx.ptPlInst->tLineInfo, sizeof ctx.ptPlInst->tLineInfo);
  send_report(ctx, PL_EV_LINE_INFO, from, vl, u);
}

// Byte 4 is inverted from boLineLost: a line that was not lost gives 1, a lost one 0; byte 5
// copies boRemoved.
void fill_failure(PL_CTX_TYPE &ctx, uint8_t *u) {
  memset(u, 0, CC_COMMON_UNION_SIZE);
  u[PL_FAIL_NOT_LOST_AT] = ctx.ptPlInst->boLineLost == 0 ? 1 : 0;
  u[PL_FAIL_REMOVED_AT] = ctx.ptPlInst->boRemoved;
}

// Moves every user in state from to state to; pl_inst_link_down and pl_inst_release depend on this
// to pick who gets a report.
void users_move(PL_CTX_TYPE &ctx, uint32_t from, uint32_t to) {
  for (uint32_t &u : ctx.ptPlInst->a1eVlUser) {
    if (u == from) u = to;
  }
}

// A timer counts as running only when its first id byte and its sequence are both nonzero.
bool timer_runs(const TIMER_HANDLE_TYPE &t) { return t.abId[0] != 0 && t.dwSeq.get() != 0; }

}  // namespace

// Each list element holds a message pointer, so the message is released before its node is
// deleted; afterwards the slot is empty and inst must not be touched again.
void pl_inst_free(PL_INST_TYPE *inst) {
  while (adt_ddllist_length(&inst->ptDeferredMsgs) > 0) {
    adt_ddllist_first(&inst->ptDeferredMsgs);
    release_msg(static_cast<LX_MSG_TYPE **>(adt_ddllist_value(&inst->ptDeferredMsgs)));
    adt_ddllist_delete(&inst->ptDeferredMsgs);
  }
  adt_ddllist_free(&inst->ptDeferredMsgs);
  adt_sm_free(&inst->ptSm);
  a1ptPlInst[inst->ePhysicLineId] = nullptr;
  free(inst);
}

const char *pl_timer_name(uint8_t kind) { return kind < PL_TIMER_MAX ? TIMER_NAMES[kind] : "PL_TIMER_UNKNOWN"; }

// Counts users in REQUESTED, ANSWERED or FAILING; for example users {ANSWERED, LEAVING, NONE,
// REQUESTED} give 2.
unsigned pl_inst_users_active(const PL_CTX_TYPE &ctx) {
  unsigned n = 0;
  for (uint32_t u : ctx.ptPlInst->a1eVlUser) {
    if (u != PL_USER_NONE && u != PL_USER_LEAVING) ++n;
  }
  return n;
}

void pl_inst_send_msg_mc_ind(PL_CTX_TYPE &ctx, uint8_t code) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  // Under the hardware-basis access or with boMvl set, the menu gets no indications and eLastMcInd
  // stays as it was.
  if (pl_common_selected_access() == AP_ACCESS_HW_BASIS || ctx.ptPlInstMvlSettings->boMvl != 0) return;
  // TAKEN is suppressed while the last code is below RELEASED (0 to 4), so it goes out again only
  // after RELEASED, CONFIRMED or NONE_YET; any other code is dropped only when it equals the last
  // one sent.
  const bool repeated = code == PL_MC_IND_TAKEN ? inst->eLastMcInd < PL_MC_IND_RELEASED : code == inst->eLastMcInd;
  if (repeated) return;
  LX_MSG_TYPE *m = create_msg(MSG_MC_IND, PL_MC_IND_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = static_cast<uint8_t>(ctx.ptPlInstMvlSettings->eUpperMsgTypeId);
  m->tCtrl.bInstId = line_of(inst);
  m->tCtrl.bSvcId = PL_TYPE_NONE;
  m->tCtrl.ePhysicLineId = line_of(inst);
  m->tCtrl.eSender = IPC_PL_CTRL;
  m->tCtrl.eReceiver = static_cast<uint8_t>(ctx.ptPlInstMvlSettings->eUpperIpcId);
  m->abBody[0] = code;
  // RELEASED carries the close kind: 1 when the deactivation asked for a close, otherwise 2.
  if (code == PL_MC_IND_RELEASED) msg_bytes(m)[PL_MC_IND_CLOSE_KIND_AT] = inst->boCloseOnDeact != 0 ? 1 : 2;
  // A failed send releases the message, yet eLastMcInd is still updated to this code.
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
  inst->eLastMcInd = code;
}

// Each event reaches only users in one state: ACTIVATED to REQUESTED (line info first), HW_UPDATE
// and DEACTIVATED to ANSWERED, FAILED to FAILING. User states are left unchanged here. An unknown
// event is logged once and ends the loop.
void pl_inst_send_msg_cc_ind_all(PL_CTX_TYPE &ctx, uint8_t event) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  uint8_t u[CC_COMMON_UNION_SIZE];
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    const uint32_t user = inst->a1eVlUser[vl];
    switch (event) {
      case PL_EV_ACTIVATED:
        if (user != PL_USER_REQUESTED) break;
        send_line_info(ctx, &inst->tActReq, vl);
        send_report(ctx, PL_EV_ACTIVATED, &inst->tActReq, vl, inst->tHwData);
        break;
      case PL_EV_HW_UPDATE:
        if (user == PL_USER_ANSWERED) send_report(ctx, PL_EV_HW_UPDATE, &inst->tActReq, vl, inst->tHwData);
        break;
      case PL_EV_FAILED:
        if (user != PL_USER_FAILING) break;
        fill_failure(ctx, u);
        send_report(ctx, PL_EV_FAILED, &inst->tActReq, vl, u);
        break;
      case PL_EV_DEACTIVATED:
        if (user != PL_USER_ANSWERED) break;
        memset(u, 0, sizeof u);
        send_report(ctx, PL_EV_DEACTIVATED, &inst->tDeactReq, vl, u);
        break;
      default:
        PL_LOG(ctx, "Unknown event: %d", event);
        return;
    }
  }
}

// Answers just the user of the message in hand; DEACTIVATED is addressed to the user number of the
// kept deactivation request, not to ctx.bPlVlNr.
void pl_inst_send_msg_cc_ind(PL_CTX_TYPE &ctx, uint8_t event) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  switch (event) {
    case PL_EV_ACTIVATED:
      send_line_info(ctx, ctx.ptPlMsg, ctx.bPlVlNr);
      send_report(ctx, PL_EV_ACTIVATED, ctx.ptPlMsg, ctx.bPlVlNr, inst->tHwData);
      return;
    case PL_EV_DEACTIVATED:
      send_report(ctx, PL_EV_DEACTIVATED, ctx.ptPlMsg, inst->tDeactReq.tCtrl.bInstNr, inst->tHwData);
      return;
    case PL_EV_FAILED:
      send_report(ctx, PL_EV_FAILED, ctx.ptPlMsg, ctx.bPlVlNr, inst->tHwData);
      return;
    default:
      PL_LOG(ctx, "Unknown event: %d", event);
  }
}

// Built from scratch rather than from a kept request; the user gets the current down and up rates.
void pl_inst_send_cc_info(PL_CTX_TYPE &ctx, uint8_t vl) {
  const uint8_t line = line_of(ctx.ptPlInst);
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = PHYSIC_LINE_ID;
  c.bInstId = line;
  c.bInstNr = vl;
  c.ePhysicLineId = line;
  c.eSender = IPC_PL_CTRL;
  c.eReceiver = static_cast<uint8_t>(ctx.ptPlInstMvlSettings->eUpperIpcId);
  const PL_RATES_TYPE rates{ctx.ptPlInst->tRateDown, ctx.ptPlInst->tRateUp};
  send_cc_common_info_with_union(PL_CC_INFO_RATES, static_cast<uint8_t>(ctx.ptPlInstMvlSettings->eUpperIpcId), &c,
                                 &rates);
}

// Rates become unknown, then the REQUESTED and ANSWERED users are moved to FAILING so each gets
// exactly one FAILED report, after which the failing ones count as ANSWERED and the line waits in
// ABORTING for their deactivations.
void pl_inst_link_down(PL_CTX_TYPE &ctx) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  convert_qword_to_prefix_style_bitrate(PL_UNKNOWN_RATE, &inst->tRateDown);
  convert_qword_to_prefix_style_bitrate(PL_UNKNOWN_RATE, &inst->tRateUp);
  inst->eLinkState = PL_LINK_STATE_DOWN;
  pl_inst_send_msg_mc_ind(ctx, PL_MC_IND_DOWN);
  users_move(ctx, PL_USER_REQUESTED, PL_USER_FAILING);
  users_move(ctx, PL_USER_ANSWERED, PL_USER_FAILING);
  pl_inst_send_msg_cc_ind_all(ctx, PL_EV_FAILED);
  users_move(ctx, PL_USER_REQUESTED, PL_USER_ANSWERED);
  users_move(ctx, PL_USER_FAILING, PL_USER_ANSWERED);
  pl_inst_set_state(ctx, PL_STATE_ABORTING);
}

void pl_inst_close(PL_CTX_TYPE &ctx) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  // Read from the kept deactivation request, so tDeactReq must hold the request being handled.
  inst->boCloseOnDeact = msg_bytes(&inst->tDeactReq)[PL_DEACT_CLOSE_AT];
  const uint8_t line = line_of(inst);
  // In router mode eth0 and eth2..eth4 are closed even when the link is gone.
  const bool router_eth = line == PL_ETH0 || line == PL_ETH2 || line == PL_ETH3 || line == PL_ETH4;
  // Example: no close asked, line lost, eth1 in router mode: the instance is released at once
  // without closing the port. The same case on eth2 in router mode still closes the port.
  if (inst->boCloseOnDeact == 0 && inst->boLineLost != 0 && (!router_mode_is_configured() || !router_eth)) {
    pl_inst_release(ctx);
    return;
  }
  pl_inst_send_msg_mc_ind(ctx, PL_MC_IND_CLOSING);
  // The close timer guards the wait in STOPPING for the port's deactivated event.
  pl_inst_restart_timer(ctx, PL_TIMER_IFACE_CLOSE);
  pl_inst_set_state(ctx, PL_STATE_STOPPING);
  pl_inst_port_close(ctx);
}

void pl_inst_release(PL_CTX_TYPE &ctx) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  // LEAVING users, and REQUESTED ones if the link never reported a state, become ANSWERED so the
  // DEACTIVATED round reaches them.
  users_move(ctx, PL_USER_LEAVING, PL_USER_ANSWERED);
  if (inst->eLinkState == PL_LINK_NONE) users_move(ctx, PL_USER_REQUESTED, PL_USER_ANSWERED);
  pl_inst_send_msg_cc_ind_all(ctx, PL_EV_DEACTIVATED);
  pl_inst_set_state(ctx, PL_STATE_IDLE);
  // A timer left running would come back to a fresh instance of the line.
  pl_inst_stop_timer(ctx);
  pl_inst_free(inst);
  // On return the context has no instance; callers must check ctx.ptPlInst before using it.
  ctx.ptPlInst = nullptr;
}

void pl_inst_deactivation_request(PL_CTX_TYPE &ctx) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  memcpy(&inst->tDeactReq, ctx.ptPlMsg, sizeof(LX_MSG_TYPE));
  // With the abort flag the machine is run again on the same message, now in ABORTING, where
  // aborting_deactivate handles it.
  if (msg_bytes(ctx.ptPlMsg)[PL_DEACT_ABORT_AT] != 0) {
    pl_inst_set_state(ctx, PL_STATE_ABORTING);
    line_run(ctx, &inst->ptSm);
    return;
  }
  // The last active user closes the line; with two or more, this user is answered and dropped, and
  // the line stays up for the rest.
  if (pl_inst_users_active(ctx) < 2) {
    pl_inst_close(ctx);
    return;
  }
  pl_inst_send_msg_cc_ind(ctx, PL_EV_DEACTIVATED);
  inst->a1eVlUser[ctx.bPlVlNr] = PL_USER_NONE;
}

void pl_inst_activate(PL_CTX_TYPE &ctx) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  // The current buffer (the request itself or the menu's confirmation) carries the kept request
  // to hal_ctrl.
  memcpy(ctx.ptPlMsg, &inst->tActReq, sizeof(LX_MSG_TYPE));
  // The kept request is copied over the current buffer first, and that buffer is then what goes to
  // hal_ctrl with the line id set.
  pl_inst_send_msg_mc_ind(ctx, PL_MC_IND_STARTED);
  pl_inst_set_state(ctx, PL_STATE_ACTIVATING_P1);
  pl_inst_port_start(ctx);
  pl_inst_restart_timer(ctx, PL_TIMER_IFACE_START);
  ctx.ptPlMsg->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  ctx.ptPlMsg->tCtrl.ePhysicLineId = line_of(inst);
  __snd_msg(IPC_HAL_CTRL, &ctx.ptPlMsg, 1);
}

void pl_inst_defer_msg(PL_CTX_TYPE &ctx) {
  // Only the pointer is stored; clearing ctx.ptPlMsg hands ownership to the list so the caller
  // does not release the message.
  adt_ddllist_push(&ctx.ptPlInst->ptDeferredMsgs, &ctx.ptPlMsg, sizeof ctx.ptPlMsg);
  ctx.ptPlMsg = nullptr;
}

void pl_inst_replay_deferred(PL_CTX_TYPE &ctx) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  const uint8_t line = line_of(inst);
  // The deferred messages are handled one after another in a context of their own, which starts as
  // this one; this one is the same afterwards but for its instance.
  PL_CTX_TYPE replay = ctx;
  // A replayed request may release the instance, and its deferred messages with it.
  while (a1ptPlInst[line] == inst && adt_ddllist_length(&inst->ptDeferredMsgs) > 0) {
    adt_ddllist_first(&inst->ptDeferredMsgs);
    replay.ptPlMsg = *static_cast<LX_MSG_TYPE **>(adt_ddllist_value(&inst->ptDeferredMsgs));
    adt_ddllist_delete(&inst->ptDeferredMsgs);
    pl_message_evaluation(replay);
    release_msg(&replay.ptPlMsg);
  }
  // The caller's context keeps the instance only if it survived the replay, otherwise it is left
  // with none.
  ctx.ptPlInst = a1ptPlInst[line] == inst ? inst : nullptr;
  if (ctx.ptPlInst != nullptr) ctx.ptPlInstMvlSettings = &ctx.ptPlInst->tUpper;
}

void pl_inst_forward_cmd(PL_CTX_TYPE &ctx) {
  // The command body goes to hal_ctrl unchanged, with pl_ctrl's id in bInstId.
  LX_MSG_TYPE *m = create_msg(MSG_CE_CMD, PL_CE_CMD_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.bInstId = IPC_PL_CTRL;
  m->tCtrl.ePhysicLineId = line_of(ctx.ptPlInst);
  memcpy(m->abBody, ctx.ptPlMsg->abBody, PL_CE_CMD_BODY);
  if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
}

void pl_inst_stop_timer(PL_CTX_TYPE &ctx) {
  if (timer_runs(ctx.ptPlInst->tTimer)) stop_timer(&ctx.ptPlInst->tTimer);
}

void pl_inst_restart_timer(PL_CTX_TYPE &ctx, uint8_t kind) {
  PL_INST_TYPE *inst = ctx.ptPlInst;
  TIMER_HANDLE_TYPE &t = inst->tTimer;
  // A previously armed timer is stopped first; a zero timeout then leaves the instance without a
  // timer.
  if (t.abId[0] != 0) stop_timer(&t);
  if (inst->dwIfaceTimeout == 0) return;
  // Handle bytes: id base, line, 0, kind; pl_inst_expiry_report reads byte 0 and byte 3 back, so
  // kind 1 is logged as PL_TIMER_IFACE_OPEN.
  t.abId[0] = inst->bTimerIdBase;
  t.abId[1] = line_of(inst);
  t.abId[2] = 0;
  t.abId[3] = kind;
  start_timer(&t, inst->dwIfaceTimeout);
}

void pl_inst_expiry_report(PL_CTX_TYPE &ctx) {
  PL_LOG(ctx, "MSG_EXPIRY, you may enable PL_TIMER_DEBUG for a complete timer trace");
  // The expired handle's bytes follow the message header; a zero first byte makes the expiry
  // silent apart from the first log line.
  const uint8_t *h = &msg_bytes(ctx.ptPlMsg)[LX_MSG_HEADER_SIZE];
  if (h[0] == 0) return;
  char text[MC_SYSTEM_ERROR_TEXT_MAX + 2];
  snprintf(text, sizeof text, "PL: TimerId<%d><%s> expired", h[0], pl_timer_name(h[3]));
  PL_LOG(ctx, "TimerId<%d><%s> expired", h[0], pl_timer_name(h[3]));
  PL_LOG(ctx, "send_mc_system_error()");
  __send_mc_system_error(1, PL_SYSTEM_ERROR_ORIGIN, 0, line_of(ctx.ptPlInst), PL_SOURCE_FILE, __LINE__, text);
}

uint8_t pl_inst_try_access_default_set(uint8_t line) {
  const ACCESS_PROFILE_TYPE *ap = pl_common_access_profile();
  const bool eth_port = (line >= PL_ETH0 && line <= PL_ETH4) || line == PL_ETH5 || line == PL_LAN_TEST ||
                        line == PL_LAN4 || line == PL_ETH_SFP3;
  // Modes 1, 2, 4 and 5 give the Ethernet lines and WLAN the Ethernet access, mode 7 only eth1 to
  // eth4; all other lines and modes keep the profile's access.
  switch (ap->tSettings.bMode) {
    case 1: case 2: case 4: case 5:
      if (eth_port) return AP_ACCESS_ETH;
      if (line == PL_WLAN) {
        PL_LINE_LOG(line, "set AP_ACCESS_WLAN if PL_WLAN used as client");
        return AP_ACCESS_ETH;
      }
      return ap->bAccess;
    case 7:
      return line >= PL_ETH1 && line <= PL_ETH4 ? static_cast<uint8_t>(AP_ACCESS_ETH) : ap->bAccess;
    default:
      return ap->bAccess;
  }
}

namespace {

// A line without port (9, 31, 32, 35) has no operations to call.
template <class Op>
bool port_has(PL_CTX_TYPE &ctx, Op op, const char *what) {
  if (op != nullptr) return true;
  PL_LOG(ctx, "no port for LX_PL_TYPE <%u>: %s not called", ctx.ptPlInst->ePhysicLineId, what);
  return false;
}

}  // namespace

void pl_inst_port_start(PL_CTX_TYPE &ctx) {
  if (port_has(ctx, ctx.ptPlInst->fpStart, "start")) ctx.ptPlInst->fpStart(line_of(ctx.ptPlInst));
}

void pl_inst_port_open(PL_CTX_TYPE &ctx) {
  if (port_has(ctx, ctx.ptPlInst->fpOpen, "open")) ctx.ptPlInst->fpOpen(line_of(ctx.ptPlInst));
}

void pl_inst_port_close(PL_CTX_TYPE &ctx) {
  if (port_has(ctx, ctx.ptPlInst->fpClose, "close")) ctx.ptPlInst->fpClose(line_of(ctx.ptPlInst));
}

void pl_inst_port_ind(PL_CTX_TYPE &ctx) {
  if (port_has(ctx, ctx.ptPlInst->fpInd, "ind")) {
    // The indication's body, starting after the header, is passed with its length.
    ctx.ptPlInst->fpInd(ctx, line_of(ctx.ptPlInst), &msg_bytes(ctx.ptPlMsg)[LX_MSG_HEADER_SIZE],
                        msg_body_length(ctx.ptPlMsg));
  }
}
