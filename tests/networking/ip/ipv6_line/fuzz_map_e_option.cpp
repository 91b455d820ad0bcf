// Fuzz target: the IPv6 module's reader of the MAP-E container text (DHCPv6 option 94) that the
// client's script sends. The input is the text. A complete walk must hold exactly one option of each
// kind and a rule prefix that fits the address.
#include <cstdint>
#include <cstdlib>

#include "networking/ip/ipv6_line/map_e_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MAP_E_OPTION_TYPE o{};
  const MAP_E_WALK_RESULT_TYPE r = map_e_parse_text(reinterpret_cast<const char *>(data), size, &o);
  if (r == MAP_E_WALK_OK && (o.bTaken != 3 || o.bRulePrefixLen > 128)) abort();
  for (unsigned k = (o.bRulePrefixLen + 7u) / 8u; k < 16; ++k) {
    if (o.tRulePrefix.abAddr[k] != 0) abort();
  }
  return 0;
}
