// The sub-service of every slot, and the standard sub-service that most slots run.
//
// A sub-service is a machine on the instance's sub-service handle whose state 0 is idle and state 1
// activated (the end-point machine reads only these two; its other states are its own). It is run
// by the service machine with the current message: it starts on MSG_CC_COMMON event 8 (the lines are
// up; event 1 or 7 for a slot without lines), goes back to idle on events 2, 9 and 11, and gets the
// messages routed to its slot (MSG_CE_SERVICE_COMMON, MSG_CC_DNS_COMMON, MSG_EXPIRY of its timer
// sv::inst(ctx).tSsvTimer, ...). To add one: write its registration (ssv_register with its state
// table), keep its data in SSV_DATA_TYPE (ssv_data.h), and put the registration in its slot's row below.
#include "service/router/ssv_router.h"
#include "service/sv_ctrl/sv_ctrl.h"

namespace {

void reg_none(SV_CTX_TYPE &) {}

void ssv_standard_state_idle(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_standard_state_idle";
  const uint8_t ev = sv::event(ctx);
  switch (msg_type(sv::msg(ctx))) {
    case MSG_CC_COMMON:
      if (ev == CC_EV_ACTIVATED) {
        ssv_set_state(ctx, SSV_STATE_ACTIVATED);
      } else if (ev != 2 && ev != CC_EV_FAILED) {
        sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", f, ev);
      }
      return;
    case MSG_CE_SERVICE_COMMON:
      if (ev != CE_SV_EV_SOCAT_STARTED && ev != CE_SV_EV_SOCAT_ENDED) {
        sv_log("SV %s:   unhandled CE_SERVICE_COMMON event: %d", f, ev);
      }
      return;
    default:
      sv_log("SV %s:   unhandled CE_SERVICE_EVENT: %d", f, ev);
  }
}

void ssv_standard_state_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_standard_state_activated";
  const uint8_t ev = sv::event(ctx);
  switch (msg_type(sv::msg(ctx))) {
    case MSG_CC_COMMON:
      if (ev == 2 || ev == CC_EV_DEACTIVATE || ev == CC_EV_FAILED) {
        ssv_set_state(ctx, SSV_STATE_IDLE);
      } else {
        sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", f, ev);
      }
      return;
    case MSG_CE_SERVICE_COMMON:
      if (ev != CE_SV_EV_SOCAT_STARTED && ev != CE_SV_EV_SOCAT_ENDED) {
        sv_log("SV %s:   unhandled MSG_CE_SERVICE_COMMON event: %d", f, ev);
      }
      return;
    case MSG_CE_SERVICE_REQ_COMMON:
      sv_log("SV %s:   unhandled MSG_CE_SERVICE_REQ_COMMON event: %d", f, ev);
      return;
    case MSG_CE_MAINTENANCE_REQ:
      sv_log("SV %s:   unhandled MSG_CE_MAINTENANCE_REQ event: %d", f, ev);
      return;
    default:
      return;
  }
}

enum : uint32_t { SSV_STANDARD_STATE_IDLE = SSV_STATE_IDLE, SSV_STANDARD_STATE_ACTIVATED = SSV_STATE_ACTIVATED };
const ADT_SM_STATE_DEF_TYPE kStandard[] = {
    LINE_STATE_DEF(SSV_STANDARD_STATE_IDLE, ssv_standard_state_idle),
    LINE_STATE_DEF(SSV_STANDARD_STATE_ACTIVATED, ssv_standard_state_activated),
};

}  // namespace

void reg_ssv_standard_sm(SV_CTX_TYPE &ctx) { ssv_register(ctx, kStandard, 2); }

const SSV_REG_TABLE_TYPE tSsvRegTable = {{
    reg_ssv_standard_sm,    // 0 data line
    reg_ssv_voip_ctrl_sm,   // 1 VoIP
    reg_ssv_standard_sm,    // 2 IPTV
    reg_ssv_standard_sm,    // 3 option line
    reg_none,               // 4 bridge: no sub-service
    reg_ssv_router_main_sm, // 5 router
    reg_ssv_standard_sm,    // 6 physical line
    reg_ssv_standard_sm,    // 7 second physical line
    reg_ssv_standard_sm,    // 8
    reg_ssv_vnc_sm,         // 9 VNC
    reg_ssv_management_sm,  // 10 management
    reg_ssv_webserver_sm,   // 11 web server
    reg_ssv_maintenance_sm, // 12 maintenance
    reg_ssv_database_sm,    // 13 database
    reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm,  // 14..17
    reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm,  // 18..21
    reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm,  // 22..25
    reg_ssv_igmpproxy_sm,   // 26 IGMP proxy
    reg_ssv_standard_sm,    // 27
    reg_ssv_intern_router_management_sm,  // 28 internal router management
    reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm,  // 29..32
    reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm, reg_ssv_standard_sm,  // 33..36
    reg_ssv_standard_sm,    // 37
}};
