// Slot 5, MAC announcing: once the line's IP layer is up, the device's MAC address is announced on
// the line's network with one unsolicited ARP to the subnet's broadcast address, sent by arping:
// 2 seconds after the activation, then every 60 seconds while the module is active. Each run is
// guarded for 5 seconds.
//
// One timer handle serves in turn as the start delay (id 1), the run guard (id 2) and the period
// (id 3). The start delay runs in STARTING, so that a VL stopped within it stops the timer and
// never announces after the stop. A run guard that expires while arping runs stops it with
// SIGTERM; the next run starts only after the control process reported the end, so two arping
// runs never overlap.
#include <cstring>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

namespace {

constexpr uint8_t TIMER_DELAY = 1, TIMER_GUARD = 2, TIMER_PERIOD = 3;
constexpr uint32_t DELAY_S = 2, GUARD_S = 5, PERIOD_S = 60;
constexpr uint8_t EXEC_FAILED_ORIGIN = 89;
constexpr const char *TAG = "MAC";

struct MAC_DATA {
  TIMER_HANDLE_TYPE tTimer;
  PROGRAM_RECORD_TYPE tRun;
};
MAC_DATA g_mac[NOF_VIRTUAL_LINES];

MAC_DATA &mac(VL_CTX_TYPE &ctx) { return g_mac[vl_id(ctx)]; }
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }

#define MAC_LOG(function, fmt, ...)                                                                             \
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[MAC]  %4u %s: " LOG_COL(65) fmt, __LINE__, (function), \
               ##__VA_ARGS__)

void set_state(VL_CTX_TYPE &ctx, uint32_t s) { vl_module_set_state(ctx, VL_SLOT_MAC_ANNOUNCING, s); }

bool own_expiry(VL_CTX_TYPE &ctx) { return vl_module_own_expiry(ctx, &mac(ctx).tTimer); }

void exec_failed(uint8_t vl) {
  __send_mc_system_error(0, EXEC_FAILED_ORIGIN, 0, vl, "source/vl_module_mac_announcing", 289, nullptr);
}

void start_arping(VL_CTX_TYPE &ctx) {
  const VL_IP_INFO_TYPE *info = ctx.ptInst->ptIpInfo;
  char ifname[VL_IP_IF_NAME_SIZE + 1] = {};
  memcpy(ifname, info->acIfName, VL_IP_IF_NAME_SIZE);
  const std::vector<std::string> args = vl_arping_argv(ifname, info->tIpAddr, info->tNetmask);
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const VL_PROGRAM_TYPE p = {"vl_module_mac_announcing_start_arping_ctrl_process", TAG, argv.data(),
                             CE_VL_EV_ARPING_STARTED, CE_VL_EV_ARPING_ENDED, 1, exec_failed};
  mac(ctx).tTimer = {};
  vl_program_start(ctx, &mac(ctx).tRun, &p);
  vl_module_arm_timer(ctx, &mac(ctx).tTimer, TIMER_GUARD, GUARD_S);
}

// The run guard expired (STARTING, ACTIVATED): arping is stopped; its end goes on as usual.
void guard_expired(VL_CTX_TYPE &ctx, const char *function) {
  mac(ctx).tTimer = {};
  MAC_LOG(function, "arping did not end within %u s: stopped", GUARD_S);
  vl_program_stop(&mac(ctx).tRun);
}

// MSG_CC_COMMON in STARTING and ACTIVATED: event 9 stops the module.
void cc_common(VL_CTX_TYPE &ctx, const char *function) {
  if (event(ctx) != CC_EV_DEACTIVATE) {
    MAC_LOG(function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
    return;
  }
  vl_module_stop_timer(&mac(ctx).tTimer);
  if (!program_running(&mac(ctx).tRun)) {
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
    set_state(ctx, VL_MODULE_STATE_IDLE);
    return;
  }
  vl_program_stop(&mac(ctx).tRun);
  set_state(ctx, VL_MODULE_STATE_STOPPING);
}

void handle_ce_vl_common(VL_CTX_TYPE &ctx, const char *function) {
  switch (event(ctx)) {
    case CE_VL_EV_ARPING_STARTED:
      vl_program_started(ctx, &mac(ctx).tRun, TAG, function);
      return;
    case CE_VL_EV_ARPING_ENDED: {
      int status = 0;  // any end counts as an announcement made
      if (!vl_program_ended(ctx, &mac(ctx).tRun, &status, TAG, function)) return;
      switch (vl_module_state(ctx, VL_SLOT_MAC_ANNOUNCING)) {
        case VL_MODULE_STATE_STARTING:
          vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
          set_state(ctx, VL_MODULE_STATE_ACTIVATED);
          vl_module_arm_timer(ctx, &mac(ctx).tTimer, TIMER_PERIOD, PERIOD_S);
          return;
        case VL_MODULE_STATE_ACTIVATED:
          vl_module_arm_timer(ctx, &mac(ctx).tTimer, TIMER_PERIOD, PERIOD_S);
          return;
        case VL_MODULE_STATE_STOPPING:
          vl_module_stop_timer(&mac(ctx).tTimer);
          vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
          set_state(ctx, VL_MODULE_STATE_IDLE);
          return;
        default:
          return;
      }
    }
    default:
      MAC_LOG(function, "ignore Event %d (MSG_CE_VL_COMMON)", event(ctx));
  }
}

void state_idle(VL_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) {
    mac(ctx) = {};
    vl_module_arm_timer(ctx, &mac(ctx).tTimer, TIMER_DELAY, DELAY_S);
    set_state(ctx, VL_MODULE_STATE_STARTING);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) return;  // an old timer
  MAC_LOG("vl_module_mac_announcing_state_idle", "rcvd disallowed event message <%d>", event(ctx));
}

void state_starting(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_mac_announcing_state_starting";
  switch (type(ctx)) {
    case MSG_CE_VL_COMMON:
      handle_ce_vl_common(ctx, fn);
      return;
    case MSG_EXPIRY:
      if (!own_expiry(ctx)) return;
      if (vl_module_timer_id(&mac(ctx).tTimer) == TIMER_DELAY) {
        start_arping(ctx);
        return;
      }
      guard_expired(ctx, fn);
      if (!program_running(&mac(ctx).tRun)) {
        vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
        set_state(ctx, VL_MODULE_STATE_IDLE);
        return;
      }
      set_state(ctx, VL_MODULE_STATE_STOPPING);
      return;
    case MSG_CC_COMMON:
      cc_common(ctx, fn);
      return;
    default:
      MAC_LOG(fn, "Unhandled message");
  }
}

void state_activated(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_mac_announcing_state_activated";
  switch (type(ctx)) {
    case MSG_CE_VL_COMMON:
      handle_ce_vl_common(ctx, fn);
      return;
    case MSG_EXPIRY:
      if (!own_expiry(ctx)) return;
      if (vl_module_timer_id(&mac(ctx).tTimer) == TIMER_PERIOD && !program_running(&mac(ctx).tRun)) {
        start_arping(ctx);
      } else {
        guard_expired(ctx, fn);
      }
      return;
    case MSG_CC_COMMON:
      cc_common(ctx, fn);
      return;
    default:
      MAC_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
  }
}

void state_stopping(VL_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CE_VL_COMMON) {
    handle_ce_vl_common(ctx, "vl_module_mac_announcing_state_stopping");
    return;
  }
  if (type(ctx) == MSG_EXPIRY) return;
  MAC_LOG("vl_module_mac_announcing_state_stopping", "rcvd disallowed event message <%d>", event(ctx));
}

const VL_MODULE_HANDLER_TYPE kStates[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(state_idle), VL_MODULE_HANDLER(state_activated), VL_MODULE_HANDLER(state_starting),
    VL_MODULE_HANDLER(state_stopping)};

// Byte i of the IPv4 number (first octet in byte 3).
std::string ipv4_text(const IP_ADDR_NUMB_TYPE &a) {
  char t[IP_ADDR_STR_SIZE];
  ip_addr_numb_to_str(t, &a);
  return t;
}

}  // namespace

void reg_vl_module_mac_announcing_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kStates, VL_MODULE_NOF_STATES); }

TIMER_HANDLE_TYPE *vl_module_mac_announcing_timer(VL_CTX_TYPE &ctx) { return &g_mac[vl_id(ctx)].tTimer; }

std::vector<std::string> vl_arping_argv(const char *ifname, const IP_ADDR_NUMB_TYPE &addr,
                                        const IP_ADDR_NUMB_TYPE &netmask) {
  IP_ADDR_NUMB_TYPE broadcast{};
  for (int i = 0; i < 4; ++i) broadcast.abAddr[i] = static_cast<uint8_t>(addr.abAddr[i] | ~netmask.abAddr[i]);
  return {"arping", "-q", "-b", "-U", "-c", "1", "-I", ifname, ipv4_text(broadcast)};
}
