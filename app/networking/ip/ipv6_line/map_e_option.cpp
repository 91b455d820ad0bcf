/*
 * Turns MAP-E option text from the DHCPv6 client into a MAP_E_OPTION_TYPE. map_e_parse_text caps
 * the text and converts its hexadecimal byte pairs, each followed by one separator character, with
 * map_e_hex_to_bytes. It then passes the bytes to map_e_walk_options, which reads option code and
 * length headers and keeps the BR address, the port parameters and the rule. The walk is OK only
 * when each of those three was taken exactly once.
 */
#include "networking/ip/ipv6_line/map_e_option.h"

#include <cstring>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned be16_at(const uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

constexpr size_t OPT_HEADER = 4;
constexpr size_t BR_BODY = 16;
constexpr size_t PORTPARAMS_BODY = 4;
constexpr size_t RULE_FIXED_BODY = 8;  // flags, EA-bits length, IPv4 prefix length and prefix, IPv6 prefix length

}  // namespace

// Pairs start at 0, 3, 6 and so on, and the separator character is never checked. "0a:1b" (len 5)
// gives 0x0a and 0x1b with count 2, while "0a:1" fails at the second pair. Conversion stops
// silently once n bytes are filled.
bool map_e_hex_to_bytes(const char *text, size_t len, uint8_t *bytes, size_t n, size_t *count) {
  size_t k = 0;
  for (size_t at = 0; at < len && k < n; at += 3) {
    if (at + 1 >= len) return false;  // half a pair at the end
    const int hi = hex_digit(text[at]);
    const int lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[k++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *count = k;
  return true;
}

// Header fields are big-endian: code, then length. The rule's prefix takes (plen + 7) / 8 bytes,
// so plen 40 takes 5 bytes. Unknown options are skipped whole by their length.
MAP_E_WALK_RESULT_TYPE map_e_walk_options(const uint8_t *b, size_t n, MAP_E_OPTION_TYPE *out) {
  *out = MAP_E_OPTION_TYPE{};
  bool rule = false, ports = false, br = false;
  size_t at = 0;
  while (at < n) {
    if (n - at < OPT_HEADER) return MAP_E_WALK_TRUNCATED;
    const unsigned code = be16_at(&b[at]);
    const size_t len = be16_at(&b[at + 2]);
    const uint8_t *body = &b[at + OPT_HEADER];
    const size_t left = n - at - OPT_HEADER;
    switch (code) {
      case MAP_E_OPT_BR:
        if (len != BR_BODY) return MAP_E_WALK_BAD_LENGTH;
        if (left < BR_BODY) return MAP_E_WALK_TRUNCATED;
        memcpy(out->tBrAddr.abAddr, body, BR_BODY);
        br = true;
        ++out->bTaken;
        at += OPT_HEADER + BR_BODY;
        break;
      case MAP_E_OPT_PORTPARAMS:
        if (len != PORTPARAMS_BODY) return MAP_E_WALK_BAD_LENGTH;
        if (left < PORTPARAMS_BODY) return MAP_E_WALK_TRUNCATED;
        out->bPsidOffset = body[0];
        out->bPsidLen = body[1];
        out->wPsid = static_cast<uint16_t>(be16_at(&body[2]));
        ports = true;
        ++out->bTaken;
        at += OPT_HEADER + PORTPARAMS_BODY;
        break;
      case MAP_E_OPT_RULE: {
        if (left < RULE_FIXED_BODY) return MAP_E_WALK_TRUNCATED;
        const unsigned plen = body[7];
        if (plen > 128) return MAP_E_WALK_PREFIX_TOO_LONG;
        const size_t pbytes = (plen + 7) / 8;
        // The option covers its prefix bytes; options inside the rule follow them and are met next.
        if (len < RULE_FIXED_BODY + pbytes) return MAP_E_WALK_BAD_LENGTH;
        if (left < RULE_FIXED_BODY + pbytes) return MAP_E_WALK_TRUNCATED;
        out->bEaBitsLen = body[1];
        out->bIpv4PrefixLen = body[2];
        memcpy(out->abIpv4Prefix, &body[3], 4);
        out->bRulePrefixLen = static_cast<uint8_t>(plen);
        memset(&out->tRulePrefix, 0, sizeof out->tRulePrefix);
        memcpy(out->tRulePrefix.abAddr, &body[RULE_FIXED_BODY], pbytes);
        rule = true;
        ++out->bTaken;
        at += OPT_HEADER + RULE_FIXED_BODY + pbytes;
        break;
      }
      default:
        if (left < len) return MAP_E_WALK_TRUNCATED;
        at += OPT_HEADER + len;
        break;
    }
  }
  // A repeated option raises bTaken past 3, so the walk ends MISSING even with all three kinds
  // seen.
  return out->bTaken == 3 && rule && ports && br ? MAP_E_WALK_OK : MAP_E_WALK_MISSING;
}

MAP_E_WALK_RESULT_TYPE map_e_parse_text(const char *text, size_t len, MAP_E_OPTION_TYPE *out) {
  *out = MAP_E_OPTION_TYPE{};
  if (len > MAP_E_TEXT_MAX) len = MAP_E_TEXT_MAX;
  // Each byte takes at most three characters and the last only two, so MAP_E_TEXT_MAX / 3 + 1
  // holds all of them: 8 characters give pairs at 0, 3 and 6, which is 3 bytes.
  uint8_t bytes[MAP_E_TEXT_MAX / 3 + 1];
  size_t n = 0;
  if (!map_e_hex_to_bytes(text, len, bytes, sizeof bytes, &n)) return MAP_E_WALK_BAD_HEX;
  return map_e_walk_options(bytes, n, out);
}

const char *map_e_walk_result_text(MAP_E_WALK_RESULT_TYPE r) {
  switch (r) {
    case MAP_E_WALK_OK: return "complete";
    case MAP_E_WALK_BAD_HEX: return "not hexadecimal byte pairs";
    case MAP_E_WALK_TRUNCATED: return "an option runs past the end";
    case MAP_E_WALK_BAD_LENGTH: return "an option length does not fit its fields";
    case MAP_E_WALK_PREFIX_TOO_LONG: return "a rule prefix longer than 128 bits";
    case MAP_E_WALK_MISSING: return "MAP-E needed options missing";
  }
  // A value outside the enumeration gives "?".
  return "?";
}
