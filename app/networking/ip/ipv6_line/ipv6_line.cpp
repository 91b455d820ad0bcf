// The parts of an IPv6 line that ip_ctrl's IPv6 module and ppp_ctrl's IPv6 machine share: when the
// layer counts as up or as stopped, the router advertisements' contents, the AFTR of DS-Lite (its
// lookup, the answer, the menu's report) and the IPv4-in-IPv6 tunnel to it.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ip/dns_ctrl/dns_ctrl.h"
#include "networking/ip/include/ipv6e_msgs.h"
#include "networking/ip/ipv6_line/ip_module_ipv6.h"

namespace {

// An address that ipv6_address_is_valid rejects counts as an empty slot, so unused RDNSS entries
// are skipped.
bool is_zero(const IPV6_ADDR_NUMB_TYPE &a) { return !ipv6_address_is_valid(&a); }

// abRaDns holds the router tag in byte 0 and then up to three 16-byte servers, so server k starts
// at byte 1 + 16k (k = 2 covers bytes 33 to 48); each slot that is not empty goes to the line's
// DNS list.
void add_ra_dns(IPV6_INST_DATA_TYPE *d, uint8_t vl, uint8_t own, VL_IP_INFO_TYPE *line) {
  for (unsigned k = 0; k < 3; ++k) {
    IPV6_ADDR_NUMB_TYPE a{};
    memcpy(a.abAddr, &d->abRaDns[1 + 16 * k], sizeof a.abAddr);
    if (!is_zero(a)) ipv6_add_dns(&d->tLists, &a, vl, own, line);
  }
}

constexpr unsigned LOOKUP_RESULT_AT = 17;  // message offset of the 187-byte result

}  // namespace

// The flags are worked out again from the address list on each call. The prefix counts only when
// one was delegated with a preferred lifetime that is not 0. DNS counts as soon as the list has an
// entry.
bool check_ipv6_actived(IPV6_INST_DATA_TYPE *d, uint8_t vl, const ALL_CONF_TYPE *conf) {
  d->boHasLinkLocal = 0;
  d->boHasGlobal = 0;
  ADT_DDLLIST_TYPE **addrs = &d->tLists.ptAddrList;
  // adt_ddllist_first and adt_ddllist_next give 0 while they stand on an element; an empty list
  // starts at -1, so the loop body never runs.
  for (int32_t r = *addrs != nullptr ? adt_ddllist_first(addrs) : -1; r == 0; r = adt_ddllist_next(addrs)) {
    const uint8_t scope = static_cast<const IPV6_ADDR_INFO_TYPE *>(adt_ddllist_value(addrs))->bScope;
    if (scope == IPV6_SCOPE_LINK) d->boHasLinkLocal = 1;
    if (scope == IPV6_SCOPE_GLOBAL) d->boHasGlobal = 1;
  }
  d->boPrefixValid = d->bDelegatedFlag && d->tDelegatedPrefix.dwPreferred.get() != 0 ? 1 : 0;
  d->boHasDns = d->tLists.ptDnsList != nullptr ? 1 : 0;
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(conf, vl);
  const bool stat = rec != nullptr && rec->tIpv6.bAddrMode == 1;
  const bool router = router_mode_is_configured();
  if (vl == VL_ROUTER_LAN) {
    // In router mode, the first global address on the router LAN line sends one zeroed DHCPv6
    // prefix request. boPrefixRequested keeps it to one until ipv6_init_inst_data clears the data.
    if (router && d->boHasGlobal && !d->boPrefixRequested) {
      LX_MSG_CTRL_TYPE c{};
      c.bVlId = vl;
      c.eSender = IPC_IP_CTRL;
      const uint8_t zero[CC_DHCPV6_DP_RECORD_SIZE] = {};
      send_cc_dhcpv6_dp(CC_DHCPV6_DP_EV_WANTED, IPC_VL_CTRL, &c, zero);
      d->boPrefixRequested = 1;
    }
    return d->boHasLinkLocal;
  }
  if (vl == VL_INTERN_1) return d->boHasLinkLocal;
  if (vl == VL_INTERN_2) return d->boHasGlobal;
  // The checks run in this order. A line with bAddrMode 1 needs any address. In router mode a line
  // also needs DNS and a valid delegated prefix. Otherwise it needs a global address and DNS.
  if (vl_is_internal_test_line(vl)) {
    return d->boHasGlobal || (stat && d->boHasLinkLocal);
  }
  if (stat) return d->boHasGlobal || d->boHasLinkLocal;
  if (router) return d->boHasGlobal && d->boHasDns && d->boPrefixValid;
  return d->boHasGlobal && d->boHasDns;
}

bool check_ipv6_stopped(const IPV6_INST_DATA_TYPE *d) {
  // A client still running would report to a line that has been cleared for its next activation.
  return d->tLists.ptAddrList == nullptr && d->tLists.ptDnsList == nullptr && !d->boRegConfirmed &&
         !program_running(&d->tDhcpc);
}

// Returns true only for an RA header with M or O set, or with DHCPv6 forced. RA header and RDNSS
// may arrive in either order; the DNS servers are added by whichever of the two comes second, and
// only when both carry the latched router tag and the header has M and O clear.
bool ipv6_ra_evaluate(IPV6_INST_DATA_TYPE *d, uint8_t ev, const uint8_t *u, uint8_t vl, uint8_t own,
                      VL_IP_INFO_TYPE *line) {
  // The first RA after init latches its router tag; later messages with a different tag are
  // ignored until ipv6_init_inst_data resets the latch.
  if (u[0] != d->bRouterTag && d->boRouterLatched) return false;
  d->bRouterTag = u[0];
  d->boRouterLatched = 1;
  switch (ev) {
    case CE_IPV6_EV_RA_HEADER:
      memcpy(d->abRaHeader, u, sizeof d->abRaHeader);
      line->bRouterFlag = u[IPV6_RA_ROUTER_FLAG];
      memcpy(line->tRouterAddr.abAddr, &u[IPV6_RA_ROUTER_ADDR], sizeof line->tRouterAddr.abAddr);
      // With M, O or forcing, the RA's servers are not added, even if RDNSS already came.
      if (u[IPV6_RA_M_FLAG] != 0 || u[IPV6_RA_O_FLAG] != 0 || d->boDhcpv6Forced) return true;
      // abRaDns[0] is the tag of the stored RDNSS, so only a matching pair adds servers.
      if (d->bRouterTag == d->abRaDns[0]) add_ra_dns(d, vl, own, line);
      return false;
    case CE_IPV6_EV_RA_RDNSS:
      memcpy(d->abRaDns, u, sizeof d->abRaDns);
      if (d->bRouterTag == d->abRaHeader[0] && d->abRaHeader[IPV6_RA_M_FLAG] == 0 &&
          d->abRaHeader[IPV6_RA_O_FLAG] == 0) {
        add_ra_dns(d, vl, own, line);
      }
      return false;
    case CE_IPV6_EV_RA_PREFIX: {
      memcpy(d->abRaPrefix, u, sizeof d->abRaPrefix);
      uint8_t r[MC_COMMON_IP_RECORD_SIZE] = {};
      memcpy(r, &u[1], sizeof(IPV6_ADDR_INFO_TYPE));
      ip_send_msg_common_ip(MC_IP_EV_ADDR_ADDED, IPC_TRACE_CTRL, r, vl);
      return false;
    }
    case CE_IPV6_EV_RA_6: memcpy(d->abRa6, u, sizeof d->abRa6); return false;
    case CE_IPV6_EV_RA_7: memcpy(d->abRa7, u, sizeof d->abRa7); return false;
    default:
      error_report(7, 0, "IP_FUNC %s: ignore CE_IPV6_COMMON event %d", "handle_ipv6_ra_rcvd", ev);
      return false;
  }
}

// The name is copied at most to one byte short of the field into a zeroed record, so it stays
// terminated. The address is parsed from acAftrAddr only when addr_valid is set.
void ipv6_send_aftr_data_to_menue(const IPV6_INST_DATA_TYPE *d, uint8_t vl, uint8_t name_valid, uint8_t addr_valid) {
  MC_COMMON_IP_AFTR_TYPE a{};
  a.bNameValid = name_valid;
  memcpy(a.acName, d->acAftrName, strnlen(d->acAftrName, sizeof a.acName - 1));
  a.bAddrValid = addr_valid;
  if (addr_valid) ipv6_addr_str_to_numb(&a.tAddr, d->acAftrAddr);
  uint8_t r[MC_COMMON_IP_RECORD_SIZE] = {};
  memcpy(r, &a, sizeof a);
  ip_send_msg_common_ip(MC_IP_EV_AFTR, IPC_TRACE_CTRL, r, vl);
}

// Clears the resolver wait and hands dnslookup at most the first three DNS servers, the global
// address records and the first link-local address. It then starts the lookup of acAftrName.
void ipv6_send_aftr_lookup(IPV6_INST_DATA_TYPE *d, const char *ifname, uint8_t vl, uint8_t reply_process) {
  d->boAftrAwaitsResolver = 0;
  DNSLOOKUP_LINE_DATA_TYPE line{};
  ADT_DDLLIST_TYPE **dns = &d->tLists.ptDnsList;
  unsigned k = 0;
  for (int32_t r = *dns != nullptr ? adt_ddllist_first(dns) : -1; r == 0 && k < 3; r = adt_ddllist_next(dns)) {
    line.atIpv6Servers[k++] = static_cast<const IPV6_DNS_ENTRY_TYPE *>(adt_ddllist_value(dns))->tAddr;
  }
  IPV6_ADDR_INFO_TYPE recs[VL_IP_NOF_IPV6_ADDR];
  get_ipv6_global(&d->tLists, recs);
  memcpy(line.abIpv6Records, recs, sizeof line.abIpv6Records);
  get_ipv6_link(&d->tLists, recs);
  line.tLinkLocal = recs[0].tAddr;
  snprintf(line.acIfName, sizeof line.acIfName, "%s", ifname);
  dnslookup_send_msg_lookup_start_with_test_ip_type(DNSLOOKUP_CALLER_VL, reply_process, vl, d->acAftrName, 2, 1, &line);
}

// Returns true when the lookup has gone out now. It returns false when it waits for dns_ctrl's
// answer, which the caller must recognise with ipv6_is_aftr_resolver_answer and pass to
// ipv6_aftr_resolver_written. With no DNS servers, or if the write request can't be sent, the
// lookup goes out at once.
bool ipv6_request_aftr(IPV6_INST_DATA_TYPE *d, const char *ifname, uint8_t vl, uint8_t reply_process) {
  if (d->tLists.ptDnsList == nullptr) {
    ipv6_send_aftr_lookup(d, ifname, vl, reply_process);
    return true;
  }
  // dnslookup asks only when "/etc/resolv.conf" lists a name server of the family, and dns_ctrl
  // writes that file from the servers this line announced to it moments ago. Its answer to a write
  // request, queued behind those announcements, says the file holds them.
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl;
  // ipv6_is_aftr_resolver_answer looks for this tag in bInstNr.
  c.bInstNr = IPV6_AFTR_RESOLVER_TAG;
  c.eSender = reply_process;
  c.eReceiver = IPC_DNS_CTRL;
  const uint8_t u[CC_DNS_COMMON_UNION_SIZE] = {vl};
  if (send_cc_dns_common_with_union(DNS_EV_WRITE_RESOLV_CONF, IPC_DNS_CTRL, &c, u) < 0) {
    error_report(7, 0, "IP_FUNC %u: resolver file not asked for, AFTR looked up at once", vl);
    ipv6_send_aftr_lookup(d, ifname, vl, reply_process);
    return true;
  }
  // ipv6_aftr_resolver_written drops any answer that comes while this flag is clear.
  d->boAftrAwaitsResolver = 1;
  return false;
}

// The body length is checked before byte 0 is read; only dns_ctrl's DONE answer carrying the AFTR
// tag matches.
bool ipv6_is_aftr_resolver_answer(const LX_MSG_TYPE *m) {
  return msg_type(m) == MSG_CC_DNS_COMMON && msg_body_length(m) >= 1 && m->abBody[0] == DNS_EV_WRITE_RESOLV_CONF_DONE &&
         m->tCtrl.eSender == IPC_DNS_CTRL && m->tCtrl.bInstNr == IPV6_AFTR_RESOLVER_TAG;
}

// Sending the lookup clears the wait flag, so a second answer for the same request is dropped.
bool ipv6_aftr_resolver_written(IPV6_INST_DATA_TYPE *d, const char *ifname, uint8_t vl, uint8_t reply_process,
                                const char *tag) {
  if (!d->boAftrAwaitsResolver) {
    error_report(7, 0, "%s %u:   resolver file answer without an AFTR lookup waiting, dropped", tag, vl);
    return false;
  }
  ipv6_send_aftr_lookup(d, ifname, vl, reply_process);
  return true;
}

// Returns -1 for a result too short to reach its IPv6 address, 1 when an IPv6 address was found
// and 0 when none was found. In both of the last two cases the menu is told the name.
int ipv6_aftr_answer(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, uint8_t vl, const char *tag) {
  // The answer carries the result up to its IPv6 part at least; what the body holds of the rest is
  // not read here.
  const unsigned have = msg_body_length(m) + 15u;
  if (have < LOOKUP_RESULT_AT + offsetof(DNSLOOKUP_RESULT_TYPE, tIpv6) + sizeof(IPV6_ADDR_NUMB_TYPE)) {
    error_report(7, 0, "%s %u:   lookup result with %u body bytes dropped", tag, vl, msg_body_length(m));
    return -1;
  }
  DNSLOOKUP_RESULT_TYPE r{};
  const unsigned n = have - LOOKUP_RESULT_AT;
  // The copy stops at the bytes present or at sizeof r, whichever is smaller; fields beyond a
  // short result stay zero.
  memcpy(&r, msg_bytes(m) + LOOKUP_RESULT_AT, n < sizeof r ? n : sizeof r);
  if (r.boIpv6Found == 1) {
    ipv6_addr_numb_to_str(d->acAftrAddr, &r.tIpv6);
    ipv6_send_aftr_data_to_menue(d, vl, 1, 1);
    return 1;
  }
  error_report(7, 0, "%s Could not resolve AFTR hostname", tag);
  ipv6_send_aftr_data_to_menue(d, vl, 1, 0);
  return 0;
}

int ipv6_dslite_build_v4inv6_tunnel(IPV6_INST_DATA_TYPE *d, VL_IP_INFO_TYPE *line, uint8_t vl) {
  const IPV6_ADDR_INFO_TYPE *global = get_first_ipv6_global(&d->tLists);
  if (global == nullptr) {
    error_report(7, 0, "IP_FUNC Cant build tunnel without global v6 address");
    d->boDsLiteTunnel = 0;
    return 0;
  }
  char tun[VL_IP_IF_NAME_SIZE];
  snprintf(tun, sizeof tun, "tun%d", vl);
  memset(line->acIfName, 0, sizeof line->acIfName);
  memcpy(line->acIfName, tun, strlen(tun));
  char local[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(local, &global->tAddr);
  netsys_cmd("/usr/appl/ip -6 tunnel add %s mode ipip6 encaplimit none remote %s local %s dev %s", tun, d->acAftrAddr,
             local, line->acIfName2);
  netsys_cmd("/usr/appl/ip link set %s up", tun);
  netsys_cmd("/usr/appl/ip addr add 192.0.0.2 peer 192.0.0.1 dev %s", tun);
  ip_addr_str_to_numb(&line->tIpAddr, "192.0.0.2");
  ip_addr_str_to_numb(&line->tNetmask, "255.255.255.255");
  ip_addr_str_to_numb(&line->tGateway, "192.0.0.2");
  d->boDsLiteTunnel = 1;
  return 1;
}

// Acts only after a successful build and returns the tunnel delete's result; boDsLiteTunnel stays
// as it was.
int ipv6_dslite_destroy_v4inv6_tunnel(IPV6_INST_DATA_TYPE *d, uint8_t vl) {
  if (!d->boDsLiteTunnel) return 0;
  netsys_cmd("/usr/appl/ip link set tun%d down", vl);
  return netsys_cmd("/usr/appl/ip tunnel del tun%d", vl);
}

void ipv6_free_lists(IPV6_INST_DATA_TYPE *d) {
  if (d->tLists.ptAddrList != nullptr) adt_ddllist_free(&d->tLists.ptAddrList);
  if (d->tLists.ptDnsList != nullptr) adt_ddllist_free(&d->tLists.ptDnsList);
}

// The lists are freed before the reset, which would otherwise drop their only pointers. The reset
// also clears the router latch and the prefix request. With no profile, only the defaults remain.
void ipv6_init_inst_data(IPV6_INST_DATA_TYPE *dp, const VIRTUAL_PROFILE_TYPE *r) {
  IPV6_INST_DATA_TYPE &d = *dp;
  ipv6_free_lists(&d);
  d = IPV6_INST_DATA_TYPE{};
  d.bRouterTag = IPV6_NO_ROUTER_TAG;
  if (r == nullptr) return;
  d.boAftrConfigured = r->tAftr.bAftrNameConfigured == 1 ? 1 : 0;
  if (d.boAftrConfigured) {
    memcpy(d.acAftrName, r->tAftr.acAftrName, sizeof r->tAftr.acAftrName);
    d.acAftrName[IPV6_AFTR_NAME_SIZE] = '\0';
  }
  d.boDhcpv6Forced = r->tDhcpv6.bForced == 1 ? 1 : 0;
  d.bOmnigate = r->tDhcpClient.bIspBoxMode;
  d.bIpVersion = r->bIpVersion;
  d.boPrefixOnWan = r->tDhcpv6.bAddressFromPrefix == 1 ? 1 : 0;
  d.boExtendedOptions = r->tDhcpv6.bExtendedOptions == 1 ? 1 : 0;
  const uint8_t *v = r->tDhcpv6.abVendorEnterpriseNumber;
  // The four vendor bytes are read big-endian: 01 02 03 04 gives 0x01020304.
  d.dwVendorNumber = static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                     static_cast<uint32_t>(v[2]) << 8 | v[3];
}
