// The seven states of a physical-line instance, one handler each. A handler acts on the current
// message (ptPlMsg, read by pl_message_evaluation) for the current instance (ptPlInst).
#include <cstring>

#include "phys/source/pl_ctrl.h"
#include "phys/source/pl_inst.h"

namespace {

bool is_ind() {
  const PL_MEDIUM_MSGS_TYPE *m = pl_medium_of(wPlMsgType);
  return m != nullptr && m->wIndId == wPlMsgType;
}

void unknown_event() { PL_LOG("rcvd unknown event <%d>", bPlEvent); }
void unknown_type() { PL_LOG("unknown msg type <%d>", wPlMsgType); }

// The port's indications, and in the states that watch the timer its expiry; anything else is
// unknown to the state.
void ind_or_unknown() {
  if (is_ind()) {
    pl_inst_port_ind();
  } else {
    unknown_type();
  }
}
void expiry_ind_or_unknown() {
  if (wPlMsgType == MSG_EXPIRY) {
    pl_inst_expiry_report();
  } else {
    ind_or_unknown();
  }
}

void set_user(uint32_t state) { ptPlInst->a1eVlUser[bPlVlNr] = state; }

// hal_ctrl's hardware data of event 8.
void keep_hw_data() {
  memcpy(ptPlInst->tHwData, &ptPlMsg->abBody[1], sizeof ptPlInst->tHwData);
  ptPlInst->boHwData = 1;
}

// Hardware ready: the data is kept and the port opened.
void hw_ready() {
  keep_hw_data();
  pl_inst_port_open();
  pl_inst_restart_timer(PL_TIMER_IFACE_OPEN);
}

// Menu commands while the line is on its way up: only a re-open is taken.
void cmd_while_activating() {
  if (bPlEvent == PL_CMD_REOPEN) {
    pl_inst_port_open();
  } else {
    unknown_event();
  }
}

void pl_inst_state_idle(uint32_t) {
  PL_INST_TYPE *inst = ptPlInst;
  switch (wPlMsgType) {
    case MSG_CC_COMMON:
      if (bPlEvent == PL_EV_ACTIVATE) {
        inst->eLinkState = PL_LINK_NONE;
        set_user(PL_USER_REQUESTED);
        pl_inst_send_msg_mc_ind(PL_MC_IND_TAKEN);
        memcpy(&inst->tActReq, ptPlMsg, sizeof(LX_MSG_TYPE));
        inst->dwIfaceTimeout = PL_IFACE_TIMEOUT_S;
        inst->tLineInfo.bAccess = pl_inst_try_access_default_set(ePlPhysicLineId);
        inst->tLineInfo.wPlatform = PL_DEFAULT_PLATFORM;
        // The menu confirms the lines with hardware dependencies first, unless the request is
        // internal or the access is the hardware basis.
        if (bPlMsgClass == INTERN_ID || pl_common_selected_access() == AP_ACCESS_HW_BASIS ||
            ePlPhysicLineId >= PL_INTERN_ETH) {
          pl_inst_activate();
        } else {
          pl_inst_set_state(PL_STATE_STARTING);
        }
      } else if (bPlEvent == PL_EV_DEACTIVATE) {
        pl_inst_deactivation_request();
      } else {
        unknown_event();
      }
      return;
    case MSG_CC_CMD: pl_inst_forward_cmd(); return;
    case MSG_CC_CONF: return;
    default: unknown_type();
  }
}

void pl_inst_state_starting(uint32_t) {
  switch (wPlMsgType) {
    case MSG_CC_COMMON:
      if (bPlEvent == PL_EV_ACTIVATED) {
        hw_ready();
      } else if (bPlEvent == PL_EV_DEACTIVATE) {
        pl_inst_send_msg_mc_ind(PL_MC_IND_CLOSING);
        pl_inst_send_msg_mc_ind(PL_MC_IND_RELEASED);
        pl_inst_release();
      } else if (bPlEvent == PL_EV_ACTIVATE) {
        set_user(PL_USER_REQUESTED);
      } else {
        unknown_event();
      }
      return;
    case MSG_CC_CMD: cmd_while_activating(); return;
    case MSG_CC_CONF:
      if (bPlEvent == PL_CONF_ACTIVATE) {
        pl_inst_activate();
      } else if (bPlEvent == PL_CONF_CONFIRM) {
        pl_inst_send_msg_mc_ind(PL_MC_IND_CONFIRMED);
      } else {
        unknown_event();
      }
      return;
    default: expiry_ind_or_unknown();
  }
}

// ACTIVATING_P1 and ACTIVATING_P2 differ only in hal_ctrl's event 8, which P1 waits for.
void activating(bool waits_for_hw) {
  switch (wPlMsgType) {
    case MSG_CC_COMMON:
      if (waits_for_hw && bPlEvent == PL_EV_ACTIVATED) {
        hw_ready();
        pl_inst_set_state(PL_STATE_ACTIVATING_P2);
      } else if (bPlEvent == PL_EV_DEACTIVATE) {
        pl_inst_defer_msg();
      } else if (bPlEvent == PL_EV_ACTIVATE) {
        set_user(PL_USER_REQUESTED);
      } else {
        unknown_event();
      }
      return;
    case MSG_CC_CMD: cmd_while_activating(); return;
    default: expiry_ind_or_unknown();
  }
}

void pl_inst_state_activating_p1(uint32_t) { activating(true); }
void pl_inst_state_activating_p2(uint32_t) { activating(false); }

void pl_inst_state_activated(uint32_t) {
  PL_INST_TYPE *inst = ptPlInst;
  switch (wPlMsgType) {
    case MSG_CC_COMMON:
      if (bPlEvent == PL_EV_ACTIVATE) {
        set_user(PL_USER_REQUESTED);
        if (inst->eLinkState == PL_LINK_STATE_UP) {
          pl_inst_send_msg_cc_ind(PL_EV_ACTIVATED);
          pl_inst_send_cc_info(bPlVlNr);
          set_user(PL_USER_ANSWERED);
        }
      } else if (bPlEvent == PL_EV_DEACTIVATE) {
        pl_inst_deactivation_request();
      } else if (bPlEvent == PL_EV_HW_UPDATE) {
        const uint8_t *name = &msg_bytes(ptPlMsg)[PL_HAL_IF_NAME_AT];
        if (name[0] != 0) memcpy(&inst->tHwData[PL_HAL_UNION_IF_NAME_AT], name, PL_HAL_IF_NAME_SIZE);
        pl_inst_send_msg_cc_ind_all(PL_EV_HW_UPDATE);
      } else {
        unknown_event();
      }
      return;
    case MSG_CC_CMD:
      if (bPlEvent == PL_CMD_REOPEN || bPlEvent == PL_CMD_REOPEN_ACTIVE) {
        pl_inst_port_open();
      } else {
        pl_inst_forward_cmd();
      }
      return;
    case MSG_CC_TEST_COMMON: return;
    default: expiry_ind_or_unknown();
  }
}

void pl_inst_state_aborting(uint32_t) {
  PL_INST_TYPE *inst = ptPlInst;
  if (wPlMsgType == MSG_CC_COMMON) {
    if (bPlEvent == PL_EV_ACTIVATE) {
      set_user(PL_USER_REQUESTED);
      pl_inst_link_down();
    } else if (bPlEvent == PL_EV_DEACTIVATE) {
      inst->boAbortReply = msg_bytes(ptPlMsg)[PL_DEACT_REPLY_AT];
      if (inst->boAbortReply != 0) memcpy(&inst->tDeactReq, ptPlMsg, sizeof(LX_MSG_TYPE));
      set_user(PL_USER_LEAVING);
      if (pl_inst_users_active() == 0) {
        pl_inst_close();
      } else if (inst->boAbortReply != 0) {
        pl_inst_send_msg_cc_ind(PL_EV_DEACTIVATED);
        set_user(PL_USER_NONE);
      }
    } else {
      unknown_event();
    }
    return;
  }
  ind_or_unknown();
}

void pl_inst_state_stopping(uint32_t) {
  switch (wPlMsgType) {
    case MSG_CC_COMMON:
      if (bPlEvent == PL_EV_DEACTIVATED) {
        pl_inst_stop_timer();
        ptPlInst->tTimer.abId[0] = 0;
        pl_inst_send_msg_mc_ind(PL_MC_IND_RELEASED);
        pl_inst_release();
      } else if (bPlEvent == PL_EV_DEACTIVATE) {
        pl_inst_send_msg_cc_ind(PL_EV_DEACTIVATED);
      } else if (bPlEvent == PL_EV_ACTIVATE) {
        pl_inst_send_msg_cc_ind(PL_EV_FAILED);
      } else {
        unknown_event();
      }
      return;
    default: expiry_ind_or_unknown();
  }
}

}  // namespace

const ADT_SM_STATE_DEF_TYPE PL_INST_STATES[PL_NOF_STATES] = {
    ADT_SM_STATE_DEF(PL_STATE_IDLE, pl_inst_state_idle),
    ADT_SM_STATE_DEF(PL_STATE_STARTING, pl_inst_state_starting),
    ADT_SM_STATE_DEF(PL_STATE_ACTIVATING_P1, pl_inst_state_activating_p1),
    ADT_SM_STATE_DEF(PL_STATE_ACTIVATING_P2, pl_inst_state_activating_p2),
    ADT_SM_STATE_DEF(PL_STATE_ACTIVATED, pl_inst_state_activated),
    ADT_SM_STATE_DEF(PL_STATE_ABORTING, pl_inst_state_aborting),
    ADT_SM_STATE_DEF(PL_STATE_STOPPING, pl_inst_state_stopping),
};

uint32_t pl_inst_state() { return adt_sm_get_state_id(&ptPlInst->ptSm); }
void pl_inst_set_state(uint32_t state) { adt_sm_set_state_id(&ptPlInst->ptSm, state); }
