// The IPv4 sub-machine of a PPP instance: it follows pppd's ip-up and ip-down scripts (addresses,
// name servers, the alias address with source NAT), or on a DS-Lite line waits for the tunnel.
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ip/dns_ctrl/dns_ctrl.h"
#include "networking/ppp/source/ppp_module.h"

namespace {

PPP_INST_TYPE &inst(const PPP_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(const PPP_CTX_TYPE &ctx) { return ctx.msg(); }
uint16_t type(const PPP_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
// Sets the IPv4 sub-machine's state id; every handler below returns right after it, so the new
// state's handler sees only the next message.
void go4(const PPP_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptIpv4Sm, s); }
bool is_cc(const PPP_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && ppp_event(ctx) == ev; }
bool is_ce_ppp(const PPP_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CE_PPP_COMMON && ppp_event(ctx) == ev; }
// True only when the message is the expiry of this instance's IPv4 timer handle and that handle
// carries the IPv4 timer id; any other expiry falls through to the caller's remaining checks.
bool ipv4_timer_expired(const PPP_CTX_TYPE &ctx) {
  return ppp_expiry_of(ctx, &inst(ctx).tIpv4Timer) && ppp_timer_id(&inst(ctx).tIpv4Timer) == PPP_TIMER_IPV4;
}
void start_v4_timer(const PPP_CTX_TYPE &ctx) {
  start_ppp_ctrl_timer(ctx, &inst(ctx).tIpv4Timer, PPP_TIMER_IPV4, PPP_IPV4_TIMER_S);
}
void stop_v4_timer(const PPP_CTX_TYPE &ctx) { stop_ppp_ctrl_timer(&inst(ctx).tIpv4Timer); }

// ---- the alias address ----

bool alias_wanted(const PPP_CTX_TYPE &ctx) {
  // The alias is wanted only with a fixed-address PPP profile, and then only if the selected
  // access profile's mode is 0 or router mode is configured. With no access profile the mode
  // counts as 0; mode 2 without router mode gives false.
  const PPP_PROFILE_TYPE *prof = ppp_profile_conf(ctx);
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&ppp_module()->tConfiguration);
  const uint8_t mode = ap != nullptr ? ap->tSettings.bMode : 0;
  return prof != nullptr && prof->bFixedAddress != 0 && (mode == 0 || router_mode_is_configured());
}

// Reports a system error with this source name and the caller's line; the failed shell command is
// not retried.
void command_failed(const PPP_CTX_TYPE &ctx) { ppp_send_system_error(ctx, 0, "source/ppp_module_ipv4", __LINE__); }

void dns(uint8_t ev, const IP_ADDR_NUMB_TYPE &a) {
  // Record layout: byte 0 the family, bytes 1 to 4 the address; the brace initializer leaves the
  // rest zero.
  uint8_t rec[CC_DNS_COMMON_UNION_SIZE] = {DNS_FAMILY_IPV4};
  memcpy(&rec[1], a.abAddr, 4);
  send_cc_dns(ev, ppp_module()->bOwnId, rec);
}

// ---- ip-up and ip-down ----

// ip-up: fields 3 interface, 4 local, 5 peer, 6 and 7 name servers. False (logged) for a text that
// names another interface than the instance's own: its addresses would go onto a foreign device.
bool ppp_ipv4_ip_up(const PPP_CTX_TYPE &ctx) {
  char f[PPP_APPL_FIELD_TEXT];
  ppp_appl_field(ctx, 3, f);
  // Field 3 must equal the instance's own interface name, or nothing below is applied.
  if (strcmp(f, inst(ctx).acIfName) != 0) {
    PPP_LOG(ppp_vl_text(ctx), "ip-up for interface <%.24s> is not for %s, dropped", f, inst(ctx).acIfName);
    return false;
  }
  // Fields 4 to 7 land in atPppdIpv4[0..3]: local address, peer address, first and second name
  // server.
  for (unsigned k = 0; k < 4; ++k) {
    ppp_appl_field(ctx, 4 + k, f);
    ip_addr_str_to_numb(&inst(ctx).atPppdIpv4[k], f);
  }
  VL_IP_INFO_TYPE &ip = inst(ctx).tIpInfo;
  ip.tIpAddr = inst(ctx).atPppdIpv4[0];
  // A host netmask with the peer as gateway: a point-to-point link with no subnet.
  ip_addr_str_to_numb(&ip.tNetmask, "255.255.255.255");
  ip.tGateway = inst(ctx).atPppdIpv4[1];
  const PPP_PROFILE_TYPE *prof = ppp_profile_conf(ctx);
  // With a fixed address the line's configured name servers replace the ones pppd negotiated.
  if (prof != nullptr && prof->bFixedAddress != 0) {
    ip.a1tDns[0] = ppp_vl_conf(ctx)->atNameServer[0];
    ip.a1tDns[1] = ppp_vl_conf(ctx)->atNameServer[1];
  } else {
    ip.a1tDns[0] = inst(ctx).atPppdIpv4[2];
    ip.a1tDns[1] = inst(ctx).atPppdIpv4[3];
  }
  dns(DNS_EV_ADD_SERVER, ip.a1tDns[0]);
  dns(DNS_EV_ADD_SERVER, ip.a1tDns[1]);
  if (alias_wanted(ctx)) {
    char alias[16];
    ip_addr_numb_to_str(alias, &ppp_vl_conf(ctx)->tIpv4.tAddress);
    // The SNAT rule is added only if the :0 alias came up, so a failed ifconfig adds no rule for
    // an address that is not on the interface.
    if (netsys_cmd("ifconfig %s:0 %s netmask %s up", inst(ctx).acIfName, alias, "255.255.255.255") != 0) {
      command_failed(ctx);
    } else if (netsys_cmd("/usr/sbin/iptables -t nat -A POSTROUTING -o %s -j SNAT --to %s", inst(ctx).acIfName,
                          alias) != 0) {
      command_failed(ctx);
    }
  }
  uint8_t d[16];
  // The IP-up report packs the four pppd addresses in field order, 16 bytes in all.
  for (unsigned k = 0; k < 4; ++k) memcpy(&d[4 * k], inst(ctx).atPppdIpv4[k].abAddr, 4);
  ppp_send_mc_common_ppp_bytes(ctx, MC_PPP_EV_IP_UP, d, sizeof d);
  // boIpv4WasUp is set here and is not cleared by ppp_ipv4_ip_down, which clears only boIpv4Up.
  inst(ctx).boIpv4Up = 1;
  inst(ctx).boIpv4WasUp = 1;
  return true;
}

uint32_t number_field(const PPP_CTX_TYPE &ctx, unsigned k) {
  char f[PPP_APPL_FIELD_TEXT];
  ppp_appl_field(ctx, k, f);
  // Base-10 parse: text that is not a number gives 0, and values over 32 bits are clamped, so
  // "5000000000" gives 4294967295.
  const unsigned long long v = strtoull(f, nullptr, 10);
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// ip-down: fields 3, 4 and 5 three numbers for the menu.
void ppp_ipv4_ip_down(const PPP_CTX_TYPE &ctx) {
  if (alias_wanted(ctx)) {
    char alias[16];
    ip_addr_numb_to_str(alias, &ppp_vl_conf(ctx)->tIpv4.tAddress);
    // Teardown runs in reverse of ip-up: the NAT rule goes first, then the alias interface; the
    // second step is skipped if the first fails.
    if (netsys_cmd("/usr/sbin/iptables -t nat -D POSTROUTING -o %s -j SNAT --to %s", inst(ctx).acIfName, alias) != 0) {
      command_failed(ctx);
    } else if (netsys_cmd("ifconfig %s:0 down", inst(ctx).acIfName) != 0) {
      command_failed(ctx);
    }
  }
  // Removes the name servers that ip-up stored in tIpInfo, whichever source they came from.
  dns(DNS_EV_REMOVE_SERVER, inst(ctx).tIpInfo.a1tDns[0]);
  dns(DNS_EV_REMOVE_SERVER, inst(ctx).tIpInfo.a1tDns[1]);
  // During a restart no IP-down report is sent.
  if (!inst(ctx).boRestart) {
    uint8_t d[12];
    for (unsigned k = 0; k < 3; ++k) {
      const uint32_t v = number_field(ctx, 3 + k);
      // Each number is packed least significant byte first: 0x01020304 becomes 04 03 02 01.
      for (unsigned b = 0; b < 4; ++b) d[4 * k + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    ppp_send_mc_common_ppp_bytes(ctx, MC_PPP_EV_IP_DOWN, d, sizeof d);
  }
  inst(ctx).boIpv4Up = 0;
}

void log_unexpected(const PPP_CTX_TYPE &ctx, const char *fn) {
  // MSG_CC_COMMON events are logged as ignored with their event number; any other type is logged
  // as unexpected.
  if (type(ctx) == MSG_CC_COMMON) return PPP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", ppp_event(ctx));
  PPP_LOG(fn, "rcvd not expected message <%d>", type(ctx));
}

// Event 9 in every state past IDLE.
void v4_deactivate(const PPP_CTX_TYPE &ctx, bool restart_timer) {
  // With IPv4 up and an IP version other than 3, the machine goes to STOPPING to await pppd's
  // ip-down, with the timer restarted when restart_timer is set. On a version-3 line the tunnel is
  // destroyed instead, and the timer started above is stopped again at the end. When IPv4 is not
  // up, the machine goes straight to IDLE.
  stop_v4_timer(ctx);
  if (inst(ctx).boIpv4Up && restart_timer) start_v4_timer(ctx);
  if (inst(ctx).boIpv4Up && ppp_vl_conf(ctx)->bIpVersion != 3) return go4(ctx, PPP_IPV4_STATE_STOPPING);
  if (inst(ctx).boIpv4Up) {
    ppp_dslite_destroy_tunnel(ctx);
    inst(ctx).boIpv4Up = 0;
  }
  stop_v4_timer(ctx);
  go4(ctx, PPP_IPV4_STATE_IDLE);
}

// ---- IPv4 states ----

void ppp_ipv4_inst_state_idle(const PPP_CTX_TYPE &ctx) {
  if (is_cc(ctx, CC_EV_ACTIVATED)) {
    // IP version 3 waits for the DS-Lite tunnel instead of pppd's ip-up.
    return go4(ctx, ppp_vl_conf(ctx)->bIpVersion == 3 ? PPP_IPV4_STATE_TUNNEL_AWAITING : PPP_IPV4_STATE_STARTING);
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return;
  log_unexpected(ctx, __func__);
}

void ppp_ipv4_inst_state_tunnel_awaiting(const PPP_CTX_TYPE &ctx) {
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return v4_deactivate(ctx, false);
  // The tunnel did not come in time: pppd timeout flag, error 2, then await the deactivation.
  if (ipv4_timer_expired(ctx)) {
    inst(ctx).boPppdTimeout = 1;
    inst(ctx).bIpv4Error = 2;
    return go4(ctx, PPP_IPV4_STATE_DEACT_AWAITING);
  }
  if (type(ctx) == MSG_CC_COMMON_INFO) {
    const uint8_t ev = ppp_event(ctx);
    if (ev == CC_INFO_EV_AFTR_RESOLVED || ev == CC_INFO_EV_AFTR_UNRESOLVED || ev == CC_INFO_EV_AFTR_MISSING) {
      // The next state is whatever the DS-Lite tunnel handling returns for the AFTR result.
      return go4(ctx, ppp_dslite_tunnel_info(ctx));
    }
    return PPP_LOG(ppp_vl_text(ctx), "ignore Event %d (MSG_CE_IP_COMMON)", ev);
  }
  if (type(ctx) == MSG_2_APPL || type(ctx) == MSG_CE_PPP_COMMON) return;
  log_unexpected(ctx, __func__);
}

void ppp_ipv4_inst_state_starting(const PPP_CTX_TYPE &ctx) {
  switch (ppp_appl_kind(ctx)) {
    case PPP_APPL_IP_UP:
      // An ip-up for a foreign interface changes neither the state nor the timer.
      if (!ppp_ipv4_ip_up(ctx)) return;
      stop_v4_timer(ctx);
      return go4(ctx, PPP_IPV4_STATE_ACTIVATED);
    case PPP_APPL_IP_DOWN:
      stop_v4_timer(ctx);
      ppp_ipv4_ip_down(ctx);
      // Error codes set in this file: 1 after ip-down or pppd's end once up, 2 on a timeout, 4
      // when pppd ends while starting.
      inst(ctx).bIpv4Error = 1;
      return go4(ctx, PPP_IPV4_STATE_DEACT_AWAITING);
    default: break;
  }
  if (is_ce_ppp(ctx, CE_PPP_EV_STARTED)) {
    // The IPv4 timer runs only when no PADI is pending.
    if (!inst(ctx).boPadiPending) start_v4_timer(ctx);
    return;
  }
  if (is_ce_ppp(ctx, CE_PPP_EV_ENDED)) {
    inst(ctx).bIpv4Error = 4;
    return;
  }
  if (type(ctx) == MSG_CE_PPP_COMMON || type(ctx) == MSG_2_APPL) return;
  if (ipv4_timer_expired(ctx)) {
    inst(ctx).tIpv4Timer.abId[0] = 0;
    inst(ctx).tIpv4Timer.abId[1] = 0;
    // The pppd timeout is flagged only in the PPP control module and not for a USB modem.
    if (ppp_module()->boIsPppCtrl && !inst(ctx).boUsbModem) inst(ctx).boPppdTimeout = 1;
    inst(ctx).bIpv4Error = 2;
    return go4(ctx, PPP_IPV4_STATE_DEACT_AWAITING);
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return v4_deactivate(ctx, false);
  log_unexpected(ctx, __func__);
}

void ppp_ipv4_inst_state_activated(const PPP_CTX_TYPE &ctx) {
  if (ppp_appl_kind(ctx) == PPP_APPL_IP_DOWN) {
    ppp_ipv4_ip_down(ctx);
    inst(ctx).bIpv4Error = 1;
    // An ip-down while activated also destroys any DS-Lite tunnel before waiting for the
    // deactivation.
    ppp_dslite_destroy_tunnel(ctx);
    return go4(ctx, PPP_IPV4_STATE_DEACT_AWAITING);
  }
  if (is_ce_ppp(ctx, CE_PPP_EV_ENDED)) {
    inst(ctx).bIpv4Error = 1;
    ppp_dslite_destroy_tunnel(ctx);
    // pppd ended without an ip-down: the tunnel is destroyed and the IPv4 timer started before the
    // wait.
    start_v4_timer(ctx);
    return go4(ctx, PPP_IPV4_STATE_DEACT_AWAITING);
  }
  if (type(ctx) == MSG_CE_PPP_COMMON) {
    if (ppp_event(ctx) != CE_PPP_EV_PACKET) {
      PPP_LOG(__func__, "rcvd not expected MSG_CE_PPP_COMMON event <%d>", ppp_event(ctx));
    }
    return;
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return v4_deactivate(ctx, true);
  if (type(ctx) == MSG_2_APPL) return;
  log_unexpected(ctx, __func__);
}

void ppp_ipv4_inst_state_deact_awaiting(const PPP_CTX_TYPE &ctx) {
  // A late ip-down still removes the alias, NAT rule and name servers; the state stays
  // DEACT_AWAITING.
  if (ppp_appl_kind(ctx) == PPP_APPL_IP_DOWN) {
    stop_v4_timer(ctx);
    return ppp_ipv4_ip_down(ctx);
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return v4_deactivate(ctx, true);
  const uint16_t t = type(ctx);
  if (t == MSG_CE_IP_COMMON || t == MSG_CE_PPP_COMMON || t == MSG_CE_IPV6_COMMON || t == MSG_2_APPL) return;
  // Expiries are ignored here; only the deactivation leaves this state.
  if (t == MSG_EXPIRY) return;
  log_unexpected(ctx, __func__);
}

void ppp_ipv4_inst_state_stopping(const PPP_CTX_TYPE &ctx) {
  switch (ppp_appl_kind(ctx)) {
    case PPP_APPL_IP_DOWN:
      stop_v4_timer(ctx);
      ppp_ipv4_ip_down(ctx);
      // The ip-down completes the stop.
      return go4(ctx, PPP_IPV4_STATE_IDLE);
    case PPP_APPL_IP_UP:
      stop_v4_timer(ctx);
      // An ip-up during the stop is still applied, but the state stays STOPPING, so the following
      // ip-down undoes it and goes to IDLE.
      ppp_ipv4_ip_up(ctx);
      return;
    default: break;
  }
  // No ip-down in time: error 2 and the pppd timeout are set, and the machine returns to IDLE
  // directly.
  if (ipv4_timer_expired(ctx)) {
    inst(ctx).tIpv4Timer.abId[0] = 0;
    inst(ctx).tIpv4Timer.abId[1] = 0;
    inst(ctx).boPppdTimeout = 1;
    inst(ctx).bIpv4Error = 2;
    return go4(ctx, PPP_IPV4_STATE_IDLE);
  }
  // A repeated deactivation during the stop is ignored.
  if (type(ctx) == MSG_CE_PPP_COMMON || type(ctx) == MSG_2_APPL || is_cc(ctx, CC_EV_DEACTIVATE)) return;
  log_unexpected(ctx, __func__);
}

const ADT_SM_STATE_DEF_TYPE a1tIpv4States[PPP_IPV4_NOF_STATES] = {
    LINE_STATE_DEF(PPP_IPV4_STATE_IDLE, ppp_ipv4_inst_state_idle),
    LINE_STATE_DEF(PPP_IPV4_STATE_TUNNEL_AWAITING, ppp_ipv4_inst_state_tunnel_awaiting),
    LINE_STATE_DEF(PPP_IPV4_STATE_STARTING, ppp_ipv4_inst_state_starting),
    LINE_STATE_DEF(PPP_IPV4_STATE_ACTIVATED, ppp_ipv4_inst_state_activated),
    LINE_STATE_DEF(PPP_IPV4_STATE_DEACT_AWAITING, ppp_ipv4_inst_state_deact_awaiting),
    LINE_STATE_DEF(PPP_IPV4_STATE_STOPPING, ppp_ipv4_inst_state_stopping),
};

}  // namespace

void reg_ppp_ipv4_sm(PPP_INST_TYPE &i) {
  // Renews the IPv4 machine with the state table, using the VL id truncated to 8 bits.
  adt_sm_renew_with_states(&i.ptIpv4Sm, a1tIpv4States, PPP_IPV4_NOF_STATES, static_cast<uint8_t>(i.dwVlId));
}
void ppp_ipv4_run(const PPP_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptIpv4Sm); }
// The cast drops const only because the state query takes a non-const pointer.
uint32_t ppp_ipv4_state(const PPP_INST_TYPE *i) { return adt_sm_get_state_id(const_cast<ADT_SM_TYPE **>(&i->ptIpv4Sm)); }
