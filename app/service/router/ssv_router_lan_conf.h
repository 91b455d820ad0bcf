// The configuration files of the router LAN side's programs: radvd's (the prefix learned on a WAN
// line advertised on the LAN lines) and the stateless DHCPv6 server's (the router as name server).
// Pure functions: the texts are built from the records; the caller checks the interface names and
// writes the files.
#pragma once

#include <string>

#include "common_lib/ip_addr_func.h"
#include "common_lib/net/ip_records.h"

// One interface section of radvd.conf.
struct SSV_RADVD_SECTION_TYPE {
  std::string sIfName;                   // the LAN interface advertised on
  const VL_IP_INFO_TYPE *ptSource;       // the WAN line whose prefix is advertised; nullptr: none
  bool bUlaExample;                      // the commented-out ULA example (router LAN line only)
};

// radvd.conf with section a (router LAN line) and then section b (through-mode line), each when
// given. deprecate: the prefixes' DeprecatePrefix switch. Lifetimes are the record's s32 values;
// IPV6_LIFETIME_INFINITE is written "infinity", a lifetime the line did not report (negative) is
// left out so that radvd's own default applies.
std::string ssv_router_lan_radvd_conf(const SSV_RADVD_SECTION_TYPE *a, const SSV_RADVD_SECTION_TYPE *b,
                                      bool deprecate);

// The DHCPv6 server's server.conf; with lan_if the interface section naming dns (the router LAN
// interface's global address) as name server.
std::string ssv_router_lan_dhcpv6_conf(const char *lan_if, const IPV6_ADDR_NUMB_TYPE &dns);
