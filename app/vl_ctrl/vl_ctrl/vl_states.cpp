// The VL machine: one handler per VL_STATE_TYPE, acting on the instance and the message of the line
// context it is given. A state is a table of what it takes: a row per message type, and for
// MSG_CC_COMMON a row per event; one routine runs a state's table.
#include <cstring>

#include "common_lib/msg_builders.h"
#include "common_lib/state_table.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// Both read the received message. The event is body byte 0 even for message types without events;
// rows with ANY_EVENT ignore it.
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }

// The step of a function that needs no state name, and the step that does nothing.
template <void (*F)(VL_CTX_TYPE &)>
constexpr STATE_STEP_TYPE<VL_CTX_TYPE> step = STATE_STEP<F>::run;
constexpr STATE_STEP_TYPE<VL_CTX_TYPE> nothing = state_nothing<VL_CTX_TYPE>;

// These two routines are each state's fallbacks for what its rows do not match. They log with the
// state's name, which state_run passes in.
void disallowed_event(VL_CTX_TYPE &ctx, const char *function) {
  VL_LOG(function, "rcvd disallowed event message <%d>", event(ctx));
}
void disallowed_message(VL_CTX_TYPE &ctx, const char *function) {
  VL_LOG(function, "rcvd disallowed message <%d>", type(ctx));
}
void ignored_event(VL_CTX_TYPE &ctx, const char *function) {
  VL_LOG(function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
}

// vl_ctrl asks itself to activate or deactivate the VL for a restart.
void send_restart_request(VL_CTX_TYPE &ctx, uint8_t ev, uint8_t union_at, uint8_t value) {
  // The request goes to vl_ctrl itself (IPC_VL_CTRL) and names the first registered service as its
  // slot; control fields not set here stay 0 from value initialisation. union_at picks the single
  // union byte that carries value.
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

// ---- the steps of the states ----

// WAIT_FOR_VL_IPTV: a service leaves; the last one takes the VL down.
void waiting_deactivate(VL_CTX_TYPE &ctx) {
  // With several services registered, only the sender's slot is freed and that service alone is
  // told it is deactivated. Otherwise the last service takes the whole VL down. A slot out of
  // range changes no slot, and vl_send_service_event then sends nothing.
  if (vl_func_more_than_one_service_is_registered(ctx)) {
    const uint8_t slot = ctx.ptRecMsg->tCtrl.bSvcId;
    if (slot < VL_NOF_SERVICE_SLOTS) ctx.ptInst->a1dwService[slot] = VL_SERVICE_UNUSED;
    vl_send_service_event(ctx, CC_EV_DEACTIVATED, slot);
  } else {
    vl_deactivate_never_started(ctx);
  }
}

void starting_tr069(VL_CTX_TYPE &ctx) {
  // A TR-069 message is acted on only while the TR-069 module is in use.
  if (vl_module_used(ctx, VL_SLOT_TR069)) vl_run_module(ctx, VL_SLOT_TR069);
}

// STARTING: the lower process confirmed the VL; its modules start.
void starting_confirmed(VL_CTX_TYPE &ctx) {
  // bFixedSource is 1 when either fixed address, IPv4 or IPv6, is valid. The sender of the
  // confirmation is kept as the lower process.
  vl_keep_confirmation(ctx);
  ctx.ptInst->ptIpInfo->bUnused1978 = 0;  // the TR-069 done flag of this activation
  ctx.ptInst->bFixedSource =
      ip_address_is_valid(&ctx.ptInst->tFixedIpv4) || ipv6_address_is_valid(&ctx.ptInst->tFixedIpv6) ? 1 : 0;
  ctx.ptInst->dwLowerProcess = ctx.ptRecMsg->tCtrl.eSender;
  // Modules are initialised once per instance. When initialisation fails, module start does not
  // continue.
  if (ctx.ptInst->bModulesInitialised == 0 && !vl_init_vl_modules(ctx)) return;
  vl_continue_module_start(ctx);
}

void starting_deactivated(VL_CTX_TYPE &ctx) {
  // The restart type comes from body byte 1. Only a line restart acts: it clears the TR-069 slot's
  // used flag, moves to RESTART_AWAITING and calls vl_run. Any other type is stored and the state
  // is kept.
  ctx.ptInst->bRestartTypeID = ctx.ptRecMsg->abBody[1];
  if (ctx.ptInst->bRestartTypeID == VL_RESTART_LINE) {
    ctx.ptInst->a1bModuleUsed[VL_SLOT_TR069] = 0;
    vl_set_state(ctx, VL_STATE_RESTART_AWAITING);
    vl_run(ctx);
  }
}

void line_below_up(VL_CTX_TYPE &ctx) { vl_send_mc_ind(ctx, VL_IND_LINE_BELOW_UP); }

// A further confirmation while activated is kept, and every registered service is reported to
// again.
void activated_confirmed(VL_CTX_TYPE &ctx) {
  vl_keep_confirmation(ctx);
  vl_report_to_services(ctx);
}

void mark_leaving(VL_CTX_TYPE &ctx) {
  // The slot is marked as leaving rather than freed. no_service_registered counts only
  // VL_SERVICE_REGISTERED, so a marked slot no longer counts.
  const uint8_t slot = ctx.ptRecMsg->tCtrl.bSvcId;
  if (slot < VL_NOF_SERVICE_SLOTS) ctx.ptInst->a1dwService[slot] = VL_SERVICE_DEACT_REQUESTED;
}

// RESTART_AWAITING: the lower process is down for the line restart; the VL asks to come up again.
void restart_deactivated(VL_CTX_TYPE &ctx, const char *function) {
  // Only a line restart continues; any other deactivation is logged as an ignored event under the
  // state's name. vl_ctrl then asks itself to activate and the VL goes back to STARTING.
  if (ctx.ptInst->bRestartTypeID != VL_RESTART_LINE) return ignored_event(ctx, function);
  send_restart_request(ctx, CC_EV_ACTIVATE, 0, VL_RESTART_LINE);
  vl_set_state(ctx, VL_STATE_STARTING);
}

void restart_module_event(VL_CTX_TYPE &ctx, const char *function) {
  // A module going idle during a line restart makes vl_ctrl ask itself to deactivate, with the
  // restart type in union byte 2. Routing events from ZEBRA_STARTED to BGP_ROUTE_CHANGE, and
  // CE_VL_EV_ROUTING, are handled as in the other states; all other events are logged.
  const uint8_t ev = event(ctx);
  if (ev == CE_VL_EV_MODULE_IDLE) {
    if (ctx.ptInst->bRestartTypeID == VL_RESTART_LINE) {
      send_restart_request(ctx, CC_EV_DEACTIVATE, 2, ctx.ptInst->bRestartTypeID);
    }
  } else if ((ev >= CE_VL_EV_ZEBRA_STARTED && ev <= CE_VL_EV_BGP_ROUTE_CHANGE) || ev == CE_VL_EV_ROUTING) {
    vl_handle_ce_vl_common(ctx);
  } else {
    VL_LOG(function, "ignore Event %d (MSG_CE_VL_COMMON)", ev);
  }
}

void stopping_deactivate(VL_CTX_TYPE &ctx) {
  // The whole received message is kept. The stop completes only once the lower process has
  // confirmed and no service is registered, whichever happens last. Example: two services, lower
  // confirms first, so the flag is 1 but the check fails; the first deactivate leaves one
  // registered service; the second leaves none and the stop completes.
  memcpy(&ctx.ptInst->tKeptDeactivation, ctx.ptRecMsg, sizeof(LX_MSG_TYPE));
  mark_leaving(ctx);
  if (ctx.ptInst->dwStopConfirmed == 1 && no_service_registered(ctx)) vl_stop_completed(ctx);
}

void stopping_deactivated(VL_CTX_TYPE &ctx) {
  // Records the lower confirmation so that a later service deactivation can complete the stop.
  ctx.ptInst->dwStopConfirmed = 1;
  if (no_service_registered(ctx)) vl_stop_completed(ctx);
}

// ---- the tables ----

using VL_STATE_ROW_TYPE = STATE_ROW_TYPE<VL_CTX_TYPE>;
constexpr int16_t ANY_EVENT = STATE_ANY_EVENT;

// What the states from STARTING to DEACTIVATING take alike.
#define VL_ROW_MSG2APPL {MSG_2_APPL, ANY_EVENT, step<vl_handle_msg2appl>}
// The module-event row sends every MSG_CE_VL_COMMON event to vl_handle_ce_vl_common. The joiner
// row sends an activation by a further service to vl_additional_activation.
#define VL_ROW_MODULE_EVENTS {MSG_CE_VL_COMMON, ANY_EVENT, step<vl_handle_ce_vl_common>}
#define VL_ROW_JOINER {MSG_CC_COMMON, CC_EV_ACTIVATE, step<vl_additional_activation>}

// In IDLE a configuration change is taken silently, and a deactivation is handled as one for a VL
// that never started.
constexpr VL_STATE_ROW_TYPE IDLE_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<vl_activate_from_idle>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<vl_deactivate_never_started>},
    VL_ROW_MODULE_EVENTS,
    {MSG_CC_CONFIGURATION_SET, ANY_EVENT, nothing},
};
// Waiting, a line-below-up event is dropped silently; a message type with no row here is logged as
// disallowed.
constexpr VL_STATE_ROW_TYPE WAIT_FOR_VL_IPTV_ROWS[] = {
    {MSG_CC_COMMON_INFO, ANY_EVENT, step<vl_handle_cc_common_info>},
    VL_ROW_MODULE_EVENTS,
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<waiting_deactivate>},
    {MSG_CC_COMMON, CC_EV_LINE_BELOW_UP, nothing},
    VL_ROW_JOINER,
};
// Only STARTING reports a line-below-up event to the menu. A configuration change continues the
// module start, and a lower deactivation may begin a restart.
constexpr VL_STATE_ROW_TYPE STARTING_ROWS[] = {
    VL_ROW_MSG2APPL,
    {MSG_CC_CONFIGURATION_SET, ANY_EVENT, step<vl_continue_module_start>},
    {MSG_CC_COMMON_INFO, ANY_EVENT, step<vl_handle_cc_common_info>},
    {MSG_CC_TR069, ANY_EVENT, step<starting_tr069>},
    VL_ROW_MODULE_EVENTS,
    VL_ROW_JOINER,
    {MSG_CC_COMMON, CC_EV_ACTIVATED, step<starting_confirmed>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<vl_deactivation_request>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATED, step<starting_deactivated>},
    {MSG_CC_COMMON, CC_EV_FAILED, step<vl_lower_failure>},
    {MSG_CC_COMMON, CC_EV_LINE_BELOW_UP, step<line_below_up>},
};
// ACTIVATED has no row for a lower deactivation, so one arriving here goes to the state's
// fallback.
constexpr VL_STATE_ROW_TYPE ACTIVATED_ROWS[] = {
    VL_ROW_MSG2APPL,
    {MSG_CC_CONFIGURATION_SET, ANY_EVENT, step<vl_continue_module_start>},
    {MSG_CC_COMMON_INFO, ANY_EVENT, step<vl_handle_cc_common_info>},
    VL_ROW_MODULE_EVENTS,
    VL_ROW_JOINER,
    {MSG_CC_COMMON, CC_EV_ACTIVATED, step<activated_confirmed>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<vl_deactivation_request>},
    {MSG_CC_COMMON, CC_EV_FAILED, step<vl_lower_failure>},
};
// DEACT_AWAITING and DEACTIVATING: a joiner hears of the failure, line information is not passed
// on, module events go on; they differ in what a service's deactivation does.
#define VL_ROWS_WINDING_DOWN \
  VL_ROW_MSG2APPL, {MSG_CC_COMMON_INFO, ANY_EVENT, nothing}, VL_ROW_MODULE_EVENTS, VL_ROW_JOINER
// DEACT_AWAITING passes a service's deactivation to vl_deactivate_awaiting, while DEACTIVATING
// below only marks the slot as leaving.
constexpr VL_STATE_ROW_TYPE DEACT_AWAITING_ROWS[] = {
    VL_ROWS_WINDING_DOWN,
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<vl_deactivate_awaiting>},
};
constexpr VL_STATE_ROW_TYPE DEACTIVATING_ROWS[] = {
    VL_ROWS_WINDING_DOWN,
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<mark_leaving>},
};
#undef VL_ROWS_WINDING_DOWN
// RESTART_AWAITING takes only these three. Its two routines take the state's name directly,
// without step, because they log under it.
constexpr VL_STATE_ROW_TYPE RESTART_AWAITING_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<vl_deactivation_request>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATED, restart_deactivated},
    {MSG_CE_VL_COMMON, ANY_EVENT, restart_module_event},
};
// STOPPING drops a lower failure silently and has no row for module events.
constexpr VL_STATE_ROW_TYPE STOPPING_ROWS[] = {
    {MSG_CC_COMMON_INFO, ANY_EVENT, step<vl_handle_cc_common_info>},
    VL_ROW_JOINER,
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<stopping_deactivate>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATED, step<stopping_deactivated>},
    {MSG_CC_COMMON, CC_EV_FAILED, nothing},
};
#undef VL_ROW_MSG2APPL
#undef VL_ROW_MODULE_EVENTS
#undef VL_ROW_JOINER

// By state id.
constexpr STATE_TABLE_TYPE<VL_CTX_TYPE> STATES[VL_NOF_STATES] = {
    state_table("vl_inst_state_idle", IDLE_ROWS, disallowed_event, disallowed_event),
    state_table("vl_inst_state_wait_for_vl_iptv", WAIT_FOR_VL_IPTV_ROWS, disallowed_message, disallowed_event),
    state_table("vl_inst_state_starting", STARTING_ROWS, disallowed_event, ignored_event),
    state_table("vl_inst_state_activated", ACTIVATED_ROWS, disallowed_event, ignored_event),
    state_table("vl_inst_state_deact_awaiting", DEACT_AWAITING_ROWS, disallowed_event, ignored_event),
    state_table("vl_inst_state_deactivating", DEACTIVATING_ROWS, disallowed_event, ignored_event),
    state_table("vl_inst_state_restart_awaiting", RESTART_AWAITING_ROWS, disallowed_event, ignored_event),
    state_table("vl_inst_state_stopping", STOPPING_ROWS, disallowed_event, ignored_event),
};

// STATES is indexed by the state id, so its entries must stay in the order of the VL_STATE ids,
// and state must be below VL_NOF_STATES.
void run(VL_CTX_TYPE &ctx, uint32_t state) { state_run(ctx, STATES[state], type(ctx), event(ctx)); }

}  // namespace

// Each entry runs one fixed state's table on the context's received message.
void vl_inst_state_idle(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_IDLE); }
void vl_inst_state_wait_for_vl_iptv(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_WAIT_FOR_VL_IPTV); }
void vl_inst_state_starting(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_STARTING); }
void vl_inst_state_activated(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_ACTIVATED); }
void vl_inst_state_deact_awaiting(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_DEACT_AWAITING); }
void vl_inst_state_deactivating(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_DEACTIVATING); }
void vl_inst_state_restart_awaiting(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_RESTART_AWAITING); }
void vl_inst_state_stopping(VL_CTX_TYPE &ctx) { run(ctx, VL_STATE_STOPPING); }
