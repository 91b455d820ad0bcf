/*
 * Converts IPv4 and IPv6 addresses between their byte form and their texts, and rewrites IPv6
 * texts between the full and the compressed form. Every shortened IPv6 text goes through
 * ipv6_addr_expand_numb_str, which splits it around its first "::", places the groups in eight
 * slots and writes the 39-character form. parse_full_form reads only that form back into bytes,
 * and compression works on those bytes. No function returns an error: input that cannot be read
 * gives zero values, for the whole address or for the unread groups.
 */
#include "common_lib/ip_addr_func.h"

#include <cstdio>
#include <cstring>

#include "base/error_report.h"

const IP_ADDR_NUMB_TYPE tNoIpAddrNumb = {{0, 0, 0, 0}};
const IPV6_ADDR_NUMB_TYPE tNoIpV6AddrNumb = {};
const char tNoIpV6AddrNumbStr[] = "0000:0000:0000:0000:0000:0000:0000:0000";
// The zero form and its NUL fill an output buffer exactly, so it can be copied whole with memcpy.
static_assert(sizeof(tNoIpV6AddrNumbStr) == IPV6_ADDR_STR_SIZE);

#define IP_LOG(text) error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%s", (text))

namespace {

constexpr int kGroups = 8;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal number at the start of [p, end); 0 when there is none. Kept wider than a group
// (saturating at 32 bits) so that a group of more than four digits shows as one.
uint32_t group_value(const char *p, const char *end) {
  uint64_t v = 0;
  for (; p < end && hex_digit(*p) >= 0; ++p) {
    v = v * 16 + static_cast<uint64_t>(hex_digit(*p));
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// Non-empty groups of [p, end) separated by ':'; calls fn(value) for each and returns the count.
template <typename Fn>
int for_each_group(const char *p, const char *end, Fn fn) {
  int n = 0;
  while (p < end) {
    const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<std::size_t>(end - p)));
    const char *stop = colon != nullptr ? colon : end;
    if (stop > p) {
      fn(group_value(p, stop));
      ++n;
    }
    p = stop + (colon != nullptr ? 1 : 0);
  }
  return n;
}

int count_groups(const char *p, const char *end) {
  return for_each_group(p, end, [](uint32_t) {});
}

// Writes the groups in the full form, only when the result is exactly 39 characters.
void write_full_form(char *out, const uint32_t (&groups)[kGroups]) {
  // Eight groups of up to eight digits (group_value saturates at 32 bits) and seven colons are 71
  // characters plus NUL in 73 bytes, so no snprintf is cut and n is the exact length.
  char tmp[kGroups * 9 + 1];
  std::size_t n = 0;
  for (int i = 0; i < kGroups; ++i) {
    n += static_cast<std::size_t>(
        snprintf(tmp + n, sizeof tmp - n, i == 0 ? "%04x" : ":%04x", static_cast<unsigned>(groups[i])));
  }
  // A group above 0xFFFF prints with more than four digits: a group 12345 gives "12345" and 40
  // characters in all, so the write is refused and out keeps what the caller put there.
  if (n != IPV6_ADDR_FULL_STR_LEN) {
    IP_LOG("Error occured, size of expanded string is incorrect!");
    return;
  }
  memcpy(out, tmp, IPV6_ADDR_STR_SIZE);
}

// Parses the 39-character form group by group as a scanner would: a group that cannot be read ends
// the parse and leaves it and the following groups 0. Each group keeps its low 16 bits.
void parse_full_form(IPV6_ADDR_NUMB_TYPE *out, const char *text) {
  *out = tNoIpV6AddrNumb;
  const char *p = text;
  for (int i = 0; i < kGroups; ++i) {
    if (hex_digit(*p) < 0) return;
    uint32_t v = 0;
    for (; hex_digit(*p) >= 0; ++p) v = (v << 4 | static_cast<uint32_t>(hex_digit(*p))) & 0xFFFFu;
    out->abAddr[2 * i] = static_cast<uint8_t>(v >> 8);
    out->abAddr[2 * i + 1] = static_cast<uint8_t>(v);
    if (i < kGroups - 1) {
      if (*p != ':') return;
      ++p;
    }
  }
}

uint16_t group_of(const IPV6_ADDR_NUMB_TYPE *a, int i) {
  return static_cast<uint16_t>(a->abAddr[2 * i] << 8 | a->abAddr[2 * i + 1]);
}

}  // namespace

void ip_addr_numb_to_str(char *out, const IP_ADDR_NUMB_TYPE *ptAddr) {
  snprintf(out, IP_ADDR_STR_SIZE, "%u.%u.%u.%u", ptAddr->abAddr[3], ptAddr->abAddr[2], ptAddr->abAddr[1],
           ptAddr->abAddr[0]);
}

void ip_addr_str_to_numb(IP_ADDR_NUMB_TYPE *out, const char *text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (text == nullptr || text[0] == '\0' || sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
    *out = tNoIpAddrNumb;
    return;
  }
  out->abAddr[3] = static_cast<uint8_t>(a);
  out->abAddr[2] = static_cast<uint8_t>(b);
  out->abAddr[1] = static_cast<uint8_t>(c);
  out->abAddr[0] = static_cast<uint8_t>(d);
}

bool ip_address_is_valid(const IP_ADDR_NUMB_TYPE *ptAddr) {
  return memcmp(ptAddr, &tNoIpAddrNumb, sizeof tNoIpAddrNumb) != 0;
}

bool ip_address_is_in_same_subnet(const IP_ADDR_NUMB_TYPE *a, const IP_ADDR_NUMB_TYPE *b,
                                  const IP_ADDR_NUMB_TYPE *mask) {
  for (int i = 0; i < 4; ++i) {
    if (((a->abAddr[i] ^ b->abAddr[i]) & mask->abAddr[i]) != 0) return false;
  }
  return true;
}

void ip_addr_numb_to_cidr_netmask_str(char *out, const IP_ADDR_NUMB_TYPE *ptMask) {
  static const uint8_t kMaskBytes[] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};  // 1..8 bits
  unsigned bits = 0;
  for (int i = 3; i >= 0; --i) {
    const uint8_t m = ptMask->abAddr[i];
    unsigned add = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if (kMaskBytes[k] == m) add = k + 1;
    }
    bits += add;
    if (add != 8) break;  // a partial or zero byte ends the prefix
  }
  snprintf(out, CIDR_STR_SIZE, "%u", bits);
}

void ipv6_addr_numb_to_str(char *out, const IPV6_ADDR_NUMB_TYPE *ptAddr) {
  snprintf(out, IPV6_ADDR_STR_SIZE, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", group_of(ptAddr, 0),
           group_of(ptAddr, 1), group_of(ptAddr, 2), group_of(ptAddr, 3), group_of(ptAddr, 4), group_of(ptAddr, 5),
           group_of(ptAddr, 6), group_of(ptAddr, 7));
}

void ipv6_addr_str_to_numb(IPV6_ADDR_NUMB_TYPE *out, const char *text) {
  const std::size_t len = text != nullptr ? strlen(text) : 0;
  // The two-character text "::" is the shortest accepted and expands to all zeros; a failed
  // expansion leaves the zero form, which parses to the all-zero address.
  if (len == IPV6_ADDR_FULL_STR_LEN) {
    parse_full_form(out, text);
  } else if (len >= 2 && len < IPV6_ADDR_FULL_STR_LEN) {
    char full[IPV6_ADDR_STR_SIZE];
    ipv6_addr_expand_numb_str(full, text);
    parse_full_form(out, full);
  } else {
    IP_LOG("format is wrong, set all to zero");
    *out = tNoIpV6AddrNumb;
  }
}

void ipv6_addr_expand_numb_str(char *out, const char *text) {
  // Preset to the zero form so that every logged failure below leaves it as the result.
  memcpy(out, tNoIpV6AddrNumbStr, IPV6_ADDR_STR_SIZE);
  if (text == nullptr) text = "";
  const char *end = text + strlen(text);
  uint32_t groups[kGroups] = {};
  const char *dc = strstr(text, "::");
  if (dc != nullptr) {
    // Groups before the "::" fill from group 0, those after it end with group 7.
    const int n_after = count_groups(dc + 2, end);
    bool filled[kGroups] = {};
    int slot = 0;
    for_each_group(text, dc, [&](uint32_t v) {
      if (slot >= kGroups) {
        IP_LOG("Something went terribly wrong!");
      } else {
        groups[slot] = v;
        filled[slot] = true;
      }
      ++slot;
    });
    slot = kGroups - n_after;
    for_each_group(dc + 2, end, [&](uint32_t v) {
      // An after-group that would land on a slot the front groups already took, or outside the
      // eight, is logged and dropped instead of written.
      if (slot < 0 || slot >= kGroups || filled[slot]) {
        IP_LOG("Something went terribly wrong!");
      } else {
        groups[slot] = v;
      }
      ++slot;
    });
  } else {
    if (ipV6SingleColons(text) != 7) {
      IP_LOG("Input string has wrong format: no double colon, not enough single colons");
      return;
    }
    // Seven colons: exactly eight groups, an empty one reads 0.
    const char *p = text;
    for (int i = 0; i < kGroups; ++i) {
      const char *colon = strchr(p, ':');
      const char *stop = colon != nullptr ? colon : end;
      // group_value stops at the first non-hexadecimal character, so a segment "12g4" reads 0x12.
      groups[i] = group_value(p, stop);
      p = colon != nullptr ? colon + 1 : end;
    }
  }
  write_full_form(out, groups);
}

int ipV6SingleColons(const char *text) {
  const int n = ipv6_count_colons(text);
  // Only 2 are subtracted, however many "::" the text holds.
  return text != nullptr && strstr(text, "::") != nullptr ? n - 2 : n;
}

bool ipv6_address_is_valid(const IPV6_ADDR_NUMB_TYPE *ptAddr) {
  return memcmp(ptAddr, &tNoIpV6AddrNumb, sizeof tNoIpV6AddrNumb) != 0;
}

int ipv6_count_colons(const char *text) {
  int n = 0;
  for (const char *p = text; p != nullptr && *p != '\0'; ++p) n += *p == ':';
  return n;
}

void ipv6_addr_compress_numb_str(char *out, const char *text) {
  char full[IPV6_ADDR_STR_SIZE];
  IPV6_ADDR_NUMB_TYPE a;
  ipv6_addr_expand_numb_str(full, text);
  parse_full_form(&a, full);
  int best = -1, best_len = 0;
  // Finds the longest run of zero groups; only a strictly longer run replaces the best, so the
  // first of equal runs wins, and a single zero group counts as a run.
  for (int i = 0; i < kGroups;) {
    int j = i;
    while (j < kGroups && group_of(&a, j) == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j > i ? j : i + 1;
  }
  std::size_t n = 0;
  out[0] = '\0';
  // For 2001:0db8:0000:0000:0000:0000:0000:0001 the run starts at 2 with length 5. Group 0 writes
  // "2001", group 1 ":db8", group 2 "::" and skips on to 7, and group 7, right after the run,
  // writes "1" without a colon, giving "2001:db8::1". With no zero group best stays -1 and all
  // eight groups are written.
  for (int i = 0; i < kGroups; ++i) {
    if (i == best) {
      n += static_cast<std::size_t>(snprintf(out + n, IPV6_ADDR_STR_SIZE - n, "::"));
      i += best_len - 1;
      continue;
    }
    const bool after_run = best >= 0 && i == best + best_len;
    n += static_cast<std::size_t>(snprintf(out + n, IPV6_ADDR_STR_SIZE - n, "%s%x", i == 0 || after_run ? "" : ":",
                                           group_of(&a, i)));
  }
}

void mac_addr_str_to_numb(uint8_t out[6], const char *text) {
  unsigned b[6] = {};
  // out is zeroed first, so any early return leaves six zero bytes; the bytes are copied only
  // after all six were read.
  memset(out, 0, 6);
  if (text == nullptr || text[0] == '\0') return;
  if (sscanf(text, "%02X:%02X:%02X:%02X:%02X:%02X", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
}
