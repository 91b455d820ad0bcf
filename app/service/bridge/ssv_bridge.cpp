// The bridge service machine (slot 4): no sub-service. Once the physical-line service is up it
// brings up the bridge line 24 and then every line the IP profile bridges; on a stop it ends the
// data, VoIP and IPTV services, takes the bridged lines down and line 24 last.
#include <cstdio>
#include <cstring>

#include "service/router/ssv_router.h"

using sv::inst;

namespace {

// Each value is paired with its handler in kBridgeStates. A start runs 0, then 1 only while the
// physical-line service is not yet up, then 2 and 3. A stop from 3 passes 4 and then 5 back to 0.
// A stop or failure in 2 goes straight to 5.
enum SV_BRIDGE_STATE_TYPE : uint32_t {
  SV_STATE_BRIDGE_IDLE = 0,
  SV_STATE_BRIDGE_PHYS_STARTING = 1,
  SV_STATE_BRIDGE_STARTING = 2,
  SV_STATE_BRIDGE_ACTIVATED = 3,
  SV_STATE_BRIDGE_STOP_VL = 4,
  SV_STATE_BRIDGE_STOP_BRIDGE = 5,
};

// The bridge line of each bridge service, ending with a row whose line is 255.
struct SV_BRIDGE_SERVICE_VL_TYPE {
  uint8_t bServiceId;
  uint8_t bVlId;
};
const SV_BRIDGE_SERVICE_VL_TYPE a1tBridgeServiceIdVlId[] = {{SV_SERVICE_BRIDGE, VL_BRIDGE}, {0, 255}};

// Returns the line of the row whose service is this instance's slot. A slot with no row falls back
// to VL_BRIDGE, so with the single row of the table every slot gets VL_BRIDGE.
uint8_t bridge_line(SV_CTX_TYPE &ctx) {
  for (const SV_BRIDGE_SERVICE_VL_TYPE *r = a1tBridgeServiceIdVlId; r->bVlId != 255; ++r) {
    if (r->bServiceId == sv_slot(ctx)) return r->bVlId;
  }
  return VL_BRIDGE;
}

uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
uint8_t vl_of_msg(SV_CTX_TYPE &ctx) { return sv::msg(ctx)->tCtrl.bVlId; }

// The slot is printed as -1 when the context carries no instance, instead of reading through a
// null instance.
void log_red(SV_CTX_TYPE &ctx, int line, const char *f, const char *what, int value) {
  const int id = ctx.ptInst != nullptr ? static_cast<int>(sv_slot(ctx)) : -1;
  sv_log("\033[0;31mSV_BRIDGE_%d %4u %s  %s: %d\033[0m", id, static_cast<unsigned>(line), f, what, value);
}
// Both macros use the caller's ctx and the call site's __LINE__; the first logs the event number,
// the second the message type.
#define BRIDGE_UNHANDLED_CC(f) log_red(ctx, __LINE__, f, "unhandled MSG_CC_COMMON event", ev(ctx))
#define BRIDGE_UNHANDLED(f) log_red(ctx, __LINE__, f, "unhandled message", type(ctx))

// Resets the per-run state before any line is requested: clears the stop request, sets the start
// error code and the stopped end cause as defaults that a later failure overwrites, and zeroes the
// keep-down and use-count tables so evaluate_used_vls_of_through_mode works on cleared tables.
// Only the bridge line is requested here; the bridged lines follow once its activation arrives in
// the starting state.
void bridge_start(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  i.bStopRequested = 0;
  i.dwErrorCode = SV_ERROR_CODE_START;
  i.dwEndCause = SV_END_STOPPED;
  init_state_of_all_vls(ctx);
  memset(i.a1bKeepDown, 0, sizeof i.a1bKeepDown);
  memset(i.a1bVlUseCount, 0, sizeof i.a1bVlUseCount);
  evaluate_used_vls_of_through_mode(ctx);
  sv_send_cc_act_req(ctx, bridge_line(ctx));
  sv_set_state(ctx, SV_STATE_BRIDGE_STARTING);
}

// The service ends only when this line's CC_EV_DEACTIVATED reaches the STOP_BRIDGE state.
void stop_bridge_line(SV_CTX_TYPE &ctx) {
  sv_send_cc_deact_req(ctx, bridge_line(ctx));
  sv_set_state(ctx, SV_STATE_BRIDGE_STOP_BRIDGE);
}

// Guards every index into a1dwVlState and a1bKeepDown. A line number at or above NOF_VIRTUAL_LINES
// is logged and the caller drops the event.
bool line_ok(SV_CTX_TYPE &ctx) {
  if (vl_of_msg(ctx) < NOF_VIRTUAL_LINES) return true;
  log_red(ctx, __LINE__, "sv_state_bridge", "line out of range, dropped", vl_of_msg(ctx));
  return false;
}

// Only MSG_CC_COMMON with SV_CC_EV_START acts here. Service-common messages are dropped silently
// and anything else is logged as unhandled.
void sv_state_bridge_idle(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "sv_state_bridge_idle";
  if (type(ctx) != MSG_CC_COMMON) {
    if (type(ctx) != MSG_CE_SERVICE_COMMON) BRIDGE_UNHANDLED(f);
    return;
  }
  if (ev(ctx) != SV_CC_EV_START) {
    BRIDGE_UNHANDLED_CC(f);
    return;
  }
  // The instance stays idle with no indication sent.
  if (user_requested_stop_of_service_phys(ctx)) return;
  sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  if (!check_if_service_phys_is_activated()) {
    start_service_phys_if_not_running(ctx);
    sv_set_state(ctx, SV_STATE_BRIDGE_PHYS_STARTING);
    return;
  }
  bridge_start(ctx);
}

// Any other service-common event is ignored while the bridge waits for CE_SV_EV_VL_UP. A stop here
// sends stopping and ended together and returns to idle, since no line has been requested yet.
void sv_state_bridge_phys_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "sv_state_bridge_phys_starting";
  if (type(ctx) == MSG_CE_SERVICE_COMMON) {
    if (ev(ctx) == CE_SV_EV_VL_UP) bridge_start(ctx);
    return;
  }
  if (type(ctx) != MSG_CC_COMMON) {
    BRIDGE_UNHANDLED(f);
  } else if (ev(ctx) == SV_CC_EV_STOP) {
    inst(ctx).bStopRequested = 1;
    sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
    sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
    sv_set_state(ctx, SV_STATE_BRIDGE_IDLE);
  } else {
    BRIDGE_UNHANDLED_CC(f);
  }
}

void sv_state_bridge_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "sv_state_bridge_starting";
  SV_INSTANCE_TYPE &i = inst(ctx);
  if (type(ctx) == MSG_CC_COMMON_INFO || type(ctx) == MSG_CE_SERVICE_COMMON) return;
  if (type(ctx) != MSG_CC_COMMON) {
    BRIDGE_UNHANDLED(f);
    return;
  }
  switch (ev(ctx)) {
    case CC_EV_ACTIVATED:
      // An activation of any other line breaks out of the switch and is logged as unhandled.
      if (vl_of_msg(ctx) != bridge_line(ctx)) break;
      sv_send_msg_mc_ind(ctx, SV_IND_ACTIVATED);
      start_all_used_vls(ctx);
      check_and_start_all_socat_instances(ctx);
      set_all_used_vls_in_state(ctx, SV_VL_ACTIVE);
      sv_set_state(ctx, SV_STATE_BRIDGE_ACTIVATED);
      return;
    // A failure reads its union as a big-endian error code followed by two detail bytes. For
    // example, union bytes 00 00 01 02 give error code 258. It also sets the failed end cause and
    // clears bStopRequested.
    case SV_CC_EV_STOP:
    case CC_EV_FAILED:
      if (ev(ctx) == SV_CC_EV_STOP) {
        i.bStopRequested = 1;
      } else {
        const uint8_t *u = &msg_bytes(sv::msg(ctx))[SV_CC_UNION_AT];
        i.dwErrorCode = get_be32(u);
        i.bErrorDetail = u[4];
        i.bErrorExtra = u[5];
        i.dwEndCause = SV_END_FAILED;
        i.bStopRequested = 0;
      }
      sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
      // In this state only the bridge line has been requested, so it alone is taken down.
      stop_bridge_line(ctx);
      return;
    case CC_EV_LINE_INFO:
      return;
    default:
      break;
  }
  BRIDGE_UNHANDLED_CC(f);
}

void sv_state_bridge_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "sv_state_bridge_activated";
  SV_INSTANCE_TYPE &i = inst(ctx);
  if (type(ctx) == MSG_CC_COMMON_INFO || type(ctx) == MSG_CE_SERVICE_COMMON) return;
  if (type(ctx) != MSG_CC_COMMON) {
    BRIDGE_UNHANDLED(f);
    return;
  }
  const uint8_t vl = vl_of_msg(ctx);
  switch (ev(ctx)) {
    case CC_EV_ACTIVATED:
      // The bridge line's own activation is ignored because it is not in the per-line table.
      if (line_ok(ctx) && vl != bridge_line(ctx)) i.a1dwVlState[vl] = SV_VL_ACTIVE;
      return;
    case CC_EV_DEACTIVATED:
      if (!line_ok(ctx)) return;
      if (vl == bridge_line(ctx)) {  // the bridge line is not in the line table
        sv_send_cc_act_req(ctx, vl);
      } else if (i.a1bKeepDown[vl] != 0) {
        i.a1dwVlState[vl] = SV_VL_TO_START;
      } else {
        i.a1dwVlState[vl] = SV_VL_ACT_REQUESTED;
        sv_send_cc_act_req(ctx, vl);
      }
      return;
    case CC_EV_FAILED:
      if (!line_ok(ctx) || vl == bridge_line(ctx)) return;
      // Union byte 4 of the failure becomes the line's keep-down flag, which the line's later
      // CC_EV_DEACTIVATED (case above) uses to decide whether to request it again.
      i.a1bKeepDown[vl] = msg_bytes(sv::msg(ctx))[SV_CC_UNION_AT + 4];
      i.a1dwVlState[vl] = SV_VL_DEACT_REQUESTED;
      sv_send_cc_deact_req(ctx, vl);
      return;
    case SV_CC_EV_STOP:
      // The data, VoIP and IPTV services are told to stop first, but only those not idle.
      for (uint8_t s : {SV_SERVICE_DATA, SV_SERVICE_VOIP, SV_SERVICE_IPTV}) {
        if (sv_state_of(s) != SV_STATE_EP_IDLE) sv_send_cc_to_service(SV_CC_EV_STOP, s);
      }
      i.bStopRequested = 1;
      stop_all_active_vls(ctx);
      check_and_stop_all_socat_instances(ctx);
      sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
      // The state is set before the check because stop_bridge_line sets STOP_BRIDGE itself. The
      // other order would leave the machine in STOP_VL.
      sv_set_state(ctx, SV_STATE_BRIDGE_STOP_VL);
      // Without a bridged line still up the bridge line goes down at once.
      if (all_used_vls_are(ctx, SV_VL_TO_START)) stop_bridge_line(ctx);
      return;
    case CC_EV_LINE_INFO:
      return;
    default:
      BRIDGE_UNHANDLED_CC(f);
  }
}

// Each bridged line's deactivation parks it in SV_VL_TO_START, and once every used line is parked
// the bridge line is taken down. The bridge line's own deactivation, and activations, failures and
// line info, are ignored here.
void sv_state_bridge_stop_vl(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "sv_state_bridge_stop_vl";
  if (type(ctx) == MSG_CC_COMMON_INFO || type(ctx) == MSG_CE_SERVICE_COMMON) return;
  if (type(ctx) != MSG_CC_COMMON) {
    BRIDGE_UNHANDLED(f);
    return;
  }
  if (ev(ctx) == CC_EV_DEACTIVATED) {
    if (!line_ok(ctx) || vl_of_msg(ctx) == bridge_line(ctx)) return;
    inst(ctx).a1dwVlState[vl_of_msg(ctx)] = SV_VL_TO_START;
    if (all_used_vls_are(ctx, SV_VL_TO_START)) stop_bridge_line(ctx);
  } else if (ev(ctx) != CC_EV_ACTIVATED && ev(ctx) != CC_EV_FAILED && ev(ctx) != CC_EV_LINE_INFO) {
    BRIDGE_UNHANDLED_CC(f);
  }
}

void sv_state_bridge_stop_bridge(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "sv_state_bridge_stop_bridge";
  if (type(ctx) == MSG_CC_COMMON_INFO || type(ctx) == MSG_CE_SERVICE_COMMON) return;
  if (type(ctx) != MSG_CC_COMMON) {
    BRIDGE_UNHANDLED(f);
    return;
  }
  // Only the bridge line's deactivation ends the service; the other listed events from any line
  // are ignored.
  if (ev(ctx) == CC_EV_DEACTIVATED && vl_of_msg(ctx) == bridge_line(ctx)) {
    sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
    sv_set_state(ctx, SV_STATE_BRIDGE_IDLE);
  } else if (ev(ctx) != CC_EV_DEACTIVATED && ev(ctx) != CC_EV_ACTIVATED && ev(ctx) != CC_EV_FAILED &&
             ev(ctx) != CC_EV_LINE_INFO) {
    BRIDGE_UNHANDLED_CC(f);
  }
}

const ADT_SM_STATE_DEF_TYPE kBridgeStates[] = {
    LINE_STATE_DEF(SV_STATE_BRIDGE_IDLE, sv_state_bridge_idle),
    LINE_STATE_DEF(SV_STATE_BRIDGE_PHYS_STARTING, sv_state_bridge_phys_starting),
    LINE_STATE_DEF(SV_STATE_BRIDGE_STARTING, sv_state_bridge_starting),
    LINE_STATE_DEF(SV_STATE_BRIDGE_ACTIVATED, sv_state_bridge_activated),
    LINE_STATE_DEF(SV_STATE_BRIDGE_STOP_VL, sv_state_bridge_stop_vl),
    LINE_STATE_DEF(SV_STATE_BRIDGE_STOP_BRIDGE, sv_state_bridge_stop_bridge),
};

}  // namespace

void reg_bridge_service_sm(SV_CTX_TYPE &ctx) {
  // The count 6 must equal the number of rows in kBridgeStates.
  adt_sm_renew_with_states(&inst(ctx).ptSm, kBridgeStates, 6, SV_SERVICE_BRIDGE);
}
