// sv_ctrl's process: start, the receive loop, and the routing of every message to one service.
#include <cstring>

#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/msg_builders.h"
#include "service/sv_ctrl/sv_ctrl.h"
#include "service/voip/ssv_voip.h"

using sv::inst;

namespace {

constexpr const char *kEval = "sv_message_evaluation";

// The fewest body bytes (event byte included) a message must carry for what is read of it.
uint16_t min_body(uint16_t type, uint8_t event) {
  switch (type) {
    case MSG_CC_CONFIGURATION_SET:
      return SV_CONF_SET_SLOT_AT - LX_MSG_HEADER_SIZE + 1;
    case MSG_EXPIRY:
      return TIMER_HANDLE_SIZE;
    case MSG_CC_COMMON:
      switch (event) {
        case CC_EV_ACTIVATED: return 1 + CC_COMMON_UNION_SIZE;
        case CC_EV_FAILED: return 7;
        case CC_EV_LINE_INFO: return 2;
        default: return 1;
      }
    case MSG_CC_COMMON_INFO:
      return event == CC_INFO_EV_RATES ? 1 + 2 * sizeof(PREFIX_STYLE_TYPE) : 2;
    case MSG_CC_SERVICE_COMMON:
      return 3;
    case MSG_CE_SERVICE_COMMON:
      return event == CE_SV_EV_SOCAT_STARTED || event == CE_SV_EV_SOCAT_ENDED ? 1 + sizeof(CE_SERVICE_SOCAT_TYPE) : 1;
    default:
      return 1;
  }
}

bool routed(uint16_t type) {
  switch (type) {
    case MSG_CC_CONFIGURATION_SET:
    case MSG_CC_COMMON:
    case MSG_CC_DNS_COMMON:
    case MSG_CC_COMMON_INFO:
    case MSG_CC_SERVICE_COMMON:
    case MSG_CC_CONF:
    case MSG_CC_TR069:
    case MSG_CE_SERVICE_COMMON:
    case MSG_CE_SERVICE_REQ_COMMON:
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_MAINTENANCE:
    case MSG_CE_MAINTENANCE_REQ:
    case MSG_EXPIRY:
      return true;
    default:
      return false;
  }
}

// Slots 0..5 all idle: slot 6's held line event may go on.
bool services_below_phys_idle() {
  for (uint8_t s = 0; s < SV_SERVICE_PHYS; ++s) {
    if (sv_state_of(s) != SV_STATE_EP_IDLE) return false;
  }
  return true;
}

// MSG_CC_COMMON 10 of a service whose stop was requested: slot 6's line may go down only after the
// services that stand on it.
void line_down(SV_CTX_TYPE &ctx) {
  const uint8_t slot = sv_slot(ctx);
  if (slot == SV_SERVICE_PHYS) {
    if (services_below_phys_idle()) {
      sv_run(ctx);
      return;
    }
    memcpy(&inst(ctx).tHeldMsg, sv::msg(ctx), sizeof(LX_MSG_TYPE));
    inst(ctx).bHeld = 1;
    inst(ctx).a1dwVlState[VL_PHYS] = SV_VL_TO_START;
    return;
  }
  sv_run(ctx);
  SV_INSTANCE_TYPE &phys = sv::ptSV->a1tInst[SV_SERVICE_PHYS];
  if (slot < SV_SERVICE_PHYS && phys.bHeld != 0 && services_below_phys_idle()) {
    phys.bHeld = 0;
    memcpy(sv::msg(ctx), &phys.tHeldMsg, sizeof(LX_MSG_TYPE));
    sv_select(ctx, SV_SERVICE_PHYS);
    sv_run(ctx);
  }
}

void cc_common(SV_CTX_TYPE &ctx) {
  const uint8_t event = sv::event(ctx);
  LX_MSG_TYPE *m = sv::msg(ctx);
  const bool test_event = event == CC_EV_ACTIVATE || event == CC_EV_DEACTIVATE;
  if (test_event && m->tCtrl.bTestId >= SV_NOF_TEST_INSTANCES) {
    sv_log("SV %s: MSG_CC_COMMON event %d of test <%u> out of range, dropped", kEval, event, m->tCtrl.bTestId);
    return;
  }
  const bool line_event = event == CC_EV_ACTIVATED || event == CC_EV_DEACTIVATED || event == CC_EV_FAILED ||
                          event == CC_EV_LINE_INFO;
  if (line_event && m->tCtrl.bVlId >= NOF_VIRTUAL_LINES) {
    sv_log("SV %s: MSG_CC_COMMON event %d of line <%u> out of range, dropped", kEval, event, m->tCtrl.bVlId);
    return;
  }
  switch (event) {
    case SV_CC_EV_START:
    case SV_CC_EV_STOP:
    case CC_EV_ACTIVATE:
    case CC_EV_DEACTIVATE:
    case CC_EV_FAILED:
      break;
    case CC_EV_ACTIVATED:
      memcpy(&inst(ctx).tVlIpInfo, &msg_bytes(m)[SV_CC_UNION_AT], sizeof inst(ctx).tVlIpInfo);
      if (sv_slot(ctx) == SV_SERVICE_IPTV && sv_state_of(SV_SERVICE_DATA) == SV_STATE_EP_WAIT_FOR_SERVICE_IPTV) {
        LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
        c.bSvcId = SV_SERVICE_DATA;
        send_cc_common_info_with_union(6, IPC_SV_CTRL, &c, nullptr);
      }
      break;
    case CC_EV_LINE_INFO:
      if (m->tCtrl.bVlId != VL_ROUTER_LAN) {
        inst(ctx).dwLineValue = msg_bytes(m)[SV_CC_UNION_AT];
        LX_MSG_TYPE *copy = create_msg(MSG_CC_COMMON, msg_body_length(m));
        if (copy != nullptr) {
          memcpy(copy, m, LX_MSG_HEADER_SIZE + msg_body_length(m));
          if (__snd_msg(IPC_TEST_CTRL, &copy, 1) < 0) release_msg(&copy);
        }
      }
      break;
    case CC_EV_DEACTIVATED:
      if (inst(ctx).bStopRequested != 0 && sv_slot(ctx) <= SV_SERVICE_PHYS) {
        line_down(ctx);
        return;
      }
      break;
    default:
      sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", kEval, event);
  }
  sv_run(ctx);
}

// The slot a routed message names; false (logged) outside 0..37.
bool select_slot(SV_CTX_TYPE &ctx, uint16_t type) {
  const LX_MSG_TYPE *m = sv::msg(ctx);
  uint32_t slot = m->tCtrl.bSvcId;
  if (type == MSG_CC_CONFIGURATION_SET) slot = msg_bytes(m)[SV_CONF_SET_SLOT_AT];
  if (type == MSG_EXPIRY) slot = msg_bytes(m)[SV_EXPIRY_SLOT_AT];
  if (sv_select(ctx, slot)) return true;
  const char *name = msg_name(type);
  sv_log("SV %s: %s event %d for service <%u> out of range, dropped", kEval, name != nullptr ? name : "?",
         sv::event(ctx), slot);
  return false;
}

}  // namespace

void sv_ctrl_init() {
  SV_CTRL_TYPE &p = *sv::ptSV;
  // A second start in one process (tests, fuzz targets) keeps the machines of the first: made from
  // the same tables for the same services, they are only set back to their first state below.
  struct Machines {
    ADT_SM_TYPE *ptSm, *ptSsvSm;
  };
  Machines kept[SV_NOF_SERVICES];
  for (uint8_t s = 0; s < SV_NOF_SERVICES; ++s) kept[s] = {p.a1tInst[s].ptSm, p.a1tInst[s].ptSsvSm};
  memset(&p, 0, sizeof p);
  // The registrations run on each instance in turn.
  SV_CTX_TYPE ctx;
  for (uint8_t s = 0; s < SV_NOF_SERVICES; ++s) {
    sv_select(ctx, s);
    SV_INSTANCE_TYPE &i = inst(ctx);
    i.dwServiceId = s;
    i.ptSm = kept[s].ptSm;
    i.ptSsvSm = kept[s].ptSsvSm;
    i.bHeld = 0;
    if (s == SV_SERVICE_BRIDGE) {
      reg_bridge_service_sm(ctx);
    } else if (s == SV_SERVICE_ROUTER) {
      reg_router_service_sm(ctx);
    } else {
      reg_ep_service_sm(ctx, s);
    }
    put_be16(i.tSsvTimer.abId, SV_TIMER_SSV);
    i.tSsvTimer.abId[2] = s;
    tSsvRegTable.a1fpReg[s](ctx);
  }
}

void sv_dispatch(SV_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = sv::msg(ctx);
  const uint16_t type = msg_type(m);
  const uint16_t body = msg_body_length(m);
  const uint8_t event = sv::event(ctx);
  if (conf_chain_message(type)) {
    // Applied to the own copy and passed on to vl_ctrl as the same buffer; one that could not be
    // sent stays here and is released.
    conf_chain_take(IPC_SV_CTRL, &ctx.ptRecMsg, &sv::conf());
    return;
  }
  if (!routed(type)) {
    sv_log("SV %s:   unhandled message: %d", kEval, type);
    return;
  }
  if (body < min_body(type, event)) {
    const char *name = msg_name(type);
    sv_log("SV %s: %s event %d with %u body bytes too short, dropped", kEval, name != nullptr ? name : "?", event, body);
    return;
  }
  if (!select_slot(ctx, type)) return;
  if (type == MSG_CC_COMMON) {
    cc_common(ctx);
    return;
  }
  if (type == MSG_CE_SERVICE_COMMON && (event == CE_SV_EV_SOCAT_STARTED || event == CE_SV_EV_SOCAT_ENDED)) {
    // The relays are the process's, whatever state the slot that started them is in now.
    handle_service_socat(ctx);
    return;
  }
  if (type == MSG_CE_SERVICE_COMMON && ssv_voip_reap_late_script(ctx)) return;
  if (type == MSG_EXPIRY && get_be16(&msg_bytes(m)[LX_MSG_HEADER_SIZE]) == SV_TIMER_RESTART) {
    if (memcmp(&msg_bytes(m)[LX_MSG_HEADER_SIZE], &inst(ctx).tRestartTimer, TIMER_HANDLE_SIZE) == 0) {
      sv_ep_restart_expired(ctx);
    }
    return;
  }
  sv_run(ctx);
}

void sv_handle(SV_CTX_TYPE &ctx, LX_MSG_TYPE *m) {
  ctx.ptRecMsg = m;
  sv_dispatch(ctx);
  if (ctx.ptRecMsg != nullptr) release_msg(&ctx.ptRecMsg);
}

void sv_message_evaluation() {
  sv_ctrl_init();
  // One context for the life of the process, a message in hand at a time.
  SV_CTX_TYPE ctx;
  sv_select(ctx, 0);
  for (;;) sv_handle(ctx, rcv_msg(IPC_SV_CTRL, 0));
}
