// The open/close machine: the states every medium controller has alike, run on the row of the
// controller whose message is in hand.
#include "hal/framework/hw_line_machine.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"

// The process-wide context that hw_line_msg_eval fills for one evaluation and resets to its
// defaults afterwards. The state handlers take no arguments and read the message, controller and
// row from here.
HW_LINE_CONTEXT_TYPE tLineCtx;

namespace {

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr uint8_t HW_RELAY_REQ_A = 16, HW_RELAY_ANS_A = 17, HW_RELAY_REQ_B = 18, HW_RELAY_ANS_B = 19;
// The minor stack of an MVL pair: its line is open, closed, or it reports what changes nothing.
constexpr uint8_t MINOR_OPENED = 8, MINOR_CLOSED = 10, MINOR_NOTICE = 13;
constexpr uint8_t MINOR_STACK_CLASS = 16;  // INTERN_ID
// The state whose handler runs (for the function names in log lines); none outside the states.
constexpr uint32_t NO_STATE = 0xFFFFFFFFu;
// Set by hw_line_state so that function() names the running state's handler. It is NO_STATE at the
// start and end of each evaluation, so log lines written outside a state read "<prefix>_msg_eval".
uint32_t g_state = NO_STATE;

const HW_LINE_DEF_TYPE &def() { return *g.ptDef; }
bool flag(uint32_t f) { return (def().dwFlags & f) != 0; }
HW_LINE_MEM_TYPE &line() { return *g.line(); }

// A message of the minor stack of an MVL pair: its MSG_CC_COMMON or its menu copy of the indication.
uint16_t minor_copy_id() {
  // Without a medium entry for the request id the copy id is 0.
  const PL_MEDIUM_MSGS_TYPE *m = pl_medium_of(def().wReqId);
  return m != nullptr ? m->wMenuCopyId : 0;
}
bool is_minor() {
  // Only the major stack of an MVL pair treats a message as the minor stack's: either a
  // MSG_CC_COMMON or the menu copy of the indication.
  return flag(HW_LINE_MINOR_STACK) && (g.wMsgType == MSG_CC_COMMON || g.wMsgType == minor_copy_id());
}

// What a closing or closed line does not take.
void log_late_other() {
  if (flag(HW_LINE_LATE_WMSGTYPE_TEXT)) {
    HW_LINE_LOG("unknown wMsgType<%d>", g.wMsgType);
  } else {
    HW_LINE_LOG("unknown msg type<%d>", g.wMsgType);
  }
}

// The open request goes to the program: completed by the controller where it has its own send.
void send_open() {
  // Without its own send, the kept request goes to the controller's eIpcId queue, restored or
  // copied as the row says. With its own send, the request is first put back into the handled
  // buffer, where fpSendOpen expects it.
  if (def().fpSendOpen == nullptr) return g.send_kept(line().tOpenBuf, g.ptHwCtrl->eIpcId);
  g.put_back(line().tOpenBuf, g.restores());
  def().fpSendOpen();
}

void send_close() {
  if (def().fpSendClose == nullptr) return g.send_kept(line().tCloseBuf, g.ptHwCtrl->eIpcId);
  g.put_back(line().tCloseBuf, g.restores());
  def().fpSendClose();
}

void report_open() {
  // By now tOpenBuf holds the open indication, which replaced the kept request when it arrived in
  // the opening state.
  g.report(line().tOpenBuf);
  if (def().fpOpenedDone != nullptr) def().fpOpenedDone();
}

// The handled reconnect request is answered at once where the controller serves reconnects.
bool reconnect_answered_at_once() {
  // False leaves the message to the caller, which treats it as a step of the current list.
  if (!flag(HW_LINE_RECONNECT_SERVED) || g.event() != EVENT_CE_HW_RECONNECT) return false;
  g.reply_reconnect();
  return true;
}

void state_idle() {
  if (g.is_req()) {
    if (g.event() != PL_REQ_OPEN) {
      HW_LINE_LOG("unknown event type <%d> in %s", g.event(), msg_name(g.wMsgType));
      return;
    }
    // The request waits here until the open list ends; the opening state's
    // EVENT_CE_HW_ACTIONS_DONE then sends it on.
    g.keep(&line().tOpenBuf);
    line().ePlId = g.msg()->tCtrl.ePhysicLineId;
    if (def().fpOpenRequest != nullptr) def().fpOpenRequest();
    // Both MVL close marks are cleared so a new open cycle starts without an earlier close's
    // marks.
    line().boMinorClosed = 0;
    line().boClosedListDone = 0;
    // The state is entered before the list runs, so the list's step answers reach the opening
    // handler.
    g.enter(HW_LINE_OPENING);
    // The major stack of an MVL pair waits for its minor stack before the open list runs.
    if (!flag(HW_LINE_OPEN_ON_MINOR)) g.run_list(HW_ACTION_OPEN);
    return;
  }
  if (g.is_hw() && (flag(HW_LINE_RECONNECT_SERVED) || flag(HW_LINE_RELAY_WHILE_IDLE))) {
    if (reconnect_answered_at_once()) return;
    if (flag(HW_LINE_RELAY_WHILE_IDLE)) {
      switch (g.event()) {
        case HW_RELAY_REQ_A:
        case HW_RELAY_REQ_B: {
          // The receiver is read big-endian from the message bytes. Ids above MAX_IPC_ID have no
          // queue.
          const uint32_t receiver = get_be32(&g.bytes()[HW_MSG_RECEIVER]);
          if (receiver > MAX_IPC_ID) {
            HW_LINE_LOG("no queue eReceiver<%u>: dropped", receiver);
            return;
          }
          return g.pass_on(receiver);
        }
        case HW_RELAY_ANS_A:
        case HW_RELAY_ANS_B: return hw_common_forward_indication_to_action_required_process(g.pptMsg);
        default: break;
      }
    }
    if (flag(HW_LINE_DSL_TEXTS)) {
      HW_LINE_LOG("unexpected event type <%d> in MSG_CE_HW_COMMON", g.event());
    } else {
      HW_LINE_LOG("unknown event <%d> in MSG_CE_HW_COMMON", g.event());
    }
    return;
  }
  if (flag(HW_LINE_DSL_TEXTS)) {
    HW_LINE_LOG("unknown wMsgType<%d>", g.wMsgType);
  } else {
    HW_LINE_LOG("unknown wMsgType <%d>", g.wMsgType);
  }
}

void state_opening() {
  if (g.is_hw()) {
    // The open list is done: the kept open request goes to the program.
    if (g.event() == EVENT_CE_HW_ACTIONS_DONE) return send_open();
    if (g.event() == EVENT_CE_HW_RECONNECT && flag(HW_LINE_RECONNECT_SERVED)) {
      // Served once the line is open.
      g.keep(&line().tReconnectBuf);
      line().boReconnectPending = 1;
      return;
    }
    // Any other MSG_CE_HW_COMMON here is a step answer of the open list.
    return g.step_list(HW_ACTION_OPEN);
  }
  if (g.is_ind()) {
    if (g.is_open_ind()) {
      // The indication overwrites the kept request and is reported only once the opened list ends.
      g.keep(&line().tOpenBuf);
      g.enter(HW_LINE_OPENED);
      return g.run_list(HW_ACTION_OPENED);
    }
    if (flag(HW_LINE_OPENING_IND_TO_PL)) return g.to_pl_ctrl();
    HW_LINE_LOG("unknown eEvent<%d>", g.event());
    return;
  }
  HW_LINE_LOG("unknown msg type<%d>", g.wMsgType);
}

void state_opened() {
  if (g.is_req()) {
    switch (g.event()) {
      case PL_REQ_OPEN:
        // While open, further open requests go to the program: through the controller's own send,
        // else as they are.
        if (def().fpSendOpen != nullptr) return def().fpSendOpen();
        return g.to_program();
      case PL_REQ_CLOSE:
        // The hook runs before the close request is kept in tCloseBuf.
        if (def().fpCloseRequest != nullptr) def().fpCloseRequest();
        g.keep(&line().tCloseBuf);
        g.enter(HW_LINE_CLOSING);
        return g.run_list(HW_ACTION_CLOSE);
      default: HW_LINE_LOG("unknown event<%d>", g.event()); return;
    }
  }
  if (g.is_hw()) {
    const bool reconnects = flag(HW_LINE_RECONNECT_SERVED);
    switch (g.event()) {
      case EVENT_CE_HW_ACTIONS_DONE:
        report_open();
        // A reconnect remembered while opening starts only after the open indication has gone to
        // pl_ctrl.
        if (reconnects && line().boReconnectPending != 0) g.start_reconnect();
        return;
      case EVENT_CE_HW_RECONNECT:
        if (!reconnects) break;
        g.keep(&line().tReconnectBuf);
        return g.start_reconnect();
      default: break;
    }
    // Without HW_LINE_RECONNECT_SERVED, a reconnect event lands here as one more step answer.
    return g.step_list(HW_ACTION_OPENED);
  }
  if (g.is_ind()) return g.to_pl_ctrl();
  HW_LINE_LOG("unknown wMsgType<%d>", g.wMsgType);
}

void state_reconnect() {
  // The opened list's end can arrive after the move to this state; it is reported first and goes
  // no further.
  if (hw_line_late_opened_list_end()) return;
  if (g.is_ind()) return g.to_pl_ctrl();
  if (g.is_hw()) {
    if (g.event() != EVENT_CE_HW_ACTIONS_DONE) return g.step_list(HW_ACTION_RECONNECT);
    // The answer is made from the reconnect request kept when it arrived.
    g.reply_reconnect(line().tReconnectBuf);
    // The VLAN of the base interface may have changed: pl_ctrl learns the interface again.
    hw_common_act_ind_update(g.ptHwCtrl, g.ptHwAttr, static_cast<uint8_t>(line().ePlId));
    g.enter(HW_LINE_OPENED);
    line().boReconnectPending = 0;
    return;
  }
  HW_LINE_LOG("unknown wMsgType<%d>", g.wMsgType);
}

void state_closing() {
  if (hw_line_late_opened_list_end()) return;
  if (g.is_hw()) {
    if (g.event() == EVENT_CE_HW_ACTIONS_DONE) {
      send_close();
      line().boClosePending = 0;
      return;
    }
    if (reconnect_answered_at_once()) return;
    return g.step_list(HW_ACTION_CLOSE);
  }
  if (g.is_ind()) {
    if (!g.is_closed_ind()) return g.to_pl_ctrl();
    // The closed indication overwrites the kept close request and is reported only when the closed
    // list ends.
    g.keep(&line().tCloseBuf);
    g.enter(HW_LINE_CLOSED);
    return g.run_list(HW_ACTION_CLOSED);
  }
  log_late_other();
}

void closed_to_pl_ctrl() {
  // Sends the kept closed indication and returns to idle with every mark cleared, so the next open
  // starts with none.
  g.report(line().tCloseBuf);
  g.enter(HW_LINE_IDLE);
  line().boReconnectPending = 0;
  line().boClosePending = 0;
  line().boMinorClosed = 0;
  line().boClosedListDone = 0;
}

void state_closed() {
  if (g.is_hw()) {
    if (g.event() == EVENT_CE_HW_ACTIONS_DONE) {
      if (def().fpClosedDone != nullptr) def().fpClosedDone();
      // The major stack of an MVL pair reports the close when its minor stack has closed too.
      if (!flag(HW_LINE_CLOSE_ON_MINOR) || line().boMinorClosed != 0) return closed_to_pl_ctrl();
      line().boClosedListDone = 1;
      return;
    }
    if (reconnect_answered_at_once()) return;
    return g.step_list(HW_ACTION_CLOSED);
  }
  // With HW_LINE_CLOSED_DROPS_IND an indication is dropped without a word; any other message is
  // logged.
  if (g.is_ind() && flag(HW_LINE_CLOSED_DROPS_IND)) return;
  log_late_other();
}

// What the minor stack of an MVL pair says, whatever the state.
void minor_stack(HW_LINE_ROLE_TYPE role) {
  if (g.wMsgType != MSG_CC_COMMON) {
    // The menu copy of the indication: without fpMinorInd it is taken without a word.
    if (def().fpMinorInd != nullptr) def().fpMinorInd();
    return;
  }
  switch (g.event()) {
    case MINOR_OPENED:
      // The open list waits for this event only in the opening role. It runs with instance type
      // MINOR_STACK_CLASS.
      if (flag(HW_LINE_OPEN_ON_MINOR) && role == HW_LINE_OPENING) g.run_list(HW_ACTION_OPEN, MINOR_STACK_CLASS);
      return;
    case MINOR_CLOSED:
      // Event 10 counts only in the closing or closed role of a row with HW_LINE_CLOSE_ON_MINOR.
      if (!flag(HW_LINE_CLOSE_ON_MINOR) || (role != HW_LINE_CLOSING && role != HW_LINE_CLOSED)) return;
      // The close waits for the closed list.
      if (role == HW_LINE_CLOSED && line().boClosedListDone != 0) return closed_to_pl_ctrl();
      // In the closing role, or before the closed list is done, the close is only marked;
      // state_closed reports it at the list's end.
      line().boMinorClosed = 1;
      return;
    case MINOR_NOTICE: return;
    default: HW_LINE_LOG("unexpected event < %d > from minor MVL-stack!", g.event()); return;
  }
}

// Every state of every row runs here: the controller's own handler first, then the role's.
void hw_line_state(uint32_t id) {
  // A missing row or message, or a state id beyond the row's states, runs nothing.
  if (g.ptDef == nullptr || g.pptMsg == nullptr || *g.pptMsg == nullptr || id >= def().bNofStates) return;
  const HW_LINE_STATE_TYPE &s = def().ptStates[id];
  g_state = id;
  // The controller's own handler goes first; when it returns true, the role does nothing.
  if (s.fpOwn != nullptr && s.fpOwn()) return;
  // The own handler may have left the message pointer null without returning true; then nothing
  // more runs.
  if (*g.pptMsg == nullptr) return;
  // Minor stack messages take precedence over the role, HW_LINE_OWN included.
  if (is_minor()) return minor_stack(s.eRole);
  switch (s.eRole) {
    case HW_LINE_IDLE: return state_idle();
    case HW_LINE_OPENING: return state_opening();
    case HW_LINE_OPENED: return state_opened();
    case HW_LINE_RECONNECT: return state_reconnect();
    case HW_LINE_CLOSING: return state_closing();
    case HW_LINE_CLOSED: return state_closed();
    case HW_LINE_OWN: return;
  }
}

// Without HW_LINE_EVERY_TYPE, only the request, the indication, MSG_CE_HW_COMMON and the minor
// stack's messages reach the machine.
bool accepted() { return flag(HW_LINE_EVERY_TYPE) || g.is_req() || g.is_ind() || g.is_hw() || is_minor(); }

}  // namespace

uint32_t HW_LINE_CONTEXT_TYPE::state_of(HW_LINE_ROLE_TYPE eRole) const {
  // Searches in id order, so the first state with the role wins.
  for (uint8_t i = 0; i < ptDef->bNofStates; ++i) {
    if (ptDef->ptStates[i].eRole == eRole) return i;
  }
  return HW_LINE_NO_STATE;
}

void HW_LINE_CONTEXT_TYPE::enter(HW_LINE_ROLE_TYPE eRole) const {
  const uint32_t id = state_of(eRole);
  // With no state of that role the machine stays in its current state.
  if (id != HW_LINE_NO_STATE) HW_CTRL_CONTEXT_TYPE::go(id);
}

void HW_LINE_CONTEXT_TYPE::start_reconnect() const {
  enter(HW_LINE_RECONNECT);
  // If the row has no reconnect state, the list still runs, in the current state. Its items get
  // instance type HW_INST_PL.
  run_list(HW_ACTION_RECONNECT, HW_INST_PL);
}

uint16_t HW_LINE_CONTEXT_TYPE::line_ind_id() const {
  // With one medium the indication id is always wIndId.
  if (ptDef->wIndIdAlt == 0) return ptDef->wIndId;
  const uint16_t kept = msg_type(&line()->tOpenBuf);
  // The kept open buffer tells the medium. For example, if it holds wReqIdAlt (the request, still
  // kept) or wIndIdAlt (the indication, kept later), the second medium's id is returned.
  return kept == ptDef->wReqIdAlt || kept == ptDef->wIndIdAlt ? ptDef->wIndIdAlt : ptDef->wIndId;
}

void HW_LINE_CONTEXT_TYPE::send_own_ind(uint8_t bType, uint8_t bValue, uint32_t dest) const {
  const uint16_t id = line_ind_id();
  const PL_MEDIUM_MSGS_TYPE *medium = pl_medium_of(id);
  // The body length comes from the medium's menu copy; without a medium entry it is 2, just room
  // for the type and the value.
  LX_MSG_TYPE *m = create_msg(id, medium != nullptr ? medium->wMenuCopyBody : 2);
  if (m == nullptr) return;
  // The line id from the open request becomes both the instance and the physical line of the
  // made-up indication.
  const uint8_t pl = static_cast<uint8_t>(line()->ePlId);
  m->tCtrl.bMsgTypeId = HW_INST_PL;
  m->tCtrl.bInstId = pl;
  m->tCtrl.ePhysicLineId = pl;
  m->abBody[0] = bType;
  m->abBody[1] = bValue;
  hw_ctrl_send(dest, &m);
  release_msg(&m);
}

namespace {

// The handled indication is the open (closed) one: of its own medium where the controller serves
// two, else the first or the second line's of the one medium.
bool is_ind_of(const HW_LINE_CONTEXT_TYPE &c, uint8_t first, uint8_t alt) {
  if (!c.is_ind()) return false;
  // With two media, the handled message's own medium chooses the value: wIndIdAlt compares against
  // alt, wIndId against first.
  if (c.ptDef->wIndIdAlt != 0) return c.event() == (c.wMsgType == c.ptDef->wIndIdAlt ? alt : first);
  // With one medium, either line's value matches; alt counts only when it is not HW_LINE_NO_IND.
  return c.event() == first || (alt != HW_LINE_NO_IND && c.event() == alt);
}

}  // namespace

void hw_line_answer_open() {
  const HW_LINE_DEF_TYPE *d = g.ptDef;
  // The open value of the medium the line opened: the alternate one only when line_ind_id gives
  // wIndIdAlt.
  g.send_own_ind(d->wIndIdAlt != 0 && g.line_ind_id() == d->wIndIdAlt ? d->bIndOpenAlt : d->bIndOpen);
}

void hw_line_answer_close() {
  const HW_LINE_DEF_TYPE *d = g.ptDef;
  g.send_own_ind(d->wIndIdAlt != 0 && g.line_ind_id() == d->wIndIdAlt ? d->bIndClosedAlt : d->bIndClosed);
}

bool HW_LINE_CONTEXT_TYPE::is_open_ind() const { return is_ind_of(*this, ptDef->bIndOpen, ptDef->bIndOpenAlt); }

bool HW_LINE_CONTEXT_TYPE::is_closed_ind() const { return is_ind_of(*this, ptDef->bIndClosed, ptDef->bIndClosedAlt); }

const char *HW_LINE_CONTEXT_TYPE::function() const {
  // A static buffer: each call overwrites the name the previous call returned.
  static char name[64];
  const char *prefix = ptDef != nullptr ? ptDef->pcFunctions : "hw_line";
  if (ptDef == nullptr || g_state >= ptDef->bNofStates) {
    snprintf(name, sizeof name, "%s_msg_eval", prefix);
    return name;
  }
  // The state's handler: "<prefix>_state_<name after STATE_ in lower case>".
  const char *state = ptDef->ptStates[g_state].pcName;
  // For example, a state named "ETH_STATE_OPENED" with prefix "eth" gives "eth_state_opened". A
  // name without "STATE_" is used whole.
  const char *tail = strstr(state, "STATE_");
  tail = tail != nullptr ? tail + 6 : state;
  int n = snprintf(name, sizeof name, "%s_state_", prefix);
  // Copying stops one byte short of the buffer's end, leaving room for the terminator, so long
  // names are cut.
  for (; *tail != '\0' && n < static_cast<int>(sizeof name) - 1; ++tail, ++n) {
    name[n] = static_cast<char>(tolower(static_cast<unsigned char>(*tail)));
  }
  name[n] = '\0';
  return name;
}

bool hw_line_late_opened_list_end() {
  // True only for an EVENT_CE_HW_ACTIONS_DONE whose list id byte names the opened list.
  if (!g.is_hw() || g.event() != EVENT_CE_HW_ACTIONS_DONE || g.bytes()[HW_MSG_LIST_ID] != HW_ACTION_OPENED) return false;
  report_open();
  return true;
}

void hw_line_msg_eval(const HW_LINE_DEF_TYPE *d, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE **m) {
  if (m == nullptr || *m == nullptr) return;
  // The row is set after set(). The whole context is reset at the end, so no later call sees this
  // message.
  tLineCtx.set(r, a, pm, m);
  tLineCtx.ptDef = d;
  g_state = NO_STATE;
  // When fpPreEval takes the message, the machine does not run.
  if (d->fpPreEval != nullptr && d->fpPreEval()) {
    // The controller's own message.
  } else if (!accepted()) {
    HW_LINE_LOG("unknown msg type<%d>", g.wMsgType);
  } else if (*pm == nullptr) {
    // Without its record (the start failed or has not run) there is no machine.
    HW_LINE_LOG("no state machine: wMsgType<%d> dropped", g.wMsgType);
  } else if (is_minor() && g.wMsgType == MSG_CC_COMMON && (*m)->tCtrl.bMsgTypeId != MINOR_STACK_CLASS) {
    HW_LINE_LOG("unexpected MSG_CC_COMMON from this MVL-stack!");
  } else {
    // Runs the current state's entry, which hw_line_start set to hw_line_state for every state.
    adt_sm_exec_state(&line().ptSm);
  }
  tLineCtx = HW_LINE_CONTEXT_TYPE{};
  g_state = NO_STATE;
}

void hw_line_start(const HW_LINE_DEF_TYPE *d, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm) {
  ADT_SM_STATE_DEF_TYPE states[16];
  // At most 16 states are registered; later rows of the state table go unused.
  const uint32_t n = d->bNofStates < 16 ? d->bNofStates : 16;
  // Each state's id is its index in the row, which state_of and hw_line_state rely on.
  for (uint32_t i = 0; i < n; ++i) states[i] = {i, d->ptStates[i].pcName, hw_line_state};
  char function[48];
  snprintf(function, sizeof function, "%s_start", d->pcFunctions);
  void *mem = hw_ctrl_start_machine(d->pcLogPrefix, function, r, a, pm, d->dwMemSize, states, n);
  // fpStarted runs only when the start returned a record.
  if (mem != nullptr && d->fpStarted != nullptr) d->fpStarted(mem);
}

void hw_line_term(const HW_LINE_DEF_TYPE *d, HW_CTRL_TYPE *r) {
  // Without fpSendReq the default end is used. Otherwise the medium's request carries
  // bTerminateEvent to the controller's own queue and instance.
  if (d->fpSendReq == nullptr) return hw_common_hwctrl_method_default_term(r);
  d->fpSendReq(static_cast<uint8_t>(r->eIpcId), r->bInstId, d->bTerminateEvent);
}

void hw_line_stop(const HW_LINE_DEF_TYPE *d, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm) {
  // The hook runs only while a record exists, before the stop frees it.
  if (*pm != nullptr && d->fpStopping != nullptr) d->fpStopping(d, r, *pm);
  hw_ctrl_stop_machine(r, a, pm);
}

const uint8_t *hw_line_access_profile() {
  // Zeros of the profile's size, so a caller always gets a record to read.
  static const uint8_t none[sizeof(ACCESS_PROFILE_TYPE)] = {};
  const uint8_t *r = hal_selected_access_profile(ptHalAllConf);
  return r != nullptr ? r : none;
}
