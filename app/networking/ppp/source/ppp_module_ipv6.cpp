// The IPv6 sub-machine of a PPP instance. The interface "ppp<VL>" is registered with ipv6e_ctrl
// before pppd starts (pppd waits for the answer); pppd's ipv6-up text switches IPv6 on for the
// interface, and the address, router-advertisement and name-server events that ipv6e_ctrl passes
// on make the layer up: by the router's advertisement (SLAAC and RDNSS), or with the line's static
// address, its link-local partner, name server and default gateway. A router that asks for DHCPv6
// (M or O flag) gets the line's DHCPv6 client started on the interface; its results (address, name
// server, prefix, AFTR) come back as ipv6e_ctrl's events. At the deactivation the client is asked
// to end and then IPv6 is switched off; the removal of the last address ends the registration, and
// the layer is stopped when nothing of it is left.
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ip/include/ipv6e_msgs.h"
#include "networking/ppp/source/ppp_module.h"

namespace {

constexpr uint16_t CE_IPV6_BODY = 1 + CE_IPV6_COMMON_IF_NAME_SIZE + CE_IPV6_COMMON_UNION_SIZE;

PPP_INST_TYPE &inst(const PPP_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPV6_INST_DATA_TYPE &v6(const PPP_CTX_TYPE &ctx) { return ctx.ptInst->tIpv6; }
LX_MSG_TYPE *msg(const PPP_CTX_TYPE &ctx) { return ctx.msg(); }
uint16_t type(const PPP_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint8_t vl(const PPP_CTX_TYPE &ctx) { return static_cast<uint8_t>(inst(ctx).dwVlId); }
uint8_t own() { return ppp_module()->bOwnId; }
const char *ifname(const PPP_CTX_TYPE &ctx) { return inst(ctx).acIfName; }
const uint8_t *ev_union(const PPP_CTX_TYPE &ctx) { return &msg(ctx)->abBody[1 + CE_IPV6_COMMON_IF_NAME_SIZE]; }
uint32_t state(const PPP_CTX_TYPE &ctx) { return ppp_ipv6_state(ctx.ptInst); }
void go(const PPP_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptIpv6Sm, s); }
bool is_cc(const PPP_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && ppp_event(ctx) == ev; }
bool is_ce_ppp(const PPP_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CE_PPP_COMMON && ppp_event(ctx) == ev; }
bool is_static(const PPP_CTX_TYPE &ctx) { return ppp_vl_conf(ctx)->tIpv6.bAddrMode == 1; }
bool is_zero(const IPV6_ADDR_NUMB_TYPE &a) { return !ipv6_address_is_valid(&a); }
bool timer_is(const PPP_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE &h, uint16_t id) {
  return ppp_expiry_of(ctx, &h) && ppp_timer_id(&h) == id;
}

// Handle tags (byte 3) of the machine's timers: the start/stop timer has 4 (set at init), the stop
// guard 5, the AFTR wait 6, the DHCPv6 guard 7.
void tag_timers(PPP_INST_TYPE &i) {
  i.tIpv6Guard.abId[3] = 5;
  i.tIpv6.tAftrTimer.abId[3] = 6;
  i.tIpv6.tDhcpcTimer.abId[3] = 7;
}

void log_unexpected(const PPP_CTX_TYPE &ctx, const char *fn) {
  if (type(ctx) == MSG_CC_COMMON) return PPP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", ppp_event(ctx));
  PPP_LOG(fn, "rcvd not expected message <%d>", type(ctx));
}

// What a running state takes besides its own messages: the deactivation stops the layer, anything
// else is logged.
void deactivate_or_log(const PPP_CTX_TYPE &ctx, const char *fn) {
  if (type(ctx) == MSG_CC_COMMON && ppp_event(ctx) == CC_EV_DEACTIVATE) return ppp_ipv6_stop(ctx);
  log_unexpected(ctx, fn);
}

void registration(const PPP_CTX_TYPE &ctx, uint8_t add) {
  request_radvdump(add, IPV6E_MODE_BOTH, IPV6E_NO_SERVICE, vl(ctx), own(), ifname(ctx));
}

void full_text(char (&out)[IPV6_ADDR_STR_SIZE], const IPV6_ADDR_NUMB_TYPE &a) { ipv6_addr_numb_to_str(out, &a); }

// ---- the pppd texts ----

// ipv6-up: field 3 the interface. A text for another interface is logged and dropped: it would
// switch IPv6 on a foreign device.
bool ipv6_up_is_ours(const PPP_CTX_TYPE &ctx) {
  char f[PPP_APPL_FIELD_TEXT];
  ppp_appl_field(ctx, 3, f);
  if (strcmp(f, ifname(ctx)) == 0) return true;
  PPP_LOG(ppp_vl_text(ctx), "ipv6-up for interface <%.24s> is not for %s, dropped", f, ifname(ctx));
  return false;
}

bool ipv6_down(const PPP_CTX_TYPE &ctx) {
  if (ppp_appl_kind(ctx) != PPP_APPL_IPV6_DOWN) return false;
  inst(ctx).boIpv6Up = 0;
  inst(ctx).bIpv6Error = 1;
  return true;
}

// ---- the static address ----

void delete_address(const PPP_CTX_TYPE &ctx, const IPV6_ADDR_INFO_TYPE &r) {
  char text[IPV6_ADDR_STR_SIZE];
  full_text(text, r.tAddr);
  netsys_cmd("/usr/appl/ip -6 addr del %s/%d dev %s", text, r.bPrefixLen, ifname(ctx));
}

// fe80:: with the last four groups of the static address.
IPV6_ADDR_NUMB_TYPE link_local_partner(const PPP_CTX_TYPE &ctx) {
  IPV6_ADDR_NUMB_TYPE p{};
  p.abAddr[0] = 0xFE;
  p.abAddr[1] = 0x80;
  memcpy(&p.abAddr[8], &ppp_vl_conf(ctx)->tIpv6.tAddress.abAddr[8], 8);
  return p;
}

bool static_is_link_local(const PPP_CTX_TYPE &ctx) {
  const IPV6_ADDR_NUMB_TYPE &a = ppp_vl_conf(ctx)->tIpv6.tAddress;
  return a.abAddr[0] == 0xFE && a.abAddr[1] == 0x80;
}

// The static address and, unless it is link-local itself, its fe80 partner: once per activation.
void set_static_address(const PPP_CTX_TYPE &ctx) {
  if (inst(ctx).boStaticDone) return;
  inst(ctx).boStaticDone = 1;
  const VL_IPV6_TYPE &s = ppp_vl_conf(ctx)->tIpv6;
  char text[IPV6_ADDR_STR_SIZE];
  full_text(text, s.tAddress);
  netsys_cmd("/usr/appl/ip -6 addr add %s/%d dev %s", text, s.bPrefixLength, ifname(ctx));
  if (static_is_link_local(ctx)) return;
  full_text(text, link_local_partner(ctx));
  netsys_cmd("/usr/appl/ip -6 addr add %s/%d dev %s", text, 10, ifname(ctx));
}

// An address of the interface on a static line: the static address and its partner are the line's;
// what pppd or the kernel put there besides is taken off while the line comes up. Once up, a
// further global address is taken off and a link-local one kept.
void static_address_added(const PPP_CTX_TYPE &ctx, const IPV6_ADDR_INFO_TYPE &r) {
  const bool coming_up = state(ctx) == PPP_IPV6_STATE_STARTING || state(ctx) == PPP_IPV6_STATE_ACTIVATED;
  const bool mine = memcmp(r.tAddr.abAddr, ppp_vl_conf(ctx)->tIpv6.tAddress.abAddr, 16) == 0;
  const IPV6_ADDR_NUMB_TYPE partner = link_local_partner(ctx);
  const bool partner_of_mine = !static_is_link_local(ctx) && memcmp(r.tAddr.abAddr, partner.abAddr, 16) == 0;
  if (mine) {
    add_ipv6_addr_type(&r, &v6(ctx).tLists, vl(ctx), &inst(ctx).tIpInfo);
    if (coming_up) ppp_ipv6_set_interface(ctx, true);
    return;
  }
  if (partner_of_mine) {
    add_ipv6_addr_type(&r, &v6(ctx).tLists, vl(ctx), &inst(ctx).tIpInfo);
    return;
  }
  const bool foreign = r.bScope == IPV6_SCOPE_LINK || r.bScope == IPV6_SCOPE_GLOBAL;
  if (state(ctx) == PPP_IPV6_STATE_STARTING && foreign) {
    delete_address(ctx, r);
  } else if (state(ctx) == PPP_IPV6_STATE_ACTIVATED && r.bScope == IPV6_SCOPE_GLOBAL) {
    delete_address(ctx, r);
  } else if (state(ctx) == PPP_IPV6_STATE_ACTIVATED && r.bScope == IPV6_SCOPE_LINK) {
    add_ipv6_addr_type(&r, &v6(ctx).tLists, vl(ctx), &inst(ctx).tIpInfo);
  }
  // Not while the layer goes down: the address would come back onto the interface being cleared.
  if (coming_up) set_static_address(ctx);
}

// ---- the events ----

void address_removed(const PPP_CTX_TYPE &ctx, const IPV6_ADDR_INFO_TYPE &r) {
  del_ipv6_addr_type(&r, &v6(ctx).tLists, vl(ctx));
  // Switching IPv6 off takes the addresses away; the last one's removal ends the registration.
  if (state(ctx) == PPP_IPV6_STATE_STOPPING && v6(ctx).tLists.ptAddrList == nullptr && v6(ctx).boRegConfirmed) {
    registration(ctx, 0);
  }
}

void registration_answer(const PPP_CTX_TYPE &ctx) {
  if (ev_union(ctx)[0] != 0) {
    v6(ctx).boRegConfirmed = 1;
    inst(ctx).aboStartConsent[1] = 1;
    return;
  }
  v6(ctx).boRegConfirmed = 0;
  inst(ctx).aboStopConsent[1] = 1;
  if (state(ctx) != PPP_IPV6_STATE_IDLE) delete_all_ipv6_dns_addresses(&v6(ctx).tLists, own(), vl(ctx));
}

// ---- the DHCPv6 client ----

// The line as its DHCPv6 client sees it: the configuration file in the VL folder, the reports to
// this process.
IPV6_DHCPC_LINE_TYPE dhcpc_line(const PPP_CTX_TYPE &ctx) {
  static char conf[VL_FILE_PATH_SIZE + 16];
  snprintf(conf, sizeof conf, "%s/dhcpv6c.conf", inst(ctx).acVlDir);
  IPV6_DHCPC_LINE_TYPE l{};
  l.bVlId = vl(ctx);
  l.bOwner = own();
  l.pcIfName = ifname(ctx);
  l.pcConfPath = conf;
  l.pcTag = "PPP";
  return l;
}

void failed(const PPP_CTX_TYPE &ctx, uint8_t code);

void start_client(const PPP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  if (!ipv6_start_dhcpc(&v6(ctx), &l)) {
    // Without its file the client cannot run: the line gets no DHCPv6 service.
    if (state(ctx) == PPP_IPV6_STATE_STARTING) failed(ctx, 4);
    return;
  }
  start_ppp_ctrl_timer(ctx, &v6(ctx).tDhcpcTimer, PPP_TIMER_DHCPV6_GUARD, PPP_DHCPV6_GUARD_S);
}

// A router advertisement asks for DHCPv6: the client starts once per activation.
void ask_for_client(const PPP_CTX_TYPE &ctx) {
  if (v6(ctx).boClientRunning || program_running(&v6(ctx).tDhcpc)) return;
  if (state(ctx) != PPP_IPV6_STATE_STARTING && state(ctx) != PPP_IPV6_STATE_ACTIVATED) return;
  v6(ctx).bRapidCommit = 1;
  start_client(ctx);
}

void client_started(const PPP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  if (!ipv6_dhcpc_started(&v6(ctx), msg(ctx), &l)) return;
  if (state(ctx) != PPP_IPV6_STATE_STOPPING) return;
  // Asked to end before its pid was known.
  stop_ppp_ctrl_timer(&v6(ctx).tDhcpcTimer);
  ipv6_stop_dhcpc(&v6(ctx));
}

void client_ended(const PPP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  if (!ipv6_dhcpc_ended(&v6(ctx), msg(ctx), &l)) return;
  stop_ppp_ctrl_timer(&v6(ctx).tDhcpcTimer);
  switch (state(ctx)) {
    case PPP_IPV6_STATE_STOPPING:
      stop_ppp_ctrl_timer(&inst(ctx).tIpv6Timer);
      v6(ctx).boClientRunning = 0;
      inst(ctx).aboStopConsent[1] = 1;
      ppp_ipv6_set_interface(ctx, false);
      // With no address left to remove, nothing else would end the registration.
      if (v6(ctx).tLists.ptAddrList == nullptr && v6(ctx).boRegConfirmed) registration(ctx, 0);
      return;
    case PPP_IPV6_STATE_STARTING:
    case PPP_IPV6_STATE_ACTIVATED:
      if (v6(ctx).bRapidCommit) {
        v6(ctx).bRapidCommit = 0;
        return start_client(ctx);
      }
      v6(ctx).boClientRunning = 0;
      return failed(ctx, 4);
    default: v6(ctx).boClientRunning = 0; return;
  }
}

void dhcpv6_result(const PPP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  IPV6_DHCPV6_TAKEN_TYPE taken = IPV6_DHCPV6_TOOK_NOTHING;
  if (handle_ipv6_dhcpv6_rcvd(&v6(ctx), msg(ctx), &l, &inst(ctx).tIpInfo, &taken) == 0) {
    inst(ctx).boPppdTimeout = 1;
    inst(ctx).bIpv6Error = 1;
    return go(ctx, PPP_IPV6_STATE_DEACT_AWAITING);
  }
  if (taken == IPV6_DHCPV6_TOOK_AFTR && state(ctx) == PPP_IPV6_STATE_ACTIVATED && v6(ctx).bIpVersion == 3) {
    ppp_dslite_aftr_step(ctx);
  }
}

// The event must name this instance's interface, with the name ending inside its field.
bool readable(const PPP_CTX_TYPE &ctx) {
  if (msg_body_length(msg(ctx)) < CE_IPV6_BODY) {
    PPP_LOG(ppp_vl_text(ctx), "MSG_CE_IPV6_COMMON with %u body bytes dropped", msg_body_length(msg(ctx)));
    return false;
  }
  const char *name = reinterpret_cast<const char *>(&msg(ctx)->abBody[1]);
  if (strnlen(name, CE_IPV6_COMMON_IF_NAME_SIZE) == CE_IPV6_COMMON_IF_NAME_SIZE || strcmp(name, ifname(ctx)) != 0) {
    PPP_LOG(ppp_vl_text(ctx), "MSG_CE_IPV6_COMMON event %d not for %s dropped", ppp_event(ctx), ifname(ctx));
    return false;
  }
  return true;
}

// ---- the layer up ----

void enter_activated(const PPP_CTX_TYPE &ctx) {
  stop_ppp_ctrl_timer(&inst(ctx).tIpv6Timer);
  stop_ppp_ctrl_timer(&v6(ctx).tDhcpcTimer);
  get_ipv6_global(&v6(ctx).tLists, inst(ctx).tIpInfo.a1tIpv6Addr);
  if (is_static(ctx)) {
    const VIRTUAL_PROFILE_TYPE *rec = ppp_vl_conf(ctx);
    const IPV6_ADDR_NUMB_TYPE dns = rec->tIpv6NameServers.atServer[0];
    if (!is_zero(dns)) ipv6_add_dns(&v6(ctx).tLists, &dns, vl(ctx), own(), &inst(ctx).tIpInfo);
    netsys_cmd("/usr/appl/ip -6 route del default dev %s", ifname(ctx));
    if (!is_zero(rec->tIpv6.tGateway)) {
      char gw[IPV6_ADDR_STR_SIZE];
      full_text(gw, rec->tIpv6.tGateway);
      netsys_cmd("/usr/appl/ip -6 route add default via %s dev %s", gw, ifname(ctx));
    }
  }
  go(ctx, PPP_IPV6_STATE_ACTIVATED);
  // DS-Lite: the AFTR step runs on every mode-3 line (a static address is refused there anyway).
  if (v6(ctx).bIpVersion == 3) ppp_dslite_aftr_step(ctx);
}

bool actived(const PPP_CTX_TYPE &ctx) {
  return inst(ctx).boIpv6Up && check_ipv6_actived(&v6(ctx), vl(ctx), &ppp_module()->tConfiguration);
}

void failed(const PPP_CTX_TYPE &ctx, uint8_t code) {
  inst(ctx).bIpv6Error = code;
  ppp_ipv6_set_interface(ctx, false);
  go(ctx, PPP_IPV6_STATE_DEACT_AWAITING);
}

// ---- the states ----

void ppp_ipv6_inst_state_idle(const PPP_CTX_TYPE &ctx) {
  if (is_cc(ctx, CC_EV_ACTIVATED)) {
    registration(ctx, 1);
    inst(ctx).aboStartConsent[1] = 0;
    return go(ctx, PPP_IPV6_STATE_STARTING);
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return;
  // Late reports of a stop that ended without them: the registration's removal, a client's end.
  if (type(ctx) == MSG_CE_IPV6_COMMON && ppp_event(ctx) >= CE_IPV6_EV_REGISTER &&
      ppp_event(ctx) <= CE_IPV6_EV_CLIENT_ENDED) {
    if (readable(ctx)) ppp_ipv6_handle_event(ctx);
    return;
  }
  log_unexpected(ctx, __func__);
}

void ppp_ipv6_inst_state_starting(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_2_APPL:
      if (ppp_appl_kind(ctx) == PPP_APPL_IPV6_UP) {
        if (!ipv6_up_is_ours(ctx)) return;
        stop_ppp_ctrl_timer(&inst(ctx).tIpv6Timer);
        inst(ctx).boIpv6Up = 1;
        inst(ctx).boIpv6WasUp = 1;
        ppp_ipv6_set_interface(ctx, true);
        if (actived(ctx)) return enter_activated(ctx);
        if (!is_static(ctx)) {
          start_ppp_ctrl_timer(ctx, &inst(ctx).tIpv6Timer, PPP_TIMER_IPV6_NO_ACTIVATION, PPP_IPV6_NO_ACTIVATION_S);
        }
        return;
      }
      if (ipv6_down(ctx)) go(ctx, PPP_IPV6_STATE_DEACT_AWAITING);
      return;
    case MSG_CE_PPP_COMMON:
      if (is_ce_ppp(ctx, CE_PPP_EV_STARTED)) {
        if (!inst(ctx).boIpv6WasUp)
          start_ppp_ctrl_timer(ctx, &inst(ctx).tIpv6Timer, PPP_TIMER_IPV6_START, PPP_IPV6_START_S);
      } else if (is_ce_ppp(ctx, CE_PPP_EV_ENDED)) {
        inst(ctx).bIpv6Error = 5;
      } else if (ppp_event(ctx) > CE_PPP_EV_ENDED) {
        PPP_LOG(ppp_vl_text(ctx), "ignore Event %d (MSG_CE_PPP_COMMON)", ppp_event(ctx));
      }
      return;
    case MSG_CE_IPV6_COMMON:
      if (!readable(ctx)) return;
      ppp_ipv6_handle_event(ctx);
      if (state(ctx) == PPP_IPV6_STATE_STARTING && actived(ctx)) enter_activated(ctx);
      return;
    case MSG_EXPIRY:
      if (ppp_dslite_aftr_message(ctx)) return;
      if (timer_is(ctx, inst(ctx).tIpv6Timer, PPP_TIMER_IPV6_START)) return failed(ctx, 2);
      if (timer_is(ctx, inst(ctx).tIpv6Timer, PPP_TIMER_IPV6_NO_ACTIVATION)) return failed(ctx, 3);
      if (timer_is(ctx, v6(ctx).tDhcpcTimer, PPP_TIMER_DHCPV6_GUARD)) {
        // The client's end report follows and decides.
        stop_ppp_ctrl_timer(&v6(ctx).tDhcpcTimer);
        return ipv6_stop_dhcpc(&v6(ctx));
      }
      return PPP_LOG(ppp_vl_text(ctx), "ignore timer %d", msg(ctx)->abBody[1]);
    case MSG_CE_DNSLOOKUP_COMMON:
    case MSG_CC_DNS_COMMON: ppp_dslite_aftr_message(ctx); return;
    default: return deactivate_or_log(ctx, __func__);
  }
}

void ppp_ipv6_inst_state_activated(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_2_APPL:
      if (ipv6_down(ctx)) go(ctx, PPP_IPV6_STATE_DEACT_AWAITING);
      return;
    case MSG_CE_IPV6_COMMON:
      if (!readable(ctx)) return;
      ppp_ipv6_handle_event(ctx);
      if (!check_ipv6_actived(&v6(ctx), vl(ctx), &ppp_module()->tConfiguration))
        return go(ctx, PPP_IPV6_STATE_DEACT_AWAITING);
      if (ppp_event(ctx) == CE_IPV6_EV_ADDR_ADDED) get_ipv6_global(&v6(ctx).tLists, inst(ctx).tIpInfo.a1tIpv6Addr);
      return;
    case MSG_CE_PPP_COMMON: return;
    case MSG_EXPIRY:
    case MSG_CE_DNSLOOKUP_COMMON:
    case MSG_CC_DNS_COMMON: ppp_dslite_aftr_message(ctx); return;
    default: return deactivate_or_log(ctx, __func__);
  }
}

void ppp_ipv6_inst_state_deact_awaiting(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_2_APPL: ipv6_down(ctx); return;
    case MSG_CE_IPV6_COMMON:
      if (readable(ctx)) ppp_ipv6_handle_event(ctx);
      return;
    case MSG_CE_PPP_COMMON:
    case MSG_EXPIRY: return;
    default: return deactivate_or_log(ctx, __func__);
  }
}

// The DHCPv6 client did not end within its time after it was asked to: it is killed, and the IPv6
// stop ends here with everything the layer still held given back. The IPv4 layer is not concerned.
void client_did_not_end(const PPP_CTX_TYPE &ctx) {
  inst(ctx).tIpv6Timer.abId[0] = 0;
  inst(ctx).tIpv6Timer.abId[1] = 0;
  inst(ctx).boPppdTimeout = 1;
  PPP_LOG(ppp_vl_text(ctx), "DHCPv6 client did not end when asked, killed");
  ipv6_dhcpc_kill(&v6(ctx));
  stop_ppp_ctrl_timer(&v6(ctx).tDhcpcTimer);
  stop_ppp_ctrl_timer(&inst(ctx).tIpv6Guard);
  inst(ctx).aboStopConsent[1] = 1;
  ppp_ipv6_set_interface(ctx, false);
  delete_all_ipv6_dns_addresses(&v6(ctx).tLists, own(), vl(ctx));
  registration(ctx, 0);
  go(ctx, PPP_IPV6_STATE_IDLE);
}

void ppp_ipv6_inst_state_stopping(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_2_APPL:
      if (ppp_appl_kind(ctx) != PPP_APPL_IPV6_DOWN) return;
      inst(ctx).boIpv6Up = 0;
      break;
    case MSG_CE_IPV6_COMMON:
      if (!readable(ctx)) return;
      ppp_ipv6_handle_event(ctx);
      break;
    case MSG_EXPIRY:
      if (timer_is(ctx, inst(ctx).tIpv6Guard, PPP_TIMER_IPV6_GUARD)) {
        inst(ctx).tIpv6Guard.abId[0] = 0;
        inst(ctx).tIpv6Guard.abId[1] = 0;
        inst(ctx).boPppdTimeout = 1;
        inst(ctx).bIpv6Error = 2;
        ipv6_dhcpc_kill(&v6(ctx));
        return go(ctx, PPP_IPV6_STATE_IDLE);
      }
      if (timer_is(ctx, inst(ctx).tIpv6Timer, PPP_TIMER_DHCPV6_STOP)) return client_did_not_end(ctx);
      return;
    case MSG_CE_PPP_COMMON: return;
    case MSG_CC_COMMON:
      if (ppp_event(ctx) == CC_EV_DEACTIVATE) return;
      return log_unexpected(ctx, __func__);
    default: return log_unexpected(ctx, __func__);
  }
  if (check_ipv6_stopped(&v6(ctx)) && !inst(ctx).boIpv6Up) {
    stop_ppp_ctrl_timer(&inst(ctx).tIpv6Guard);
    go(ctx, PPP_IPV6_STATE_IDLE);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tIpv6States[PPP_IPV6_NOF_STATES] = {
    LINE_STATE_DEF(PPP_IPV6_STATE_IDLE, ppp_ipv6_inst_state_idle),
    LINE_STATE_DEF(PPP_IPV6_STATE_STARTING, ppp_ipv6_inst_state_starting),
    LINE_STATE_DEF(PPP_IPV6_STATE_ACTIVATED, ppp_ipv6_inst_state_activated),
    LINE_STATE_DEF(PPP_IPV6_STATE_DEACT_AWAITING, ppp_ipv6_inst_state_deact_awaiting),
    LINE_STATE_DEF(PPP_IPV6_STATE_STOPPING, ppp_ipv6_inst_state_stopping),
};

}  // namespace

void ppp_ipv6_set_interface(const PPP_CTX_TYPE &ctx, bool enable) {
  if (!inst(ctx).boIpv6Enabled) return;
  const char *accept_ra = is_static(ctx) ? "0" : router_mode_is_configured() ? "2" : "1";
  netsys_write(accept_ra, "/proc/sys/net/ipv6/conf/%s/accept_ra", ifname(ctx));
  netsys_write(enable ? "0" : "1", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", ifname(ctx));
  if (!enable) return;
  netsys_write("0", "/proc/sys/net/ipv6/conf/%s/router_solicitations", ifname(ctx));
  netsys_write("1", "/proc/sys/net/ipv6/conf/%s/router_solicitation_interval", ifname(ctx));
}

void ppp_ipv6_stop(const PPP_CTX_TYPE &ctx) {
  inst(ctx).boStaticDone = 0;
  stop_ppp_ctrl_timer(&inst(ctx).tIpv6Timer);
  stop_ppp_ctrl_timer(&v6(ctx).tAftrTimer);
  v6(ctx).boAftrAwaitsResolver = 0;
  if (check_ipv6_stopped(&v6(ctx)) && !inst(ctx).boIpv6Up) {
    ppp_ipv6_set_interface(ctx, false);
    // A registration still unanswered is withdrawn too: ipv6e_ctrl answers a removal at once.
    registration(ctx, 0);
    return go(ctx, PPP_IPV6_STATE_IDLE);
  }
  if (program_running(&v6(ctx).tDhcpc)) {
    // The client is asked to end first (it may release its lease over the interface); IPv6 is
    // switched off once it has.
    inst(ctx).aboStopConsent[1] = 0;
    stop_ppp_ctrl_timer(&v6(ctx).tDhcpcTimer);
    start_ppp_ctrl_timer(ctx, &inst(ctx).tIpv6Timer, PPP_TIMER_DHCPV6_STOP, PPP_DHCPV6_STOP_S);
    ipv6_stop_dhcpc(&v6(ctx));
  } else {
    ppp_ipv6_set_interface(ctx, false);
    if (v6(ctx).tLists.ptAddrList == nullptr && v6(ctx).boRegConfirmed) registration(ctx, 0);
  }
  start_ppp_ctrl_timer(ctx, &inst(ctx).tIpv6Guard, PPP_TIMER_IPV6_GUARD, PPP_IPV6_STOP_GUARD_S);
  go(ctx, PPP_IPV6_STATE_STOPPING);
}

void ppp_ipv6_handle_event(const PPP_CTX_TYPE &ctx) {
  const uint8_t ev = ppp_event(ctx);
  IPV6_ADDR_INFO_TYPE r{};
  memcpy(&r, ev_union(ctx), sizeof r);
  switch (ev) {
    case CE_IPV6_EV_ADDR_ADDED:
      if (is_static(ctx)) return static_address_added(ctx, r);
      add_ipv6_addr_type(&r, &v6(ctx).tLists, vl(ctx), &inst(ctx).tIpInfo);
      return;
    case CE_IPV6_EV_ADDR_REMOVED: return address_removed(ctx, r);
    case CE_IPV6_EV_DAD_FAILED: return;
    case CE_IPV6_EV_RA_HEADER:
    case CE_IPV6_EV_RA_RDNSS:
    case CE_IPV6_EV_RA_PREFIX:
    case CE_IPV6_EV_RA_6:
    case CE_IPV6_EV_RA_7:
      if (is_static(ctx) || state(ctx) == PPP_IPV6_STATE_STOPPING) return;
      if (ipv6_ra_evaluate(&v6(ctx), ev, ev_union(ctx), vl(ctx), own(), &inst(ctx).tIpInfo)) ask_for_client(ctx);
      return;
    case CE_IPV6_EV_REGISTER: return registration_answer(ctx);
    case CE_IPV6_EV_CLIENT_STARTED: return client_started(ctx);
    case CE_IPV6_EV_CLIENT_ENDED: return client_ended(ctx);
    default:
      // MAP-E (event 12) is no IP mode of a PPP line.
      if (ev >= CE_IPV6_EV_DHCPV6_FIRST && ev <= CE_IPV6_EV_DHCPV6_LAST && ev != CE_IPV6_EV_DHCPV6_MAP_E) {
        return dhcpv6_result(ctx);
      }
      error_report(7, 0, "PPP Unknown IPV6_CE_COMMON event %d ", ev);
      return;
  }
}

void ppp_ipv6_init_data(const PPP_CTX_TYPE &ctx) {
  stop_ppp_ctrl_timer(&v6(ctx).tAftrTimer);
  stop_ppp_ctrl_timer(&v6(ctx).tDhcpcTimer);
  stop_ppp_ctrl_timer(&inst(ctx).tIpv6Guard);
  // A client of the last activation must not report into this one.
  ipv6_dhcpc_kill(&v6(ctx));
  ipv6_init_inst_data(&v6(ctx), ppp_vl_conf(ctx));
  tag_timers(inst(ctx));
  inst(ctx).boStaticDone = 0;
  remove(root_path(dhcpc_line(ctx).pcConfPath).c_str());
}

bool ppp_ipv6_owns_expiry(const PPP_CTX_TYPE &ctx) {
  return ppp_expiry_of(ctx, &inst(ctx).tIpv6Timer) || ppp_expiry_of(ctx, &inst(ctx).tIpv6Guard) ||
         ppp_expiry_of(ctx, &v6(ctx).tAftrTimer) || ppp_expiry_of(ctx, &v6(ctx).tDhcpcTimer);
}

void reg_ppp_ipv6_sm(PPP_INST_TYPE &i) {
  tag_timers(i);
  adt_sm_renew_with_states(&i.ptIpv6Sm, a1tIpv6States, PPP_IPV6_NOF_STATES, static_cast<uint8_t>(i.dwVlId));
}
void ppp_ipv6_run(const PPP_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptIpv6Sm); }
uint32_t ppp_ipv6_state(const PPP_INST_TYPE *i) { return adt_sm_get_state_id(const_cast<ADT_SM_TYPE **>(&i->ptIpv6Sm)); }
