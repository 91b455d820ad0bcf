// What the services report and ask: the indications to the menu (through trace_ctrl), the messages
// to test_ctrl, the service message builders, and the requests between services (the physical-line
// service, the IGMP proxy).
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/msg_type_id.h"
#include "service/sv_ctrl/sv_ctrl.h"
#include "service/igmpproxy/ssv_igmpproxy.h"

using sv::inst;

namespace {

// A report of the current service to the menu: class SERVICE_ID, the slot in byte 5.
void send_to_menu(uint16_t type, uint16_t body, uint8_t event, const void *u, std::size_t size, uint8_t cls,
                  uint8_t inst_byte) {
  // The body is the event byte followed by size bytes of u, when u is given. The message goes to
  // trace_ctrl and is released here only if the send fails.
  LX_MSG_TYPE *m = create_msg(type, body);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bInstId = inst_byte;
  m->tCtrl.eSender = IPC_SV_CTRL;
  m->abBody[0] = event;
  if (u != nullptr) memcpy(&m->abBody[1], u, size);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

// End cause and error code are filled only for SV_IND_ENDED; other events carry zeros there.
void send_mc_ind(SV_CTX_TYPE &ctx, uint8_t event, uint8_t cls, uint8_t inst_byte, uint8_t pl, uint8_t error_code) {
  SV_MC_IND_TYPE b{};
  b.bEvent = event;
  if (event == SV_IND_ENDED) {
    b.bEndCause = static_cast<uint8_t>(inst(ctx).dwEndCause);
    b.bErrorCode = error_code;
  }
  LX_MSG_TYPE *m = create_msg(MSG_MC_IND, SV_MC_IND_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bInstId = inst_byte;
  m->tCtrl.ePhysicLineId = pl;
  m->tCtrl.eSender = IPC_SV_CTRL;
  memcpy(m->abBody, &b, sizeof b);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

}  // namespace

// ---- indications ----

void sv_send_msg_mc_ind(SV_CTX_TYPE &ctx, uint8_t event) {
  // Nothing is reported to the menu while the access is SV_ACCESS_HW_BASIS.
  if (sv_access() == SV_ACCESS_HW_BASIS) return;
  send_mc_ind(ctx, event, SERVICE_ID, sv_slot(ctx), PL_TYPE_NONE, static_cast<uint8_t>(inst(ctx).dwErrorCode));
}

void sv_send_msg_mc_ind_as_pl(SV_CTX_TYPE &ctx, uint8_t event) {
  if (sv_access() == SV_ACCESS_HW_BASIS) return;
  // The physical line is looked up in the configuration under the slot plus 14. It is used both as
  // header byte 5 and as the physical line field, and the error code is sent as 0.
  const uint8_t pl = get_physic_line_id_from_configuration(static_cast<uint8_t>(sv_slot(ctx) + 14), &sv::conf());
  send_mc_ind(ctx, event, PHYSIC_LINE_ID, pl, pl, 0);
}

// Reports an ended service with SV_END_FAILED without checking the access. The rest of b after its
// event byte is copied behind the event.
void service_send_msg_mc_busy_ind(SV_CTX_TYPE &ctx) {
  SV_MC_IND_TYPE b{};
  b.bEvent = SV_IND_ENDED;
  b.bEndCause = SV_END_FAILED;
  send_to_menu(MSG_MC_IND, SV_MC_IND_BODY, b.bEvent, &b.b16, sizeof b - 1, SERVICE_ID, sv_slot(ctx));
}

void send_msg_mc_service_with_union(SV_CTX_TYPE &ctx, uint8_t event, const void *union201) {
  send_to_menu(MSG_MC_SERVICE, MC_SERVICE_BODY, event, union201, MC_SERVICE_UNION_SIZE, SERVICE_ID, sv_slot(ctx));
  // An error report also sets SV_END_FAILED as end cause, but only when no cause was set yet, so
  // an earlier cause is kept.
  if (event == MC_SERVICE_EV_ERROR && inst(ctx).dwEndCause == SV_END_NONE) inst(ctx).dwEndCause = SV_END_FAILED;
}

void send_msg_mc_maintenance_with_union(SV_CTX_TYPE &ctx, uint8_t event, const void *union202) {
  send_to_menu(MSG_MC_MAINTENANCE, MC_MAINTENANCE_BODY, event, union202, MC_MAINTENANCE_UNION_SIZE, SERVICE_ID,
               sv_slot(ctx));
}

// ---- to test_ctrl ----

void sv_send_cc_to_test(SV_CTX_TYPE &ctx, uint8_t event, uint8_t test, const void *union1985) {
  // Sends the current service's control block, with the test id, to test_ctrl as a common message;
  // sv_send_info_to_test sends its info form.
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  c.bTestId = test;
  send_cc_common_with_union(event, IPC_TEST_CTRL, &c, union1985);
}

void sv_send_info_to_test(SV_CTX_TYPE &ctx, uint8_t event, uint8_t test, const void *union10) {
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  c.bTestId = test;
  send_cc_common_info_with_union(event, IPC_TEST_CTRL, &c, union10);
}

// Sends line info first, then the activation, using the same union. The test id is written into it
// only before the second send, so the line info carries 0 there.
void service_send_act_ind(SV_CTX_TYPE &ctx, uint8_t test) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[0] = static_cast<uint8_t>(inst(ctx).dwLineValue);
  u[1] = 2;
  u[2] = 1;
  sv_send_cc_to_test(ctx, CC_EV_LINE_INFO, test, u);
  u[SV_TEST_INFO_TEST_AT] = test;
  sv_send_cc_to_test(ctx, CC_EV_ACTIVATED, test, u);
}

void service_send_deact_ind(SV_CTX_TYPE &ctx, uint8_t test) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[SV_TEST_INFO_TEST_AT] = test;
  sv_send_cc_to_test(ctx, CC_EV_DEACTIVATED, test, u);
}

// Addressed to sv_ctrl itself, so one service drives another through the service controller's own
// queue. The callers below send event 1 to start a service and event 2 when the IGMP proxy loses
// its last user.
void sv_send_cc_to_service(uint8_t event, uint8_t slot) {
  const LX_MSG_CTRL_TYPE c = sv_ctrl_block_for(slot);
  send_cc_common(event, IPC_SV_CTRL, &c);
}

// ---- the physical-line service ----

bool check_if_service_phys_is_activated() { return ssv_state_of(SV_SERVICE_PHYS) == SSV_STATE_ACTIVATED; }

// Only slots numbered below SV_SERVICE_PHYS start the physical-line service, and only while its
// main machine is in SV_STATE_EP_IDLE.
void start_service_phys_if_not_running(SV_CTX_TYPE &ctx) {
  if (sv_slot(ctx) < SV_SERVICE_PHYS && sv_state_of(SV_SERVICE_PHYS) == SV_STATE_EP_IDLE) {
    sv_send_cc_to_service(1, SV_SERVICE_PHYS);
  }
}

// With the shared physical-stop flag set, the menu sees a whole run: starting, the error
// MC_SERVICE_ERROR_PHYS_STOPPED (which also sets SV_END_FAILED if no cause was set), then ended.
// True tells the caller not to go on.
bool user_requested_stop_of_service_phys(SV_CTX_TYPE &ctx) {
  if (sv::ptSV->bPhysStop == 0) return false;
  sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  uint8_t u[MC_SERVICE_UNION_SIZE] = {};
  u[0] = MC_SERVICE_ERROR_PHYS_STOPPED;
  send_msg_mc_service_with_union(ctx, MC_SERVICE_EV_ERROR, u);
  sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
  return true;
}

// The header's instance id and service id are both the given slot. The union holds use, sv_ctrl as
// the queue to answer and the slot again for dns_ctrl.
void sv_dns_forwarder(SV_CTX_TYPE &ctx, uint8_t slot, uint8_t use) {
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  c.bInstId = slot;
  c.bSvcId = slot;
  uint8_t u[CC_DNS_COMMON_UNION_SIZE] = {};
  u[0] = use;
  u[1] = IPC_SV_CTRL;
  u[2] = slot;
  send_cc_dns_common_with_union(4, IPC_DNS_CTRL, &c, u);
}

// ---- the IGMP proxy ----

namespace {

// Only these three services may use the IGMP proxy; any other slot is logged and left out.
bool igmp_user_slot(uint8_t slot) {
  return slot == SV_SERVICE_ROUTER || slot == SV_SERVICE_MANAGEMENT || slot == SV_SERVICE_INTERN_ROUTER_MGMT;
}

// Counts the proxy instance's set dependency flags, one per user slot.
unsigned igmp_users() {
  unsigned n = 0;
  for (uint8_t f : sv::ptSV->a1tInst[SV_SERVICE_IGMP_PROXY].a1bDependency) n += f != 0;
  return n;
}

// Tells the running proxy that its set of users changed, without a restart.
void igmp_users_changed() {
  const LX_MSG_CTRL_TYPE c = sv_ctrl_block_for(SV_SERVICE_IGMP_PROXY);
  send_ce_service_common(CE_SV_EV_IGMP_USERS, IPC_SV_CTRL, &c);
}

}  // namespace

// The users are kept in the IGMP proxy service's instance, in its dependency flags.
void check_and_start_service_igmpproxy(SV_CTX_TYPE &ctx) {
  const uint8_t slot = sv_slot(ctx);
  if (!igmp_user_slot(slot)) {
    sv_log("SV unhandled service: %d", slot);
    return;
  }
  // Counting before the flag is set tells a first user (before is 0, so the proxy starts) from a
  // further one. For example, with the router registered, the management service finds before at 1
  // and only sends a users-changed message.
  const unsigned before = igmp_users();
  sv::ptSV->a1tInst[SV_SERVICE_IGMP_PROXY].a1bDependency[slot] = 1;
  // A proxy that ended at one of its guards is idle while its users' flags stay set: the next user
  // starts it again (a change of users would not reach an idle service).
  if (before == 0 || ssv_igmpproxy_take_given_up()) {
    sv_send_cc_to_service(1, SV_SERVICE_IGMP_PROXY);
  } else {
    igmp_users_changed();
  }
}

void check_and_stop_service_igmpproxy(SV_CTX_TYPE &ctx) {
  const uint8_t slot = sv_slot(ctx);
  if (!igmp_user_slot(slot)) {
    sv_log("SV unhandled service: %d", slot);
    return;
  }
  uint8_t &flag = sv::ptSV->a1tInst[SV_SERVICE_IGMP_PROXY].a1bDependency[slot];
  // Fewer than two users with this slot's flag set means the caller is the last user, so the proxy
  // is stopped. For example, with the router and management services set, the router leaving
  // counts 2, so it clears its flag and notifies; management leaving then counts 1 and stops the
  // proxy.
  if (igmp_users() < 2 && flag != 0) {
    flag = 0;
    sv_send_cc_to_service(2, SV_SERVICE_IGMP_PROXY);
  } else {
    flag = 0;
    igmp_users_changed();
  }
}
