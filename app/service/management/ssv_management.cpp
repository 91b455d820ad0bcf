// The management sub-service (slot 10): while the management line (23, or 25 in mode 2) is up, the
// service uses dns_ctrl's local DNS forwarder, is a user of the IGMP proxy, and the services that
// registered with it (MSG_CC_SERVICE_COMMON 2) know that the line is up; on stop it undoes all three.
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/msg_builders.h"
#include "service/sv_ctrl/sv_ctrl.h"

using sv::inst;

namespace {

enum : uint32_t {
  SSV_MANAGEMENT_STATE_IDLE = SSV_STATE_IDLE,
  SSV_MANAGEMENT_STATE_ACTIVATED = SSV_STATE_ACTIVATED,
  SSV_MANAGEMENT_STATE_ACTIVATING = 2,
  SSV_MANAGEMENT_STATE_DEACTIVATING = 3,
};
constexpr uint8_t DNS_EV_DONE = 5;
constexpr std::size_t PROFILE_FLAG_AT = 77;

uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }

// The service's one line, as chosen at its start.
uint8_t management_line(SV_CTX_TYPE &ctx) {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    if (inst(ctx).a1dwVlState[vl] != SV_VL_UNUSED) return vl;
  }
  return VL_ID_NONE;
}

void notice(SV_CTX_TYPE &ctx, uint8_t slot, uint8_t up) {
  const MANAGEMENT_PROFILE_TYPE *mp = conf_management_profile_in_use(&sv::conf());
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  c.bInstId = slot;
  c.bSvcId = slot;
  uint8_t u[CC_SERVICE_COMMON_UNION_SIZE] = {};
  CC_SERVICE_MANAGEMENT_TYPE n{};
  n.bUp = up;
  n.bMode = mp != nullptr ? mp->ab0[0] : 0;
  n.bLine = management_line(ctx);
  n.bFlag = mp != nullptr && reinterpret_cast<const uint8_t *>(mp)[PROFILE_FLAG_AT] == 1 ? 1 : 0;
  memcpy(u, &n, sizeof n);
  send_cc_service_common_with_union(CC_SV_EV_MANAGEMENT, IPC_SV_CTRL, &c, u);
}

void notice_all(SV_CTX_TYPE &ctx, uint8_t up) {
  for (uint8_t s = 0; s < SV_NOF_SERVICES; ++s) {
    if (inst(ctx).a1bDependency[s] != 0) notice(ctx, s, up);
  }
}

void dns_registration(SV_CTX_TYPE &ctx, uint8_t use) { sv_dns_forwarder(ctx, SV_SERVICE_MANAGEMENT, use); }

void deactivate(SV_CTX_TYPE &ctx) {
  if (sv::event(ctx) == CC_EV_FAILED) sv_send_msg_mc_ind(ctx, SV_IND_LINES_ACTIVE);
  notice_all(ctx, 0);
  dns_registration(ctx, 0);
  check_and_stop_service_igmpproxy(ctx);
  ssv_set_state(ctx, SSV_MANAGEMENT_STATE_DEACTIVATING);
}

bool stop_event(SV_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_COMMON && (sv::event(ctx) == 2 || sv::event(ctx) == CC_EV_FAILED);
}

void unhandled(SV_CTX_TYPE &ctx, const char *f) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
    case MSG_CC_SERVICE_COMMON:
      sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", f, sv::event(ctx));
      return;
    case MSG_CC_DNS_COMMON:
      sv_log("SV %s:   unhandled MSG_CC_DNS_COMMON event: %d", f, sv::event(ctx));
      return;
    default:
      sv_log("SV %s:   unhandled message: %d", f, type(ctx));
  }
}

bool dns_done(SV_CTX_TYPE &ctx) { return type(ctx) == MSG_CC_DNS_COMMON && sv::event(ctx) == DNS_EV_DONE; }

// A registration with the service (its flag is already kept by sv_ctrl).
bool registration(SV_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_SERVICE_COMMON && sv::event(ctx) == CC_SV_EV_REGISTER;
}
// While the line is up a service that registers is told at once: the notice to every dependant went
// out when the line came up, before this one had registered.
void tell_registered(SV_CTX_TYPE &ctx) {
  const uint8_t slot = msg_bytes(sv::msg(ctx))[SV_CC_UNION_AT + 1];
  if (slot < SV_NOF_SERVICES) notice(ctx, slot, 1);
}

void ssv_state_management_idle(SV_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && sv::event(ctx) == CC_EV_ACTIVATED) {
    sv_send_msg_mc_ind(ctx, SV_IND_ACTIVATED);
    notice_all(ctx, 1);
    dns_registration(ctx, 1);
    check_and_start_service_igmpproxy(ctx);
    ssv_set_state(ctx, SSV_MANAGEMENT_STATE_ACTIVATING);
  } else if (!stop_event(ctx)) {
    unhandled(ctx, "ssv_state_management_idle");
  }
}

void ssv_state_management_activating(SV_CTX_TYPE &ctx) {
  if (dns_done(ctx)) {
    ssv_set_state(ctx, SSV_MANAGEMENT_STATE_ACTIVATED);
  } else if (stop_event(ctx)) {
    deactivate(ctx);
  } else if (registration(ctx)) {
    tell_registered(ctx);
  } else {
    unhandled(ctx, "ssv_state_management_activating");
  }
}

void ssv_state_management_activated(SV_CTX_TYPE &ctx) {
  if (stop_event(ctx)) {
    deactivate(ctx);
  } else if (registration(ctx)) {
    tell_registered(ctx);
  } else {
    unhandled(ctx, "ssv_state_management_activated");
  }
}

void ssv_state_management_deactivating(SV_CTX_TYPE &ctx) {
  if (dns_done(ctx)) {
    ssv_set_state(ctx, SSV_MANAGEMENT_STATE_IDLE);
  } else {
    unhandled(ctx, "ssv_state_management_deactivating");
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_MANAGEMENT_STATE_IDLE, ssv_state_management_idle),
    LINE_STATE_DEF(SSV_MANAGEMENT_STATE_ACTIVATED, ssv_state_management_activated),
    LINE_STATE_DEF(SSV_MANAGEMENT_STATE_ACTIVATING, ssv_state_management_activating),
    LINE_STATE_DEF(SSV_MANAGEMENT_STATE_DEACTIVATING, ssv_state_management_deactivating),
};

}  // namespace

void reg_ssv_management_sm(SV_CTX_TYPE &ctx) { ssv_register(ctx, kStates, 4); }

bool ssv_management_line_up(uint32_t state) {
  return state == SSV_MANAGEMENT_STATE_ACTIVATED || state == SSV_MANAGEMENT_STATE_ACTIVATING;
}
