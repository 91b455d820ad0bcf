// What the users of ipv6e_ctrl need: the events of MSG_CE_IPV6_COMMON, the registration modes and
// request_radvdump, with which a process registers an interface for its address and
// router-advertisement events.
#pragma once

#include <cstdint>

// Events of MSG_CE_IPV6_COMMON (header byte 15).
enum CE_IPV6_EVENT_TYPE : uint8_t {
  CE_IPV6_EV_ADDR_ADDED = 0,
  CE_IPV6_EV_ADDR_REMOVED = 1,
  CE_IPV6_EV_DAD_FAILED = 2,
  CE_IPV6_EV_RA_HEADER = 3,
  CE_IPV6_EV_RA_RDNSS = 4,
  CE_IPV6_EV_RA_PREFIX = 5,
  CE_IPV6_EV_RA_6 = 6,
  CE_IPV6_EV_RA_7 = 7,
  CE_IPV6_EV_DHCPV6_FIRST = 8,
  CE_IPV6_EV_DHCPV6_DNS = 9,
  CE_IPV6_EV_DHCPV6_AFTR = 11,
  CE_IPV6_EV_DHCPV6_MAP_E = 12,
  CE_IPV6_EV_DHCPV6_PREFIX = 13,
  CE_IPV6_EV_DHCPV6_ADDRESS = 14,
  CE_IPV6_EV_DHCPV6_LAST = 14,
  CE_IPV6_EV_REGISTER = 15,
  CE_IPV6_EV_CLIENT_STARTED = 16,
  CE_IPV6_EV_CLIENT_ENDED = 17,
  CE_IPV6_EV_PPP_REPORT = 18,
};

// Registration modes (union byte 1 of event 15).
enum IPV6E_MODE_TYPE : uint8_t {
  IPV6E_MODE_ADDRESSES = 0,  // events 0-2
  IPV6E_MODE_RA_DHCPV6 = 1,  // events 3-17
  IPV6E_MODE_BOTH = 2,
};

inline constexpr uint8_t IPV6E_NO_SERVICE = 38;
inline constexpr uint8_t IPV6E_NO_VL = 51;

// Registers (add 1) or removes (add 0) an interface at ipv6e_ctrl: event 15 with the service in
// header byte 6, the VL in byte 9, the own process as the sender, union byte 0 add, byte 1 mode.
// The answer comes as event 15 with union byte 0 = 1 (added) or 0 (removed).
int32_t request_radvdump(uint8_t add, uint8_t mode, uint8_t svc, uint8_t vl, uint8_t source, const char *ifname);
