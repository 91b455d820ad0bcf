// The virtual lines with a fixed role and the connection types of a line, by name, with the
// predicates the processes of the line chain share. Lines 0 to 19 are the ones the menu configures;
// 20 to 50 are internal lines, each with its own role.
#pragma once

#include <cstdint>

#include "common_lib/line_types.h"

// ---- the lines ----

inline constexpr VL_ID_TYPE VL_NOF_CONFIGURED_LINES = 20;  // 0..19 the menu's lines
inline constexpr VL_ID_TYPE VL_PHYS = 20;          // the physical-line service's line (MAC announcing, gratuitous ARP)
inline constexpr VL_ID_TYPE VL_PHYS_2 = 21;        // the second physical-line service's line
inline constexpr VL_ID_TYPE VL_ROUTER_LAN = 22;    // the router's LAN side; receives the delegated IPv6 prefix
inline constexpr VL_ID_TYPE VL_MANAGEMENT = 23;    // management over USB Ethernet
inline constexpr VL_ID_TYPE VL_BRIDGE = 24;        // the bridge line (the router's base line)
inline constexpr VL_ID_TYPE VL_MANAGEMENT_2 = 25;  // management over WLAN (the access point)
inline constexpr VL_ID_TYPE VL_TEST_FIRST = 27;    // test lines 27 to 35, in pairs from 27
inline constexpr VL_ID_TYPE VL_FIXED_IPV4_FIRST = 27, VL_FIXED_IPV4_LAST = 28;  // fixed IPv4 source when on BGP
inline constexpr VL_ID_TYPE VL_TEST_LAST = 35;
inline constexpr VL_ID_TYPE VL_COPPER = 37;          // the copper line
inline constexpr VL_ID_TYPE VL_INTERN_1 = 39;        // the internal Ethernet line, its first end (169.168.167.1)
inline constexpr VL_ID_TYPE VL_INTERN_2 = 40;        // ... its second end (169.168.167.2), the internal data line
inline constexpr VL_ID_TYPE VL_HOST = 41;            // the host line over USB Ethernet
inline constexpr VL_ID_TYPE VL_IDLE_ATM = 42;        // the line that keeps an ATM line up
inline constexpr VL_ID_TYPE VL_INTERNAL_FIRST = 43;  // further internal lines 43 to 50
inline constexpr VL_ID_TYPE VL_INTERNAL_LAST = 50;

inline constexpr bool vl_is_configured(uint32_t vl) { return vl < VL_NOF_CONFIGURED_LINES; }
// The two management lines.
inline constexpr bool vl_is_management(uint32_t vl) { return vl == VL_MANAGEMENT || vl == VL_MANAGEMENT_2; }
// The lines whose own address is a host entry of the local name server.
inline constexpr bool vl_has_host_entry(uint32_t vl) { return vl == VL_ROUTER_LAN || vl_is_management(vl); }
// The two ends of the internal Ethernet line.
inline constexpr bool vl_is_intern_eth(uint32_t vl) { return vl == VL_INTERN_1 || vl == VL_INTERN_2; }
// The internal lines that take what they get: the first line of the test pairs 27/28, 29/30, 31/32,
// 33/34, and 43 to 50 (the DHCP client waits for its lease, the IPv6 check asks less).
inline constexpr bool vl_is_internal_test_line(uint32_t vl) {
  return vl == 27 || vl == 29 || vl == 31 || vl == 33 || (vl >= VL_INTERNAL_FIRST && vl <= VL_INTERNAL_LAST);
}
// The lines whose services never run NTP or update checks.
inline constexpr bool vl_has_no_services(uint32_t vl) { return vl == VL_COPPER || vl == VL_IDLE_ATM; }

// ---- connection types (byte 46 of a line's record): the kind of the line's lower process ----

inline constexpr uint8_t VL_CONNECTION_IP = 0;         // IP directly (every value but 1..3)
inline constexpr uint8_t VL_CONNECTION_PPP = 1;        // ppp_ctrl
inline constexpr uint8_t VL_CONNECTION_PPTP = 2;       // pptp_ctrl
inline constexpr uint8_t VL_CONNECTION_PPP_BY_IP = 3;  // handed to ppp_ctrl by ip_ctrl

// ip_ctrl hands the line's chain to ppp_ctrl: its own kind, and the kind that ppp_ctrl passes on.
inline constexpr bool vl_connection_is_ppp(uint8_t kind) {
  return kind == VL_CONNECTION_PPP || kind == VL_CONNECTION_PPP_BY_IP;
}
