// What a holder derives from its configuration copy besides the flags of predicates.h: the
// completion at the end of the full configuration and the settings of the internal virtual lines
// 20 to 42, which no menu item addresses.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/configuration/source/predicates.h"

// The end of the full configuration (MSG_MC_/MSG_CC_FULL_CONFIGURATION_SENT) for one holder;
// main_ctrl also checks the boot loader's MAC address.
void full_configuration_rcvd(uint8_t own, ALL_CONF_TYPE *copy);

// Lines 22 and 24 from the IP profile of the selected access profile (nothing without one).
void derive_router_lines(ALL_CONF_TYPE *copy);
// Lines 23 and 25 from the management profile in use.
void derive_management_lines(ALL_CONF_TYPE *copy);

// The test lines and where they are copied from.
enum TEST_LINES_TYPE : uint8_t {
  TEST_LINES_IP_BLOCK16 = 0,     // lines 27, 28 from IP-profile block 16
  TEST_LINES_IP_BLOCK12 = 1,     // lines 29, 30 from IP-profile block 12
  TEST_LINES_RFC2544 = 2,        // lines 31, 32 from the RFC 2544 profile of IP-profile block 10
  TEST_LINES_RFC2544_A = 3,      // lines 33, 34 from RFC 2544 profile A of IP-profile block 17
  TEST_LINES_RFC2544_B = 4,      // line 35 from RFC 2544 profile B of IP-profile block 17
};
inline constexpr uint8_t NOF_TEST_LINES_TYPES = 5;
// The test lines of one source, from the IP profile of the selected access profile.
void derive_test_lines(ALL_CONF_TYPE *copy, TEST_LINES_TYPE lines);

// Blocks 21 and 22 of a line without IPv6 settings: no mode, no addresses, prefix length 64.
void reset_vl_ipv6(VIRTUAL_PROFILE_TYPE *vl);

// Hands the boot loader's MAC address (the device's base MAC less 2) to the device script
// "/usr/appl/check_uboot_mac" and waits for it; its result is not used.
void check_uboot_mac(const ALL_CONF_TYPE *copy);
