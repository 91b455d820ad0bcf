/*
 * Sorts one output line of arping or ndisc6 into an answer carrying a MAC address, an answer
 * without a readable one, or anything else. arping answers are found by "reply from " and a
 * bracketed address, ndisc6 answers by the target link-layer label or, with -q, by a line of hex
 * digits and colons alone. Every answer reaches mac_at.
 */
#include "resolver_line.h"

#include <cstring>

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly "XX:XX:XX:XX:XX:XX" at p, followed by one of the characters of `after` (or the end).
bool mac_at(const char *p, const char *after, uint8_t out[6]) {
  // Built locally so that out stays untouched when the text fails halfway.
  uint8_t mac[6];
  for (int i = 0; i < 6; ++i) {
    const int hi = hex(p[3 * i]);
    // A failed high digit, the terminator included, stops before the next byte is read, so a short
    // string is never overrun.
    const int lo = hi < 0 ? -1 : hex(p[3 * i + 1]);
    if (lo < 0) return false;
    mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    if (i < 5 && p[3 * i + 2] != ':') return false;
  }
  const char end = p[17];
  // With an empty `after` only the end of the string is accepted.
  if (end != '\0' && strchr(after, end) == nullptr) return false;
  memcpy(out, mac, 6);
  return true;
}

bool only_mac_characters(const char *p) {
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    if (hex(*p) < 0 && *p != ':') return false;
  }
  return true;
}

}  // namespace

ResolverLine resolver_parse_line(ResolverTool tool, const char *line, uint8_t mac[6]) {
  if (line == nullptr) return ResolverLine::kOther;
  if (tool == ResolverTool::kArping) {
    const char *reply = strstr(line, "reply from ");
    if (reply == nullptr) return ResolverLine::kOther;
    const char *open = strchr(reply, '[');
    return open != nullptr && mac_at(open + 1, "]", mac) ? ResolverLine::kMac : ResolverLine::kNoMac;
  }
  static const char kTarget[] = "Target link-layer address:";
  const char *target = strstr(line, kTarget);
  if (target != nullptr) {
    const char *p = target + sizeof kTarget - 1;
    while (*p == ' ' || *p == '\t') ++p;
    return mac_at(p, " \t", mac) ? ResolverLine::kMac : ResolverLine::kNoMac;
  }
  // Only the -q form, the bare address, gets here.
  if (!only_mac_characters(line)) return ResolverLine::kOther;
  return mac_at(line, "", mac) ? ResolverLine::kMac : ResolverLine::kNoMac;
}
