// The instances of vl_ctrl: selecting one, its reset, its service table and what the current VL's
// configuration says.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/line_context.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace vl {

// Static storage, so every instance, owner flag and shared routing value starts as zero before
// vl_ctrl_init runs.
VL_CTRL_TYPE tVlCtrl;

}  // namespace vl

void vl_log(int line, const char *function, const char *format, ...) {
  // vsnprintf cuts text longer than 399 characters; the line number printed is the caller's, since
  // VL_LOG passes its own __LINE__.
  char text[400];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "VL[MAIN]  %4u %s: " LOG_COL(60) "%s",
               static_cast<unsigned>(line), function, text);
}

bool vl_select(VL_CTX_TYPE &ctx, uint32_t vl) { return line_select(ctx, vl::tVlCtrl.a1tInst, vl); }

// The id is narrowed to 8 bits; VL ids 0..50 fit.
uint8_t vl_id(VL_CTX_TYPE &ctx) { return static_cast<uint8_t>(ctx.ptInst->dwVlId); }

// The state lives in the instance's machine ptSm, not in the instance; these two only read and
// write it.
uint32_t vl_state(VL_CTX_TYPE &ctx) { return adt_sm_get_state_id(&ctx.ptInst->ptSm); }

void vl_set_state(VL_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&ctx.ptInst->ptSm, state); }

void vl_run(VL_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptSm); }

uint8_t vl_access() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&vl::conf());
  // VL_ACCESS_NONE (0xFF) equals neither 10 nor 13, so without a profile the reset sets both
  // bMobileRadio and bAccess13 to 0.
  return ap != nullptr ? ap->bAccess : VL_ACCESS_NONE;
}

const VIRTUAL_PROFILE_TYPE *vl_record(VL_CTX_TYPE &ctx) { return conf_vl_record(&vl::conf(), vl_id(ctx)); }

VL_REACH_TYPE vl_reach(VL_CTX_TYPE &ctx) {
  return VL_REACH_TYPE{ctx.ptInst->ptIpInfo, ctx.ptInst->bConnection, vl_record(ctx)};
}

// Fields not set here, such as dwVlId, ptSm, the module machines, the kept messages, dwLineValue
// and the fixed addresses, keep their values across a reset.
void vl_inst_reset(VL_CTX_TYPE &ctx) {
  VL_INST_TYPE &i = *ctx.ptInst;
  const uint8_t access = vl_access();
  for (PREFIX_STYLE_TYPE &r : i.a1tRate) {
    r.bPrefix = VL_RATE_UNKNOWN_PREFIX;
    r.dwMantissa.set(VL_RATE_UNKNOWN_MANTISSA);
  }
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&vl::conf());
  // bAccess takes the profile settings' bShdslTransport, not the profile's bAccess that vl_access
  // returns; 0 without a profile.
  i.bAccess = ap != nullptr ? ap->tSettings.bShdslTransport : 0;
  memset(i.a1dwService, 0, sizeof i.a1dwService);
  memset(i.a2bRouting, 0, sizeof i.a2bRouting);
  i.bShapingFull = 0;
  i.bShapingSimple = 0;
  memset(i.a1bModuleUsed, 0, sizeof i.a1bModuleUsed);
  // Every activation first goes to pptp_ctrl; the process that confirms the line replaces this.
  i.dwLowerProcess = IPC_PPTP_CTRL;
  i.dwFailureCause = VL_FAILURE_CAUSE_VL;
  i.bFailureDetail1 = 0;
  i.bFailureDetail2 = 0;
  i.dwStopReason = VL_STOP_NORMAL;
  i.bRestartTypeID = VL_RESTART_NONE;
  memset(i.a1bUpdateStatus, 0, sizeof i.a1bUpdateStatus);
  i.bFixedSource = 0;
  i.bModulesInitialised = 0;
  i.bMobileRadio = access == VL_ACCESS_MOBILE_RADIO;
  i.bAccess13 = access == VL_ACCESS_13;
  // ptIpInfo reads the kept confirmation in place from body byte 1 on, so it always shows the last
  // event 8 kept, with no copy.
  i.ptIpInfo = reinterpret_cast<VL_IP_INFO_TYPE *>(&i.tKeptConfirmation.abBody[1]);
  i.tInternetAccess = {};
  // 0xFFFFFFFF means no MSG_CC_COMMON_INFO 7 has arrived since the reset.
  i.dwInfo7 = 0xFFFFFFFFu;
}

unsigned vl_count_services(VL_CTX_TYPE &ctx, uint32_t entry) {
  unsigned n = 0;
  // Counts exact matches: slots {REGISTERED, DEACT_REQUESTED, REGISTERED} give 2 for
  // VL_SERVICE_REGISTERED.
  for (uint32_t e : ctx.ptInst->a1dwService) n += e == entry;
  return n;
}

bool vl_func_more_than_one_service_is_registered(VL_CTX_TYPE &ctx) {
  return vl_count_services(ctx, VL_SERVICE_REGISTERED) > 1;
}

bool vl_func_other_service_is_registered(VL_CTX_TYPE &ctx, uint8_t group) {
  const uint8_t vl = vl_id(ctx);
  if (vl >= VL_NOF_CONFIGURED_LINES) return false;
  for (uint8_t g = 0; g < NOF_IP_PROFILE_LINE_KINDS; ++g) {
    if (g == group) continue;
    // With router mode configured and the router slot registered, every group other than `group`
    // counts as active, so the VL then only has to be connected to one of them.
    const bool active =
        ctx.ptInst->a1dwService[g] == VL_SERVICE_REGISTERED ||
        (router_mode_is_configured() && ctx.ptInst->a1dwService[VL_SERVICE_ROUTER] == VL_SERVICE_REGISTERED);
    if (active && is_vl_connected_to_service(vl, g, &vl::conf())) return true;
  }
  return false;
}

uint8_t vl_first_registered_service(VL_CTX_TYPE &ctx) {
  // The lowest registered slot wins.
  for (uint8_t s = 0; s < VL_NOF_SERVICE_SLOTS; ++s) {
    if (ctx.ptInst->a1dwService[s] == VL_SERVICE_REGISTERED) return s;
  }
  return VL_SERVICE_NONE;
}

bool vl_service_slot_ok(uint8_t slot, const char *function) {
  // Slot 38, VL_SERVICE_NONE, fails here too.
  if (slot < VL_NOF_SERVICE_SLOTS) return true;
  vl_log(__LINE__, function, "service slot <%u> out of range, message dropped", slot);
  return false;
}

bool is_ntp_possible(VL_CTX_TYPE &ctx) {
  const VL_REACH_TYPE line = vl_reach(ctx);
  return vl_func_is_ntp_possible(&line, &vl::conf());
}

bool vl_is_server_reachable(VL_CTX_TYPE &ctx, uint8_t server_record) {
  const VL_REACH_TYPE line = vl_reach(ctx);
  return vl_func_cloud_server_reachable(&line, &vl::conf(), server_record);
}
