// The BGP line module (slot 2) and the route registry it shares with the routing module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

// A route bgpd reported, as the registry keeps it (45 bytes).
struct VL_BGP_ROUTE_TYPE {
  uint8_t bUsed;                  // 1: the entry holds a route
  uint8_t bIpVersion;             // 0 IPv4, 1 IPv6
  IP_ADDR_NUMB_TYPE tPrefix4;
  IPV6_ADDR_NUMB_TYPE tPrefix6;
  IP_ADDR_NUMB_TYPE tNextHop4;
  IPV6_ADDR_NUMB_TYPE tNextHop6;
  be16 wPrefixLength;
  uint8_t bSpare;
};
static_assert(sizeof(VL_BGP_ROUTE_TYPE) == 45);
inline constexpr uint16_t VL_BGP_NOF_ROUTES = 4000;

// Slot 2's registration (a row of the module table).
void reg_vl_module_bgp_sm(VL_CTX_TYPE &ctx);
// The current VL's registry (VL_BGP_NOF_ROUTES entries, in registry order).
const VL_BGP_ROUTE_TYPE *vl_bgp_routes(VL_CTX_TYPE &ctx);

// The vty password of the routing daemons' configuration from the text of its setting file (the
// first n bytes read): the first line, when it is one word of printable characters; else empty
// (the caller then uses the default).
std::string vl_bgp_vty_password_of(const char *text, std::size_t n);
