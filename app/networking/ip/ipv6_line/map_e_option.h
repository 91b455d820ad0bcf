// The MAP-E container option (DHCPv6 option 94) as the client's script hands it over: a text of
// hexadecimal byte pairs, one separator after each pair. The walk takes the rule (89), the port
// parameters (93) and the border relay (90) out of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/net/ip_records.h"

// At most this many characters of the text are read (the event union's room).
inline constexpr size_t MAP_E_TEXT_MAX = 254;

enum MAP_E_OPTION_CODE_TYPE : uint16_t {
  MAP_E_OPT_RULE = 89,
  MAP_E_OPT_BR = 90,
  MAP_E_OPT_PORTPARAMS = 93,
};

enum MAP_E_WALK_RESULT_TYPE : uint8_t {
  MAP_E_WALK_OK = 0,           // rule, port parameters and border relay taken, each once
  MAP_E_WALK_BAD_HEX,          // a pair that is not two hexadecimal digits
  MAP_E_WALK_TRUNCATED,        // an option whose header or body runs past the bytes
  MAP_E_WALK_BAD_LENGTH,       // an option length that does not fit the option's fields
  MAP_E_WALK_PREFIX_TOO_LONG,  // a rule IPv6 prefix longer than 128 bits
  MAP_E_WALK_MISSING,          // the walk ended without exactly the three options
};

struct MAP_E_OPTION_TYPE {
  uint8_t bEaBitsLen;
  uint8_t bIpv4PrefixLen;
  uint8_t abIpv4Prefix[4];  // network order
  uint8_t bRulePrefixLen;
  IPV6_ADDR_NUMB_TYPE tRulePrefix;  // the bytes the length covers, the rest zero
  uint8_t bPsidOffset;
  uint8_t bPsidLen;
  uint16_t wPsid;
  IPV6_ADDR_NUMB_TYPE tBrAddr;
  uint8_t bTaken;  // options of the three codes taken
};

// The bytes of the text (at most n of them); false at a pair that is not hexadecimal.
bool map_e_hex_to_bytes(const char *text, size_t len, uint8_t *bytes, size_t n, size_t *count);

// Walks the option bytes; out is cleared first and holds what was taken up to the end or the fault.
// Options of other codes are passed over by their length.
MAP_E_WALK_RESULT_TYPE map_e_walk_options(const uint8_t *bytes, size_t n, MAP_E_OPTION_TYPE *out);

// Text to options: at most MAP_E_TEXT_MAX characters of the text are read.
MAP_E_WALK_RESULT_TYPE map_e_parse_text(const char *text, size_t len, MAP_E_OPTION_TYPE *out);

// The log text of a result.
const char *map_e_walk_result_text(MAP_E_WALK_RESULT_TYPE r);
