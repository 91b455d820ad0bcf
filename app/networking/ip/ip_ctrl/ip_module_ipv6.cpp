// The IPv6 module of an IP instance: IPv6 switched on in the kernel, the interface registered with
// ipv6e_ctrl, its addresses and name servers collected until the layer counts as up, and taken down
// again at the deactivation.
#include "networking/ip/ipv6_line/ip_module_ipv6.h"
#include "common_lib/virtual_lines.h"

#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ip/ip_ctrl/ip_ctrl.h"
#include "networking/ip/ipv6e_ctrl/ipv6_event_ctrl.h"
#include "vl_ctrl/include/vl_func.h"

namespace {

constexpr uint8_t OWN = IPC_IP_CTRL;
// Minimum body of a MSG_CE_IPV6_COMMON message: the event byte, then the interface-name field,
// then the event's union. ipv6_common_readable drops anything shorter, so the accessors event,
// ev_union and the name read can index the body without further checks.
constexpr uint16_t CE_IPV6_BODY = 1 + CE_IPV6_COMMON_IF_NAME_SIZE + CE_IPV6_COMMON_UNION_SIZE;

IP_INSTANCE_TYPE &inst(const IP_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPV6_INST_DATA_TYPE &v6(const IP_CTX_TYPE &ctx) { return ctx.ptInst->tIpv6; }
LX_MSG_TYPE *msg(const IP_CTX_TYPE &ctx) { return ctx.msg(); }
const VIRTUAL_PROFILE_TYPE &rec(const IP_CTX_TYPE &ctx) { return *ip_vl_conf(ctx); }
const char *ifname(const IP_CTX_TYPE &ctx) { return inst(ctx).tLine.acIfName2; }
uint8_t vl(const IP_CTX_TYPE &ctx) { return inst(ctx).bVlId; }
uint8_t event(const IP_CTX_TYPE &ctx) { return msg(ctx)->abBody[0]; }
// The union starts right after the event byte and the name field, at body offset 1 +
// CE_IPV6_COMMON_IF_NAME_SIZE.
const uint8_t *ev_union(const IP_CTX_TYPE &ctx) { return &msg(ctx)->abBody[1 + CE_IPV6_COMMON_IF_NAME_SIZE]; }

// Formats the VL id as decimal text for log tags; the text lives in one static buffer, so each
// call overwrites the text returned by the previous one.
const char *vl_text(const IP_CTX_TYPE &ctx) {
  static char text[8];
  snprintf(text, sizeof text, "%u", vl(ctx));
  return text;
}

uint32_t state(const IP_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptIpv6Sm); }
void go(const IP_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptIpv6Sm, s); }

// Address mode 1 of the VL record counts as a static line; every other value is treated as dynamic
// (router advertisements and DHCPv6).
bool is_static(const IP_CTX_TYPE &ctx) { return rec(ctx).tIpv6.bAddrMode == 1; }
bool is_zero(const IPV6_ADDR_NUMB_TYPE &a) { return !ipv6_address_is_valid(&a); }

void log_msg(const IP_CTX_TYPE &ctx, const char *fn) { IP_LOG(fn, "ignore MSG %d", msg_type(msg(ctx))); }
void log_event(const IP_CTX_TYPE &ctx, const char *fn) { IP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event(ctx)); }

// The expiry in hand is the handle's timer with that id.
bool timer_is(const IP_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE &h, uint16_t id) {
  return ip_timer_id(&h) == id && msg_body_length(msg(ctx)) >= TIMER_HANDLE_SIZE &&
         memcmp(msg(ctx)->abBody, &h, TIMER_HANDLE_SIZE) == 0;
}

// Internal test lines and VL_INTERN_2 are activated anyway when the no-activation timer runs out,
// instead of failing.
bool internal_line(const IP_CTX_TYPE &ctx) { return vl_is_internal_test_line(vl(ctx)) || vl(ctx) == VL_INTERN_2; }

// ---- registration ----

void unregister(const IP_CTX_TYPE &ctx) {
  // Deregistration: flag 0, mode BOTH and no service, for this VL and interface.
  request_radvdump(0, IPV6E_MODE_BOTH, IPV6E_NO_SERVICE, vl(ctx), OWN, ifname(ctx));
}

void register_interface(const IP_CTX_TYPE &ctx) {
  // The router LAN line and VL_INTERN_1 register for addresses only. Every other line registers
  // for both modes.
  const uint8_t mode =
      vl(ctx) == VL_ROUTER_LAN || vl(ctx) == VL_INTERN_1 ? uint8_t{IPV6E_MODE_ADDRESSES} : uint8_t{IPV6E_MODE_BOTH};
  request_radvdump(1, mode, IPV6E_NO_SERVICE, vl(ctx), OWN, ifname(ctx));
}

// ---- kernel settings ----

void write_accept_ra(const IP_CTX_TYPE &ctx) {
  // The kernel's accept_ra: 0 ignores router advertisements (static line), 2 accepts them even
  // with forwarding on (router mode), and 1 accepts them otherwise.
  const char *value = is_static(ctx) ? "0" : router_mode_is_configured() ? "2" : "1";
  netsys_write(value, "/proc/sys/net/ipv6/conf/%s/accept_ra", ifname(ctx));
}

void add_address(const IP_CTX_TYPE &ctx, const IPV6_ADDR_NUMB_TYPE &a, unsigned prefix_len) {
  char text[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(text, &a);
  netsys_cmd("/usr/appl/ip addr add %s/%u dev %s", text, prefix_len, ifname(ctx));
}

void ipv6_add_eui64_link_local(const IP_CTX_TYPE &ctx, const uint8_t mac[6]) {
  add_address(ctx, ipv6_eui64_link_local(mac), 64);
}

// Runs only on instances that use IPv6. accept_ra is rewritten on both enabling and disabling, and
// disable_ipv6 is written as the inverse of enable.
void ipv6_set_interface_sysctls(const IP_CTX_TYPE &ctx, bool enable) {
  if (!inst(ctx).boIpv6Used) return;
  write_accept_ra(ctx);
  netsys_write(enable ? "0" : "1", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", ifname(ctx));
  if (!enable) return;
  // Up to 15 router solicitations, 1 second apart, so that an advertisement arrives soon after
  // IPv6 is switched on.
  netsys_write("15", "/proc/sys/net/ipv6/conf/%s/router_solicitations", ifname(ctx));
  netsys_write("1", "/proc/sys/net/ipv6/conf/%s/router_solicitation_interval", ifname(ctx));
  const uint8_t version = v6(ctx).bIpVersion;
  // An ISP-box data line on MAP-E or plain IPv6 takes its link-local address only from the IPTV
  // line's option-143 bytes. It returns here even when no IPTV line is found, so the own-MAC
  // address below is never added for it.
  if (v6(ctx).bOmnigate == 1 && is_vl_connected_to_service(vl(ctx), IP_LINE_DATA, ip_conf()) &&
      (version == IP_VERSION_MAP_E || version == IP_VERSION_IPV6)) {
    // The ISP box's line: the link-local address from the box's MAC that the IPTV line holds.
    uint8_t iptv = VL_ID_NONE;
    if (inst(ctx).dwAccessId == 0 && ip_check_iptv_vl_and_get_omnigate_data(&iptv)) {
      ipv6_add_eui64_link_local(ctx, ip_inst_of(iptv)->tIpv4.abOption143);
    }
    return;
  }
  // Otherwise from the line's own MAC, unless the line's record suppresses it (its byte 44).
  if (rec(ctx).tAtm.bPayload == 0 && (version == IP_VERSION_IPV6 || version == IP_VERSION_DUAL) &&
      inst(ctx).dwAccessId == 0) {
    // Only lines with access id 0 get a manual link-local address, in both branches.
    ipv6_add_eui64_link_local(ctx, inst(ctx).tLine.abMac);
  }
}

// ---- the activation ----

void fill_address_records(const IP_CTX_TYPE &ctx) {
  VL_IP_INFO_TYPE &line = inst(ctx).tLine;
  // Global addresses are preferred. Only when the first record is still zero after that are the
  // link-local addresses filled in.
  get_ipv6_global(&v6(ctx).tLists, line.a1tIpv6Addr);
  if (is_zero(line.a1tIpv6Addr[0].tAddr)) get_ipv6_link(&v6(ctx).tLists, line.a1tIpv6Addr);
}

// Sends a CC common info event from this process to itself for the VL, with a zeroed union, so the
// other module of the same instance can react to it.
void send_info_to_own(const IP_CTX_TYPE &ctx, uint8_t ev) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = inst(ctx).eLower;
  c.bVlId = vl(ctx);
  c.eSender = OWN;
  c.eReceiver = OWN;
  const uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {};
  send_cc_common_info_with_union(ev, OWN, &c, u);
}

void ipv6_resolve_aftr(const IP_CTX_TYPE &ctx);

// MAP-E on an ISP box: the IPv4 module may build its tunnel once the parameters came.
void announce_map_e(const IP_CTX_TYPE &ctx) {
  // All three conditions are needed: MAP-E, an ISP-box line and received parameters. The call is
  // repeated at each added address while activated, so the event can be sent more than once.
  if (v6(ctx).bIpVersion == IP_VERSION_MAP_E && v6(ctx).bOmnigate == 1 && v6(ctx).boMapEReceived) {
    send_info_to_own(ctx, CC_INFO_EV_MAP_E_READY);
  }
}

void ipv6_inst_enter_activated(const IP_CTX_TYPE &ctx) {
  // If the layer does not yet count as up, the state is left unchanged and a later event tries
  // again.
  if (!check_ipv6_actived(&v6(ctx), vl(ctx), ip_conf())) return;
  // Only the DHCPv6 timer is stopped here; a running client keeps running while the line is
  // activated.
  if (v6(ctx).boClientRunning) stop_ip_ctrl_timer(&v6(ctx).tDhcpcTimer);
  stop_ip_ctrl_timer(&inst(ctx).tIpv6Timer);
  fill_address_records(ctx);
  if (is_static(ctx)) {
    const VL_IPV6_TYPE &s = rec(ctx).tIpv6;
    // Only the first configured name server is used on a static line, and only if it is non-zero.
    const IPV6_ADDR_NUMB_TYPE dns = rec(ctx).tIpv6NameServers.atServer[0];
    if (!is_zero(dns)) ipv6_add_dns(&v6(ctx).tLists, &dns, vl(ctx), OWN, &inst(ctx).tLine);
    if (!is_zero(s.tGateway)) {
      char gw[IPV6_ADDR_STR_SIZE];
      ipv6_addr_numb_to_str(gw, &s.tGateway);
      netsys_cmd("/usr/appl/ip -6 route add default via %s dev %s", gw, ifname(ctx));
    }
  }
  go(ctx, IPV6_INST_STATE_ACTIVATED);
  // On DS-Lite, a known AFTR name is resolved at once. Otherwise the 15 s wait lets a DHCPv6 AFTR
  // option arrive (TOOK_AFTR resolves it), and aftr_wait_expiry reports the name as missing if
  // none comes.
  if (v6(ctx).bIpVersion == IP_VERSION_DS_LITE) {
    if (v6(ctx).boAftrConfigured || v6(ctx).boAftrReceived) {
      ipv6_resolve_aftr(ctx);
    } else {
      start_ip_ctrl_timer(ctx, &v6(ctx).tAftrTimer, IPV6_TIMER_AFTR_WAIT, IPV6_AFTR_WAIT_S);
    }
  }
  announce_map_e(ctx);
}

void stop_client(const IP_CTX_TYPE &ctx);

void ipv6_inst_shut_down(const IP_CTX_TYPE &ctx) {
  // With a client running, the interface is left enabled until the client has ended. client_ended
  // (in STOPPING) then disables it and, if needed, deregisters.
  if (program_running(&v6(ctx).tDhcpc)) {
    stop_ip_ctrl_timer(&v6(ctx).tDhcpcTimer);
    // The 10 s stop timer starts only if the client has already been reported started. If not,
    // client_started starts it when the report comes in, finding the state STOPPING.
    if (program_reported(&v6(ctx).tDhcpc))
      start_ip_ctrl_timer(ctx, &inst(ctx).tIpv6Timer, IPV6_TIMER_DHCPC_STOP, IPV6_DHCPC_STOP_S);
    stop_client(ctx);
    return go(ctx, IPV6_INST_STATE_STOPPING);
  }
  ipv6_set_interface_sysctls(ctx, false);
  if (check_ipv6_stopped(&v6(ctx))) return go(ctx, IPV6_INST_STATE_IDLE);
  // Disabling IPv6 takes the addresses away and their removal ends the registration; with none left
  // to remove, nothing would, so it ends here.
  if (v6(ctx).tLists.ptAddrList == nullptr && v6(ctx).boRegConfirmed) unregister(ctx);
  go(ctx, IPV6_INST_STATE_STOPPING);
}

// ---- AFTR ----

void ipv6_resolve_aftr(const IP_CTX_TYPE &ctx) {
  // True means the lookup went out and the timer can stop. False means the lookup waits for
  // dns_ctrl's resolver answer.
  if (ipv6_request_aftr(&v6(ctx), ifname(ctx), vl(ctx), OWN)) return stop_ip_ctrl_timer(&v6(ctx).tAftrTimer);
  // Waiting for dns_ctrl; should it not answer, the lookup goes out when the wait runs out.
  start_ip_ctrl_timer(ctx, &v6(ctx).tAftrTimer, IPV6_TIMER_AFTR_WAIT, IPV6_AFTR_WAIT_S);
}

// dns_ctrl's answer for the waiting lookup.
void aftr_resolver_written(const IP_CTX_TYPE &ctx) {
  // The timer stops only when a waiting lookup was actually sent. An unexpected answer leaves the
  // running wait alone.
  if (ipv6_aftr_resolver_written(&v6(ctx), ifname(ctx), vl(ctx), OWN, "IP")) stop_ip_ctrl_timer(&v6(ctx).tAftrTimer);
}

void aftr_result(const IP_CTX_TYPE &ctx) {
  // Lookup answers are used only on DS-Lite lines. A result of -1 (a short answer) sends nothing
  // to the own process.
  if (v6(ctx).bIpVersion != IP_VERSION_DS_LITE) return;
  const int r = ipv6_aftr_answer(&v6(ctx), msg(ctx), vl(ctx), "IP");
  if (r >= 0) send_info_to_own(ctx, r == 1 ? CC_INFO_EV_AFTR_RESOLVED : CC_INFO_EV_AFTR_UNRESOLVED);
}

// The AFTR wait ran out: reported without a name.
void aftr_wait_expiry(const IP_CTX_TYPE &ctx) {
  if (!timer_is(ctx, v6(ctx).tAftrTimer, IPV6_TIMER_AFTR_WAIT)) return;
  stop_ip_ctrl_timer(&v6(ctx).tAftrTimer);
  // A lookup still held back for dns_ctrl is sent now instead of giving up. Without one, neither
  // name nor address is valid, so both flags go to the menu as 0.
  if (v6(ctx).boAftrAwaitsResolver) {
    // The file may well hold the servers; the lookup decides.
    IP_LOG(vl_text(ctx), "no answer from dns_ctrl on the resolver file, AFTR looked up");
    return ipv6_send_aftr_lookup(&v6(ctx), ifname(ctx), vl(ctx), OWN);
  }
  ipv6_send_aftr_data_to_menue(&v6(ctx), vl(ctx), 0, 0);
  send_info_to_own(ctx, CC_INFO_EV_AFTR_MISSING);
}

// ---- router advertisements ----

// ---- the DHCPv6 client ----

// The client has ended for good (or could not start) while the line was coming up.
void dhcpc_gave_up(const IP_CTX_TYPE &ctx) {
  // Both timers are stopped, so no later expiry for this activation matches. With the interface
  // disabled, its address removals drive the deregistration in ACT_FAILED.
  stop_ip_ctrl_timer(&v6(ctx).tDhcpcTimer);
  stop_ip_ctrl_timer(&inst(ctx).tIpv6Timer);
  inst(ctx).bIpv6FailCode = IPV6_FAIL_DHCPC;
  ipv6_set_interface_sysctls(ctx, false);
  go(ctx, IPV6_INST_STATE_ACT_FAILED);
}

// The line as its DHCPv6 client sees it: the configuration file in the VL folder, the reports to
// this process.
IPV6_DHCPC_LINE_TYPE dhcpc_line(const IP_CTX_TYPE &ctx) {
  // The path lives in one static buffer, so every IPV6_DHCPC_LINE_TYPE returned shares it and each
  // call rewrites it. Each caller builds its own line and uses it at once.
  static char conf[VL_FILE_PATH_SIZE + 16];
  snprintf(conf, sizeof conf, "%s/dhcpv6c.conf", inst(ctx).acVlDir);
  IPV6_DHCPC_LINE_TYPE l{};
  l.bVlId = vl(ctx);
  l.bOwner = OWN;
  l.pcIfName = ifname(ctx);
  l.pcConfPath = conf;
  l.pcTag = "IP";
  // Option 144 is looked up only for ISP-box lines. A missing IPTV line leaves the pointer null,
  // which start_client logs.
  const IP_INSTANCE_TYPE *iptv = v6(ctx).bOmnigate == 1 ? ip_iptv_line_instance() : nullptr;
  if (iptv != nullptr) l.pbIspBoxOption144 = iptv->tIpv4.abOption144;
  return l;
}

void start_client(const IP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  if (v6(ctx).bOmnigate == 1 && l.pbIspBoxOption144 == nullptr) {
    IP_LOG(vl_text(ctx), "ISP-box line without an IPTV line: the DHCPv6 client runs with duid-llt");
  }
  // A start failure ends the activation only while STARTING. When a later advertisement asks for
  // the client in ACTIVATED, the failure is just dropped.
  if (!ipv6_start_dhcpc(&v6(ctx), &l)) {
    if (state(ctx) == IPV6_INST_STATE_STARTING) dhcpc_gave_up(ctx);
    return;
  }
  // t2 bounds the client's run to 15 s. In STARTING its expiry stops the client and leaves the
  // decision to the end report.
  start_ip_ctrl_timer(ctx, &v6(ctx).tDhcpcTimer, IPV6_TIMER_DHCPC, IPV6_DHCPC_S);
}

void stop_client(const IP_CTX_TYPE &ctx) { ipv6_stop_dhcpc(&v6(ctx)); }

void client_started(const IP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  // Reports that do not belong to this line's supervisor are ignored.
  if (!ipv6_dhcpc_started(&v6(ctx), msg(ctx), &l)) return;
  // A deactivation that came before the pid was known could not stop the client. Now that the pid
  // is known, it is stopped here with the 10 s stop timer.
  if (state(ctx) != IPV6_INST_STATE_STOPPING) return;
  stop_ip_ctrl_timer(&v6(ctx).tDhcpcTimer);
  start_ip_ctrl_timer(ctx, &inst(ctx).tIpv6Timer, IPV6_TIMER_DHCPC_STOP, IPV6_DHCPC_STOP_S);
  stop_client(ctx);
}

void client_ended(const IP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  if (!ipv6_dhcpc_ended(&v6(ctx), msg(ctx), &l)) return;
  stop_ip_ctrl_timer(&v6(ctx).tDhcpcTimer);
  switch (state(ctx)) {
    case IPV6_INST_STATE_STARTING:
      // First end while starting with rapid commit set: one retry without it. Because bRapidCommit
      // is cleared first, a second end falls through to giving up.
      if (v6(ctx).bRapidCommit) {
        v6(ctx).bRapidCommit = 0;
        return start_client(ctx);
      }
      v6(ctx).boClientRunning = 0;
      return dhcpc_gave_up(ctx);
    case IPV6_INST_STATE_ACTIVATED:
      v6(ctx).boClientRunning = 0;
      stop_ip_ctrl_timer(&inst(ctx).tIpv6Timer);
      // Losing the client after the line came up makes the layer wait for deactivation.
      return go(ctx, IPV6_INST_STATE_DEACT_AWAITING);
    case IPV6_INST_STATE_STOPPING:
      stop_ip_ctrl_timer(&inst(ctx).tIpv6Timer);
      ipv6_set_interface_sysctls(ctx, false);
      // As at a shut-down without a client: with no address left to remove, nothing else would end
      // the registration.
      if (v6(ctx).tLists.ptAddrList == nullptr && v6(ctx).boRegConfirmed) unregister(ctx);
      return;
    // In IDLE, ACT_FAILED or DEACT_AWAITING, only the running flag is cleared.
    default: v6(ctx).boClientRunning = 0; return;
  }
}

// A router advertisement asks for DHCPv6: the client starts once per activation.
void ask_for_dhcpc(const IP_CTX_TYPE &ctx) {
  const uint32_t s = state(ctx);
  // No second client while one is flagged or its program still runs. Advertisements in other
  // states never start one.
  if (v6(ctx).boClientRunning || program_running(&v6(ctx).tDhcpc)) return;
  if (s != IPV6_INST_STATE_STARTING && s != IPV6_INST_STATE_ACTIVATED) return;
  // Each fresh start from an advertisement asks for rapid commit, which enables the one retry in
  // client_ended.
  v6(ctx).bRapidCommit = 1;
  start_client(ctx);
}

// ---- DHCPv6 results ----

// The MAP-E parameters for the IPv4 module's tunnel.
void take_map_e(const IP_CTX_TYPE &ctx) {
  const MAP_E_OPTION_TYPE &o = v6(ctx).tMapEOption;
  IP_MAP_E_PARAMS_TYPE &p = inst(ctx).tMapE;
  p.bEaBitsLen = o.bEaBitsLen;
  p.bIpv4PrefixLen = o.bIpv4PrefixLen;
  // The IPv4 prefix bytes are copied in reverse order: source {1,2,3,4} becomes abAddr {4,3,2,1}.
  for (int k = 0; k < 4; ++k) p.tIpv4Prefix.abAddr[k] = o.abIpv4Prefix[3 - k];
  p.bIpv6PrefixLen = o.bRulePrefixLen;
  p.tBrAddr = o.tBrAddr;
  p.wOptionPsid = o.wPsid;
}

void dhcpv6_result(const IP_CTX_TYPE &ctx) {
  const IPV6_DHCPC_LINE_TYPE l = dhcpc_line(ctx);
  IPV6_DHCPV6_TAKEN_TYPE taken = IPV6_DHCPV6_TOOK_NOTHING;
  handle_ipv6_dhcpv6_rcvd(&v6(ctx), msg(ctx), &l, &inst(ctx).tLine, &taken);
  switch (taken) {
    case IPV6_DHCPV6_TOOK_AFTR:
      // An AFTR name from DHCPv6 is resolved only once the layer counts as up.
      if (check_ipv6_actived(&v6(ctx), vl(ctx), ip_conf())) ipv6_resolve_aftr(ctx);
      return;
    case IPV6_DHCPV6_TOOK_MAP_E: return take_map_e(ctx);
    // The delegated prefix address is handed to the MAP-E parameters, where the IPv4 module can
    // read it.
    case IPV6_DHCPV6_TOOK_PREFIX: inst(ctx).tMapE.tDelegatedPrefix = v6(ctx).tDelegatedPrefix.tAddr; return;
    default: return;
  }
}

void handle_ipv6_ra_rcvd(const IP_CTX_TYPE &ctx) {
  if (ipv6_ra_evaluate(&v6(ctx), event(ctx), ev_union(ctx), vl(ctx), OWN, &inst(ctx).tLine)) ask_for_dhcpc(ctx);
}

// ---- the common evaluation of MSG_CE_IPV6_COMMON ----

bool prefix_differs(const IP_CTX_TYPE &ctx, const IPV6_ADDR_NUMB_TYPE &a) {
  // Only whole bytes of the prefix are compared, capped at 16. For a /56 or a /60, n is 7, so the
  // last 4 bits of a /60 are never compared. For a /0, n is 0 and no address differs.
  const unsigned n = v6(ctx).tDelegatedPrefix.bPrefixLen / 8u;
  return memcmp(a.abAddr, v6(ctx).tDelegatedPrefix.tAddr.abAddr, n < 16 ? n : 16) != 0;
}

void remove_from_interface(const IP_CTX_TYPE &ctx, const IPV6_ADDR_INFO_TYPE &r) {
  char text[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(text, &r.tAddr);
  netsys_cmd("/usr/appl/ip -6 addr del %s/%d dev %s", text, r.bPrefixLen, ifname(ctx));
}

void address_added(const IP_CTX_TYPE &ctx, const IPV6_ADDR_INFO_TYPE &r) {
  // On an ISP-box line with a delegated prefix, an address outside that prefix is taken off the
  // interface and never listed.
  if (v6(ctx).bOmnigate == 1 && v6(ctx).bDelegatedFlag && prefix_differs(ctx, r.tAddr))
    return remove_from_interface(ctx, r);
  const IPV6_ADDR_NUMB_TYPE &own = rec(ctx).tIpv6.tAddress;
  // The configured address counts only if it is non-zero and does not start with the bytes FE 80.
  const bool own_usable = !is_zero(own) && !(own.abAddr[0] == 0xFE && own.abAddr[1] == 0x80);
  if (is_static(ctx) && own_usable && memcmp(own.abAddr, r.tAddr.abAddr, 16) != 0 && r.bScope != IPV6_SCOPE_LINK) {
    // An address the kernel configured by itself on a static line: taken off and not listed (its
    // removal report then finds nothing to remove).
    return remove_from_interface(ctx, r);
  }
  add_ipv6_addr_type(&r, &v6(ctx).tLists, vl(ctx), &inst(ctx).tLine);
}

void registration_answer(const IP_CTX_TYPE &ctx) {
  // Union byte 0 equal to 1 confirms the registration. Any other value withdraws it and drops the
  // name servers this VL had announced.
  if (ev_union(ctx)[0] == 1) {
    v6(ctx).boRegConfirmed = 1;
    // IPv6 is switched on only after a confirmed registration, so ipv6e_ctrl is already listening
    // when the first addresses and advertisements appear.
    ipv6_set_interface_sysctls(ctx, true);
    if (is_static(ctx)) {
      add_address(ctx, rec(ctx).tIpv6.tAddress, rec(ctx).tIpv6.bPrefixLength);
      // A static line gets its configured address and a 2 s timer. At expiry it enters ACTIVATED
      // whether or not a global address was listed. A dynamic line gets 35 s to come up.
      start_ip_ctrl_timer(ctx, &inst(ctx).tIpv6Timer, IPV6_TIMER_STATIC, IPV6_STATIC_S);
    } else {
      start_ip_ctrl_timer(ctx, &inst(ctx).tIpv6Timer, IPV6_TIMER_NO_ACTIVATION, IPV6_NO_ACTIVATION_S);
    }
    return;
  }
  v6(ctx).boRegConfirmed = 0;
  delete_all_ipv6_dns_addresses(&v6(ctx).tLists, OWN, vl(ctx));
}

void ipv6_inst_handle_ipv6_common(const IP_CTX_TYPE &ctx) {
  const uint8_t ev = event(ctx);
  IPV6_ADDR_INFO_TYPE r{};
  // The union is copied as an address record for every event, but only the address-added and
  // address-removed events use it.
  memcpy(&r, ev_union(ctx), sizeof r);
  switch (ev) {
    case CE_IPV6_EV_ADDR_ADDED: return address_added(ctx, r);
    case CE_IPV6_EV_ADDR_REMOVED: {
      del_ipv6_addr_type(&r, &v6(ctx).tLists, vl(ctx));
      const uint32_t s = state(ctx);
      const bool ending = s == IPV6_INST_STATE_DEACT_AWAITING || s == IPV6_INST_STATE_STOPPING ||
                          s == IPV6_INST_STATE_ACT_FAILED;
      // During shut-down or failure, removing the last listed address ends the registration.
      if (ending && v6(ctx).tLists.ptAddrList == nullptr) unregister(ctx);
      return;
    }
    case CE_IPV6_EV_DAD_FAILED: return;
    case CE_IPV6_EV_RA_HEADER:
    case CE_IPV6_EV_RA_RDNSS:
    case CE_IPV6_EV_RA_PREFIX:
    case CE_IPV6_EV_RA_6:
    case CE_IPV6_EV_RA_7:
      // Advertisements are ignored on static lines (accept_ra is 0 there) and while stopping, so
      // they cannot start a client.
      if (is_static(ctx) || state(ctx) == IPV6_INST_STATE_STOPPING) return;
      return handle_ipv6_ra_rcvd(ctx);
    case CE_IPV6_EV_REGISTER: return registration_answer(ctx);
    case CE_IPV6_EV_CLIENT_STARTED: return client_started(ctx);
    case CE_IPV6_EV_CLIENT_ENDED: return client_ended(ctx);
    default:
      // Events in the DHCPv6 range all go to the shared result handler. Anything else is reported
      // with error level 7.
      if (ev >= CE_IPV6_EV_DHCPV6_FIRST && ev <= CE_IPV6_EV_DHCPV6_LAST) return dhcpv6_result(ctx);
      error_report(7, 0, "IP Unknown IPV6_CE_COMMON event %d ", ev);
      return;
  }
}

// The event must name a plain interface: a name that does not end inside its field is no name.
bool ipv6_common_readable(const IP_CTX_TYPE &ctx) {
  if (msg_body_length(msg(ctx)) < CE_IPV6_BODY) {
    IP_LOG(vl_text(ctx), "MSG_CE_IPV6_COMMON with %u body bytes dropped", msg_body_length(msg(ctx)));
    return false;
  }
  const char *name = reinterpret_cast<const char *>(&msg(ctx)->abBody[1]);
  // strnlen reaching the full field size means no terminating zero inside the field, so the name
  // would run past it.
  if (strnlen(name, CE_IPV6_COMMON_IF_NAME_SIZE) == CE_IPV6_COMMON_IF_NAME_SIZE) {
    IP_LOG(vl_text(ctx), "MSG_CE_IPV6_COMMON event %d with an interface name without end dropped", event(ctx));
    return false;
  }
  return true;
}

// ---- the states ----

void ipv6_inst_state_idle(const IP_CTX_TYPE &ctx) {
  // Registration comes first. The registration answer then enables IPv6 and starts the first
  // timer.
  if (msg_type(msg(ctx)) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) {
    register_interface(ctx);
    return go(ctx, IPV6_INST_STATE_STARTING);
  }
  if (msg_type(msg(ctx)) == MSG_CC_COMMON && event(ctx) == CC_EV_DEACTIVATE) return;
  if (msg_type(msg(ctx)) == MSG_CC_COMMON) return log_event(ctx, __func__);
  log_msg(ctx, __func__);
}

void ipv6_inst_state_starting(const IP_CTX_TYPE &ctx) {
  switch (msg_type(msg(ctx))) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) {
        // The first timer runs only after a confirmed registration, so it is stopped only then.
        if (v6(ctx).boRegConfirmed) stop_ip_ctrl_timer(&inst(ctx).tIpv6Timer);
        return ipv6_inst_shut_down(ctx);
      }
      if (event(ctx) == CC_EV_FAILED) return go(ctx, IPV6_INST_STATE_DEACT_AWAITING);
      return log_event(ctx, __func__);
    case MSG_CE_DNSLOOKUP_COMMON: return aftr_result(ctx);
    case MSG_CC_DNS_COMMON: return aftr_resolver_written(ctx);
    case MSG_CE_IPV6_COMMON:
      if (!ipv6_common_readable(ctx)) return;
      ipv6_inst_handle_ipv6_common(ctx);
      // After each IPv6 event, a dynamic line tries to activate. A static line tries only once a
      // global address is listed (or, failing that, when its 2 s timer expires).
      if (state(ctx) == IPV6_INST_STATE_STARTING &&
          (!is_static(ctx) || get_first_ipv6_global(&v6(ctx).tLists) != nullptr)) {
        ipv6_inst_enter_activated(ctx);
      }
      return;
    case MSG_EXPIRY:
      if (timer_is(ctx, inst(ctx).tIpv6Timer, IPV6_TIMER_NO_ACTIVATION)) {
        stop_ip_ctrl_timer(&inst(ctx).tIpv6Timer);
        if (internal_line(ctx)) {
          if (v6(ctx).boClientRunning) stop_ip_ctrl_timer(&v6(ctx).tDhcpcTimer);
          fill_address_records(ctx);
          return go(ctx, IPV6_INST_STATE_ACTIVATED);
        }
        inst(ctx).bIpv6FailCode = IPV6_FAIL_NO_ACTIVATION;
        ipv6_set_interface_sysctls(ctx, false);
        return go(ctx, IPV6_INST_STATE_ACT_FAILED);
      }
      if (timer_is(ctx, inst(ctx).tIpv6Timer, IPV6_TIMER_STATIC)) {
        stop_ip_ctrl_timer(&inst(ctx).tIpv6Timer);
        return ipv6_inst_enter_activated(ctx);
      }
      if (timer_is(ctx, v6(ctx).tDhcpcTimer, IPV6_TIMER_DHCPC)) {
        // The client's end report follows and decides.
        stop_ip_ctrl_timer(&v6(ctx).tDhcpcTimer);
        inst(ctx).bIpv6FailCode = IPV6_FAIL_DHCPC;
        return stop_client(ctx);
      }
      // Any other expiry is checked against the AFTR wait; an unmatched one is ignored.
      aftr_wait_expiry(ctx);
      return;
    case MSG_2_APPL: return;
    default: return log_msg(ctx, __func__);
  }
}

void ipv6_inst_state_activated(const IP_CTX_TYPE &ctx) {
  switch (msg_type(msg(ctx))) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) return ipv6_inst_shut_down(ctx);
      if (event(ctx) == CC_EV_FAILED) return go(ctx, IPV6_INST_STATE_DEACT_AWAITING);
      if (event(ctx) == CC_EV_ACTIVATED) return;
      return log_event(ctx, __func__);
    case MSG_CE_DNSLOOKUP_COMMON: return aftr_result(ctx);
    case MSG_CC_DNS_COMMON: return aftr_resolver_written(ctx);
    case MSG_CE_IPV6_COMMON:
      if (!ipv6_common_readable(ctx)) return;
      ipv6_inst_handle_ipv6_common(ctx);
      // Losing what made the layer count as up sends the line to wait for deactivation.
      if (!check_ipv6_actived(&v6(ctx), vl(ctx), ip_conf())) return go(ctx, IPV6_INST_STATE_DEACT_AWAITING);
      if (event(ctx) == CE_IPV6_EV_ADDR_ADDED) {
        // A new address refreshes the line's address records, and once the MAP-E parameters are
        // there, the IPv4 module is told it may build its tunnel.
        fill_address_records(ctx);
        announce_map_e(ctx);
      }
      return;
    case MSG_EXPIRY: aftr_wait_expiry(ctx); return;
    case MSG_2_APPL: return;
    default: return log_msg(ctx, __func__);
  }
}

// ACT_FAILED and DEACT_AWAITING wait for the deactivation; a failed activation that left nothing
// behind needs no shut-down then.
void waiting_for_deactivation(const IP_CTX_TYPE &ctx, const char *fn, bool done_when_stopped) {
  switch (msg_type(msg(ctx))) {
    case MSG_CC_COMMON:
      if (event(ctx) != CC_EV_DEACTIVATE) return log_event(ctx, fn);
      // An ACT_FAILED line that left no addresses, name servers or registration returns straight
      // to IDLE. DEACT_AWAITING always goes through the shut-down.
      if (done_when_stopped && check_ipv6_stopped(&v6(ctx))) return go(ctx, IPV6_INST_STATE_IDLE);
      return ipv6_inst_shut_down(ctx);
    case MSG_CE_IPV6_COMMON:
      // Address removals and client ends still arrive while waiting, and they drive the
      // deregistration.
      if (ipv6_common_readable(ctx)) ipv6_inst_handle_ipv6_common(ctx);
      return;
    case MSG_2_APPL: return;
    default: return log_msg(ctx, fn);
  }
}

void ipv6_inst_state_act_failed(const IP_CTX_TYPE &ctx) { waiting_for_deactivation(ctx, __func__, true); }
void ipv6_inst_state_deact_awaiting(const IP_CTX_TYPE &ctx) { waiting_for_deactivation(ctx, __func__, false); }

void ipv6_inst_state_stopping(const IP_CTX_TYPE &ctx) {
  switch (msg_type(msg(ctx))) {
    case MSG_CE_IPV6_COMMON:
      if (!ipv6_common_readable(ctx)) return;
      ipv6_inst_handle_ipv6_common(ctx);
      // IDLE is reached only when the lists are empty and the registration is no longer confirmed,
      // as the deregistration's answer clears it.
      if (check_ipv6_stopped(&v6(ctx))) go(ctx, IPV6_INST_STATE_IDLE);
      return;
    case MSG_EXPIRY:
      // Any expiry here is taken as the stop timer running out, without matching its handle; the
      // stop is then marked a system error.
      inst(ctx).boSystemError = 1;
      inst(ctx).bIpv6FailCode = IPV6_FAIL_STOP_TIMEOUT;
      return go(ctx, IPV6_INST_STATE_DEACT_AWAITING);
    case MSG_2_APPL: return;
    case MSG_CC_COMMON: return log_event(ctx, __func__);
    default: return log_msg(ctx, __func__);
  }
}

// Each state id is paired with its handler. The machine built in reg_ipv6_ctrl_sm dispatches every
// message to the handler of the current state.
const ADT_SM_STATE_DEF_TYPE a1tIpv6States[IPV6_INST_NOF_STATES] = {
    LINE_STATE_DEF(IPV6_INST_STATE_IDLE, ipv6_inst_state_idle),
    LINE_STATE_DEF(IPV6_INST_STATE_STARTING, ipv6_inst_state_starting),
    LINE_STATE_DEF(IPV6_INST_STATE_ACTIVATED, ipv6_inst_state_activated),
    LINE_STATE_DEF(IPV6_INST_STATE_ACT_FAILED, ipv6_inst_state_act_failed),
    LINE_STATE_DEF(IPV6_INST_STATE_DEACT_AWAITING, ipv6_inst_state_deact_awaiting),
    LINE_STATE_DEF(IPV6_INST_STATE_STOPPING, ipv6_inst_state_stopping),
};

}  // namespace

// ---- shared ----

IPV6_ADDR_NUMB_TYPE ipv6_eui64_link_local(const uint8_t mac[6]) {
  // Modified EUI-64: fe80::/64, the MAC's first byte with bit 0x02 flipped, and FF FE inserted in
  // the middle. MAC 00:11:22:33:44:55 gives fe80::211:22ff:fe33:4455.
  IPV6_ADDR_NUMB_TYPE a{};
  a.abAddr[0] = 0xFE;
  a.abAddr[1] = 0x80;
  a.abAddr[8] = static_cast<uint8_t>(mac[0] ^ 0x02);
  a.abAddr[9] = mac[1];
  a.abAddr[10] = mac[2];
  a.abAddr[11] = 0xFF;
  a.abAddr[12] = 0xFE;
  a.abAddr[13] = mac[3];
  a.abAddr[14] = mac[4];
  a.abAddr[15] = mac[5];
  return a;
}

void ipv6_init_instance_data(IP_INSTANCE_TYPE *i) {
  // Lists left from the last activation (a line taken down before its addresses went) are freed
  // before the record is cleared.
  stop_ip_ctrl_timer(&i->tIpv6.tAftrTimer);
  // Both timers stop before the record is cleared, as ipv6_init_inst_data expects of its caller.
  // The VL's settings are then taken from the current configuration.
  stop_ip_ctrl_timer(&i->tIpv6.tDhcpcTimer);
  ipv6_init_inst_data(&i->tIpv6, conf_vl_record(ip_conf(), i->bVlId));
}

bool ipv6_timer_matches(const IP_INSTANCE_TYPE *i, const LX_MSG_TYPE *m) {
  // A body too short to hold a handle matches nothing. A handle whose id reads 0 is skipped, so an
  // idle handle never matches.
  if (msg_body_length(m) < TIMER_HANDLE_SIZE) return false;
  const TIMER_HANDLE_TYPE *handles[] = {&i->tIpv6Timer, &i->tIpv6.tAftrTimer, &i->tIpv6.tDhcpcTimer};
  for (const TIMER_HANDLE_TYPE *h : handles) {
    if (ip_timer_id(h) != 0 && memcmp(m->abBody, h, TIMER_HANDLE_SIZE) == 0) return true;
  }
  return false;
}

void reg_ipv6_ctrl_sm(IP_INSTANCE_TYPE &inst) {
  // The machine is renewed with this file's state table and tagged with the instance's VL id.
  adt_sm_renew_with_states(&inst.ptIpv6Sm, a1tIpv6States, IPV6_INST_NOF_STATES, inst.bVlId);
}

uint32_t ipv6_state(const IP_INSTANCE_TYPE *i) {
  ADT_SM_TYPE *sm = i->ptIpv6Sm;
  // An instance with no machine reports IDLE.
  return sm != nullptr ? adt_sm_get_state_id(&sm) : IPV6_INST_STATE_IDLE;
}

// Hands the current message to the IPv6 machine's current state.
void ipv6_run(const IP_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptIpv6Sm); }
