// The VL machine: one handler per VL_STATE_TYPE, acting on the current instance and message.
#include <cstring>

#include "common_lib/msg_builders.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

using vl::ptInst;
using vl::ptRecMsg;

namespace {

uint16_t type() { return msg_type(ptRecMsg); }
uint8_t event() { return ptRecMsg->abBody[0]; }

void disallowed_event(const char *function) {
  VL_LOG(function, "rcvd disallowed event message <%d>", event());
}
void ignored_event(const char *function) { VL_LOG(function, "ignore Event %d (MSG_CC_COMMON)", event()); }

// vl_ctrl asks itself to activate or deactivate the VL for a restart.
void send_restart_request(uint8_t ev, uint8_t union_at, uint8_t value) {
  LX_MSG_CTRL_TYPE c{};
  c.bInstId = 0xFF;
  c.bSvcId = vl_first_registered_service();
  c.bVlId = vl_id();
  c.ePhysicLineId = PL_TYPE_NONE;
  c.eReceiver = IPC_NONE;
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[union_at] = value;
  send_cc_common_with_union(ev, IPC_VL_CTRL, &c, u);
}

bool no_service_registered() { return vl_count_services(VL_SERVICE_REGISTERED) == 0; }

}  // namespace

void vl_inst_state_idle(uint32_t) {
  static const char *const fn = "vl_inst_state_idle";
  switch (type()) {
    case MSG_CC_COMMON:
      if (event() == CC_EV_ACTIVATE) {
        vl_activate_from_idle();
      } else if (event() == CC_EV_DEACTIVATE) {
        vl_deactivate_never_started();
      } else {
        disallowed_event(fn);
      }
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common();
      return;
    case MSG_CC_CONFIGURATION_SET:
      return;
    default:
      disallowed_event(fn);
  }
}

void vl_inst_state_wait_for_vl_iptv(uint32_t) {
  static const char *const fn = "vl_inst_state_wait_for_vl_iptv";
  switch (type()) {
    case MSG_CC_COMMON_INFO:
      vl_handle_cc_common_info();
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common();
      return;
    case MSG_CC_COMMON:
      switch (event()) {
        case CC_EV_DEACTIVATE:
          if (vl_func_more_than_one_service_is_registered()) {
            const uint8_t slot = ptRecMsg->tCtrl.bSvcId;
            if (slot < VL_NOF_SERVICE_SLOTS) ptInst->a1dwService[slot] = VL_SERVICE_UNUSED;
            vl_send_service_event(CC_EV_DEACTIVATED, slot);
          } else {
            vl_deactivate_never_started();
          }
          return;
        case CC_EV_LINE_BELOW_UP:
          return;
        case CC_EV_ACTIVATE:
          vl_additional_activation();
          return;
        default:
          disallowed_event(fn);
          return;
      }
    default:
      VL_LOG(fn, "rcvd disallowed message <%d>", type());
  }
}

void vl_inst_state_starting(uint32_t) {
  static const char *const fn = "vl_inst_state_starting";
  switch (type()) {
    case MSG_2_APPL:
      vl_handle_msg2appl();
      return;
    case MSG_CC_CONFIGURATION_SET:
      vl_continue_module_start();
      return;
    case MSG_CC_COMMON_INFO:
      vl_handle_cc_common_info();
      return;
    case MSG_CC_TR069:
      if (vl_module_used(VL_SLOT_TR069)) vl_run_module(VL_SLOT_TR069);
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common();
      return;
    case MSG_CC_COMMON:
      break;
    default:
      disallowed_event(fn);
      return;
  }
  switch (event()) {
    case CC_EV_ACTIVATE:
      vl_additional_activation();
      return;
    case CC_EV_ACTIVATED: {
      vl_keep_confirmation();
      ptInst->ptIpInfo->bUnused1978 = 0;  // the TR-069 done flag of this activation
      ptInst->bFixedSource =
          ip_address_is_valid(&ptInst->tFixedIpv4) || ipv6_address_is_valid(&ptInst->tFixedIpv6) ? 1 : 0;
      ptInst->dwLowerProcess = ptRecMsg->tCtrl.eSender;
      if (ptInst->bModulesInitialised == 0 && !vl_init_vl_modules()) return;
      vl_continue_module_start();
      return;
    }
    case CC_EV_DEACTIVATE:
      vl_deactivation_request();
      return;
    case CC_EV_DEACTIVATED:
      ptInst->bRestartTypeID = ptRecMsg->abBody[1];
      if (ptInst->bRestartTypeID == VL_RESTART_LINE) {
        ptInst->a1bModuleUsed[VL_SLOT_TR069] = 0;
        vl_set_state(VL_STATE_RESTART_AWAITING);
        vl_run();
      }
      return;
    case CC_EV_FAILED:
      vl_lower_failure();
      return;
    case CC_EV_LINE_BELOW_UP:
      vl_send_mc_ind(VL_IND_LINE_BELOW_UP);
      return;
    default:
      ignored_event(fn);
  }
}

void vl_inst_state_activated(uint32_t) {
  static const char *const fn = "vl_inst_state_activated";
  switch (type()) {
    case MSG_2_APPL:
      vl_handle_msg2appl();
      return;
    case MSG_CC_CONFIGURATION_SET:
      vl_continue_module_start();
      return;
    case MSG_CC_COMMON_INFO:
      vl_handle_cc_common_info();
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common();
      return;
    case MSG_CC_COMMON:
      break;
    default:
      disallowed_event(fn);
      return;
  }
  switch (event()) {
    case CC_EV_ACTIVATE:
      vl_additional_activation();
      return;
    case CC_EV_ACTIVATED:
      vl_keep_confirmation();
      vl_report_to_services();
      return;
    case CC_EV_DEACTIVATE:
      vl_deactivation_request();
      return;
    case CC_EV_FAILED:
      vl_lower_failure();
      return;
    default:
      ignored_event(fn);
  }
}

namespace {

// DEACT_AWAITING and DEACTIVATING: a joiner hears of the failure, line information is not passed
// on, module events go on; they differ in what a service's deactivation does.
void winding_down(const char *fn, void (*deactivate)()) {
  switch (type()) {
    case MSG_2_APPL:
      vl_handle_msg2appl();
      return;
    case MSG_CC_COMMON_INFO:
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common();
      return;
    case MSG_CC_COMMON:
      if (event() == CC_EV_ACTIVATE) {
        vl_additional_activation();
      } else if (event() == CC_EV_DEACTIVATE) {
        deactivate();
      } else {
        ignored_event(fn);
      }
      return;
    default:
      disallowed_event(fn);
  }
}

void mark_leaving() {
  const uint8_t slot = ptRecMsg->tCtrl.bSvcId;
  if (slot < VL_NOF_SERVICE_SLOTS) ptInst->a1dwService[slot] = VL_SERVICE_DEACT_REQUESTED;
}

}  // namespace

void vl_inst_state_deact_awaiting(uint32_t) { winding_down("vl_inst_state_deact_awaiting", vl_deactivate_awaiting); }

void vl_inst_state_deactivating(uint32_t) { winding_down("vl_inst_state_deactivating", mark_leaving); }

void vl_inst_state_restart_awaiting(uint32_t) {
  static const char *const fn = "vl_inst_state_restart_awaiting";
  if (type() == MSG_CC_COMMON) {
    if (event() == CC_EV_DEACTIVATE) {
      vl_deactivation_request();
    } else if (event() == CC_EV_DEACTIVATED && ptInst->bRestartTypeID == VL_RESTART_LINE) {
      send_restart_request(CC_EV_ACTIVATE, 0, VL_RESTART_LINE);
      vl_set_state(VL_STATE_STARTING);
    } else {
      ignored_event(fn);
    }
    return;
  }
  if (type() != MSG_CE_VL_COMMON) {
    disallowed_event(fn);
    return;
  }
  const uint8_t ev = event();
  if (ev == CE_VL_EV_MODULE_IDLE) {
    if (ptInst->bRestartTypeID == VL_RESTART_LINE) send_restart_request(CC_EV_DEACTIVATE, 2, ptInst->bRestartTypeID);
  } else if ((ev >= CE_VL_EV_ZEBRA_STARTED && ev <= CE_VL_EV_BGP_ROUTE_CHANGE) || ev == CE_VL_EV_ROUTING) {
    vl_handle_ce_vl_common();
  } else {
    VL_LOG(fn, "ignore Event %d (MSG_CE_VL_COMMON)", ev);
  }
}

void vl_inst_state_stopping(uint32_t) {
  static const char *const fn = "vl_inst_state_stopping";
  if (type() == MSG_CC_COMMON_INFO) {
    vl_handle_cc_common_info();
    return;
  }
  if (type() != MSG_CC_COMMON) {
    disallowed_event(fn);
    return;
  }
  switch (event()) {
    case CC_EV_ACTIVATE:
      vl_additional_activation();
      return;
    case CC_EV_DEACTIVATE: {
      memcpy(&ptInst->tKeptDeactivation, ptRecMsg, sizeof(LX_MSG_TYPE));
      mark_leaving();
      if (ptInst->dwStopConfirmed == 1 && no_service_registered()) vl_stop_completed();
      return;
    }
    case CC_EV_DEACTIVATED:
      ptInst->dwStopConfirmed = 1;
      if (no_service_registered()) vl_stop_completed();
      return;
    case CC_EV_FAILED:
      return;
    default:
      ignored_event(fn);
  }
}
