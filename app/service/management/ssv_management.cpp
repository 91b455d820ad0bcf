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

uint16_t type() { return msg_type(sv::msg()); }

// The service's one line, as chosen at its start.
uint8_t management_line() {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    if (inst().a1dwVlState[vl] != SV_VL_UNUSED) return vl;
  }
  return VL_ID_NONE;
}

void notice(uint8_t slot, uint8_t up) {
  const MANAGEMENT_PROFILE_TYPE *mp = conf_management_profile_in_use(&sv::conf());
  LX_MSG_CTRL_TYPE c = sv_ctrl_block();
  c.bInstId = slot;
  c.bSvcId = slot;
  uint8_t u[CC_SERVICE_COMMON_UNION_SIZE] = {};
  CC_SERVICE_MANAGEMENT_TYPE n{};
  n.bUp = up;
  n.bMode = mp != nullptr ? mp->ab0[0] : 0;
  n.bLine = management_line();
  n.bFlag = mp != nullptr && reinterpret_cast<const uint8_t *>(mp)[PROFILE_FLAG_AT] == 1 ? 1 : 0;
  memcpy(u, &n, sizeof n);
  send_cc_service_common_with_union(CC_SV_EV_MANAGEMENT, IPC_SV_CTRL, &c, u);
}

void notice_all(uint8_t up) {
  for (uint8_t s = 0; s < SV_NOF_SERVICES; ++s) {
    if (inst().a1bDependency[s] != 0) notice(s, up);
  }
}

void dns_registration(uint8_t use) { sv_dns_forwarder(SV_SERVICE_MANAGEMENT, use); }

void deactivate() {
  if (sv::event() == CC_EV_FAILED) sv_send_msg_mc_ind(SV_IND_LINES_ACTIVE);
  notice_all(0);
  dns_registration(0);
  check_and_stop_service_igmpproxy();
  ssv_set_state(SSV_MANAGEMENT_STATE_DEACTIVATING);
}

bool stop_event() {
  return type() == MSG_CC_COMMON && (sv::event() == 2 || sv::event() == CC_EV_FAILED);
}

void unhandled(const char *f) {
  switch (type()) {
    case MSG_CC_COMMON:
    case MSG_CC_SERVICE_COMMON:
      sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", f, sv::event());
      return;
    case MSG_CC_DNS_COMMON:
      sv_log("SV %s:   unhandled MSG_CC_DNS_COMMON event: %d", f, sv::event());
      return;
    default:
      sv_log("SV %s:   unhandled message: %d", f, type());
  }
}

bool dns_done() { return type() == MSG_CC_DNS_COMMON && sv::event() == DNS_EV_DONE; }

void ssv_state_management_idle(uint32_t) {
  if (type() == MSG_CC_COMMON && sv::event() == CC_EV_ACTIVATED) {
    sv_send_msg_mc_ind(SV_IND_ACTIVATED);
    notice_all(1);
    dns_registration(1);
    check_and_start_service_igmpproxy();
    ssv_set_state(SSV_MANAGEMENT_STATE_ACTIVATING);
  } else if (!stop_event()) {
    unhandled("ssv_state_management_idle");
  }
}

void ssv_state_management_activating(uint32_t) {
  if (dns_done()) {
    ssv_set_state(SSV_MANAGEMENT_STATE_ACTIVATED);
  } else if (stop_event()) {
    deactivate();
  } else {
    unhandled("ssv_state_management_activating");
  }
}

void ssv_state_management_activated(uint32_t) {
  if (stop_event()) {
    deactivate();
  } else if (type() == MSG_CC_SERVICE_COMMON && sv::event() == CC_SV_EV_REGISTER) {
    const uint8_t slot = msg_bytes(sv::msg())[SV_CC_UNION_AT + 1];
    if (slot < SV_NOF_SERVICES) notice(slot, 1);
  } else {
    unhandled("ssv_state_management_activated");
  }
}

void ssv_state_management_deactivating(uint32_t) {
  if (dns_done()) {
    ssv_set_state(SSV_MANAGEMENT_STATE_IDLE);
  } else {
    unhandled("ssv_state_management_deactivating");
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    ADT_SM_STATE_DEF(SSV_MANAGEMENT_STATE_IDLE, ssv_state_management_idle),
    ADT_SM_STATE_DEF(SSV_MANAGEMENT_STATE_ACTIVATED, ssv_state_management_activated),
    ADT_SM_STATE_DEF(SSV_MANAGEMENT_STATE_ACTIVATING, ssv_state_management_activating),
    ADT_SM_STATE_DEF(SSV_MANAGEMENT_STATE_DEACTIVATING, ssv_state_management_deactivating),
};

}  // namespace

void reg_ssv_management_sm() { ssv_register(kStates, 4); }
