// The seven states of a physical-line instance. A state is a table of what it takes: a row per
// message type, and for MSG_CC_COMMON and MSG_CC_CONF a row per event; one routine runs a state's
// table on the message in hand of the line context (read by pl_message_evaluation) for its
// instance.
#include <cstring>

#include "common_lib/line_context.h"
#include "common_lib/state_table.h"
#include "phys/source/pl_ctrl.h"
#include "phys/source/pl_inst.h"

namespace {

bool is_ind(const PL_CTX_TYPE &c) {
  const PL_MEDIUM_MSGS_TYPE *m = pl_medium_of(c.wPlMsgType);
  return m != nullptr && m->wIndId == c.wPlMsgType;
}

void unknown_event(PL_CTX_TYPE &c) { PL_LOG(c, "rcvd unknown event <%d>", c.bPlEvent); }
void unknown_type(PL_CTX_TYPE &c) { PL_LOG(c, "unknown msg type <%d>", c.wPlMsgType); }

// The port's indications, and in the states that watch the timer its expiry; anything else is
// unknown to the state.
void ind_or_unknown(PL_CTX_TYPE &c) {
  if (is_ind(c)) {
    pl_inst_port_ind(c);
  } else {
    unknown_type(c);
  }
}
void expiry_ind_or_unknown(PL_CTX_TYPE &c) {
  if (c.wPlMsgType == MSG_EXPIRY) {
    pl_inst_expiry_report(c);
  } else {
    ind_or_unknown(c);
  }
}

void set_user(PL_CTX_TYPE &c, uint32_t state) { c.ptPlInst->a1eVlUser[c.bPlVlNr] = state; }
void add_user(PL_CTX_TYPE &c) { set_user(c, PL_USER_REQUESTED); }

// hal_ctrl's hardware data of event 8.
void keep_hw_data(PL_CTX_TYPE &c) {
  memcpy(c.ptPlInst->tHwData, &c.ptPlMsg->abBody[1], sizeof c.ptPlInst->tHwData);
  c.ptPlInst->boHwData = 1;
}

// Hardware ready: the data is kept and the port opened.
void hw_ready(PL_CTX_TYPE &c) {
  keep_hw_data(c);
  pl_inst_port_open(c);
  pl_inst_restart_timer(c, PL_TIMER_IFACE_OPEN);
}

// ---- the steps of the states ----

void idle_activate(PL_CTX_TYPE &c) {
  PL_INST_TYPE *inst = c.ptPlInst;
  inst->eLinkState = PL_LINK_NONE;
  set_user(c, PL_USER_REQUESTED);
  pl_inst_send_msg_mc_ind(c, PL_MC_IND_TAKEN);
  memcpy(&inst->tActReq, c.ptPlMsg, sizeof(LX_MSG_TYPE));
  inst->dwIfaceTimeout = PL_IFACE_TIMEOUT_S;
  inst->tLineInfo.bAccess = pl_inst_try_access_default_set(c.ePlPhysicLineId);
  inst->tLineInfo.wPlatform = PL_DEFAULT_PLATFORM;
  // The menu confirms the lines with hardware dependencies first, unless the request is internal or
  // the access is the hardware basis.
  if (c.bPlMsgClass == INTERN_ID || pl_common_selected_access() == AP_ACCESS_HW_BASIS ||
      c.ePlPhysicLineId >= PL_INTERN_ETH) {
    pl_inst_activate(c);
  } else {
    pl_inst_set_state(c, PL_STATE_STARTING);
  }
}

void starting_release(PL_CTX_TYPE &c) {
  pl_inst_send_msg_mc_ind(c, PL_MC_IND_CLOSING);
  pl_inst_send_msg_mc_ind(c, PL_MC_IND_RELEASED);
  pl_inst_release(c);
}
void confirmed(PL_CTX_TYPE &c) { pl_inst_send_msg_mc_ind(c, PL_MC_IND_CONFIRMED); }

void p1_hw_ready(PL_CTX_TYPE &c) {
  hw_ready(c);
  pl_inst_set_state(c, PL_STATE_ACTIVATING_P2);
}

void activated_add_user(PL_CTX_TYPE &c) {
  set_user(c, PL_USER_REQUESTED);
  if (c.ptPlInst->eLinkState == PL_LINK_STATE_UP) {
    pl_inst_send_msg_cc_ind(c, PL_EV_ACTIVATED);
    pl_inst_send_cc_info(c, c.bPlVlNr);
    set_user(c, PL_USER_ANSWERED);
  }
}
void activated_hw_update(PL_CTX_TYPE &c) {
  const uint8_t *name = &msg_bytes(c.ptPlMsg)[PL_HAL_IF_NAME_AT];
  if (name[0] != 0) memcpy(&c.ptPlInst->tHwData[PL_HAL_UNION_IF_NAME_AT], name, PL_HAL_IF_NAME_SIZE);
  pl_inst_send_msg_cc_ind_all(c, PL_EV_HW_UPDATE);
}
void activated_cmd(PL_CTX_TYPE &c) {
  if (c.bPlEvent == PL_CMD_REOPEN || c.bPlEvent == PL_CMD_REOPEN_ACTIVE) {
    pl_inst_port_open(c);
  } else {
    pl_inst_forward_cmd(c);
  }
}

void aborting_add_user(PL_CTX_TYPE &c) {
  set_user(c, PL_USER_REQUESTED);
  pl_inst_link_down(c);
}
void aborting_deactivate(PL_CTX_TYPE &c) {
  PL_INST_TYPE *inst = c.ptPlInst;
  inst->boAbortReply = msg_bytes(c.ptPlMsg)[PL_DEACT_REPLY_AT];
  if (inst->boAbortReply != 0) memcpy(&inst->tDeactReq, c.ptPlMsg, sizeof(LX_MSG_TYPE));
  set_user(c, PL_USER_LEAVING);
  if (pl_inst_users_active(c) == 0) {
    pl_inst_close(c);
  } else if (inst->boAbortReply != 0) {
    pl_inst_send_msg_cc_ind(c, PL_EV_DEACTIVATED);
    set_user(c, PL_USER_NONE);
  }
}

void stopped(PL_CTX_TYPE &c) {
  pl_inst_stop_timer(c);
  c.ptPlInst->tTimer.abId[0] = 0;
  pl_inst_send_msg_mc_ind(c, PL_MC_IND_RELEASED);
  pl_inst_release(c);
}
void answer_deactivated(PL_CTX_TYPE &c) { pl_inst_send_msg_cc_ind(c, PL_EV_DEACTIVATED); }
void answer_failed(PL_CTX_TYPE &c) { pl_inst_send_msg_cc_ind(c, PL_EV_FAILED); }

// ---- the tables ----

using PL_STATE_ROW_TYPE = STATE_ROW_TYPE<PL_CTX_TYPE>;
constexpr int16_t PL_ANY_EVENT = STATE_ANY_EVENT;
// The step of a procedure of the instance (their log lines name their own function).
template <void (*F)(PL_CTX_TYPE &)>
constexpr STATE_STEP_TYPE<PL_CTX_TYPE> step = STATE_STEP<F>::run;
constexpr STATE_STEP_TYPE<PL_CTX_TYPE> nothing = state_nothing<PL_CTX_TYPE>;

// Menu commands while the line is on its way up: only a re-open is taken.
// clang-format off
#define PL_CMD_WHILE_ACTIVATING \
  {MSG_CC_CMD, PL_CMD_REOPEN, step<pl_inst_port_open>}, {MSG_CC_CMD, PL_ANY_EVENT, step<unknown_event>}
// clang-format on

constexpr PL_STATE_ROW_TYPE IDLE_ROWS[] = {
    {MSG_CC_COMMON, PL_EV_ACTIVATE, step<idle_activate>},
    {MSG_CC_COMMON, PL_EV_DEACTIVATE, step<pl_inst_deactivation_request>},
    {MSG_CC_CMD, PL_ANY_EVENT, step<pl_inst_forward_cmd>},
    {MSG_CC_CONF, PL_ANY_EVENT, nothing},
};
constexpr PL_STATE_ROW_TYPE STARTING_ROWS[] = {
    {MSG_CC_COMMON, PL_EV_ACTIVATED, step<hw_ready>},        {MSG_CC_COMMON, PL_EV_DEACTIVATE, step<starting_release>},
    {MSG_CC_COMMON, PL_EV_ACTIVATE, step<add_user>},         PL_CMD_WHILE_ACTIVATING,
    {MSG_CC_CONF, PL_CONF_ACTIVATE, step<pl_inst_activate>}, {MSG_CC_CONF, PL_CONF_CONFIRM, step<confirmed>},
};
// ACTIVATING_P1 and ACTIVATING_P2 differ only in hal_ctrl's event 8, which P1 waits for.
constexpr PL_STATE_ROW_TYPE ACTIVATING_P1_ROWS[] = {
    {MSG_CC_COMMON, PL_EV_ACTIVATED, step<p1_hw_ready>},
    {MSG_CC_COMMON, PL_EV_DEACTIVATE, step<pl_inst_defer_msg>},
    {MSG_CC_COMMON, PL_EV_ACTIVATE, step<add_user>},
    PL_CMD_WHILE_ACTIVATING,
};
constexpr PL_STATE_ROW_TYPE ACTIVATING_P2_ROWS[] = {
    {MSG_CC_COMMON, PL_EV_DEACTIVATE, step<pl_inst_defer_msg>},
    {MSG_CC_COMMON, PL_EV_ACTIVATE, step<add_user>},
    PL_CMD_WHILE_ACTIVATING,
};
constexpr PL_STATE_ROW_TYPE ACTIVATED_ROWS[] = {
    {MSG_CC_COMMON, PL_EV_ACTIVATE, step<activated_add_user>},
    {MSG_CC_COMMON, PL_EV_DEACTIVATE, step<pl_inst_deactivation_request>},
    {MSG_CC_COMMON, PL_EV_HW_UPDATE, step<activated_hw_update>},
    {MSG_CC_CMD, PL_ANY_EVENT, step<activated_cmd>},
    {MSG_CC_TEST_COMMON, PL_ANY_EVENT, nothing},
};
constexpr PL_STATE_ROW_TYPE ABORTING_ROWS[] = {
    {MSG_CC_COMMON, PL_EV_ACTIVATE, step<aborting_add_user>},
    {MSG_CC_COMMON, PL_EV_DEACTIVATE, step<aborting_deactivate>},
};
constexpr PL_STATE_ROW_TYPE STOPPING_ROWS[] = {
    {MSG_CC_COMMON, PL_EV_DEACTIVATED, step<stopped>},
    {MSG_CC_COMMON, PL_EV_DEACTIVATE, step<answer_deactivated>},
    {MSG_CC_COMMON, PL_EV_ACTIVATE, step<answer_failed>},
};
#undef PL_CMD_WHILE_ACTIVATING

// By state id.
constexpr STATE_TABLE_TYPE<PL_CTX_TYPE> STATES[PL_NOF_STATES] = {
    state_table<PL_CTX_TYPE>(nullptr, IDLE_ROWS, step<unknown_type>, step<unknown_event>),
    state_table<PL_CTX_TYPE>(nullptr, STARTING_ROWS, step<expiry_ind_or_unknown>, step<unknown_event>),
    state_table<PL_CTX_TYPE>(nullptr, ACTIVATING_P1_ROWS, step<expiry_ind_or_unknown>, step<unknown_event>),
    state_table<PL_CTX_TYPE>(nullptr, ACTIVATING_P2_ROWS, step<expiry_ind_or_unknown>, step<unknown_event>),
    state_table<PL_CTX_TYPE>(nullptr, ACTIVATED_ROWS, step<expiry_ind_or_unknown>, step<unknown_event>),
    state_table<PL_CTX_TYPE>(nullptr, ABORTING_ROWS, step<ind_or_unknown>, step<unknown_event>),
    state_table<PL_CTX_TYPE>(nullptr, STOPPING_ROWS, step<expiry_ind_or_unknown>, step<unknown_event>),
};

void run(PL_CTX_TYPE &c, uint32_t state) { state_run(c, STATES[state], c.wPlMsgType, c.bPlEvent); }

void pl_inst_state_idle(PL_CTX_TYPE &c) { run(c, PL_STATE_IDLE); }
void pl_inst_state_starting(PL_CTX_TYPE &c) { run(c, PL_STATE_STARTING); }
void pl_inst_state_activating_p1(PL_CTX_TYPE &c) { run(c, PL_STATE_ACTIVATING_P1); }
void pl_inst_state_activating_p2(PL_CTX_TYPE &c) { run(c, PL_STATE_ACTIVATING_P2); }
void pl_inst_state_activated(PL_CTX_TYPE &c) { run(c, PL_STATE_ACTIVATED); }
void pl_inst_state_aborting(PL_CTX_TYPE &c) { run(c, PL_STATE_ABORTING); }
void pl_inst_state_stopping(PL_CTX_TYPE &c) { run(c, PL_STATE_STOPPING); }

}  // namespace

const ADT_SM_STATE_DEF_TYPE PL_INST_STATES[PL_NOF_STATES] = {
    LINE_STATE_DEF(PL_STATE_IDLE, pl_inst_state_idle),
    LINE_STATE_DEF(PL_STATE_STARTING, pl_inst_state_starting),
    LINE_STATE_DEF(PL_STATE_ACTIVATING_P1, pl_inst_state_activating_p1),
    LINE_STATE_DEF(PL_STATE_ACTIVATING_P2, pl_inst_state_activating_p2),
    LINE_STATE_DEF(PL_STATE_ACTIVATED, pl_inst_state_activated),
    LINE_STATE_DEF(PL_STATE_ABORTING, pl_inst_state_aborting),
    LINE_STATE_DEF(PL_STATE_STOPPING, pl_inst_state_stopping),
};

uint32_t pl_inst_state(const PL_CTX_TYPE &ctx) { return adt_sm_get_state_id(&ctx.ptPlInst->ptSm); }
void pl_inst_set_state(const PL_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&ctx.ptPlInst->ptSm, state); }
