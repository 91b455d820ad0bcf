// The frame the line modules run in: registration, selection, the start and stop sequences, the
// pending reruns and the routing of module events, timers and lookups to the slots.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// The table that row_of searches. vl_set_module_table swaps it, and passing NULL restores
// a1tVlModuleTable. The swap affects only registrations and timer lookups made after it.
const VL_MODULE_ROW_TYPE *ptTable = a1tVlModuleTable;

// Indexed by state id; vl_module_register builds every slot's state names from these texts.
constexpr const char *kModuleStateNames[VL_MODULE_NOF_STATES] = {"IDLE", "ACTIVATED", "STARTING", "STOPPING"};
// Listing events from the update checks go to the first slot of this list that is used and not yet
// active.
constexpr uint8_t kUpdateCheckSlots[] = {VL_SLOT_FW_UPDATE_CHECK, VL_SLOT_CONFIG_UPDATE_CHECK,
                                         VL_SLOT_INFO_UPDATE_CHECK, VL_SLOT_INFO_WKB_UPDATE_CHECK};
// The slots whose timers MSG_EXPIRY is matched against, in the order they are tried.
constexpr uint8_t kTimerOrder[] = {VL_SLOT_MAC_ANNOUNCING,    VL_SLOT_NTP,
                                   VL_SLOT_INTERNET_ACCESS,   VL_SLOT_TR069_JSON,
                                   VL_SLOT_FW_UPDATE_CHECK,   VL_SLOT_CONFIG_UPDATE_CHECK,
                                   VL_SLOT_INFO_UPDATE_CHECK, VL_SLOT_INFO_WKB_UPDATE_CHECK,
                                   VL_SLOT_VPN_CLIENT};
// TR-069 is selected only when tTr069Lock[0] is 0. This value makes the selection fail when remote
// management is 1 or 2, and any other value does neither.
constexpr uint8_t TR069_LOCKED = 1;
// Byte offsets into the configuration records read by vl_init_vl_modules; the VPN switch is read
// as a raw byte of the management profile.
constexpr std::size_t MANAGEMENT_PROFILE_VPN_SWITCH_AT = 152;
constexpr std::size_t WIRE_KIT_INFO_CHECK_AT = 11;
constexpr std::size_t FW_UPDATE_SERVER_AT = 4, FW_UPDATE_SWITCH_AT = 5;
constexpr std::size_t CONFIG_UPDATE_SERVER_AT = 0, CONFIG_UPDATE_SWITCH_AT = 1;
// Copied to the front of the otherwise zero record of the TR-069 indication that is sent when
// remote management is locked.
constexpr uint8_t TR069_IND_FAILED_RECORD[2] = {0, 11};

bool is_update_check(uint8_t slot) {
  for (uint8_t s : kUpdateCheckSlots) {
    if (s == slot) return true;
  }
  return false;
}

// When the first byte of the management configuration is nonzero, the selection leaves out MAC
// announcing, the update checks and NTP's own rule.
bool management_on() { return vl::conf().tManagementConfiguration[0] != 0; }

// The update checks are left out on a VL whose internet access check found no internet.
bool no_internet(VL_CTX_TYPE &ctx) {
  // Only a finished internet access check (ACTIVATED) with a result other than VL_IA_INTERNET
  // counts; while the check is unused or still running, the update checks go ahead.
  return vl_module_state(ctx, VL_SLOT_INTERNET_ACCESS) == VL_MODULE_STATE_ACTIVATED &&
         ctx.ptInst->tInternetAccess.bResult != VL_IA_INTERNET;
}

// The event is queued to vl_ctrl as a new MSG_CE_VL_COMMON for this VL, with u as the union or all
// zeros when u is NULL. It is handled later, not within this call.
void send_to_self(VL_CTX_TYPE &ctx, uint8_t event, const uint8_t *u) {
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl_id(ctx);
  uint8_t zero[CE_VL_COMMON_UNION_SIZE] = {};
  vl_send_ce_vl_common_with_union(event, IPC_VL_CTRL, &c, u != nullptr ? u : zero);
}

// Drops an update check (reported as activated, so that the sequence goes on).
void drop_update_check(VL_CTX_TYPE &ctx, uint8_t slot) {
  // Clearing the used flag takes the slot out of all_used_active and every later loop, and
  // clearing the restart flag stops a rerun. Each drop sends its own event 0.
  ctx.ptInst->a1bModuleUsed[slot] = 0;
  ctx.ptInst->a1bModuleRestart[slot] = 0;
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
}

// Also true when no slot is used. IDLE, STARTING and STOPPING all count as not active.
bool all_used_active(VL_CTX_TYPE &ctx) {
  for (uint8_t s = 0; s < VL_NOF_MODULE_SLOTS; ++s) {
    if (vl_module_used(ctx, s) && vl_module_state(ctx, s) != VL_MODULE_STATE_ACTIVATED) return false;
  }
  return true;
}

// The last step of a start: it sends the FTP import status when the info check is used, wakes a
// data VL that waits for IPTV, reports the VL active to main control and the services, and enters
// ACTIVATED.
void complete_activation(VL_CTX_TYPE &ctx) {
  if (vl_module_used(ctx, VL_SLOT_INFO_UPDATE_CHECK)) vl_send_mc_ftp_import_status_ind(ctx);
  if (is_vl_connected_to_service(vl_id(ctx), IP_LINE_IGMP, &vl::conf())) {
    // Only the first VL of the data group is checked. If it waits in VL_STATE_WAIT_FOR_VL_IPTV, it
    // gets CE_VL_EV_IPTV_READY addressed to its own VL id.
    const uint8_t data = vl_func_first_vl_of_group(IP_LINE_DATA, &vl::conf());
    if (data != VL_ID_NONE &&
        adt_sm_get_state_id(&vl::tVlCtrl.a1tInst[data].ptSm) == VL_STATE_WAIT_FOR_VL_IPTV) {
      LX_MSG_CTRL_TYPE c{};
      c.bVlId = data;
      uint8_t zero[CE_VL_COMMON_UNION_SIZE] = {};
      vl_send_ce_vl_common_with_union(CE_VL_EV_IPTV_READY, IPC_VL_CTRL, &c, zero);
    }
  }
  vl_send_mc_ind(ctx, VL_IND_ACTIVE);
  vl_report_to_services(ctx);
  vl_set_state(ctx, VL_STATE_ACTIVATED);
  ctx.ptInst->bRestartTypeID = VL_RESTART_NONE;
}

// The row that registered a slot, NULL when none did.
const VL_MODULE_ROW_TYPE *row_of(uint8_t slot) {
  // Rows with a NULL registration, such as the row of slot 11, are skipped, and the first matching
  // row wins.
  for (uint8_t r = 0; r < VL_NOF_MODULE_ROWS; ++r) {
    if (ptTable[r].fpRegister != nullptr && ptTable[r].bSlot == slot) return &ptTable[r];
  }
  return nullptr;
}

void route_or_log(VL_CTX_TYPE &ctx, uint8_t slot, const char *function) {
  // An event for an unused slot is logged and dropped; vl_run_module also ignores a used slot that
  // has no machine.
  if (vl_module_used(ctx, slot)) {
    vl_run_module(ctx, slot);
  } else {
    VL_LOG(function, "rcvd Event %d (MSG_CE_VL_COMMON) but VL module not used", ctx.ptRecMsg->abBody[0]);
  }
}

}  // namespace

void vl_set_module_table(const VL_MODULE_ROW_TYPE *table) { ptTable = table != nullptr ? table : a1tVlModuleTable; }

const VL_MODULE_ROW_TYPE *vl_module_table() { return ptTable; }

void vl_module_register(VL_CTX_TYPE &ctx, const VL_MODULE_HANDLER_TYPE *handlers, uint32_t nstates) {
  // ctx.ptRegRow is the row whose registration is running. Nothing is made without it, for a slot
  // of 14 or more, or for more than 4 states.
  const VL_MODULE_ROW_TYPE *row = ctx.ptRegRow;
  if (row == nullptr || row->bSlot >= VL_NOF_MODULE_SLOTS || nstates > VL_MODULE_NOF_STATES) return;
  ADT_SM_TYPE **sm = &ctx.ptInst->a1ptModuleSm[row->bSlot];
  // The first machine registered for a slot and its handlers stay in place.
  if (*sm != nullptr) return;  // one machine per slot
  adt_sm_new(sm, nstates);
  // Every one of the 51 lines names the states of a slot alike ("..._<slot>"): the names are made
  // once per slot and module, not once per line.
  struct SlotNames {
    const char *stem;
    char names[VL_MODULE_NOF_STATES][ADT_SM_INST_NAME_MAX + 1];
  };
  // The cache is static, so every VL instance shares it. An entry is rebuilt only when the stem
  // pointer differs, which compares addresses, not texts.
  static SlotNames cache[VL_NOF_MODULE_SLOTS];
  SlotNames &c = cache[row->bSlot];
  if (c.stem != row->pcStem) {
    for (uint32_t s = 0; s < VL_MODULE_NOF_STATES; ++s) {
      char name[ADT_SM_NAME_MAX + 1];
      // For stem "NTP", slot 6 and state 1 the result is "VL_MODULE_NTP_STATE_ACTIVATED_6". The
      // name is cut to ADT_SM_NAME_MAX before "_6" is added, and the whole to
      // ADT_SM_INST_NAME_MAX.
      snprintf(name, sizeof name, "VL_MODULE_%s_STATE_%s", row->pcStem, kModuleStateNames[s]);
      char full[ADT_SM_NAME_MAX + 8];
      snprintf(full, sizeof full, "%s_%u", name, static_cast<unsigned>(row->bSlot));
      snprintf(c.names[s], sizeof c.names[s], "%.*s", static_cast<int>(ADT_SM_INST_NAME_MAX), full);
    }
    c.stem = row->pcStem;
  }
  // All four names are always made, but only the first nstates are bound, which is two for
  // routing/QoS.
  for (uint32_t s = 0; s < nstates; ++s) adt_sm_set_ctx_state(sm, s, c.names[s], handlers[s]);
}

void vl_send_ce_vl_module(VL_CTX_TYPE &ctx, uint8_t event) { send_to_self(ctx, event, nullptr); }

uint32_t vl_module_state(VL_CTX_TYPE &ctx, uint8_t slot) {
  // A slot out of range or without a machine reads as IDLE. It therefore counts as stopped in the
  // stop sequence and, if used, as never active.
  if (slot >= VL_NOF_MODULE_SLOTS || ctx.ptInst->a1ptModuleSm[slot] == nullptr) return VL_MODULE_STATE_IDLE;
  return adt_sm_get_state_id(&ctx.ptInst->a1ptModuleSm[slot]);
}

void vl_module_set_state(VL_CTX_TYPE &ctx, uint8_t slot, uint32_t state) {
  if (slot < VL_NOF_MODULE_SLOTS && ctx.ptInst->a1ptModuleSm[slot] != nullptr) {
    adt_sm_set_state_id(&ctx.ptInst->a1ptModuleSm[slot], state);
  }
}

void vl_run_module(VL_CTX_TYPE &ctx, uint8_t slot) {
  if (slot >= VL_NOF_MODULE_SLOTS || ctx.ptInst->a1ptModuleSm[slot] == nullptr) return;
  // bCurSlot is set before the run so that handlers reach their own slot through it, as on_idle
  // does with vl_module_set_state.
  ctx.bCurSlot = slot;
  line_run(ctx, &ctx.ptInst->a1ptModuleSm[slot]);
}

bool vl_module_used(VL_CTX_TYPE &ctx, uint8_t slot) {
  return slot < VL_NOF_MODULE_SLOTS && ctx.ptInst->a1bModuleUsed[slot] != 0;
}

void vl_run_module_with(VL_CTX_TYPE &ctx, uint8_t slot, const LX_MSG_TYPE *kept) {
  // The current message is overwritten in place, so after this call the caller's original message
  // is gone and the handler sees the kept one.
  memcpy(ctx.ptRecMsg, kept, sizeof(LX_MSG_TYPE));
  vl_run_module(ctx, slot);
}

// The owner flags live in vl::tVlCtrl, which all VLs share. The first VL that qualifies takes BGP,
// NTP, the firmware check or the config check, and later VLs skip them.
bool vl_init_vl_modules(VL_CTX_TYPE &ctx) {
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  const ALL_CONF_TYPE &c = vl::conf();
  const uint8_t vl = vl_id(ctx);
  const VIRTUAL_PROFILE_TYPE *rec = vl_record(ctx);
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&c);
  uint8_t *used = ctx.ptInst->a1bModuleUsed;
  bool failed = false;
  // A snapshot of the owners, used to give back on failure only the flags this call took.
  const uint8_t owners_before[] = {p.bBgpOwner, p.bNtpOwner, p.bFwCheckOwner, p.bConfigCheckOwner};

  used[VL_SLOT_VLAN_AUTO] = 0;
  // Routing/QoS runs on every VL except VL_PHYS. It is left out where IGMP is registered on a VL
  // that is not the configured IGMP VL.
  used[VL_SLOT_QOS_ROUTING] = vl != VL_PHYS && !(ctx.ptInst->a1dwService[VL_SERVICE_IGMP] == VL_SERVICE_REGISTERED &&
                                                 vl != configured_igmp_vl());
  // Only BGP modes 1 and 2 count, and not on PPP-by-IP or in bridge mode. A second VL asking for
  // BGP reports VL_BGPD_STATUS_ALREADY_USED and fails.
  if (rec != nullptr && (rec->tBgp.bMode == 1 || rec->tBgp.bMode == 2) &&
      rec->bConnectionType != VL_CONNECTION_PPP_BY_IP && !bridge_mode_is_configured()) {
    if (p.bBgpOwner == 0) {
      p.bBgpOwner = 1;
      used[VL_SLOT_BGP] = 1;
    } else {
      VL_LOG("vl_init_vl_modules", "BGP already requested!");
      vl_send_mc_common_bgpd_status(ctx, VL_BGPD_STATUS_ALREADY_USED);
      vl_fail(ctx, false);
      failed = true;
    }
  }
  used[VL_SLOT_MAC_ANNOUNCING] =
      !management_on() && ap != nullptr && ap->tSettings.b17 != 0 && vl == VL_PHYS && gratuitous_arp_is_configured(&c);
  // In bridge mode, or on a VL without services, NTP, TR-069 and the update checks are never
  // selected.
  if (bridge_mode_is_configured() || vl_has_no_services(vl)) {
    ctx.ptInst->bRestartTypeID = VL_RESTART_NONE;
  } else {
    if (c.tDateTime[VL_NTP_SWITCH_AT] == 1 && is_vl_used_for_ntp(vl, &c) && !management_on() && p.bNtpOwner == 0 &&
        is_ntp_possible(ctx)) {
      p.bNtpOwner = 1;
      used[VL_SLOT_NTP] = 1;
    }
    const uint8_t remote = rec != nullptr ? rec->tServices.bRemoteManagement : 0;
    // With TR-069 unlocked and remote management 1, the VL takes internet access, JSON and NTP. It
    // sets the NTP owner even when another VL already holds it, and it leaves TR-069 itself out on
    // a line restart.
    if (c.tTr069Lock[0] == 0 && remote == 1) {
      used[VL_SLOT_INTERNET_ACCESS] = 1;
      used[VL_SLOT_TR069_JSON] = 1;
      used[VL_SLOT_NTP] = 1;
      p.bNtpOwner = 1;
      if (ctx.ptInst->bRestartTypeID != VL_RESTART_LINE) used[VL_SLOT_TR069] = 1;
    } else {
      used[VL_SLOT_TR069] = 0;
      ctx.ptInst->bRestartTypeID = VL_RESTART_NONE;
      if (c.tTr069Lock[0] == TR069_LOCKED && (remote == 1 || remote == 2)) {
        // vl_fail runs at most once per selection: the BGP failure may already have called it.
        if (!failed) vl_fail(ctx, false);
        failed = true;
        uint8_t record[VL_MC_VL_TR069_IND_BODY - 1] = {};
        memcpy(record, TR069_IND_FAILED_RECORD, sizeof TR069_IND_FAILED_RECORD);
        vl_send_mc_vl_tr069_ind(ctx, 0, record);
      }
    }
    if (c.tFirmwareUpdate[FW_UPDATE_SWITCH_AT] != 0 && is_vl_used_for_cloud_services(vl, &c) && !management_on() &&
        p.bFwCheckOwner == 0 && vl_is_server_reachable(ctx, c.tFirmwareUpdate[FW_UPDATE_SERVER_AT])) {
      p.bFwCheckOwner = 1;
      used[VL_SLOT_FW_UPDATE_CHECK] = 1;
    }
    // The config check also brings the info check, and the WKB info check when the wire kit switch
    // is set.
    if (c.tConfigUpdate[CONFIG_UPDATE_SWITCH_AT] != 0 && is_vl_used_for_cloud_services(vl, &c) && !management_on() &&
        p.bConfigCheckOwner == 0 && vl_is_server_reachable(ctx, c.tConfigUpdate[CONFIG_UPDATE_SERVER_AT])) {
      p.bConfigCheckOwner = 1;
      used[VL_SLOT_CONFIG_UPDATE_CHECK] = 1;
      used[VL_SLOT_INFO_UPDATE_CHECK] = 1;
      if (c.tWireKit[WIRE_KIT_INFO_CHECK_AT] != 0) used[VL_SLOT_INFO_WKB_UPDATE_CHECK] = 1;
    }
  }
  const MANAGEMENT_PROFILE_TYPE *mp = conf_management_profile_in_use(&c);
  // The VPN client runs only on the management VL, when byte 152 of the management profile in use
  // is nonzero and the VL is not connected to the data service.
  if (mp != nullptr && reinterpret_cast<const uint8_t *>(mp)[MANAGEMENT_PROFILE_VPN_SWITCH_AT] != 0 &&
      vl_is_management(vl) && !is_vl_connected_to_service(vl, IP_LINE_DATA, &c)) {
    used[VL_SLOT_VPN_CLIENT] = 1;
  }
  // Restart flags start clear for every selection.
  memset(ctx.ptInst->a1bModuleRestart, 0, sizeof ctx.ptInst->a1bModuleRestart);
  ctx.ptInst->bModulesInitialised = 1;
  if (failed) {
    // The failed VL runs none of its modules: the owner flags this selection took go back, so that
    // another VL may run NTP, the update checks or BGP before the configuration changes.
    const struct {
      uint8_t VL_CTRL_TYPE::*pbOwner;
      uint8_t bBefore;
      uint8_t bFirstSlot, bLastSlot;  // the slots that hold the flag (slot 11 is never used)
    } taken[] = {{&VL_CTRL_TYPE::bBgpOwner, owners_before[0], VL_SLOT_BGP, VL_SLOT_BGP},
                 {&VL_CTRL_TYPE::bNtpOwner, owners_before[1], VL_SLOT_NTP, VL_SLOT_NTP},
                 {&VL_CTRL_TYPE::bFwCheckOwner, owners_before[2], VL_SLOT_FW_UPDATE_CHECK, VL_SLOT_FW_UPDATE_CHECK},
                 {&VL_CTRL_TYPE::bConfigCheckOwner, owners_before[3], VL_SLOT_CONFIG_UPDATE_CHECK,
                  VL_SLOT_INFO_WKB_UPDATE_CHECK}};
    for (const auto &t : taken) {
      // A flag is given back only when it was clear before and is set now. For example, BGP owner
      // 0, taken here, then a locked TR-069 fails the VL: the owner returns to 0 and slot 2 is
      // unused. A flag held before the call stays.
      if (t.bBefore != 0 || p.*t.pbOwner == 0) continue;
      p.*t.pbOwner = 0;
      for (uint8_t slot = t.bFirstSlot; slot <= t.bLastSlot; ++slot) used[slot] = 0;
    }
  }
  return !failed;
}

// Works on at most one slot per call. Example: used slots 1, 2 and 6 with only 1 active, so slot 2
// runs. An IDLE slot runs with the kept confirmation; a STARTING one runs with the message in
// hand. The next step comes with that module's event 0.
void vl_continue_module_start(VL_CTX_TYPE &ctx) {
  if (all_used_active(ctx)) {
    // Activation completes only while the VL is STARTING; when all slots are already active in
    // another state, nothing happens.
    if (vl_state(ctx) == VL_STATE_STARTING) complete_activation(ctx);
    return;
  }
  for (uint8_t s = 0; s < VL_NOF_MODULE_SLOTS; ++s) {
    if (!vl_module_used(ctx, s) || vl_module_state(ctx, s) == VL_MODULE_STATE_ACTIVATED) continue;
    if (is_update_check(s) && no_internet(ctx)) {
      drop_update_check(ctx, s);
      continue;
    }
    if (vl_module_state(ctx, s) == VL_MODULE_STATE_IDLE) {
      vl_run_module_with(ctx, s, &ctx.ptInst->tKeptConfirmation);
    } else {
      vl_run_module(ctx, s);
    }
    return;
  }
}

void vl_handle_ce_module_activated(VL_CTX_TYPE &ctx) {
  switch (vl_state(ctx)) {
    case VL_STATE_STARTING:
      vl_continue_module_start(ctx);
      return;
    case VL_STATE_ACTIVATED:
      for (uint8_t s = 0; s < VL_NOF_MODULE_SLOTS; ++s) {
        // In ACTIVATED this event ends a rerun. While any used slot is inactive or still flagged,
        // the next pending restart is tried; otherwise the restart round is over.
        if (vl_module_used(ctx, s) &&
            (vl_module_state(ctx, s) != VL_MODULE_STATE_ACTIVATED || ctx.ptInst->a1bModuleRestart[s] != 0)) {
          vl_start_pending_module_restart(ctx);
          return;
        }
      }
      if (vl_module_used(ctx, VL_SLOT_INFO_UPDATE_CHECK)) vl_send_mc_ftp_import_status_ind(ctx);
      ctx.ptInst->bRestartTypeID = VL_RESTART_NONE;
      return;
    default:
      VL_LOG("vl_handle_ce_module_activated", "Unhandled dwStateId: %u", vl_state(ctx));
      return;
  }
}

// Takes the lowest flagged used slot and clears its flag. Only IDLE or ACTIVATED gets a rerun
// carrying the slot in union byte 0; STARTING or STOPPING just loses the flag. Update checks are
// dropped before their flag is looked at.
void vl_start_pending_module_restart(VL_CTX_TYPE &ctx) {
  for (uint8_t s = 0; s < VL_NOF_MODULE_SLOTS; ++s) {
    if (!vl_module_used(ctx, s)) continue;
    if (s >= VL_SLOT_FW_UPDATE_CHECK && s <= VL_SLOT_INFO_WKB_UPDATE_CHECK && no_internet(ctx)) {
      drop_update_check(ctx, s);
      continue;
    }
    if (ctx.ptInst->a1bModuleRestart[s] == 0) continue;
    ctx.ptInst->a1bModuleRestart[s] = 0;
    const uint32_t st = vl_module_state(ctx, s);
    if (st == VL_MODULE_STATE_IDLE || st == VL_MODULE_STATE_ACTIVATED) {
      uint8_t u[CE_VL_COMMON_UNION_SIZE] = {};
      u[0] = s;
      send_to_self(ctx, CE_VL_EV_MODULE_RERUN, u);
    }
    return;
  }
}

void vl_handle_ce_module_idle(VL_CTX_TYPE &ctx) {
  switch (vl_state(ctx)) {
    case VL_STATE_STARTING:
      // In STARTING a module that goes idle fails the VL, unless this is a line restart. Then PPP
      // and PPTP lines wait in RESTART_AWAITING and the others go on with the start sequence.
      if (ctx.ptInst->bRestartTypeID == VL_RESTART_NONE) {
        vl_fail(ctx, false);
      } else if (ctx.ptInst->bRestartTypeID == VL_RESTART_LINE) {
        const VIRTUAL_PROFILE_TYPE *rec = vl_record(ctx);
        if (rec != nullptr &&
            (rec->bConnectionType == VL_CONNECTION_PPP || rec->bConnectionType == VL_CONNECTION_PPTP)) {
          vl_set_state(ctx, VL_STATE_RESTART_AWAITING);
          vl_run(ctx);
        } else {
          vl_continue_module_start(ctx);
        }
      } else {
        VL_LOG("vl_handle_ce_module_idle", "Unhandled bRestartTypeID: %u", ctx.ptInst->bRestartTypeID);
      }
      return;
    case VL_STATE_ACTIVATED:
      // A module dropping to idle on an active VL takes it down, passing on whether BGP failed.
      vl_fail(ctx, ctx.ptInst->bBgpFailure != 0);
      return;
    case VL_STATE_DEACTIVATING:
    case VL_STATE_RESTART_AWAITING: {
      // The loop uses a signed counter: with uint8_t, s >= 0 would always hold. Slots stop from 13
      // down, one per event 1.
      for (int s = VL_NOF_MODULE_SLOTS - 1; s >= 0; --s) {
        const auto slot = static_cast<uint8_t>(s);
        if (vl_module_used(ctx, slot) && vl_module_state(ctx, slot) != VL_MODULE_STATE_IDLE) {
          vl_run_module_with(ctx, slot, &ctx.ptInst->tKeptDeactivation);
          return;
        }
      }
      // When no used slot is left active, the kept deactivation is reused for the lower process,
      // with its union byte 2 replaced by the restart type.
      memcpy(ctx.ptRecMsg, &ctx.ptInst->tKeptDeactivation, sizeof(LX_MSG_TYPE));
      uint8_t *b = msg_bytes(ctx.ptRecMsg);
      b[VL_CC_UNION_AT + 2] = ctx.ptInst->bRestartTypeID;
      const LX_MSG_CTRL_TYPE c = vl_ctrl_block(ctx.ptRecMsg);
      send_cc_common_with_union(CC_EV_DEACTIVATE, static_cast<uint8_t>(ctx.ptInst->dwLowerProcess), &c,
                                &b[VL_CC_UNION_AT]);
      // On a line restart the state is left as it is instead of moving to STOPPING.
      if (ctx.ptInst->bRestartTypeID != VL_RESTART_LINE) vl_set_state(ctx, VL_STATE_STOPPING);
      return;
    }
    default:
      VL_LOG("vl_handle_ce_module_idle", "Unhandled dwStateId: %u", vl_state(ctx));
      return;
  }
}

void vl_handle_ce_vl_common(VL_CTX_TYPE &ctx) {
  const uint8_t event = ctx.ptRecMsg->abBody[0];
  switch (event) {
    case CE_VL_EV_MODULE_ACTIVATED:
      vl_handle_ce_module_activated(ctx);
      return;
    case CE_VL_EV_MODULE_IDLE:
      vl_handle_ce_module_idle(ctx);
      return;
    case CE_VL_EV_NTP_STARTED:
    case CE_VL_EV_NTP_ENDED:
      route_or_log(ctx, VL_SLOT_NTP, "vl_handle_ce_ntp_event");
      return;
    case CE_VL_EV_LISTING_STARTED:
    case CE_VL_EV_LISTING_ENDED:
    case CE_VL_EV_LISTING_BEGIN:
    case CE_VL_EV_LISTING_ENTRY:
    case CE_VL_EV_LISTING_END:
    case CE_VL_EV_RESERVED_25:
      // Listing events go to the first update check, in kUpdateCheckSlots order, that is used and
      // not yet active.
      for (uint8_t s : kUpdateCheckSlots) {
        if (vl_module_used(ctx, s) && vl_module_state(ctx, s) != VL_MODULE_STATE_ACTIVATED) {
          vl_run_module(ctx, s);
          return;
        }
      }
      VL_LOG("vl_handle_ce_ftp_check_event", "rcvd Event %d (MSG_CE_VL_COMMON) but VL module not used", event);
      return;
    case CE_VL_EV_DNSLOOKUP_STOPPED:
      // A stopped DNS lookup reaches only modules in STOPPING; both may run, internet access
      // first.
      for (uint8_t s : {VL_SLOT_INTERNET_ACCESS, VL_SLOT_TR069_JSON}) {
        if (vl_module_used(ctx, s) && vl_module_state(ctx, s) == VL_MODULE_STATE_STOPPING) vl_run_module(ctx, s);
      }
      return;
    case CE_VL_EV_ARPING_STARTED:
    case CE_VL_EV_ARPING_ENDED:
      route_or_log(ctx, VL_SLOT_MAC_ANNOUNCING, "vl_handle_ce_arping_event");
      return;
    case CE_VL_EV_ZEBRA_STARTED:
    case CE_VL_EV_ZEBRA_ENDED:
    case CE_VL_EV_BGPD_STARTED:
    case CE_VL_EV_BGPD_ENDED:
    case CE_VL_EV_BGP_STATUS:
    case CE_VL_EV_BGP_ROUTE:
    case CE_VL_EV_BGP_ROUTE_CHANGE:
      route_or_log(ctx, VL_SLOT_BGP, "vl_handle_ce_bgp_event");
      return;
    case CE_VL_EV_ROUTING:
      route_or_log(ctx, VL_SLOT_QOS_ROUTING, "vl_handle_ce_qos_event");
      return;
    case CE_VL_EV_VPN_STARTED:
    case CE_VL_EV_VPN_ENDED:
      route_or_log(ctx, VL_SLOT_VPN_CLIENT, "vl_handle_ce_vpn_client_event");
      return;
    case CE_VL_EV_IPTV_READY:
      // Sent by complete_activation of the IGMP VL. It resumes the start by sending the kept
      // waiting request below.
      if (vl_state(ctx) == VL_STATE_WAIT_FOR_VL_IPTV) {
        vl_set_state(ctx, VL_STATE_STARTING);
        vl_send_activation_below(ctx, &ctx.ptInst->tKeptWaitingRequest);
      } else {
        VL_LOG("vl_handle_ce_vl_common", "ignore Event %d (MSG_CE_VL_COMMON)", event);
      }
      return;
    case CE_VL_EV_MODULE_RERUN: {
      // Body byte 1 is union byte 0, set by vl_start_pending_module_restart. A slot without a
      // machine is ignored by vl_run_module.
      const uint8_t slot = ctx.ptRecMsg->abBody[1];
      if (slot >= VL_NOF_MODULE_SLOTS) {
        VL_LOG("vl_handle_ce_vl_common", "rerun of module slot <%u> out of range, dropped", slot);
        return;
      }
      vl_run_module(ctx, slot);
      return;
    }
    default:
      VL_LOG("vl_handle_ce_vl_common", "ignore Event %d (MSG_CE_VL_COMMON)", event);
      return;
  }
}

void vl_handle_expiry(VL_CTX_TYPE &ctx) {
  // The handle follows the message header. Slots are tried in kTimerOrder, and the first whose
  // handle matches all 13 bytes runs. An expiry that matches none is dropped without a log line.
  const uint8_t *handle = &msg_bytes(ctx.ptRecMsg)[LX_MSG_HEADER_SIZE];
  for (uint8_t s : kTimerOrder) {
    if (!vl_module_used(ctx, s)) continue;
    const VL_MODULE_ROW_TYPE *row = row_of(s);
    if (row == nullptr || row->fpTimer == nullptr) continue;
    const TIMER_HANDLE_TYPE *t = row->fpTimer(ctx);
    if (t != nullptr && memcmp(t, handle, TIMER_HANDLE_SIZE) == 0) {
      vl_run_module(ctx, s);
      return;
    }
  }
}

void vl_handle_dnslookup(VL_CTX_TYPE &ctx) {
  // When both modules are used, both run with the same message, internet access first.
  if (vl_module_used(ctx, VL_SLOT_INTERNET_ACCESS)) vl_run_module(ctx, VL_SLOT_INTERNET_ACCESS);
  if (vl_module_used(ctx, VL_SLOT_TR069_JSON)) vl_run_module(ctx, VL_SLOT_TR069_JSON);
}
