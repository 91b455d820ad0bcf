// The module table and the machines of the slots whose own module is not built: the automatic VLAN
// module of slot 0, which the selection never uses, and a pass-through machine that is active as
// soon as it starts and idle as soon as it stops.
#include "base/error_report.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"
#include "vl_ctrl/bgp/vl_bgp.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"
#include "vl_ctrl/qos_routing/vl_qos.h"
#include "vl_ctrl/update_checks/vl_module_fw_check.h"

namespace {

// Byte 0 of the body is the event number of both MSG_CC_COMMON and MSG_CE_VL_COMMON, so the
// handlers compare it only after checking the message type.
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }

// "VL %s: " then the text at column 40, as the modules log.
#define MODULE_LOG(function, fmt, ...) \
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL %s: " LOG_COL(40) fmt, (function), ##__VA_ARGS__)

// IDLE: the kept confirmation starts the module; a rerun (when the module takes reruns) too.
void on_idle(VL_CTX_TYPE &ctx, bool rerun, const char *function) {
  // The machine goes straight from IDLE to ACTIVATED with no STARTING step. Its event 0 report
  // makes the frame's vl_handle_ce_module_activated move the start sequence on to the next slot.
  // Any other message, including a rerun when reruns are not taken, is only logged and the state
  // stays IDLE.
  if ((msg_type(ctx.ptRecMsg) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) ||
      (rerun && msg_type(ctx.ptRecMsg) == MSG_CE_VL_COMMON && event(ctx) == CE_VL_EV_MODULE_RERUN)) {
    vl_module_set_state(ctx, ctx.bCurSlot, VL_MODULE_STATE_ACTIVATED);
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
    return;
  }
  MODULE_LOG(function, "rcvd disallowed event message <%d>", event(ctx));
}

// ACTIVATED (and STARTING): the kept deactivation stops it; a rerun reports it active again.
void on_active(VL_CTX_TYPE &ctx, bool rerun, const char *function) {
  // Any MSG_CC_COMMON other than the deactivation is logged as ignored rather than disallowed, and
  // the state is left as it is.
  if (msg_type(ctx.ptRecMsg) == MSG_CC_COMMON) {
    if (event(ctx) == CC_EV_DEACTIVATE) {
      // Going to IDLE before reporting event 1 lets vl_handle_ce_module_idle find this slot idle
      // and stop the next lower used slot.
      vl_module_set_state(ctx, ctx.bCurSlot, VL_MODULE_STATE_IDLE);
      vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
    } else {
      MODULE_LOG(function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
    }
    return;
  }
  if (rerun && msg_type(ctx.ptRecMsg) == MSG_CE_VL_COMMON && event(ctx) == CE_VL_EV_MODULE_RERUN) {
    // The same handler serves STARTING, so a rerun there also lands in ACTIVATED. The event 0
    // report lets the frame's pending-restart pass go on to the next flagged slot.
    vl_module_set_state(ctx, ctx.bCurSlot, VL_MODULE_STATE_ACTIVATED);
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
    return;
  }
  MODULE_LOG(function, "rcvd disallowed event message <%d>", event(ctx));
}

// These machines never enter STOPPING, because on_active moves straight to IDLE; a message in this
// state is only logged.
void on_stopping(VL_CTX_TYPE &ctx, const char *function) {
  MODULE_LOG(function, "rcvd disallowed event message <%d>", event(ctx));
}

// The automatic VLAN machine takes no reruns (false), so a CE_VL_EV_MODULE_RERUN reaching it in
// IDLE or ACTIVATED is logged as disallowed.
void vlan_auto_idle(VL_CTX_TYPE &ctx) { on_idle(ctx, false, "vl_module_vlan_auto_state_idle"); }
void vlan_auto_activated(VL_CTX_TYPE &ctx) { on_active(ctx, false, "vl_module_vlan_auto_state_activated"); }
void vlan_auto_starting(VL_CTX_TYPE &ctx) { on_active(ctx, false, "vl_module_vlan_auto_state_starting"); }
void vlan_auto_stopping(VL_CTX_TYPE &ctx) { on_stopping(ctx, "vl_module_vlan_auto_state_stopping"); }

// The pass-through machine takes reruns (true), so a rerun sent by vl_start_pending_module_restart
// is answered at once with event 0.
void pass_through_idle(VL_CTX_TYPE &ctx) { on_idle(ctx, true, "vl_module_pass_through_state_idle"); }
void pass_through_activated(VL_CTX_TYPE &ctx) { on_active(ctx, true, "vl_module_pass_through_state_activated"); }
void pass_through_starting(VL_CTX_TYPE &ctx) { on_active(ctx, true, "vl_module_pass_through_state_starting"); }
void pass_through_stopping(VL_CTX_TYPE &ctx) { on_stopping(ctx, "vl_module_pass_through_state_stopping"); }

// The handler order must follow the state ids (0 IDLE, 1 ACTIVATED, 2 STARTING, 3 STOPPING),
// because vl_module_register binds handlers[s] to state s.
const VL_MODULE_HANDLER_TYPE kVlanAuto[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(vlan_auto_idle), VL_MODULE_HANDLER(vlan_auto_activated), VL_MODULE_HANDLER(vlan_auto_starting),
    VL_MODULE_HANDLER(vlan_auto_stopping)};
const VL_MODULE_HANDLER_TYPE kPassThrough[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(pass_through_idle), VL_MODULE_HANDLER(pass_through_activated),
    VL_MODULE_HANDLER(pass_through_starting), VL_MODULE_HANDLER(pass_through_stopping)};

}  // namespace

// The machine lands in whatever slot ctx.ptRegRow names, not in a fixed slot. A second
// registration for a slot that already has a machine changes nothing.
void reg_vl_module_vlan_auto_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kVlanAuto, VL_MODULE_NOF_STATES); }

void reg_vl_module_pass_through_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kPassThrough, VL_MODULE_NOF_STATES); }

// Table order (registration order), not slot order.
const VL_MODULE_ROW_TYPE a1tVlModuleTable[VL_NOF_MODULE_ROWS] = {
    {VL_SLOT_VLAN_AUTO, "VLAN_AUTO", reg_vl_module_vlan_auto_sm, nullptr},
    {VL_SLOT_QOS_ROUTING, "QOS_ROUTING", reg_vl_module_qos_and_routing_sm, nullptr},
    {VL_SLOT_MAC_ANNOUNCING, "MAC_ANNOUNCING", reg_vl_module_mac_announcing_sm, vl_module_mac_announcing_timer},
    {VL_SLOT_BGP, "BGP", reg_vl_module_bgp_sm, nullptr},
    {VL_SLOT_INTERNET_ACCESS, "INTERNET_ACCESS", reg_vl_module_internet_access_sm, vl_module_internet_access_timer},
    {VL_SLOT_TR069_JSON, "TR069_JSON", reg_vl_module_tr069_json_sm, vl_module_tr069_json_timer},
    {VL_SLOT_NTP, "NTP", reg_vl_module_ntp_sm, vl_module_ntp_timer},
    {VL_SLOT_TR069, "TR069", reg_vl_module_tr069_sm, nullptr},
    {VL_SLOT_FW_UPDATE_CHECK, "FW_UPDATE_CHECK", reg_vl_module_fw_update_check_sm, vl_module_fw_update_check_timer},
    {VL_SLOT_CONFIG_UPDATE_CHECK, "CONFIG_UPDATE_CHECK", reg_vl_module_config_update_check_sm, vl_module_config_update_check_timer},
    {VL_SLOT_INFO_UPDATE_CHECK, "INFO_UPDATE_CHECK", reg_vl_module_info_update_check_sm, vl_module_info_update_check_timer},
    {VL_SLOT_NONE_11, "", nullptr, nullptr},
    {VL_SLOT_INFO_WKB_UPDATE_CHECK, "INFO_WKB_UPDATE_CHECK", reg_vl_module_info_wkb_update_check_sm, vl_module_info_wkb_update_check_timer},
    {VL_SLOT_VPN_CLIENT, "VPN_CLIENT", reg_vl_module_vpn_client_sm, vl_module_vpn_client_timer},
};
