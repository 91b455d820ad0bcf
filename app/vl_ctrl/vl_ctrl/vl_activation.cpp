// The life of a VL between its services and its lower process: activation, failure, deactivation
// and the end of a stop.
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/msg_builders.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// The fixed source address of lines 27 and 28 (IP-profile block 16) and of lines 31 and 32 (the RFC
// 2544 profile that IP-profile block 10 names) when they run BGP. Each source has an enable byte (2
// or more: on), a type byte (0 an IPv4, 1 an IPv6 address) and both addresses, where the line
// copies of these records keep them (the IPv6 address right behind the IPv4 one in block 16, the
// profile's own IPv6 address in its block 2).
constexpr uint8_t FIXED_SOURCE_ENABLED = 2;
// Values of the type byte; any other value sets neither address.
constexpr uint8_t SOURCE_IPV4 = 0, SOURCE_IPV6 = 1;
// Where one kind of source record keeps its fields; bFirstVl..bLastVl are the VLs that use it.
struct FIXED_SOURCE_LAYOUT_TYPE {
  uint8_t bFirstVl, bLastVl;
  std::size_t enable, type, ipv4, ipv6;  // bytes of the source record
};
// Byte offsets into the record returned by fixed_source_record, not field indexes.
constexpr FIXED_SOURCE_LAYOUT_TYPE kIpProfileSource = {27, 28, 55, 61, 17, 21};
constexpr FIXED_SOURCE_LAYOUT_TYPE kRfc2544Source = {31, 32, 0, 26, 32, 81};
// The lines 27..35 that may have a fixed source (29, 30 and 33..35 have none of their own).
constexpr uint8_t VL_FIXED_SOURCE_LAST = 35;
// Both the data line and the IPTV line need this bIspBoxMode for the data line to wait.
constexpr uint8_t ISP_BOX_WAITS = 1;
constexpr uint8_t IPTV_ACCESS_MODE = 2;

// The requesting service's slot is the bSvcId of the message's control block.
uint8_t service_of_request(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->tCtrl.bSvcId; }

// A missing record never counts as a BGP line.
bool bgp_line(const VIRTUAL_PROFILE_TYPE *rec) {
  return rec != nullptr && (rec->tBgp.bMode == 1 || rec->tBgp.bMode == 2) &&
         rec->bConnectionType != VL_CONNECTION_PPP_BY_IP;
}

// The source record of the VL (nullptr: none) and its layout.
const uint8_t *fixed_source_record(VL_CTX_TYPE &ctx, const FIXED_SOURCE_LAYOUT_TYPE **layout) {
  // VLs 27 and 28 use the selected IP profile's block 16. VLs 31 and 32 use the RFC 2544 profile
  // that profile names. Any other VL, no selected IP profile, or a missing RFC 2544 profile gives
  // nullptr. Layout is set only in the two ranges.
  const uint8_t vl = vl_id(ctx);
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&vl::conf());
  if (ip == nullptr) return nullptr;
  if (vl >= kIpProfileSource.bFirstVl && vl <= kIpProfileSource.bLastVl) {
    *layout = &kIpProfileSource;
    return ip->abBlock16;
  }
  if (vl >= kRfc2544Source.bFirstVl && vl <= kRfc2544Source.bLastVl) {
    const RFC2544_PROFILE_TYPE *p = conf_rfc2544_profile(&vl::conf(), ip->tRfc2544Ref.bRfc2544Profile);
    *layout = &kRfc2544Source;
    return p != nullptr ? reinterpret_cast<const uint8_t *>(p) : nullptr;
  }
  return nullptr;
}

// Both fixed addresses are cleared first, so a VL with no source keeps none from an earlier
// activation.
void set_fixed_sources(VL_CTX_TYPE &ctx) {
  ctx.ptInst->tFixedIpv4 = tNoIpAddrNumb;
  ctx.ptInst->tFixedIpv6 = tNoIpV6AddrNumb;
  const uint8_t vl = vl_id(ctx);
  // For example, VL 29 running BGP passes this check, but fixed_source_record returns nullptr for
  // it, so only the IP info below is reset. VL 36, or a line not running BGP, returns here with
  // ptIpInfo untouched.
  if (vl < kIpProfileSource.bFirstVl || vl > VL_FIXED_SOURCE_LAST || !bgp_line(vl_record(ctx))) return;
  const FIXED_SOURCE_LAYOUT_TYPE *layout = nullptr;
  const uint8_t *src = fixed_source_record(ctx, &layout);
  // An enable byte of 2 or more turns the source on, and the type byte picks at most one of the
  // two addresses to copy.
  if (src != nullptr && src[layout->enable] >= FIXED_SOURCE_ENABLED) {
    if (src[layout->type] == SOURCE_IPV4) {
      memcpy(ctx.ptInst->tFixedIpv4.abAddr, &src[layout->ipv4], sizeof ctx.ptInst->tFixedIpv4.abAddr);
    } else if (src[layout->type] == SOURCE_IPV6) {
      memcpy(ctx.ptInst->tFixedIpv6.abAddr, &src[layout->ipv6], sizeof ctx.ptInst->tFixedIpv6.abAddr);
    }
  }
  // For every BGP line from 27 to 35, the line's current IPv4 address and first IPv6 address are
  // cleared, whether or not a source was found.
  ctx.ptInst->ptIpInfo->tIpAddr = tNoIpAddrNumb;
  ctx.ptInst->ptIpInfo->a1tIpv6Addr[0].tAddr = tNoIpV6AddrNumb;
}

// The IPTV line a data line waits for (ISP-box mode on both, IPTV access mode), VL_ID_NONE when it
// need not wait.
uint8_t iptv_line_to_wait_for(VL_CTX_TYPE &ctx) {
  // Returns VL_ID_NONE at the first unmet condition. The data line waits only for the first IGMP
  // VL, and only while that VL is not ACTIVATED.
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&vl::conf());
  const VIRTUAL_PROFILE_TYPE *rec = vl_record(ctx);
  if (ap == nullptr || rec == nullptr) return VL_ID_NONE;
  const uint8_t access = ap->bAccess;
  if (access != 0 && access != 1 && access != 11) return VL_ID_NONE;
  if (ap->tSettings.bMode != IPTV_ACCESS_MODE || !is_vl_connected_to_service(vl_id(ctx), IP_LINE_DATA, &vl::conf()) ||
      rec->tDhcpClient.bIspBoxMode != ISP_BOX_WAITS) {
    return VL_ID_NONE;
  }
  const uint8_t iptv = vl_func_first_vl_of_group(IP_LINE_IGMP, &vl::conf());
  if (iptv == VL_ID_NONE) return VL_ID_NONE;
  const VIRTUAL_PROFILE_TYPE *iptv_rec = conf_vl_record(&vl::conf(), iptv);
  if (iptv_rec == nullptr || iptv_rec->tDhcpClient.bIspBoxMode != ISP_BOX_WAITS) return VL_ID_NONE;
  if (adt_sm_get_state_id(&vl::tVlCtrl.a1tInst[iptv].ptSm) == VL_STATE_ACTIVATED) return VL_ID_NONE;
  return iptv;
}

// The whole received message, header and body, is copied into the instance.
void vl_keep_deactivation(VL_CTX_TYPE &ctx) {
  memcpy(&ctx.ptInst->tKeptDeactivation, ctx.ptRecMsg, sizeof(LX_MSG_TYPE));
}

// A service slot's entry; slot 38 (none, in vl_ctrl's own restart requests) has none.
void set_service(VL_CTX_TYPE &ctx, uint8_t slot, uint32_t entry) {
  // A slot outside the table is written nowhere.
  if (slot < VL_NOF_SERVICE_SLOTS) ctx.ptInst->a1dwService[slot] = entry;
}

}  // namespace

// A copy of the request's control block with the receiver cleared to IPC_NONE.
LX_MSG_CTRL_TYPE vl_ctrl_block(const LX_MSG_TYPE *m) {
  LX_MSG_CTRL_TYPE c = m->tCtrl;
  c.eReceiver = IPC_NONE;
  return c;
}

// Union byte 0 carries the restart type; the lower process id is narrowed to 8 bits for the send.
void vl_send_activation_below(VL_CTX_TYPE &ctx, const LX_MSG_TYPE *request) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[0] = ctx.ptInst->bRestartTypeID;
  const LX_MSG_CTRL_TYPE c = vl_ctrl_block(request);
  send_cc_common_with_union(CC_EV_ACTIVATE, static_cast<uint8_t>(ctx.ptInst->dwLowerProcess), &c, u);
}

void vl_activate_from_idle(VL_CTX_TYPE &ctx) {
  const uint8_t slot = service_of_request(ctx);
  // The instance is reset before the service is registered and the fixed sources are set.
  vl_inst_reset(ctx);
  vl_send_mc_ind(ctx, VL_IND_REQUEST_TAKEN);
  set_service(ctx, slot, VL_SERVICE_REGISTERED);
  ctx.ptInst->dwStopConfirmed = 0;
  set_fixed_sources(ctx);
  const VIRTUAL_PROFILE_TYPE *rec = vl_record(ctx);
  // On mobile-radio access, a configured line whose connection type is not 1 fails at once with
  // detail 1, and no state is set here.
  if (vl_id(ctx) < VL_NOF_CONFIGURED_LINES && vl_access() == VL_ACCESS_MOBILE_RADIO && rec != nullptr &&
      rec->bConnectionType != 1) {
    ctx.ptInst->dwFailureCause = VL_FAILURE_CAUSE_VL;
    ctx.ptInst->bFailureDetail1 = 1;
    ctx.ptInst->dwStopReason = VL_STOP_FAILURE;
    vl_send_failure_to_services(ctx);
    return;
  }
  if (iptv_line_to_wait_for(ctx) != VL_ID_NONE) {
    // While the VL waits for the IPTV line, the request is kept whole, and a later request
    // replaces it.
    memcpy(&ctx.ptInst->tKeptWaitingRequest, ctx.ptRecMsg, sizeof(LX_MSG_TYPE));
    vl_set_state(ctx, VL_STATE_WAIT_FOR_VL_IPTV);
    return;
  }
  vl_send_activation_below(ctx, ctx.ptRecMsg);
  vl_set_state(ctx, VL_STATE_STARTING);
}

void vl_additional_activation(VL_CTX_TYPE &ctx) {
  const uint8_t slot = service_of_request(ctx);
  set_service(ctx, slot, VL_SERVICE_REGISTERED);
  switch (vl_state(ctx)) {
    case VL_STATE_WAIT_FOR_VL_IPTV:
      memcpy(&ctx.ptInst->tKeptWaitingRequest, ctx.ptRecMsg, sizeof(LX_MSG_TYPE));
      break;
    case VL_STATE_STARTING:
      // In STARTING, only a line restart forwards an extra request to the lower process.
      if (ctx.ptInst->bRestartTypeID == VL_RESTART_LINE) vl_send_activation_below(ctx, ctx.ptRecMsg);
      break;
    case VL_STATE_ACTIVATED: {
      // In ACTIVATED, QoS routing reruns, and the new service is told only when every used module
      // is ACTIVATED.
      if (vl_module_used(ctx, VL_SLOT_QOS_ROUTING)) vl_run_module(ctx, VL_SLOT_QOS_ROUTING);
      bool all_active = true;
      for (uint8_t s = 0; s < VL_NOF_MODULE_SLOTS; ++s) {
        if (vl_module_used(ctx, s) && vl_module_state(ctx, s) != VL_MODULE_STATE_ACTIVATED) all_active = false;
      }
      if (all_active) vl_report_to_service(ctx, slot);
      break;
    }
    // While the VL is going down, the service is registered above but still gets CC_EV_FAILED.
    case VL_STATE_DEACT_AWAITING:
    case VL_STATE_DEACTIVATING:
    case VL_STATE_STOPPING:
      vl_send_service_event(ctx, CC_EV_FAILED, slot);
      break;
    default:
      break;
  }
}

void vl_fail(VL_CTX_TYPE &ctx, bool keep_detail1) {
  vl_send_mc_ind(ctx, VL_IND_FAILED);
  ctx.ptInst->dwFailureCause = VL_FAILURE_CAUSE_VL;
  // keep_detail1 lets a caller keep a detail1 it already set; detail2 is always cleared.
  if (!keep_detail1) ctx.ptInst->bFailureDetail1 = 0;
  ctx.ptInst->bFailureDetail2 = 0;
  ctx.ptInst->dwStopReason = VL_STOP_FAILURE;
  vl_send_failure_to_services(ctx);
  vl_set_state(ctx, VL_STATE_DEACT_AWAITING);
}

void vl_lower_failure(VL_CTX_TYPE &ctx) {
  vl_send_mc_ind(ctx, VL_IND_FAILED);
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  // The cause is read big-endian from the union's first four bytes, and the two details from the
  // next two bytes.
  ctx.ptInst->dwFailureCause = get_be32(&b[VL_CC_UNION_AT]);
  ctx.ptInst->bFailureDetail1 = b[VL_CC_UNION_AT + 4];
  ctx.ptInst->bFailureDetail2 = b[VL_CC_UNION_AT + 5];
  ctx.ptInst->dwStopReason = VL_STOP_FAILURE;
  // A line restart overrides detail1 with 1, whatever the lower process sent, and the restart type
  // is then cleared.
  if (ctx.ptInst->bRestartTypeID == VL_RESTART_LINE) ctx.ptInst->bFailureDetail1 = 1;
  ctx.ptInst->bRestartTypeID = VL_RESTART_NONE;
  vl_send_failure_to_services(ctx);
  vl_set_state(ctx, VL_STATE_DEACT_AWAITING);
}

void vl_deactivation_request(VL_CTX_TYPE &ctx) {
  const uint8_t slot = service_of_request(ctx);
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  vl_keep_deactivation(ctx);
  // Union byte 2 is the restart type, and a nonzero byte 0 marks a stop by the service.
  ctx.ptInst->bRestartTypeID = b[VL_CC_UNION_AT + 2];
  const bool activated = vl_state(ctx) == VL_STATE_ACTIVATED;
  // With several services, the leaving one is released at once, except for a line restart before
  // ACTIVATED. For example, a sole service asking a line restart in STARTING changes no slot or
  // state and reaches vl_handle_ce_module_idle directly.
  if (vl_func_more_than_one_service_is_registered(ctx)) {
    if (ctx.ptInst->bRestartTypeID != VL_RESTART_LINE || activated) {
      if (vl_module_used(ctx, VL_SLOT_QOS_ROUTING)) vl_run_module(ctx, VL_SLOT_QOS_ROUTING);
      set_service(ctx, slot, VL_SERVICE_UNUSED);
      vl_send_service_event(ctx, CC_EV_DEACTIVATED, slot);
      return;
    }
  } else if (ctx.ptInst->bRestartTypeID == VL_RESTART_NONE || activated) {
    set_service(ctx, slot, VL_SERVICE_DEACT_REQUESTED);
    vl_send_mc_ind(ctx, VL_IND_DEACTIVATING);
    if (b[VL_CC_UNION_AT] != 0) ctx.ptInst->dwStopReason = VL_STOP_BY_SERVICE;
    vl_set_state(ctx, VL_STATE_DEACTIVATING);
  }
  vl_handle_ce_module_idle(ctx);
}

void vl_deactivate_awaiting(VL_CTX_TYPE &ctx) {
  const uint8_t slot = service_of_request(ctx);
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  vl_keep_deactivation(ctx);
  if (b[VL_CC_UNION_AT] != 0) {
    ctx.ptInst->dwStopReason = VL_STOP_BY_SERVICE;
    ctx.ptInst->bRestartTypeID = b[VL_CC_UNION_AT + 2];
  }
  set_service(ctx, slot, VL_SERVICE_DEACT_REQUESTED);
  // Deactivation starts only once no service is still REGISTERED.
  if (vl_count_services(ctx, VL_SERVICE_REGISTERED) > 0) return;
  vl_send_mc_ind(ctx, VL_IND_DEACTIVATING);
  vl_set_state(ctx, VL_STATE_DEACTIVATING);
  vl_handle_ce_module_idle(ctx);
}

void vl_deactivate_never_started(VL_CTX_TYPE &ctx) {
  const uint8_t slot = service_of_request(ctx);
  // The first two bytes are 1 and the rest are zero.
  uint8_t record[VL_MC_COMMON_VL_BODY - 1] = {1, 1};
  vl_send_mc_common_vl(ctx, 0, record);
  vl_send_mc_ind(ctx, VL_IND_STOPPED);
  set_service(ctx, slot, VL_SERVICE_UNUSED);
  vl_send_service_event(ctx, CC_EV_DEACTIVATED, slot);
  // Only the IPTV waiting state returns to IDLE here.
  if (vl_state(ctx) == VL_STATE_WAIT_FOR_VL_IPTV) {
    memset(&ctx.ptInst->tKeptConfirmation, 0, sizeof ctx.ptInst->tKeptConfirmation);
    vl_set_state(ctx, VL_STATE_IDLE);
  }
}

void vl_stop_completed(VL_CTX_TYPE &ctx) {
  vl_send_mc_ind(ctx, VL_IND_STOPPED);
  // Only services that asked for deactivation are released and told; other slots keep their
  // entries.
  for (uint8_t s = 0; s < VL_NOF_SERVICE_SLOTS; ++s) {
    if (ctx.ptInst->a1dwService[s] != VL_SERVICE_DEACT_REQUESTED) continue;
    ctx.ptInst->a1dwService[s] = VL_SERVICE_UNUSED;
    vl_send_service_event(ctx, CC_EV_DEACTIVATED, s);
  }
  memset(&ctx.ptInst->tKeptConfirmation, 0, sizeof ctx.ptInst->tKeptConfirmation);
  vl_set_state(ctx, VL_STATE_IDLE);
}

void vl_keep_confirmation(VL_CTX_TYPE &ctx) {
  // Only the bytes the lower process sent are kept; the rest of the record reads as zeros.
  const uint16_t used = static_cast<uint16_t>(LX_MSG_HEADER_SIZE + msg_body_length(ctx.ptRecMsg));
  memset(&ctx.ptInst->tKeptConfirmation, 0, sizeof ctx.ptInst->tKeptConfirmation);
  memcpy(&ctx.ptInst->tKeptConfirmation, ctx.ptRecMsg, used);
}

// Rates and IP version are also reported through vl_send_common_info unless the VL is STARTING;
// the other known events are only stored. New rates also rerun QoS routing when it is ACTIVATED.
void vl_handle_cc_common_info(VL_CTX_TYPE &ctx) {
  const uint8_t event = ctx.ptRecMsg->abBody[0];
  const uint8_t *u = &ctx.ptRecMsg->abBody[1];
  switch (event) {
    case CC_INFO_EV_RATES:
      memcpy(ctx.ptInst->a1tRate, u, sizeof ctx.ptInst->a1tRate);
      if (vl_module_used(ctx, VL_SLOT_QOS_ROUTING) &&
          vl_module_state(ctx, VL_SLOT_QOS_ROUTING) == VL_MODULE_STATE_ACTIVATED) {
        vl_run_module(ctx, VL_SLOT_QOS_ROUTING);
      }
      break;
    case CC_INFO_EV_SHDSL_TRANSPORT:
      ctx.ptInst->bAccess = u[0];
      return;
    case CC_INFO_EV_PPP_RATES:
      ctx.ptInst->dwInfo7 = get_be32(u);
      return;
    case CC_INFO_EV_BRAS_TYPE:
      ctx.ptInst->bInfo9 = u[0];
      return;
    case CC_INFO_EV_IP_VERSION:
      ctx.ptInst->bConnection = u[0];
      break;
    default:
      VL_LOG("vl_handle_cc_common_info", "ignore Event %d (MSG_CC_COMMON_INFO)", event);
      return;
  }
  if (vl_state(ctx) != VL_STATE_STARTING) vl_send_common_info(ctx, event);
}

void vl_handle_msg2appl(VL_CTX_TYPE &ctx) {
  const char *name = reinterpret_cast<const char *>(&msg_bytes(ctx.ptRecMsg)[VL_MSG2APPL_EVENT_AT]);
  // The buffer is one byte longer than the fixed-width field, so the name is terminated even when
  // it fills the field.
  char event[VL_MSG2APPL_FIELD_SIZE + 1] = {};
  memcpy(event, name, VL_MSG2APPL_FIELD_SIZE);
  // Only these three event names run the VPN client module.
  if (strcmp(event, "VL-VPN-connect") == 0 || strcmp(event, "VL-VPN-reconnect") == 0 ||
      strcmp(event, "VL-VPN-disconnect") == 0) {
    if (vl_module_used(ctx, VL_SLOT_VPN_CLIENT)) {
      vl_run_module(ctx, VL_SLOT_VPN_CLIENT);
    } else {
      VL_LOG("vl_handle_msg2appl", "rcvd Event %s (MSG_2_APPL) but VL module not used", event);
    }
    return;
  }
  VL_LOG("vl_handle_msg2appl", "rcvd unknown Event %s (MSG_2_APPL)", event);
}
