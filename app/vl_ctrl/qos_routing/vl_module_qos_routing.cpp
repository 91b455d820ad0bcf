// Slot 1, routing and QoS: puts an active VL into the device's routing and takes it out again.
// Two states; every start and stop completes within one message. Command failures never change the
// state or stop a sequence: route and rule commands report to the menu (origins 58 route or rule,
// 59 a deletion or a default route still listed after its deletion, 81/82 a static route added or
// deleted), the others are not looked at. Deletion failures are not reported on mobile-radio and
// access-13 lines, and with failure detail 2 set the module deletes no routes at all.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/id_str_func.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "common_lib/net/netsys_ops.h"
#include "vl_ctrl/bgp/vl_bgp.h"
#include "vl_ctrl/qos_routing/vl_qos.h"

namespace {

// Row 0 of a2bRouting counts the users of each group's routing table, and row 1 the users of its
// fwmark rule. Both are indexed by group or service slot.
constexpr uint8_t TABLE_COUNT = 0, MARK_COUNT = 1;  // the rows of a2bRouting
constexpr uint8_t MGMT_TABLE = 10;                   // service slot and table of the management service
constexpr uint8_t SERVICE_IGMP_PROXY = 26;
constexpr uint32_t FAILURE_CAUSE_NO_DEFAULT_DELETE = 3;
// 1500 is the MTU at start when no MTU switch is set. 1590 is written to the interface when the
// line stops.
constexpr uint16_t MTU_DEFAULT = 1500, MTU_STOP = 1590;
constexpr uint8_t ORIGIN_ROUTE = 58, ORIGIN_DELETE = 59, ORIGIN_STATIC_ADD = 81, ORIGIN_STATIC_DELETE = 82;
// IP-profile bytes: VLAN priorities of the VoIP line (socket priorities 5 and 6) and of IPTV (4).
constexpr size_t IP_PRIO5_AT = 195, IP_PRIO6_AT = 191, IP_PRIO4_AT = 199;
// Virtual-profile bytes: the connection type (1, 2: PPP or PPTP, no MTU of ours) and the MTU switch.
constexpr size_t VP_CONNECTION_AT = 46, VP_MTU_SWITCH_AT = 36;
constexpr size_t AP_MTU_PART_AT = 20;  // the access profile as vl_func_calculate_mtu reads it
// The event 20 union (message bytes): add flag, prefix, next hop, prefix length, family.
constexpr size_t R_ADD_AT = 16, R_PREFIX_AT = 57, R_NEXT_HOP_AT = 97, R_LENGTH_AT = 137, R_FAMILY_AT = 139;
constexpr size_t R_TEXT_SIZE = 40;
constexpr uint8_t FAMILY_INET6 = 10;
constexpr char REPORT_FILE[] = "source/vl_module_qos_and_routing";

// Maps a group or service slot to the routing-table name used in ip commands. The entry with a
// null name ends the table for str_of_id.
const ID_STR_ENTRY_TYPE kTableNames[] = {
    {0, 0, "data"}, {1, 0, "voip"}, {2, 0, "iptv"}, {3, 0, "opt"}, {MGMT_TABLE, 0, "mgmt"}, {0, 0, nullptr},
};

// An unknown slot gives an empty name. The table functions take that as "no table" and do nothing
// beyond counting.
const char *table_name(uint8_t t) {
  const char *n = str_of_id(kTableNames, t);
  return n != nullptr ? n : "";
}

void report(VL_CTX_TYPE &ctx, uint8_t origin, int line) {
  __send_mc_system_error(0, origin, 0, vl_id(ctx), REPORT_FILE, line, nullptr);
}
// On mobile-radio and access-13 lines, failed deletions are not reported.
bool quiet(VL_CTX_TYPE &ctx) { return ctx.ptInst->bMobileRadio != 0 || ctx.ptInst->bAccess13 != 0; }
// With failure detail 2 set, every deletion path here returns early, and only the reference
// counters are still lowered.
bool deletes_allowed(VL_CTX_TYPE &ctx) { return ctx.ptInst->bFailureDetail2 == 0; }

// ---- the line's information ----

const VL_IP_INFO_TYPE &info(VL_CTX_TYPE &ctx) { return *ctx.ptInst->ptIpInfo; }
uint8_t ip_version(VL_CTX_TYPE &ctx) { return info(ctx).bIpVersion; }
// IP versions 0, 2 and 3 are handled with IPv4 tables on a service join or leave, and for internal
// VLs. update_routing_tables also admits version 4 for configured lines.
bool ipv4_tables(VL_CTX_TYPE &ctx) { return ip_version(ctx) == 0 || ip_version(ctx) == 2 || ip_version(ctx) == 3; }
std::string addr_text(const IP_ADDR_NUMB_TYPE &a) {
  char t[IP_ADDR_STR_SIZE];
  ip_addr_numb_to_str(t, &a);
  return t;
}
std::string cidr_text(const IP_ADDR_NUMB_TYPE &mask) {
  char t[CIDR_STR_SIZE + 1] = {};
  ip_addr_numb_to_cidr_netmask_str(t, &mask);
  return t;
}
IP_ADDR_NUMB_TYPE network_of(const IP_ADDR_NUMB_TYPE &a, const IP_ADDR_NUMB_TYPE &mask) {
  IP_ADDR_NUMB_TYPE n;
  for (int i = 0; i < 4; ++i) n.abAddr[i] = a.abAddr[i] & mask.abAddr[i];
  return n;
}
std::string interface(VL_CTX_TYPE &ctx) { return vl_qos_if_name(ctx, info(ctx).acIfName, "interface"); }
std::string route_device(VL_CTX_TYPE &ctx) {
  return vl_qos_if_name(ctx, info(ctx).acIpv4IfName, "default-route device");
}
// An empty name, which vl_qos_if_name returns for an unusable field, counts as not existing.
bool interface_exists(const std::string &name) { return !name.empty() && netsys_link_listed(name.c_str()); }
unsigned static_routes(VL_CTX_TYPE &ctx) {
  // Clamped to the array size, so a larger count in the info never reads past a1tRoutes.
  return info(ctx).bNofRoutes < VL_IP_NOF_ROUTES ? info(ctx).bNofRoutes : VL_IP_NOF_ROUTES;
}

const uint8_t *ip_profile_bytes() {
  return reinterpret_cast<const uint8_t *>(conf_selected_ip_profile(&vl::conf()));
}
// A missing virtual-profile record reads as 0. That means no PPP/PPTP connection type and no MTU
// switch.
uint8_t record_byte(VL_CTX_TYPE &ctx, size_t at) {
  const VIRTUAL_PROFILE_TYPE *r = vl_record(ctx);
  return r != nullptr ? reinterpret_cast<const uint8_t *>(r)[at] : 0;
}

// ---- groups ----

uint32_t service(VL_CTX_TYPE &ctx, uint8_t slot) { return ctx.ptInst->a1dwService[slot]; }
// The group's pairs in order up to the first whose used byte is not 1: the VL is listed when one of
// them carries it.
bool listed(VL_CTX_TYPE &ctx, uint8_t group) {
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&vl::conf());
  // Internal VLs, a missing IP profile, or a group beyond the profile's line kinds are never
  // listed.
  if (vl_id(ctx) >= VL_NOF_CONFIGURED_LINES || ip == nullptr || group >= NOF_IP_PROFILE_LINE_KINDS) return false;
  for (const IP_PROFILE_VL_TYPE &pair : ip->atLines[group].atVl) {
    if (pair.bUsed != 1) return false;
    if (pair.bVlId == vl_id(ctx)) return true;
  }
  return false;
}
bool registered_or_leaving(VL_CTX_TYPE &ctx, uint8_t slot) {
  return service(ctx, slot) == VL_SERVICE_REGISTERED || service(ctx, slot) == VL_SERVICE_DEACT_REQUESTED;
}
// Group 0 is also admitted when the router service is registered without router mode configured.
bool admitted_add(VL_CTX_TYPE &ctx, uint8_t k) {
  return vl_qos_group_admitted(ctx, k) || (listed(ctx, k) && !router_mode_is_configured() &&
                                           service(ctx, VL_SERVICE_ROUTER) == VL_SERVICE_REGISTERED && k == 0);
}
// Unlike admission for adding, a service that has asked to deactivate still counts. This lets a
// stop remove what its start added.
bool admitted_remove(VL_CTX_TYPE &ctx, uint8_t k) {
  if (!listed(ctx, k)) return false;
  const bool router = registered_or_leaving(ctx, VL_SERVICE_ROUTER);
  return (router_mode_is_configured() && router) || (!router_mode_is_configured() && router && k == 0) ||
         registered_or_leaving(ctx, k);
}
// The VL's own group for the default route: the first group whose first pair carries it.
uint8_t own_group(VL_CTX_TYPE &ctx) {
  const uint8_t vl = vl_id(ctx);
  if (vl == VL_INTERN_2 || vl == VL_HOST) return 0;
  if (vl >= VL_NOF_CONFIGURED_LINES) return VL_SERVICE_NONE;
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&vl::conf());
  if (ip == nullptr) return VL_SERVICE_NONE;
  for (uint8_t g = 0; g < NOF_IP_PROFILE_LINE_KINDS; ++g) {
    if (ip->atLines[g].atVl[0].bVlId == vl) return g;
  }
  return VL_SERVICE_NONE;
}

// ---- MTU and egress maps ----

void set_interface_mtu(VL_CTX_TYPE &ctx, bool start) {
  // Versions 0 and 2 use the primary interface name; any other version uses acIfName2.
  const std::string name = ip_version(ctx) == 0 || ip_version(ctx) == 2
                               ? interface(ctx)
                               : vl_qos_if_name(ctx, info(ctx).acIfName2, "interface");
  if (name.empty()) return;
  if (!start) {
    if (interface_exists(name)) netsys_link_up_mtu(name.c_str(), MTU_STOP);
    return;
  }
  bool serves = false;
  // The MTU is only set at start if one of service slots 0, 1, 2, 3 or 5 is registered.
  for (uint8_t s : {0, 1, 2, 3, 5}) serves = serves || service(ctx, s) == VL_SERVICE_REGISTERED;
  const uint8_t connection = record_byte(ctx, VP_CONNECTION_AT);
  // Connection types 1 and 2 (PPP, PPTP) keep their own MTU, so nothing is written.
  if (!serves || connection == 1 || connection == 2) return;
  uint16_t mtu = MTU_DEFAULT;
  if (record_byte(ctx, VP_MTU_SWITCH_AT) != 0) {
    const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&vl::conf());
    const uint8_t *part = ap != nullptr ? reinterpret_cast<const uint8_t *>(ap) + AP_MTU_PART_AT : nullptr;
    mtu = vl_func_calculate_mtu(MTU_DEFAULT, static_cast<uint8_t>(ctx.ptInst->dwLineValue), vl_record(ctx), part);
  }
  netsys_link_up_mtu(name.c_str(), mtu);
}

// Group 1 maps socket priorities 5 and 6 to the VLAN priorities of the IP profile. Group 2 maps
// priority 4. Other groups have no map. Removal writes 0 and is skipped when deletions are not
// allowed.
void egress_map(VL_CTX_TYPE &ctx, uint8_t group, bool set) {
  const std::string vlan = vl_qos_if_name(ctx, info(ctx).acVlanIfName, "VLAN device");
  const uint8_t *ip = ip_profile_bytes();
  if (vlan.empty() || ip == nullptr || (!set && !deletes_allowed(ctx))) return;
  const char *d = vlan.c_str();
  if (group == 1) {
    netsys_vlan_egress(d, 5, set ? ip[IP_PRIO5_AT] : 0);
    netsys_vlan_egress(d, 6, set ? ip[IP_PRIO6_AT] : 0);
  } else if (group == 2) {
    netsys_vlan_egress(d, 4, set ? ip[IP_PRIO4_AT] : 0);
  }
}

void egress_maps_of_groups(VL_CTX_TYPE &ctx, bool set) {
  if (vl_id(ctx) >= VL_NOF_CONFIGURED_LINES) return;
  for (uint8_t k = 0; k < NOF_IP_PROFILE_LINE_KINDS; ++k) {
    if (vl_qos_group_admitted(ctx, k)) egress_map(ctx, k, set);
  }
}

// ---- mark rules and tables ----

struct MarkRule {
  uint8_t bTable, bMark;
  int iAddLine, iDelLine;
};
// Table 1 uses mark 1 and table 2 uses mark 8. The two line numbers are what report sends when
// adding or deleting the rule fails.
constexpr MarkRule kMarkRules[] = {{1, 1, 381, 422}, {2, 8, 390, 431}};

const MarkRule *mark_rule(uint8_t t) {
  for (const MarkRule &m : kMarkRules) {
    if (m.bTable == t) return &m;
  }
  return nullptr;
}

// The rule is installed only by the first user (count 0), and the count rises even when installing
// fails. Groups with no mark rule are only counted. The count stops at 255.
void add_fwmark_rule(VL_CTX_TYPE &ctx, uint8_t t) {
  uint8_t &count = ctx.ptInst->a2bRouting[MARK_COUNT][t];
  const MarkRule *m = mark_rule(t);
  char mark[8];
  if (m != nullptr) snprintf(mark, sizeof mark, "%x", m->bMark);
  if (count == 0 && m != nullptr && netsys_rule_add({.pcFrom = "all", .pcFwmark = mark, .pcTable = table_name(t)}) != 0) {
    report(ctx, ORIGIN_ROUTE, m->iAddLine);
  }
  if (count < UINT8_MAX) ++count;
}

// Removing at count 0 is ignored. The rule is deleted only when the count returns to 0, so with
// two users the first removal leaves it in place.
void remove_fwmark_rule(VL_CTX_TYPE &ctx, uint8_t t) {
  uint8_t &count = ctx.ptInst->a2bRouting[MARK_COUNT][t];
  if (count == 0) return;
  --count;
  const MarkRule *m = mark_rule(t);
  char mark[8];
  if (m != nullptr) snprintf(mark, sizeof mark, "%d", m->bMark);
  if (count == 0 && m != nullptr && netsys_rule_del({.pcFrom = "all", .pcFwmark = mark, .pcTable = table_name(t)}) != 0) {
    report(ctx, ORIGIN_ROUTE, m->iDelLine);
  }
}

// Only the first user of a table fills it. Later calls just raise the count, as does a slot with
// no table name.
void add_ipv4_routing_table(VL_CTX_TYPE &ctx, uint8_t t) {
  uint8_t &count = ctx.ptInst->a2bRouting[TABLE_COUNT][t];
  const bool first = count == 0;
  if (count < UINT8_MAX) ++count;
  const char *table = table_name(t);
  if (!first || *table == '\0') return;
  const VL_IP_INFO_TYPE &i = info(ctx);
  // On IP version 4 the table gets a single default route over the IPv4 device, and nothing else.
  if (ip_version(ctx) == 4) {
    const std::string dev = route_device(ctx);
    if (!dev.empty() && netsys_route_add(NETSYS_IP, {.pcDest = "default", .pcDev = dev.c_str(), .pcTable = table}) != 0) {
      report(ctx, ORIGIN_ROUTE, 564);
    }
    return;
  }
  // A source rule sends traffic from the line's address into this table.
  if (netsys_rule_add({.pcFrom = addr_text(i.tIpAddr).c_str(), .pcTable = table}) != 0) report(ctx, ORIGIN_ROUTE, 472);
  const std::string dev = interface(ctx);
  if (!interface_exists(dev)) return;
  const std::string gw = addr_text(i.tGateway);
  // The subnet route is only added when the system routes do not already list a default via this
  // gateway on this device.
  if (!netsys_route_listed(nullptr, "default via %s dev %s", gw.c_str(), dev.c_str())) {
    const IP_ADDR_NUMB_TYPE net = network_of(i.tIpAddr, i.tNetmask);
    if (netsys_route_add(NETSYS_IP, {.pcDest = addr_text(net).c_str(), .pcPrefix = addr_text(i.tNetmask).c_str(),
                                     .pcDev = dev.c_str(), .pcTable = table}) != 0) {
      report(ctx, ORIGIN_ROUTE, 513);
    }
  }
  for (unsigned r = 0; r < static_routes(ctx); ++r) {
    const VL_IP_ROUTE_TYPE &route = i.a1tRoutes[r];
    if (netsys_route_add(NETSYS_IP, {.pcDest = addr_text(route.tDestination).c_str(),
                                     .pcPrefix = addr_text(route.tNetmask).c_str(),
                                     .pcVia = addr_text(route.tGateway).c_str(), .pcDev = dev.c_str(), .pcTable = table}) !=
        0) {
      report(ctx, ORIGIN_STATIC_ADD, 533);
    }
  }
  // The default route through the gateway is only added for a valid gateway address.
  if (ip_address_is_valid(&i.tGateway) &&
      netsys_route_add(NETSYS_IP, {.pcDest = "default", .pcVia = gw.c_str(), .pcDev = dev.c_str(), .pcTable = table}) != 0) {
    report(ctx, ORIGIN_ROUTE, 551);
  }
}

// The reverse of add_ipv4_routing_table. Only the last user (count back to 0) deletes anything.
// Each route is deleted only if the table still lists it, so a missing route is not a failure.
void remove_ipv4_routing_table(VL_CTX_TYPE &ctx, uint8_t t) {
  uint8_t &count = ctx.ptInst->a2bRouting[TABLE_COUNT][t];
  if (count == 0) return;
  --count;
  const char *table = table_name(t);
  if (count != 0 || !deletes_allowed(ctx) || *table == '\0') return;
  const VL_IP_INFO_TYPE &i = info(ctx);
  const std::string dev = interface(ctx);
  const char *d = dev.c_str();
  const std::string gw = addr_text(i.tGateway);
  if (!dev.empty() && ip_address_is_valid(&i.tGateway) &&
      netsys_route_listed(table, "default via %s dev %s", gw.c_str(), d) &&
      netsys_route_del(NETSYS_IP, {.pcDest = "default", .pcVia = gw.c_str(), .pcDev = d, .pcTable = table}) != 0 &&
      !quiet(ctx)) {
    report(ctx, ORIGIN_DELETE, 667);
  }
  for (unsigned r = 0; !dev.empty() && r < static_routes(ctx); ++r) {
    const VL_IP_ROUTE_TYPE &route = i.a1tRoutes[r];
    const std::string net = addr_text(route.tDestination), len = cidr_text(route.tNetmask),
                      via = addr_text(route.tGateway);
    if (netsys_route_listed(table, "%s/%s via %s dev %s", net.c_str(), len.c_str(), via.c_str(), d) &&
        netsys_route_del(
            NETSYS_IP,
            {.pcDest = net.c_str(), .pcPrefix = len.c_str(), .pcVia = via.c_str(), .pcDev = d, .pcTable = table}) !=
            0 &&
        !quiet(ctx)) {
      report(ctx, ORIGIN_STATIC_DELETE, 709);
    }
  }
  // On IP version 4 only the default route over the IPv4 device is removed. There is no subnet
  // route or source rule to take away.
  if (ip_version(ctx) == 4) {
    const std::string rdev = route_device(ctx);
    if (!rdev.empty() && netsys_route_listed(table, "default dev %s", rdev.c_str()) &&
        netsys_route_del(NETSYS_IP, {.pcDest = "default", .pcDev = rdev.c_str(), .pcTable = table}) != 0) {
      report(ctx, ORIGIN_ROUTE, 802);
    }
    return;
  }
  const std::string net = addr_text(network_of(i.tIpAddr, i.tNetmask)), len = cidr_text(i.tNetmask);
  if (!dev.empty() && netsys_route_listed(table, "%s/%s dev %s", net.c_str(), len.c_str(), d) &&
      netsys_route_del(NETSYS_IP, {.pcDest = net.c_str(), .pcPrefix = len.c_str(), .pcDev = d, .pcTable = table}) !=
          0 &&
      !quiet(ctx)) {
    vl_qos_log(ctx, __LINE__, "vl_remove_ipv4_routing_table", "Error on : ip route del %s/%s dev %s table %s",
               net.c_str(), len.c_str(), d, table);
    report(ctx, ORIGIN_DELETE, 756);
  }
  const std::string from = addr_text(i.tIpAddr);
  if (netsys_rule_del({.pcFrom = from.c_str(), .pcTable = table}) != 0 && !quiet(ctx)) {
    vl_qos_log(ctx, __LINE__, "vl_remove_ipv4_routing_table", "Error on : ip rule del from %s table %s", from.c_str(),
               table);
    report(ctx, ORIGIN_DELETE, 773);
  }
}

// Every table of the VL. On an internal VL only the management table, also when the management
// service is already leaving, so that a normal stop takes it away.
void update_routing_tables(VL_CTX_TYPE &ctx, bool add) {
  // Versions 0, 2, 3 and 4 get tables. Version 1 and versions above 4 get only the fwmark rules.
  const uint8_t v = ip_version(ctx);
  // Internal VLs take part only through the management table.
  if (vl_id(ctx) >= VL_NOF_CONFIGURED_LINES) {
    const bool serves =
        add ? service(ctx, MGMT_TABLE) == VL_SERVICE_REGISTERED : registered_or_leaving(ctx, MGMT_TABLE);
    if (!serves || !ipv4_tables(ctx)) return;
    if (add) {
      add_ipv4_routing_table(ctx, MGMT_TABLE);
    } else {
      remove_ipv4_routing_table(ctx, MGMT_TABLE);
    }
    return;
  }
  for (uint8_t k = 0; k < NOF_IP_PROFILE_LINE_KINDS; ++k) {
    if (add && admitted_add(ctx, k)) {
      add_fwmark_rule(ctx, k);
      // On adding, the rule comes before the table; on removing, the order is reversed below.
      if (v <= 4 && v != 1) add_ipv4_routing_table(ctx, k);
    } else if (!add && admitted_remove(ctx, k)) {
      if (v <= 4 && v != 1) remove_ipv4_routing_table(ctx, k);
      remove_fwmark_rule(ctx, k);
    }
  }
}

// Static routes of the main table, which is named in no command. Removal is skipped when deletions
// are not allowed, and failures are reported only for configured, non-quiet lines.
void static_routes_main(VL_CTX_TYPE &ctx, bool add) {
  const std::string dev = interface(ctx);
  if (!interface_exists(dev) || static_routes(ctx) == 0 || (!add && !deletes_allowed(ctx))) return;
  for (unsigned r = 0; r < static_routes(ctx); ++r) {
    const VL_IP_ROUTE_TYPE &route = info(ctx).a1tRoutes[r];
    const std::string net = addr_text(route.tDestination), mask = addr_text(route.tNetmask),
                      via = addr_text(route.tGateway);
    const NETSYS_ROUTE_TYPE static_route{.pcDest = net.c_str(), .pcPrefix = mask.c_str(), .pcVia = via.c_str(),
                                         .pcDev = dev.c_str()};
    if (add) {
      if (netsys_route_add(NETSYS_IP, static_route) != 0) report(ctx, ORIGIN_STATIC_ADD, 602);
    } else if (netsys_route_del(NETSYS_IP, static_route) != 0 && vl_id(ctx) < VL_NOF_CONFIGURED_LINES && !quiet(ctx)) {
      report(ctx, ORIGIN_STATIC_DELETE, 854);
    }
  }
}

// ---- the system default route ----

void delete_default_route(VL_CTX_TYPE &ctx) {
  // Nothing is deleted without a current owner, or when failure cause 3 forbids deleting the
  // default route.
  if (!deletes_allowed(ctx) || ctx.ptInst->dwFailureCause == FAILURE_CAUSE_NO_DEFAULT_DELETE ||
      vl::tVlCtrl.bDefaultRouteOwner == VL_SERVICE_NONE) {
    return;
  }
  netsys_route_del(NETSYS_IP, {.pcDest = "default"});
  // The deletion counts as failed if any default route is still listed afterwards. This is checked
  // whatever netsys_route_del returned.
  if (netsys_route_listed(nullptr, "default") && !quiet(ctx)) report(ctx, ORIGIN_DELETE, 253);
}

// A line's address is on its interface (what "ifconfig | grep ADDRESS" finds on the device).
bool address_present(VL_CTX_TYPE &ctx, const VL_INST_TYPE &line) {
  const std::string dev = vl_qos_if_name(ctx, line.ptIpInfo->acIfName, "interface");
  NETSYS_ADDR_TYPE addrs[16];
  const int n = dev.empty() ? -1 : netsys_addr_list(dev.c_str(), AF_INET, addrs, 16);
  // The listed addresses hold their bytes in the reverse order of tIpAddr, so they are reversed
  // before being compared.
  for (int a = 0; a < n && a < 16; ++a) {
    uint8_t numb[4];
    for (int b = 0; b < 4; ++b) numb[b] = addrs[a].abAddr[3 - b];
    if (memcmp(numb, line.ptIpInfo->tIpAddr.abAddr, 4) == 0) return true;
  }
  return false;
}

// With a device, the route goes over that device. Without one, it goes via the gateway, and
// VL_INTERN_2 also gives its own address as source.
void set_default_route(VL_CTX_TYPE &ctx, const VL_DEFAULT_ROUTE_TYPE &c) {
  const std::string dev = vl_qos_if_name(ctx, c.acDevice, "default-route device");
  const std::string gw = addr_text(c.tGateway), src = addr_text(c.tSource);
  NETSYS_ROUTE_TYPE route{.pcDest = "default"};
  if (!dev.empty()) {
    route.pcDev = dev.c_str();
  } else {
    route.pcVia = gw.c_str();
    if (vl_id(ctx) == VL_INTERN_2) route.pcSrc = src.c_str();
  }
  // The line that has this gateway must still carry its address, or the route would lead nowhere.
  const VL_INST_TYPE *owner = nullptr;
  for (uint8_t v = 0; ip_address_is_valid(&c.tGateway) && v <= VL_NOF_CONFIGURED_LINES && owner == nullptr; ++v) {
    const VL_INST_TYPE &line = vl::tVlCtrl.a1tInst[v];
    if (memcmp(line.ptIpInfo->tGateway.abAddr, c.tGateway.abAddr, 4) == 0) owner = &line;
  }
  // If no line has this gateway, the route is added without this check. The failure report then
  // carries 354 instead of 341.
  if (owner != nullptr && !address_present(ctx, *owner)) return;
  if (netsys_route_add(NETSYS_IP, route) != 0) report(ctx, ORIGIN_ROUTE, owner != nullptr ? 341 : 354);
}

void default_route_at_start(VL_CTX_TYPE &ctx) {
  const uint8_t g = own_group(ctx);
  if (g == VL_SERVICE_NONE) return;
  const VL_IP_INFO_TYPE &i = info(ctx);
  // Neither a valid gateway nor an IPv4 device means there is nothing to route by.
  if (!ip_address_is_valid(&i.tGateway) && i.acIpv4IfName[0] == '\0') return;
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  VL_DEFAULT_ROUTE_TYPE &c = p.a1tDefaultRoute[g];
  c.bValid = 1;
  c.tGateway = i.tGateway;
  memcpy(c.acDevice, i.acIpv4IfName, sizeof c.acDevice);
  // VL_INTERN_2 always takes the system default route, whatever group owns it, and always uses the
  // gateway form.
  if (vl_id(ctx) == VL_INTERN_2) {
    c.tSource = i.tIpAddr;
    delete_default_route(ctx);
    p.bDefaultRouteOwner = g;
    VL_DEFAULT_ROUTE_TYPE via = c;
    via.acDevice[0] = '\0';
    set_default_route(ctx, via);
    return;
  }
  c.tSource = tNoIpAddrNumb;
  // Otherwise, a group takes the route only from a current owner with a higher number. For
  // example, group 2 starting while group 0 owns it just records its route.
  if (g >= p.bDefaultRouteOwner) return;
  delete_default_route(ctx);
  p.bDefaultRouteOwner = g;
  set_default_route(ctx, c);
}

// After the owner leaves, the lowest-numbered group with a recorded valid route takes over.
void default_route_at_stop(VL_CTX_TYPE &ctx) {
  const uint8_t g = own_group(ctx);
  if (g == VL_SERVICE_NONE) return;
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  if (p.a1tDefaultRoute[g].bValid == 0) return;
  p.a1tDefaultRoute[g].bValid = 0;
  if (p.bDefaultRouteOwner != g) return;
  delete_default_route(ctx);
  p.bDefaultRouteOwner = VL_SERVICE_NONE;
  for (uint8_t k = 0; k < NOF_IP_PROFILE_LINE_KINDS; ++k) {
    if (p.a1tDefaultRoute[k].bValid == 0) continue;
    p.bDefaultRouteOwner = k;
    set_default_route(ctx, p.a1tDefaultRoute[k]);
    return;
  }
}

// ---- line rules ----

void dns_drop(VL_CTX_TYPE &ctx, bool add) {
  // DNS on port 53 over UDP and TCP is dropped on input for each usable interface. The IPv4 rules
  // go on the primary interface and the IPv6 rules on acIfName2.
  const std::string v4 = interface(ctx), v6 = vl_qos_if_name(ctx, info(ctx).acIfName2, "interface");
  const char *op = add ? "-A" : "-D";
  if (!v4.empty()) {
    for (const char *proto : {"udp", "tcp"}) {
      netsys_firewall(NETSYS_IPTABLES_SBIN, "%s INPUT -i %s -p %s --dport 53 -j DROP", op, v4.c_str(), proto);
    }
  }
  if (!v6.empty()) {
    for (const char *proto : {"udp", "tcp"}) {
      netsys_firewall(NETSYS_IP6TABLES_SBIN, "%s INPUT -i %s -p %s --dport 53 -j DROP", op, v6.c_str(), proto);
    }
  }
}

void igmp_snat(VL_CTX_TYPE &ctx, bool add) {
  const std::string dev = interface(ctx);
  if (dev.empty()) return;
  netsys_firewall(NETSYS_IPTABLES_SBIN, "-t nat %s POSTROUTING -d 224.0.0.22/32 -o %s -p igmp -j SNAT --to-source %s",
                  add ? "-A" : "-D", dev.c_str(), addr_text(info(ctx).tIpAddr).c_str());
}

// ---- BGP routes (event 20 from the BGP module) ----

// The route of an event 20 union, its texts checked as addresses of its family.
struct BgpRoute {
  bool add;
  bool v6;
  char prefix[R_TEXT_SIZE + 1];
  char next_hop[R_TEXT_SIZE + 1];
  unsigned length;
};

// Family byte 2 is IPv4 and 10 is IPv6; any other family is refused. The prefix length must be at
// most 32 or 128. The prefix must parse, and on an add the next hop must parse too. Both texts are
// cut at 40 bytes and terminated.
bool bgp_route(VL_CTX_TYPE &ctx, BgpRoute *r) {
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  if (size_t{LX_MSG_HEADER_SIZE} + msg_body_length(ctx.ptRecMsg) <= R_FAMILY_AT) {
    vl_qos_log(ctx, __LINE__, "vl_module_qos_and_routing_state_activated", "route change of %u bytes dropped",
               static_cast<unsigned>(msg_body_length(ctx.ptRecMsg)));
    return false;
  }
  r->add = b[R_ADD_AT] == 1;
  r->v6 = b[R_FAMILY_AT] == FAMILY_INET6;
  memcpy(r->prefix, &b[R_PREFIX_AT], R_TEXT_SIZE);
  memcpy(r->next_hop, &b[R_NEXT_HOP_AT], R_TEXT_SIZE);
  r->prefix[R_TEXT_SIZE] = r->next_hop[R_TEXT_SIZE] = '\0';
  r->length = get_be16(&b[R_LENGTH_AT]);
  const int family = r->v6 ? AF_INET6 : AF_INET;
  uint8_t scratch[16];
  const bool ok = (b[R_FAMILY_AT] == 2 || r->v6) && r->length <= (r->v6 ? 128u : 32u) &&
                  inet_pton(family, r->prefix, scratch) == 1 && (!r->add || inet_pton(family, r->next_hop, scratch) == 1);
  if (!ok) {
    vl_qos_log(ctx, __LINE__, "vl_module_qos_and_routing_state_activated",
               "route change not applied (family %u, length %u)", b[R_FAMILY_AT], r->length);
  }
  return ok;
}

// A BGP route into a table (with its next hop) or out of it.
int bgp_table_route(bool add, bool v6, const char *prefix, unsigned length, const char *hop, const std::string &dev,
                    uint8_t t) {
  // An IPv6 route passes "-6" as family; an IPv4 route passes an empty family.
  const std::string len = std::to_string(length);
  const NETSYS_ROUTE_TYPE r{.pcFamily = v6 ? "-6" : "", .pcDest = prefix, .pcPrefix = len.c_str(), .pcVia = hop,
                            .pcDev = dev.c_str(), .pcTable = table_name(t)};
  return add ? netsys_route_add(NETSYS_IP_APPL, r) : netsys_route_del(NETSYS_IP_APPL, r);
}

void bgp_route_in_table(VL_CTX_TYPE &ctx, const BgpRoute &r, uint8_t t) {
  // Only tables with at least one user get BGP routes.
  if (ctx.ptInst->a2bRouting[TABLE_COUNT][t] == 0) return;
  const std::string dev = interface(ctx);
  if (dev.empty()) return;
  if (r.add) {
    if (bgp_table_route(true, r.v6, r.prefix, r.length, r.next_hop, dev, t) != 0) report(ctx, ORIGIN_ROUTE, 1063);
    return;
  }
  // Deletions also need the interface to still exist, and pass no next hop.
  if (!deletes_allowed(ctx) || !interface_exists(dev)) return;
  if (bgp_table_route(false, r.v6, r.prefix, r.length, nullptr, dev, t) != 0 && !quiet(ctx)) {
    report(ctx, ORIGIN_ROUTE, 1112);
  }
}

void bgp_route_change(VL_CTX_TYPE &ctx) {
  BgpRoute r;
  if (!bgp_route(ctx, &r)) return;
  // On an internal VL only the management table takes BGP routes, and only while the management
  // service is registered.
  if (vl_id(ctx) >= VL_NOF_CONFIGURED_LINES) {
    if (service(ctx, MGMT_TABLE) == VL_SERVICE_REGISTERED) bgp_route_in_table(ctx, r, MGMT_TABLE);
    return;
  }
  for (uint8_t k = 0; k < NOF_IP_PROFILE_LINE_KINDS; ++k) {
    if (vl_qos_group_admitted(ctx, k)) bgp_route_in_table(ctx, r, k);
  }
}

// Every registered BGP route into the table of a joining group, or out of the table of a leaving
// one (while the BGP module runs on the VL).
void bgp_routes_of_group(VL_CTX_TYPE &ctx, uint8_t t, bool add) {
  // Nothing happens unless the VL uses a BGP module. Adding also waits until that module is
  // ACTIVATED.
  if (!vl_module_used(ctx, VL_SLOT_BGP)) return;
  if (add && vl_module_state(ctx, VL_SLOT_BGP) != VL_MODULE_STATE_ACTIVATED) return;
  const std::string dev = interface(ctx);
  if (dev.empty() || (!add && (!deletes_allowed(ctx) || !interface_exists(dev)))) return;
  const VL_BGP_ROUTE_TYPE *routes = vl_bgp_routes(ctx);
  // The walk stops as soon as the table has no users left.
  for (uint16_t n = 0; n < VL_BGP_NOF_ROUTES && ctx.ptInst->a2bRouting[TABLE_COUNT][t] > 0; ++n) {
    const VL_BGP_ROUTE_TYPE &r = routes[n];
    if (r.bUsed != 1) continue;
    // IP version 0 is IPv4 and 1 is IPv6; other versions are logged and skipped.
    if (r.bIpVersion > 1) {
      vl_qos_log(ctx, __LINE__, "vl_bgp_add_all_routes_to_table", "unsupported IP version: %d", r.bIpVersion);
      continue;
    }
    char prefix[INET6_ADDRSTRLEN] = {}, hop[INET6_ADDRSTRLEN] = {};
    const bool v6 = r.bIpVersion == 1;
    if (v6) {
      inet_ntop(AF_INET6, r.tPrefix6.abAddr, prefix, sizeof prefix);
      inet_ntop(AF_INET6, r.tNextHop6.abAddr, hop, sizeof hop);
    } else {
      ip_addr_numb_to_str(prefix, &r.tPrefix4);
      ip_addr_numb_to_str(hop, &r.tNextHop4);
    }
    const unsigned length = r.wPrefixLength.get();
    if (add) {
      if (bgp_table_route(true, v6, prefix, length, hop, dev, t) != 0) report(ctx, ORIGIN_ROUTE, 1188);
    } else if (bgp_table_route(false, v6, prefix, length, nullptr, dev, t) != 0 && !quiet(ctx)) {
      report(ctx, ORIGIN_ROUTE, 1249);
    }
  }
}

// ---- the machine ----

uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
// The service slot a join or leave is about, taken from the message's control part.
uint8_t leaving_or_joining(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->tCtrl.bSvcId; }

void start(VL_CTX_TYPE &ctx) {
  const uint8_t vl = vl_id(ctx);
  // The two internal VLs are left with their MTU.
  if (vl != VL_INTERN_1 && vl != VL_INTERN_2) set_interface_mtu(ctx, true);
  // In bridge mode, and for messages of VL_INTERN_2, there are no egress maps, tables, static
  // routes, QoS step or firewall rules. The default route is still handled.
  if (!bridge_mode_is_configured() && ctx.ptRecMsg->tCtrl.bVlId != VL_INTERN_2) {
    egress_maps_of_groups(ctx, true);
    update_routing_tables(ctx, true);
    static_routes_main(ctx, true);
    if (vl < VL_NOF_CONFIGURED_LINES) {
      vl_qos_start_step(ctx);
      dns_drop(ctx, true);
      if (service(ctx, VL_SERVICE_IGMP) == VL_SERVICE_REGISTERED) igmp_snat(ctx, true);
    }
  }
  default_route_at_start(ctx);
  // The start finishes within this message, so the module goes straight from IDLE to ACTIVATED.
  vl_module_set_state(ctx, VL_SLOT_QOS_ROUTING, VL_MODULE_STATE_ACTIVATED);
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
}

// One more service joins a VL that is already active. Router and IGMP proxy joins recompute every
// table, while other services add only their own rule and table.
void join(VL_CTX_TYPE &ctx) {
  if (ctx.ptRecMsg->tCtrl.bVlId == VL_INTERN_2) return;
  const uint8_t s = leaving_or_joining(ctx);
  if (!vl_service_slot_ok(s, "vl_module_qos_and_routing_state_activated")) return;
  egress_map(ctx, s, true);
  if (s == VL_SERVICE_ROUTER || s == SERVICE_IGMP_PROXY) {
    update_routing_tables(ctx, true);
  } else {
    add_fwmark_rule(ctx, s);
    if (ipv4_tables(ctx)) add_ipv4_routing_table(ctx, s);
  }
  vl_qos_join_check(ctx);
  bgp_routes_of_group(ctx, s, true);
  if (s == VL_SERVICE_IGMP && vl_id(ctx) < VL_NOF_CONFIGURED_LINES) igmp_snat(ctx, true);
}

void leave(VL_CTX_TYPE &ctx) {
  const uint8_t s = leaving_or_joining(ctx);
  if (!vl_service_slot_ok(s, "vl_module_qos_and_routing_state_activated")) return;
  const bool configured = vl_id(ctx) < VL_NOF_CONFIGURED_LINES;
  vl_qos_leave_check(ctx);
  if (s == VL_SERVICE_IGMP && configured) igmp_snat(ctx, false);
  bgp_routes_of_group(ctx, s, false);
  // Without a pending restart, only the leaving service's parts are taken away and the module
  // stays active. With a restart, the whole routing of the VL is removed and the module goes idle,
  // as on a stop.
  if (ctx.ptInst->bRestartTypeID == VL_RESTART_NONE) {
    if (s == VL_SERVICE_ROUTER) {
      update_routing_tables(ctx, false);
    } else {
      if (ipv4_tables(ctx)) remove_ipv4_routing_table(ctx, s);
      remove_fwmark_rule(ctx, s);
      egress_map(ctx, s, false);
    }
    return;
  }
  if (configured) dns_drop(ctx, false);
  update_routing_tables(ctx, false);
  egress_maps_of_groups(ctx, false);
  vl_module_set_state(ctx, VL_SLOT_QOS_ROUTING, VL_MODULE_STATE_IDLE);
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
}

// The stop-time egress reset also takes the groups whose service is already leaving, so that the
// maps do not stay behind (the next activation would set them again on top).
void egress_maps_at_stop(VL_CTX_TYPE &ctx) {
  if (vl_id(ctx) >= VL_NOF_CONFIGURED_LINES) return;
  for (uint8_t k = 0; k < NOF_IP_PROFILE_LINE_KINDS; ++k) {
    if (admitted_remove(ctx, k)) egress_map(ctx, k, false);
  }
}

// The default route is handed on first. In bridge mode only the MTU and the state change remain.
void stop(VL_CTX_TYPE &ctx) {
  const uint8_t vl = vl_id(ctx);
  const bool configured = vl < VL_NOF_CONFIGURED_LINES;
  default_route_at_stop(ctx);
  if (!bridge_mode_is_configured()) {
    // IGMP SNAT is only removed here when the message names the IGMP service.
    if (leaving_or_joining(ctx) == VL_SERVICE_IGMP && configured) igmp_snat(ctx, false);
    if (configured) {
      dns_drop(ctx, false);
      vl_qos_stop_step(ctx);
    }
    update_routing_tables(ctx, false);
    static_routes_main(ctx, false);
    // Unlike egress_maps_of_groups, services that are already leaving count here as well.
    egress_maps_at_stop(ctx);
  }
  if (vl != VL_INTERN_1 && vl != VL_INTERN_2) set_interface_mtu(ctx, false);
  vl_module_set_state(ctx, VL_SLOT_QOS_ROUTING, VL_MODULE_STATE_IDLE);
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
}

void state_idle(VL_CTX_TYPE &ctx) {
  if (msg_type(ctx.ptRecMsg) != MSG_CC_COMMON) {
    vl_qos_log(ctx, __LINE__, "vl_module_qos_and_routing_state_idle", "rcvd disallowed event message <%d>", event(ctx));
  } else if (event(ctx) != CC_EV_ACTIVATED) {
    vl_qos_log(ctx, __LINE__, "vl_module_qos_and_routing_state_idle", "rcvd disallowed event message <%d>", event(ctx));
  } else {
    start(ctx);
  }
}

void state_activated(VL_CTX_TYPE &ctx) {
  const char *function = "vl_module_qos_and_routing_state_activated";
  switch (msg_type(ctx.ptRecMsg)) {
    case MSG_CC_COMMON_INFO:
      if (event(ctx) == CC_INFO_EV_RATES) {
        vl_qos_rate_check(ctx);
      } else {
        vl_qos_log(ctx, __LINE__, function, "rcvd disallowed event message <%d>", event(ctx));
      }
      return;
    case MSG_CE_VL_COMMON:
      if (event(ctx) == CE_VL_EV_ROUTING) {
        bgp_route_change(ctx);
      } else {
        vl_qos_log(ctx, __LINE__, function, "rcvd disallowed event message <%d>", event(ctx));
      }
      return;
    case MSG_CC_COMMON:
      // A deactivation goes through leave while other services are still registered, and through
      // stop for the last one.
      if (event(ctx) == CC_EV_ACTIVATE) {
        join(ctx);
      } else if (event(ctx) == CC_EV_DEACTIVATE && vl_func_more_than_one_service_is_registered(ctx)) {
        leave(ctx);
      } else if (event(ctx) == CC_EV_DEACTIVATE) {
        stop(ctx);
      } else {
        vl_qos_log(ctx, __LINE__, function, "rcvd disallowed event message <%d>", event(ctx));
      }
      return;
    default:
      vl_qos_log(ctx, __LINE__, function, "rcvd disallowed event message <%d>", event(ctx));
  }
}

// The handler order follows the state numbers; this module has only IDLE and ACTIVATED.
const VL_MODULE_HANDLER_TYPE kStates[VL_MODULE_QOS_ROUTING_NOF_STATES] = {VL_MODULE_HANDLER(state_idle),
                                                                          VL_MODULE_HANDLER(state_activated)};

}  // namespace

void reg_vl_module_qos_and_routing_sm(VL_CTX_TYPE &ctx) {
  vl_module_register(ctx, kStates, VL_MODULE_QOS_ROUTING_NOF_STATES);
}

// In router mode, a registered router service admits every group the VL is listed in.
bool vl_qos_group_admitted(VL_CTX_TYPE &ctx, uint8_t group) {
  if (!listed(ctx, group)) return false;
  return (router_mode_is_configured() && service(ctx, VL_SERVICE_ROUTER) == VL_SERVICE_REGISTERED) ||
         service(ctx, group) == VL_SERVICE_REGISTERED;
}

// The message is cut at 299 characters. A context without an instance logs as VL 99.
void vl_qos_log(VL_CTX_TYPE &ctx, int line, const char *function, const char *format, ...) {
  char text[300];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const int vl = ctx.ptInst != nullptr ? static_cast<int>(vl_id(ctx)) : 99;
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "\033[0;31mVL[QOS]  %4u VL_%02d %s: " LOG_COL(65) "%s\033[0m",
               static_cast<unsigned>(line), vl, function, text);
}

// Accepts 1 to 15 characters from letters, digits, '.', '_' and '-', within the Linux
// interface-name limit. Anything else is logged and returned as empty, which callers take as "no
// interface" and skip.
std::string vl_qos_if_name(VL_CTX_TYPE &ctx, const char (&field)[VL_IP_IF_NAME_SIZE], const char *what) {
  const size_t n = strnlen(field, VL_IP_IF_NAME_SIZE);
  if (n == 0) return "";
  bool ok = n <= 15;
  for (size_t i = 0; ok && i < n; ++i) {
    const char c = field[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  }
  if (ok) return std::string(field, n);
  vl_qos_log(ctx, __LINE__, "vl_qos_if_name", "%s name is not an interface name: not used", what);
  return "";
}
