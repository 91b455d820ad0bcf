// Values the configuration writes into the records of the internal virtual lines.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/virtual_lines.h"

namespace conf::lines {

// Connection type (block 6): the line carries IP itself, or it is not used (left to ppp_ctrl, which
// has no settings for it).
inline constexpr uint8_t CONNECTION_IP = VL_CONNECTION_IP;
inline constexpr uint8_t CONNECTION_UNUSED = VL_CONNECTION_PPP_BY_IP;
// DHCP client timeout (block 11) of the internal lines that run a DHCP client.
inline constexpr uint16_t DHCP_CLIENT_TIMEOUT = 20;
inline constexpr uint8_t NO_DHCP_OPTION = 255;

inline IP_ADDR_NUMB_TYPE ipv4(const char *text) {
  IP_ADDR_NUMB_TYPE a;
  ip_addr_str_to_numb(&a, text);
  return a;
}

inline IPV6_ADDR_NUMB_TYPE ipv6(const char *text) {
  IPV6_ADDR_NUMB_TYPE a;
  ipv6_addr_str_to_numb(&a, text);
  return a;
}

}  // namespace conf::lines
