// Slot 7, the TR-069 module: on a VL with remote management (unlocked) it hands the VL's addresses
// to the TR-069 client tr069_ctrl (MSG_CC_TR069 0), waits for its "done" (event 4) and then lets the
// VL go on or makes it restart, as the client's result asks. A restart leaves this module out; the
// internet access record keeps the client's status for the check of the restarted VL. The module has
// no timer: it waits for tr069_ctrl as long as that takes.
#include <cstring>

#include "base/error_report.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// MSG_CC_TR069 between the module and tr069_ctrl.
constexpr uint16_t TR069_BODY = 2092;
constexpr uint8_t EV_START = 0, EV_STOP = 1, EV_DONE = 4;
// Event 0 (message bytes).
constexpr std::size_t START_IP_VERSION_AT = 16, START_IPV4_AT = 17, START_IPV6_RECORDS_AT = 21,
                      START_LINK_LOCAL_AT = 153, START_IF_NAME_AT = 169, START_DNS_AT = 189, START_IPV6_DNS_AT = 197;
// Event 4.
constexpr std::size_t DONE_RESULT_AT = 18, DONE_STATUS_AT = 19;
constexpr uint8_t RESULT_RESTART_AFTER_INTERNET = 3, RESULT_LAST_RESTART = 5;
constexpr uint8_t REMOTE_MANAGEMENT_ON = 1;

uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }

#define TR069_LOG(function, text, value)                                                                          \
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[TR069]  %4u %s: " LOG_COL(40) text, __LINE__, (function), \
               (value))

void set_state(VL_CTX_TYPE &ctx, uint32_t s) { vl_module_set_state(ctx, VL_SLOT_TR069, s); }

void send_tr069(VL_CTX_TYPE &ctx, uint8_t ev) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TR069, TR069_BODY);
  if (m == nullptr) return;
  m->tCtrl = {};
  m->tCtrl.bVlId = vl_id(ctx);
  m->tCtrl.eSender = IPC_VL_CTRL;
  m->tCtrl.eReceiver = IPC_TR069_CTRL;
  uint8_t *b = msg_bytes(m);
  b[LX_MSG_HEADER_SIZE] = ev;
  if (ev == EV_START) {
    const VL_IP_INFO_TYPE *info = ctx.ptInst->ptIpInfo;
    b[START_IP_VERSION_AT] = info->bIpVersion;
    memcpy(&b[START_IPV4_AT], &info->tIpAddr, sizeof info->tIpAddr);
    memcpy(&b[START_IPV6_RECORDS_AT], info->a1tIpv6Addr, sizeof info->a1tIpv6Addr);
    memcpy(&b[START_LINK_LOCAL_AT], &info->tLinkLocal, sizeof info->tLinkLocal);
    memcpy(&b[START_IF_NAME_AT], info->acIfName2, sizeof info->acIfName2);
    memcpy(&b[START_DNS_AT], info->a1tDns, sizeof info->a1tDns);
    memcpy(&b[START_IPV6_DNS_AT], info->a1tIpv6Dns, sizeof info->a1tIpv6Dns);
  }
  if (__snd_msg(IPC_TR069_CTRL, &m, 1) < 0) release_msg(&m);
}

// The client asks for the VL to restart: the VL goes down as failed by itself with restart type 1
// and comes up again without this module.
void restart(VL_CTX_TYPE &ctx) {
  send_tr069(ctx, EV_STOP);
  ctx.ptInst->dwFailureCause = VL_FAILURE_CAUSE_VL;
  ctx.ptInst->bFailureDetail1 = 1;
  ctx.ptInst->dwStopReason = VL_STOP_FAILURE;
  ctx.ptInst->bRestartTypeID = VL_RESTART_LINE;
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
  set_state(ctx, VL_MODULE_STATE_IDLE);
  ctx.ptInst->a1bModuleUsed[VL_SLOT_TR069] = 0;
}

void done(VL_CTX_TYPE &ctx) {
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  VL_INTERNET_ACCESS_TYPE &ia = ctx.ptInst->tInternetAccess;
  ia.bStatusOverride = b[DONE_STATUS_AT];
  const uint8_t r = b[DONE_RESULT_AT];
  if (r == RESULT_RESTART_AFTER_INTERNET && ia.bResult == VL_IA_INTERNET) {
    ia.bTr069Waiting = 1;
    restart(ctx);
  } else if (r >= 1 && r <= RESULT_LAST_RESTART && r != RESULT_RESTART_AFTER_INTERNET) {
    restart(ctx);
  } else {
    ctx.ptInst->ptIpInfo->bUnused1978 = 1;  // the TR-069 done flag the services see
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
    set_state(ctx, VL_MODULE_STATE_ACTIVATED);
  }
}

void stop(VL_CTX_TYPE &ctx, bool activated) {
  if (activated) ctx.ptInst->bRestartTypeID = VL_RESTART_NONE;
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
  send_tr069(ctx, EV_STOP);
  set_state(ctx, VL_MODULE_STATE_IDLE);
}

void vl_module_tr069_state_idle(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_tr069_state_idle";
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) {
    const VIRTUAL_PROFILE_TYPE *profile = vl_record(ctx);
    if (vl::conf().tTr069Lock[0] == 0 && profile != nullptr &&
        profile->tServices.bRemoteManagement == REMOTE_MANAGEMENT_ON) {
      send_tr069(ctx, EV_START);
      set_state(ctx, VL_MODULE_STATE_STARTING);
    }
    return;
  }
  TR069_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
}

void vl_module_tr069_state_starting(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_tr069_state_starting";
  switch (type(ctx)) {
    case MSG_CC_TR069:
      if (event(ctx) == EV_DONE) {
        done(ctx);
      } else {
        TR069_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
      }
      return;
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) {
        stop(ctx, false);
      } else {
        TR069_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
      }
      return;
    default:
      TR069_LOG(fn, "rcvd disallowed message-type <%d>", type(ctx));
  }
}

void vl_module_tr069_state_activated(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_tr069_state_activated";
  if (type(ctx) == MSG_CC_COMMON) {
    if (event(ctx) == CC_EV_DEACTIVATE) {
      stop(ctx, true);
    } else {
      TR069_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
    }
    return;
  }
  TR069_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
}

void vl_module_tr069_state_stopping(VL_CTX_TYPE &ctx) {
  TR069_LOG("vl_module_tr069_state_stopping", "rcvd disallowed event message <%d>", event(ctx));
}

const VL_MODULE_HANDLER_TYPE kHandlers[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(vl_module_tr069_state_idle), VL_MODULE_HANDLER(vl_module_tr069_state_activated),
    VL_MODULE_HANDLER(vl_module_tr069_state_starting), VL_MODULE_HANDLER(vl_module_tr069_state_stopping)};

}  // namespace

void reg_vl_module_tr069_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kHandlers, VL_MODULE_NOF_STATES); }
