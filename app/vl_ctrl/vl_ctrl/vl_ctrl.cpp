// vl_ctrl's process: start, the receive loop, the dispatch of every message it receives, its link
// of the configuration chain and the delegated IPv6 prefix.
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"

namespace {

// One entry per VL state, each bound to its handler; every instance's machine is renewed with this
// table in vl_ctrl_init.
const ADT_SM_STATE_DEF_TYPE kVlStates[VL_NOF_STATES] = {
    LINE_STATE_DEF(VL_STATE_IDLE, vl_inst_state_idle),
    LINE_STATE_DEF(VL_STATE_WAIT_FOR_VL_IPTV, vl_inst_state_wait_for_vl_iptv),
    LINE_STATE_DEF(VL_STATE_STARTING, vl_inst_state_starting),
    LINE_STATE_DEF(VL_STATE_ACTIVATED, vl_inst_state_activated),
    LINE_STATE_DEF(VL_STATE_DEACT_AWAITING, vl_inst_state_deact_awaiting),
    LINE_STATE_DEF(VL_STATE_DEACTIVATING, vl_inst_state_deactivating),
    LINE_STATE_DEF(VL_STATE_RESTART_AWAITING, vl_inst_state_restart_awaiting),
    LINE_STATE_DEF(VL_STATE_STOPPING, vl_inst_state_stopping),
};

constexpr const char *kEval = "vl_message_evaluation";
// Byte offsets of the server index and of the on switch within the firmware and config update
// records.
constexpr std::size_t FW_UPDATE_SERVER_AT = 4, FW_UPDATE_SWITCH_AT = 5;
constexpr std::size_t CONFIG_UPDATE_SERVER_AT = 0, CONFIG_UPDATE_SWITCH_AT = 1;
constexpr std::size_t WIRE_KIT_INFO_CHECK_AT = 11;
constexpr std::size_t CLOUD_SERVER_SIZE = sizeof(ALL_CONF_TYPE::a1tCloudServer[0]);
// The number of cloud servers follows from the configuration array, so copy_check ignores any
// server index at or above it.
constexpr std::size_t NOF_CLOUD_SERVERS = sizeof(ALL_CONF_TYPE::a1tCloudServer) / CLOUD_SERVER_SIZE;

// The fewest body bytes (event byte included) a message must carry for what is read of it.
uint16_t min_body(uint16_t type, uint8_t event) {
  // vl_message_evaluation drops bodies shorter than this before dispatch, so the handlers can read
  // their fixed offsets without further length checks.
  switch (type) {
    case MSG_2_APPL:
      // The end of the VL text field in message bytes, with the header left out.
      return VL_MSG2APPL_VL_AT + VL_MSG2APPL_FIELD_SIZE - LX_MSG_HEADER_SIZE;
    case MSG_CC_CONFIGURATION_SET:
      return VL_CONF_SET_VL_AT - LX_MSG_HEADER_SIZE + 1;
    case MSG_CC_COMMON:
      switch (event) {
        case CC_EV_DEACTIVATE: return 4;    // union bytes 0..2
        case CC_EV_DEACTIVATED: return 2;
        case CC_EV_FAILED: return 7;        // cause and both details
        case CC_EV_LINE_INFO: return 2;
        default: return 1;
      }
    case MSG_CC_COMMON_INFO:
      switch (event) {
        case CC_INFO_EV_RATES: return 1 + 2 * sizeof(PREFIX_STYLE_TYPE);
        case CC_INFO_EV_PPP_RATES: return 5;
        default: return 2;
      }
    case MSG_CC_DHCPV6_DP:
      return 1 + CC_DHCPV6_DP_RECORD_SIZE;
    case MSG_CE_VL_COMMON:
      return CE_VL_COMMON_BODY;
    case MSG_EXPIRY:
      return TIMER_HANDLE_SIZE;
    case MSG_CE_DNSLOOKUP_COMMON:
      // Only the answer (event 9) carries the address bytes, so it alone needs 106 body bytes.
      return event == VL_DNSLOOKUP_EV_ANSWER ? VL_DNSLOOKUP_ANSWER_MIN_BODY : 1;
    default:
      return 1;
  }
}

// The decimal VL number of a msg2appl text: digits only, 0..50; NOF_VIRTUAL_LINES otherwise.
uint32_t msg2appl_vl(const LX_MSG_TYPE *m) {
  // A text field: strnlen stays within it, and a field with no NUL (n equal to the field size) is
  // refused. "12" gives 12, "7a" or "1234" give NOF_VIRTUAL_LINES, and "999" gives 999, which
  // select_from then refuses.
  const char *text = reinterpret_cast<const char *>(&msg_bytes(m)[VL_MSG2APPL_VL_AT]);
  const std::size_t n = strnlen(text, VL_MSG2APPL_FIELD_SIZE);
  if (n == 0 || n > 3 || n == VL_MSG2APPL_FIELD_SIZE) return NOF_VIRTUAL_LINES;
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return NOF_VIRTUAL_LINES;
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return v;
}

// Selects the VL a message names; false (logged) for a number outside 0..50.
bool select_from(VL_CTX_TYPE &ctx, uint32_t vl, const char *what) {
  if (vl_select(ctx, vl)) return true;
  VL_LOG(kEval, "%s: VL <%u> out of range, message dropped", what, vl);
  return false;
}

// ---- the delegated prefix ----

void hand_prefix_on() {
  // The stored prefix goes to IP control on behalf of the router LAN; clearing the wanted flag
  // sends it once for each request.
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = VL_ROUTER_LAN;
  c.eSender = IPC_VL_CTRL;
  c.eReceiver = IPC_NONE;
  send_cc_dhcpv6_dp(CC_DHCPV6_DP_EV_HANDED, IPC_IP_CTRL, &c, &vl::tVlCtrl.tPrefix);
  vl::tVlCtrl.bPrefixWanted = 0;
}

void handle_prefix(VL_CTX_TYPE &ctx) {
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  const uint8_t event = ctx.ptRecMsg->abBody[0];
  // Either order works: WANTED then RECEIVED, or the reverse, hands the prefix on once both have
  // come. bPrefixReceived stays set, so a later WANTED resends the stored prefix.
  switch (event) {
    case CC_DHCPV6_DP_EV_RECEIVED:
      memcpy(&p.tPrefix, &ctx.ptRecMsg->abBody[1], sizeof p.tPrefix);
      p.bPrefixReceived = 1;
      if (p.bPrefixWanted) hand_prefix_on();
      return;
    case CC_DHCPV6_DP_EV_WANTED:
      p.bPrefixWanted = 1;
      if (p.bPrefixReceived) hand_prefix_on();
      return;
    case CC_DHCPV6_DP_EV_HANDED:
      return;
    default:
      VL_LOG("vl_handle_cc_dhcpv6_dp", "rcvd unknown event <%d>", event);
  }
}

// ---- the configuration ----

struct CHECK_COPY_TYPE {
  // A snapshot for comparison: the update record's bytes plus the cloud server record it points
  // to.
  uint8_t abData[72];
  uint8_t abServer[197];
};

void copy_check(CHECK_COPY_TYPE *out, const uint8_t *data, std::size_t size, uint8_t server) {
  // Zeroed first so that memcmp over the whole struct compares no leftover bytes; size must not
  // exceed 72, and a server index out of range leaves the server part zero.
  memset(out, 0, sizeof *out);
  memcpy(out->abData, data, size);
  if (server < NOF_CLOUD_SERVERS) memcpy(out->abServer, vl::conf().a1tCloudServer[server], CLOUD_SERVER_SIZE);
}

// Marks a module used and to be rerun on the current VL, or clears its rerun.
void want_rerun(VL_CTX_TYPE &ctx, bool wanted, std::initializer_list<uint8_t> slots) {
  // wanted sets both used and restart; not wanted clears the restart only and leaves the used mark
  // as it is.
  for (uint8_t s : slots) {
    if (wanted) ctx.ptInst->a1bModuleUsed[s] = 1;
    ctx.ptInst->a1bModuleRestart[s] = wanted ? 1 : 0;
  }
}

void handle_configuration(VL_CTX_TYPE &ctx) {
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  ALL_CONF_TYPE &c = vl::conf();
  // Snapshots are taken before conf_chain_take applies the new configuration and compared after
  // it.
  const uint8_t ntp_before = c.tDateTime[VL_NTP_SWITCH_AT];
  uint8_t ntp_server_before[VL_NTP_SERVER_SIZE];
  memcpy(ntp_server_before, &c.tDateTime[VL_NTP_SERVER_AT], sizeof ntp_server_before);
  CHECK_COPY_TYPE fw_before, cfg_before;
  copy_check(&fw_before, c.tFirmwareUpdate, sizeof c.tFirmwareUpdate, c.tFirmwareUpdate[FW_UPDATE_SERVER_AT]);
  copy_check(&cfg_before, c.tConfigUpdate, sizeof c.tConfigUpdate, c.tConfigUpdate[CONFIG_UPDATE_SERVER_AT]);

  // Applies the copy and passes the buffer on to pptp_ctrl; a buffer that could not be sent stays
  // here and is released.
  conf_chain_take(IPC_VL_CTRL, &ctx.ptRecMsg, &c);

  bool ntp_on = false;
  // Only a switch to 1 from any other value starts NTP again; a changed server alone only frees
  // ownership so that some VL may take it on a later switch-on.
  if (c.tDateTime[VL_NTP_SWITCH_AT] == 1 && ntp_before != 1) {
    p.bNtpOwner = 0;
    ntp_on = true;
  } else if (memcmp(ntp_server_before, &c.tDateTime[VL_NTP_SERVER_AT], sizeof ntp_server_before) != 0) {
    p.bNtpOwner = 0;
  }
  CHECK_COPY_TYPE fw_now, cfg_now;
  copy_check(&fw_now, c.tFirmwareUpdate, sizeof c.tFirmwareUpdate, c.tFirmwareUpdate[FW_UPDATE_SERVER_AT]);
  copy_check(&cfg_now, c.tConfigUpdate, sizeof c.tConfigUpdate, c.tConfigUpdate[CONFIG_UPDATE_SERVER_AT]);
  // Any change in the record or in its server's record frees ownership; fw_on and cfg_on need a
  // switch from 0 to nonzero.
  if (memcmp(&fw_before, &fw_now, sizeof fw_now) != 0) p.bFwCheckOwner = 0;
  const bool fw_on = c.tFirmwareUpdate[FW_UPDATE_SWITCH_AT] != 0 && fw_before.abData[FW_UPDATE_SWITCH_AT] == 0;
  if (memcmp(&cfg_before, &cfg_now, sizeof cfg_now) != 0) p.bConfigCheckOwner = 0;
  const bool cfg_on =
      c.tConfigUpdate[CONFIG_UPDATE_SWITCH_AT] != 0 && cfg_before.abData[CONFIG_UPDATE_SWITCH_AT] == 0;
  // Nothing was switched on, so no VL gets a rerun.
  if (!ntp_on && !fw_on && !cfg_on) return;

  const bool management = c.tManagementConfiguration[0] != 0;
  for (uint32_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    // Moves ctx to each VL in turn, so ctx no longer points at the VL it was on before this call.
    vl_select(ctx, v);
    const uint8_t id = vl_id(ctx);
    if (vl_state(ctx) != VL_STATE_ACTIVATED || bridge_mode_is_configured() || vl_has_no_services(id)) {
      want_rerun(ctx, false,
                 {VL_SLOT_NTP, VL_SLOT_FW_UPDATE_CHECK, VL_SLOT_CONFIG_UPDATE_CHECK, VL_SLOT_INFO_UPDATE_CHECK,
                  VL_SLOT_INFO_WKB_UPDATE_CHECK});
      continue;
    }
    // The owner flag is taken by the first VL that qualifies, so at most one VL reruns each
    // service in a pass.
    const bool ntp = ntp_on && is_vl_used_for_ntp(id, &c) && !management && p.bNtpOwner == 0 && is_ntp_possible(ctx);
    if (ntp) p.bNtpOwner = 1;
    want_rerun(ctx, ntp, {VL_SLOT_NTP});
    const bool fw = fw_on && is_vl_used_for_cloud_services(id, &c) && !management && p.bFwCheckOwner == 0 &&
                    vl_is_server_reachable(ctx, c.tFirmwareUpdate[FW_UPDATE_SERVER_AT]);
    if (fw) p.bFwCheckOwner = 1;
    want_rerun(ctx, fw, {VL_SLOT_FW_UPDATE_CHECK});
    const bool cfg = cfg_on && is_vl_used_for_cloud_services(id, &c) && !management && p.bConfigCheckOwner == 0 &&
                     vl_is_server_reachable(ctx, c.tConfigUpdate[CONFIG_UPDATE_SERVER_AT]);
    if (cfg) p.bConfigCheckOwner = 1;
    // A config check also reruns the info update check; the wire kit info check follows only when
    // its configuration byte is nonzero.
    want_rerun(ctx, cfg, {VL_SLOT_CONFIG_UPDATE_CHECK, VL_SLOT_INFO_UPDATE_CHECK});
    want_rerun(ctx, cfg && c.tWireKit[WIRE_KIT_INFO_CHECK_AT] != 0, {VL_SLOT_INFO_WKB_UPDATE_CHECK});
    vl_start_pending_module_restart(ctx);
  }
}

// ---- instances ----

void free_machines(VL_INST_TYPE *inst) {
  // Only machines that exist are freed.
  if (inst->ptSm != nullptr) adt_sm_free(&inst->ptSm);
  for (ADT_SM_TYPE *&sm : inst->a1ptModuleSm) {
    if (sm != nullptr) adt_sm_free(&sm);
  }
}

}  // namespace

void vl_ctrl_init() {
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  const VL_MODULE_ROW_TYPE *table = vl_module_table();
  // A second start in one process (tests, fuzz targets) keeps the machines of the first when it
  // registers the same rows (slot, names, registration) again: they are made alike for every start,
  // and are only set back to their first state below. Other rows' start makes them anew.
  static VL_MODULE_ROW_TYPE made_from[VL_NOF_MODULE_ROWS];
  static bool made = false;
  // Machines are kept only if an earlier start registered rows with the same slot, stem pointer
  // and register function in every row; the table is remembered for the next start.
  bool keep = made;
  for (uint8_t r = 0; r < VL_NOF_MODULE_ROWS; ++r) {
    keep = keep && made_from[r].bSlot == table[r].bSlot && made_from[r].pcStem == table[r].pcStem &&
           made_from[r].fpRegister == table[r].fpRegister;
    made_from[r] = table[r];
  }
  made = true;
  struct Machines {
    ADT_SM_TYPE *ptSm;
    ADT_SM_TYPE *a1ptModuleSm[VL_NOF_MODULE_SLOTS];
  };
  // Machine pointers are saved before the memset below wipes the instances, then put back per
  // instance.
  Machines kept[NOF_VIRTUAL_LINES];
  for (uint32_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    VL_INST_TYPE &inst = p.a1tInst[v];
    if (!keep) free_machines(&inst);
    kept[v].ptSm = inst.ptSm;
    memcpy(kept[v].a1ptModuleSm, inst.a1ptModuleSm, sizeof kept[v].a1ptModuleSm);
  }
  // Clears all control state, including the owner and prefix flags.
  memset(&p, 0, sizeof p);
  p.dwShapingRate = 0xFFFFFFFEu;
  p.bDefaultRouteOwner = VL_SERVICE_NONE;
  // The registration of the modules runs on each instance in turn, with the row that registers.
  VL_CTX_TYPE ctx;
  for (uint32_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    vl_select(ctx, v);
    ctx.ptInst->dwVlId = v;
    ctx.ptInst->ptSm = kept[v].ptSm;
    // Renews the VL machine from kVlStates, reusing a kept machine.
    adt_sm_renew_with_states(&ctx.ptInst->ptSm, kVlStates, VL_NOF_STATES, v);
    vl_inst_reset(ctx);
    for (uint8_t slot = 0; slot < VL_NOF_MODULE_SLOTS; ++slot) {
      ctx.ptInst->a1ptModuleSm[slot] = kept[v].a1ptModuleSm[slot];
      // Kept module machines go back to their first state; register functions then find the slot
      // filled.
      if (ctx.ptInst->a1ptModuleSm[slot] != nullptr) adt_sm_rewind(&ctx.ptInst->a1ptModuleSm[slot]);
    }
    // A kept slot's machine stays as it is (one machine per slot).
    for (uint8_t r = 0; r < VL_NOF_MODULE_ROWS; ++r) {
      if (table[r].fpRegister == nullptr) continue;
      // Tells the register function which row it registers; cleared afterwards so nothing later
      // sees a stale row.
      ctx.ptRegRow = &table[r];
      table[r].fpRegister(ctx);
    }
    ctx.ptRegRow = nullptr;
  }
}

void vl_message_evaluation(VL_CTX_TYPE &ctx) {
  const uint16_t type = msg_type(ctx.ptRecMsg);
  const uint16_t body = msg_body_length(ctx.ptRecMsg);
  const uint8_t event = body > 0 ? ctx.ptRecMsg->abBody[0] : 0;
  // Configuration chain messages are handled before the length check and with no VL selected.
  if (conf_chain_message(type)) {
    handle_configuration(ctx);
    return;
  }
  // Short bodies are dropped here, so no handler reads past the body.
  if (body < min_body(type, event)) {
    const char *name = msg_name(type);
    VL_LOG(kEval, "%s(%u) event %u with %u body bytes too short, dropped", name != nullptr ? name : "unknown", type,
           event, body);
    return;
  }
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  switch (type) {
    case MSG_2_APPL:
      if (select_from(ctx, msg2appl_vl(ctx.ptRecMsg), "MSG_2_APPL")) vl_run(ctx);
      return;
    case MSG_CC_CONFIGURATION_SET:
      if (select_from(ctx, b[VL_CONF_SET_VL_AT], "MSG_CC_CONFIGURATION_SET")) vl_run(ctx);
      return;
    case MSG_CC_COMMON: {
      if (!select_from(ctx, ctx.ptRecMsg->tCtrl.bVlId, "MSG_CC_COMMON")) return;
      if (event == CC_EV_LINE_INFO) {
        // Line info only stores the value; the VL machine is not run.
        ctx.ptInst->dwLineValue = b[VL_CC_UNION_AT];
        return;
      }
      const uint8_t slot = ctx.ptRecMsg->tCtrl.bSvcId;
      // A message vl_ctrl sent itself with no service slot skips the slot check.
      const bool own = ctx.ptRecMsg->tCtrl.eSender == IPC_VL_CTRL && slot == VL_SERVICE_NONE;
      if ((event == CC_EV_ACTIVATE || event == CC_EV_DEACTIVATE) && !own && !vl_service_slot_ok(slot, kEval)) return;
      if (event == CC_EV_ACTIVATED && ctx.ptRecMsg->tCtrl.eSender >= IPC_NONE) {
        VL_LOG(kEval, "MSG_CC_COMMON event 8 from unknown process <%u>, dropped", ctx.ptRecMsg->tCtrl.eSender);
        return;
      }
      vl_run(ctx);
      return;
    }
    case MSG_CC_COMMON_INFO:
    case MSG_CC_TR069:
      if (select_from(ctx, ctx.ptRecMsg->tCtrl.bVlId, type == MSG_CC_TR069 ? "MSG_CC_TR069" : "MSG_CC_COMMON_INFO"))
        vl_run(ctx);
      return;
    case MSG_CE_VL_COMMON: {
      // The stop confirmation names its VL in bInstId; the other events use bVlId.
      const uint8_t vl = event == CE_VL_EV_DNSLOOKUP_STOPPED ? ctx.ptRecMsg->tCtrl.bInstId : ctx.ptRecMsg->tCtrl.bVlId;
      if (select_from(ctx, vl, "MSG_CE_VL_COMMON")) vl_run(ctx);
      return;
    }
    case MSG_CC_DHCPV6_DP:
      handle_prefix(ctx);
      return;
    case MSG_CE_DNSLOOKUP_COMMON:
      // dnslookup names the VL in bInstId and goes to the lookup handler rather than the VL
      // machine.
      if (select_from(ctx, ctx.ptRecMsg->tCtrl.bInstId, "MSG_CE_DNSLOOKUP_COMMON")) vl_handle_dnslookup(ctx);
      return;
    case MSG_EXPIRY:
      if (select_from(ctx, b[VL_EXPIRY_VL_AT], "MSG_EXPIRY")) vl_handle_expiry(ctx);
      return;
    default:
      VL_LOG(kEval, "rcvd unknown message <%d>", type);
  }
}

void vl_ctrl_main() {
  vl_ctrl_init();
  // One context for the life of the process, a message in hand at a time: what a handler passed on
  // is NULL there, what is left is released.
  VL_CTX_TYPE ctx;
  // Selects VL 0 so ctx points at an instance before the first message arrives.
  vl_select(ctx, 0);
  for (;;) {
    ctx.ptRecMsg = rcv_msg(IPC_VL_CTRL, 0);
    vl_message_evaluation(ctx);
    // A handler that passed the message on left NULL here; anything still held is released, so
    // each message is freed once.
    if (ctx.ptRecMsg != nullptr) release_msg(&ctx.ptRecMsg);
  }
}
