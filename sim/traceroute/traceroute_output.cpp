/*
 * Parses the lines of Debian's traceroute: the destination named by the first line, and each hop
 * line, including one that is still being printed. The destination parser hands back the bracketed
 * address text only after inet_pton accepts it for the family. The hop parser reads the hop
 * number, keeps the trimmed rest of the line cut to fit TracerouteHop::text, takes the first
 * address, counts each " ms" result as an answer and each "*" as a further probe shown. Neither
 * keeps state between calls, so a growing line can simply be parsed again.
 */
#include "traceroute_output.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// An address of the family from text [from, from + n), written to out (network order).
bool address(const char *from, std::size_t n, int family, uint8_t *out) {
  char text[TRACEROUTE_ADDR_TEXT_SIZE];
  // The zero must still fit, so n can be at most 45; "()" gives n == 0 and fails.
  if (n == 0 || n >= sizeof text) return false;
  memcpy(text, from, n);
  text[n] = '\0';
  return inet_pton(family, text, out) == 1;
}

// The first address of the line: in brackets after a name, or the first word (traceroute -n).
bool first_address(const char *rest, int family, uint8_t *out) {
  const char *open = strchr(rest, '(');
  // With a name, the brackets hold the address; while the ')' has not been printed the result is
  // false, and a later call on the longer line finds it.
  if (open != nullptr) {
    const char *close = strchr(open, ')');
    if (close != nullptr) return address(open + 1, static_cast<std::size_t>(close - open - 1), family, out);
    return false;
  }
  std::size_t n = 0;
  while (rest[n] != '\0' && !blank(rest[n])) ++n;
  return address(rest, n, family, out);
}

}  // namespace

bool traceroute_parse_destination(const char *line, int family, char *addr) {
  static const char head[] = "traceroute to ";
  // sizeof head - 1 leaves out the terminating zero, so only the 14 prefix characters are
  // compared.
  if (line == nullptr || strncmp(line, head, sizeof head - 1) != 0) return false;
  const char *open = strchr(line + sizeof head - 1, '(');
  if (open == nullptr) return false;
  const char *close = strchr(open, ')');
  if (close == nullptr) return false;
  const std::size_t n = static_cast<std::size_t>(close - open - 1);
  uint8_t bytes[16];
  if (!address(open + 1, n, family, bytes)) return false;
  // The text itself is returned, not bytes; address() has already ensured n <
  // TRACEROUTE_ADDR_TEXT_SIZE, so the zero fits in addr.
  memcpy(addr, open + 1, n);
  addr[n] = '\0';
  return true;
}

bool traceroute_parse_hop(const char *line, int family, TracerouteHop *hop) {
  if (line == nullptr) return false;
  const char *p = line;
  while (blank(*p)) ++p;
  if (!digit(*p)) return false;
  uint32_t number = 0;
  while (digit(*p)) {
    number = number * 10 + static_cast<uint32_t>(*p - '0');
    // Checked after each digit, so a long run of digits cannot overflow; "256" fails.
    if (number > 255) return false;  // a TTL
    ++p;
  }
  // Hop 0 is rejected, as is a number running straight into text such as "3x".
  if (number == 0 || !blank(*p)) return false;
  while (blank(*p)) ++p;
  if (*p == '\0') return false;
  TracerouteHop h;
  h.hop = static_cast<uint16_t>(number);
  std::size_t n = strlen(p);
  while (n > 0 && blank(p[n - 1])) --n;
  // A trimmed rest of 100 characters keeps 79 of them plus the zero.
  const std::size_t kept = n < sizeof h.text - 1 ? n : sizeof h.text - 1;
  memcpy(h.text, p, kept);
  h.text[kept] = '\0';
  // A rest beginning with "*" is a first probe without an answer, and no address is looked for.
  if (*p != '*') h.has_address = first_address(p, family, h.address);
  // Each answered probe shows its round trip: "<number> ms".
  for (const char *ms = strstr(p, " ms"); ms != nullptr; ms = strstr(ms + 3, " ms")) {
    // The " ms" must end at a blank or at the end of the line, so a longer word starting with "ms"
    // is not counted.
    if (ms[3] != '\0' && !blank(ms[3])) continue;
    const char *start = ms;
    while (start > p && (digit(start[-1]) || start[-1] == '.')) --start;
    // Walks back over digits and dots: for "0.431 ms" start lands on '0'; ".5 ms" fails because it
    // does not start with a digit.
    if (start == ms || !digit(*start)) continue;
    if (h.answers == 0) {
      uint64_t us = 0;
      const char *q = start;
      while (digit(*q)) {
        // The cap keeps both the multiplication by 10 and the later one by 1000 inside 64 bits.
        if (us < 100000000000ull) us = us * 10 + static_cast<uint64_t>(*q - '0');
        ++q;
      }
      us *= 1000;
      // For "0.431" the whole part gives 0 and the fraction adds 400 + 30 + 1 = 431 µs; "12.5"
      // gives 12000 + 500 = 12500 µs. After three decimals scale is 0, so further digits add
      // nothing.
      if (*q == '.') {
        ++q;
        uint64_t scale = 100;
        while (digit(*q) && q < ms) {
          us += static_cast<uint64_t>(*q++ - '0') * scale;
          scale /= 10;
        }
      }
      h.rtt_us = us > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
    }
    // Only the first answer's round trip is stored, but every answer is counted.
    if (h.answers < 0xFFFF) ++h.answers;
  }
  h.probes = h.answers;
  // Every '*' on the line counts as a probe shown without an answer, so " 3  * * *" gives probes 3
  // and answers 0.
  for (const char *star = p; (star = strchr(star, '*')) != nullptr; ++star) {
    if (h.probes < 0xFFFF) ++h.probes;
  }
  *hop = h;
  return true;
}
