// The VL machine: one handler per VL_STATE_TYPE, acting on the current instance and message.
#include <cstring>

#include "common_lib/msg_builders.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }

void disallowed_event(VL_CTX_TYPE &ctx, const char *function) {
  VL_LOG(function, "rcvd disallowed event message <%d>", event(ctx));
}
void ignored_event(VL_CTX_TYPE &ctx, const char *function) {
  VL_LOG(function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
}

// vl_ctrl asks itself to activate or deactivate the VL for a restart.
void send_restart_request(VL_CTX_TYPE &ctx, uint8_t ev, uint8_t union_at, uint8_t value) {
  LX_MSG_CTRL_TYPE c{};
  c.bInstId = 0xFF;
  c.bSvcId = vl_first_registered_service(ctx);
  c.bVlId = vl_id(ctx);
  c.ePhysicLineId = PL_TYPE_NONE;
  c.eReceiver = IPC_NONE;
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[union_at] = value;
  send_cc_common_with_union(ev, IPC_VL_CTRL, &c, u);
}

bool no_service_registered(VL_CTX_TYPE &ctx) { return vl_count_services(ctx, VL_SERVICE_REGISTERED) == 0; }

}  // namespace

void vl_inst_state_idle(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_inst_state_idle";
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_ACTIVATE) {
        vl_activate_from_idle(ctx);
      } else if (event(ctx) == CC_EV_DEACTIVATE) {
        vl_deactivate_never_started(ctx);
      } else {
        disallowed_event(ctx, fn);
      }
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common(ctx);
      return;
    case MSG_CC_CONFIGURATION_SET:
      return;
    default:
      disallowed_event(ctx, fn);
  }
}

void vl_inst_state_wait_for_vl_iptv(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_inst_state_wait_for_vl_iptv";
  switch (type(ctx)) {
    case MSG_CC_COMMON_INFO:
      vl_handle_cc_common_info(ctx);
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common(ctx);
      return;
    case MSG_CC_COMMON:
      switch (event(ctx)) {
        case CC_EV_DEACTIVATE:
          if (vl_func_more_than_one_service_is_registered(ctx)) {
            const uint8_t slot = ctx.ptRecMsg->tCtrl.bSvcId;
            if (slot < VL_NOF_SERVICE_SLOTS) ctx.ptInst->a1dwService[slot] = VL_SERVICE_UNUSED;
            vl_send_service_event(ctx, CC_EV_DEACTIVATED, slot);
          } else {
            vl_deactivate_never_started(ctx);
          }
          return;
        case CC_EV_LINE_BELOW_UP:
          return;
        case CC_EV_ACTIVATE:
          vl_additional_activation(ctx);
          return;
        default:
          disallowed_event(ctx, fn);
          return;
      }
    default:
      VL_LOG(fn, "rcvd disallowed message <%d>", type(ctx));
  }
}

void vl_inst_state_starting(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_inst_state_starting";
  switch (type(ctx)) {
    case MSG_2_APPL:
      vl_handle_msg2appl(ctx);
      return;
    case MSG_CC_CONFIGURATION_SET:
      vl_continue_module_start(ctx);
      return;
    case MSG_CC_COMMON_INFO:
      vl_handle_cc_common_info(ctx);
      return;
    case MSG_CC_TR069:
      if (vl_module_used(ctx, VL_SLOT_TR069)) vl_run_module(ctx, VL_SLOT_TR069);
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common(ctx);
      return;
    case MSG_CC_COMMON:
      break;
    default:
      disallowed_event(ctx, fn);
      return;
  }
  switch (event(ctx)) {
    case CC_EV_ACTIVATE:
      vl_additional_activation(ctx);
      return;
    case CC_EV_ACTIVATED: {
      vl_keep_confirmation(ctx);
      ctx.ptInst->ptIpInfo->bUnused1978 = 0;  // the TR-069 done flag of this activation
      ctx.ptInst->bFixedSource =
          ip_address_is_valid(&ctx.ptInst->tFixedIpv4) || ipv6_address_is_valid(&ctx.ptInst->tFixedIpv6) ? 1 : 0;
      ctx.ptInst->dwLowerProcess = ctx.ptRecMsg->tCtrl.eSender;
      if (ctx.ptInst->bModulesInitialised == 0 && !vl_init_vl_modules(ctx)) return;
      vl_continue_module_start(ctx);
      return;
    }
    case CC_EV_DEACTIVATE:
      vl_deactivation_request(ctx);
      return;
    case CC_EV_DEACTIVATED:
      ctx.ptInst->bRestartTypeID = ctx.ptRecMsg->abBody[1];
      if (ctx.ptInst->bRestartTypeID == VL_RESTART_LINE) {
        ctx.ptInst->a1bModuleUsed[VL_SLOT_TR069] = 0;
        vl_set_state(ctx, VL_STATE_RESTART_AWAITING);
        vl_run(ctx);
      }
      return;
    case CC_EV_FAILED:
      vl_lower_failure(ctx);
      return;
    case CC_EV_LINE_BELOW_UP:
      vl_send_mc_ind(ctx, VL_IND_LINE_BELOW_UP);
      return;
    default:
      ignored_event(ctx, fn);
  }
}

void vl_inst_state_activated(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_inst_state_activated";
  switch (type(ctx)) {
    case MSG_2_APPL:
      vl_handle_msg2appl(ctx);
      return;
    case MSG_CC_CONFIGURATION_SET:
      vl_continue_module_start(ctx);
      return;
    case MSG_CC_COMMON_INFO:
      vl_handle_cc_common_info(ctx);
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common(ctx);
      return;
    case MSG_CC_COMMON:
      break;
    default:
      disallowed_event(ctx, fn);
      return;
  }
  switch (event(ctx)) {
    case CC_EV_ACTIVATE:
      vl_additional_activation(ctx);
      return;
    case CC_EV_ACTIVATED:
      vl_keep_confirmation(ctx);
      vl_report_to_services(ctx);
      return;
    case CC_EV_DEACTIVATE:
      vl_deactivation_request(ctx);
      return;
    case CC_EV_FAILED:
      vl_lower_failure(ctx);
      return;
    default:
      ignored_event(ctx, fn);
  }
}

namespace {

// DEACT_AWAITING and DEACTIVATING: a joiner hears of the failure, line information is not passed
// on, module events go on; they differ in what a service's deactivation does.
void winding_down(VL_CTX_TYPE &ctx, const char *fn, void (*deactivate)(VL_CTX_TYPE &ctx)) {
  switch (type(ctx)) {
    case MSG_2_APPL:
      vl_handle_msg2appl(ctx);
      return;
    case MSG_CC_COMMON_INFO:
      return;
    case MSG_CE_VL_COMMON:
      vl_handle_ce_vl_common(ctx);
      return;
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_ACTIVATE) {
        vl_additional_activation(ctx);
      } else if (event(ctx) == CC_EV_DEACTIVATE) {
        deactivate(ctx);
      } else {
        ignored_event(ctx, fn);
      }
      return;
    default:
      disallowed_event(ctx, fn);
  }
}

void mark_leaving(VL_CTX_TYPE &ctx) {
  const uint8_t slot = ctx.ptRecMsg->tCtrl.bSvcId;
  if (slot < VL_NOF_SERVICE_SLOTS) ctx.ptInst->a1dwService[slot] = VL_SERVICE_DEACT_REQUESTED;
}

}  // namespace

void vl_inst_state_deact_awaiting(VL_CTX_TYPE &ctx) {
  winding_down(ctx, "vl_inst_state_deact_awaiting", vl_deactivate_awaiting);
}

void vl_inst_state_deactivating(VL_CTX_TYPE &ctx) { winding_down(ctx, "vl_inst_state_deactivating", mark_leaving); }

void vl_inst_state_restart_awaiting(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_inst_state_restart_awaiting";
  if (type(ctx) == MSG_CC_COMMON) {
    if (event(ctx) == CC_EV_DEACTIVATE) {
      vl_deactivation_request(ctx);
    } else if (event(ctx) == CC_EV_DEACTIVATED && ctx.ptInst->bRestartTypeID == VL_RESTART_LINE) {
      send_restart_request(ctx, CC_EV_ACTIVATE, 0, VL_RESTART_LINE);
      vl_set_state(ctx, VL_STATE_STARTING);
    } else {
      ignored_event(ctx, fn);
    }
    return;
  }
  if (type(ctx) != MSG_CE_VL_COMMON) {
    disallowed_event(ctx, fn);
    return;
  }
  const uint8_t ev = event(ctx);
  if (ev == CE_VL_EV_MODULE_IDLE) {
    if (ctx.ptInst->bRestartTypeID == VL_RESTART_LINE)
      send_restart_request(ctx, CC_EV_DEACTIVATE, 2, ctx.ptInst->bRestartTypeID);
  } else if ((ev >= CE_VL_EV_ZEBRA_STARTED && ev <= CE_VL_EV_BGP_ROUTE_CHANGE) || ev == CE_VL_EV_ROUTING) {
    vl_handle_ce_vl_common(ctx);
  } else {
    VL_LOG(fn, "ignore Event %d (MSG_CE_VL_COMMON)", ev);
  }
}

void vl_inst_state_stopping(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_inst_state_stopping";
  if (type(ctx) == MSG_CC_COMMON_INFO) {
    vl_handle_cc_common_info(ctx);
    return;
  }
  if (type(ctx) != MSG_CC_COMMON) {
    disallowed_event(ctx, fn);
    return;
  }
  switch (event(ctx)) {
    case CC_EV_ACTIVATE:
      vl_additional_activation(ctx);
      return;
    case CC_EV_DEACTIVATE: {
      memcpy(&ctx.ptInst->tKeptDeactivation, ctx.ptRecMsg, sizeof(LX_MSG_TYPE));
      mark_leaving(ctx);
      if (ctx.ptInst->dwStopConfirmed == 1 && no_service_registered(ctx)) vl_stop_completed(ctx);
      return;
    }
    case CC_EV_DEACTIVATED:
      ctx.ptInst->dwStopConfirmed = 1;
      if (no_service_registered(ctx)) vl_stop_completed(ctx);
      return;
    case CC_EV_FAILED:
      return;
    default:
      ignored_event(ctx, fn);
  }
}
