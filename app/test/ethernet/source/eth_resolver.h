// The command lines of the address resolvers the Ethernet tests start under a control process:
// arping for an IPv4 neighbour's MAC address, ndisc6 for an IPv6 one. They report the address they
// learned to the test as MSG_CE_TEST_COMMON event 110 or 130 (the 6 bytes at message bytes 17..22).
// Every word is built here from numbers and a checked interface name; nothing of outside text
// reaches the program unchecked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/ip_addr_func.h"

inline constexpr uint16_t EVENT_CE_TEST_ARP_RESULT = 110;
inline constexpr uint16_t EVENT_CE_TEST_NDP_RESULT = 130;
inline constexpr std::size_t ETH_RESOLVER_MAC_AT = 17;   // message byte of the learned MAC address
inline constexpr const char *ETH_RESOLVER_ATTEMPTS = "3";

// An argument vector with the room its words need; apcArgv ends with NULL.
struct ETH_RESOLVER_ARGV_TYPE {
  char acIndex[4];
  char acInterface[16];
  char acOwn[IP_ADDR_STR_SIZE];
  char acTarget[IPV6_ADDR_STR_SIZE];
  const char *apcArgv[16];
};

// An interface name fit for a command line: 1 to 15 characters of [A-Za-z0-9._-], not "." or "..".
bool eth_resolver_interface_ok(const char *name);

// "arping" "-q" "-c" "3" "-I" IF "-s" OWN "-Y" INDEX "-Z" "0" TARGET (addresses dotted decimal).
// False (and an empty vector) for an interface name that is not fit.
bool eth_arping_argv(ETH_RESOLVER_ARGV_TYPE *out, uint8_t index, const char *interface, IP_ADDR_NUMB_TYPE own,
                     IP_ADDR_NUMB_TYPE target);
// "ndisc6" "-1" "-q" "-i" "-r" "3" "-t" INDEX "-Z" "0" DESTINATION IF (the address in its full form).
bool eth_ndisc6_argv(ETH_RESOLVER_ARGV_TYPE *out, uint8_t index, const char *interface,
                     const IPV6_ADDR_NUMB_TYPE &destination);
