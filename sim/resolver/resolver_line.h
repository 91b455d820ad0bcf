// The lines of the address resolvers the Ethernet tests run, arping (iputils) and ndisc6, read by
// the device's arping and ndisc6 (sim/resolver): the MAC address an answer carries. Any line of any
// content may come; a line that is no answer is nothing, an answer without a readable MAC address
// is told apart so that it can be logged.
#pragma once

#include <cstdint>

enum class ResolverTool { kArping, kNdisc6 };
enum class ResolverLine { kOther, kMac, kNoMac };

// One line (without its line end). arping: "Unicast reply from 192.0.2.254 [02:00:5E:00:53:01]
// 0.6ms" (any "... reply from ..." line is an answer). ndisc6: "Target link-layer address:
// 02:00:5E:00:53:01", or with -q the address alone. A MAC address is six pairs of hexadecimal
// digits separated by colons; *mac takes it on kMac only.
ResolverLine resolver_parse_line(ResolverTool tool, const char *line, uint8_t mac[6]);
