/*
 * Sorts one line of ping output by its fixed text and pulls its numbers out with small pointer
 * scanners. ping_parse_line tries the "no answer yet" prefix, then ICMP error lines, then replies,
 * then the two statistics lines, and the first match decides. number and millis move a cursor
 * forward past what they read, count_before looks backwards from a found word, and all of them
 * saturate instead of overflowing. The statistics lines update *stats in place, so one PingStats
 * passed to both closing lines ends up holding both.
 */
#include "ping_output.h"

#include <cstring>

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at *p (saturated at 2^32 - 1); false when none starts there.
bool number(const char *&p, uint32_t *out) {
  if (!digit(*p)) return false;
  uint64_t v = 0;
  while (digit(*p)) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Saturates but keeps consuming digits, so "99999999999" yields 4294967295 and p still ends
    // past the whole number.
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    ++p;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Milliseconds with up to three decimals ("0.540", "12.3", "7") as microseconds.
bool millis(const char *&p, uint32_t *us) {
  uint32_t whole = 0;
  if (!number(p, &whole)) return false;
  uint64_t v = static_cast<uint64_t>(whole) * 1000;
  if (*p == '.') {
    ++p;
    // The first decimal weighs 100 µs: "0.540" gives 5*100 + 4*10 + 0*1 = 540. After three
    // decimals scale is 0, so "1.23456" gives 1234 and the extra digits are only skipped.
    uint32_t scale = 100;
    while (digit(*p)) {
      v += static_cast<uint64_t>(*p - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  *us = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  return true;
}

// The number after "key" in the line, or false.
bool field(const char *line, const char *key, uint32_t *out) {
  const char *at = strstr(line, key);
  if (at == nullptr) return false;
  const char *p = at + strlen(key);
  // Skipping '<' lets "time<1 ms" read as 1.
  if (*p == '<') ++p;  // "time<1 ms"
  return number(p, out);
}

// The number before " word" somewhere in the line ("4 received", "+2 errors", "25% packet loss").
bool count_before(const char *line, const char *word, uint32_t *out) {
  const char *at = strstr(line, word);
  if (at == nullptr) return false;
  const char *p = at;
  while (p > line && (p[-1] == '%' || p[-1] == ' ')) --p;
  const char *end = p;
  while (p > line && digit(p[-1])) --p;
  // No digit right before the word, as in "x received", means no count.
  if (p == end) return false;
  return number(p, out);
}

}  // namespace

PingLine ping_parse_line(const char *line, PingReply *reply, uint32_t *seq, PingStats *stats) {
  if (line == nullptr) return PingLine::kNone;
  if (strncmp(line, "no answer yet for icmp_seq=", 27) == 0) {
    const char *p = line + 27;
    return number(p, seq) ? PingLine::kNoAnswer : PingLine::kNone;
  }
  // Tested before the reply case, so an error line is never taken for a reply.
  if (strncmp(line, "From ", 5) == 0 && strstr(line, "icmp_seq=") != nullptr) return PingLine::kError;
  if (strstr(line, " bytes from ") != nullptr && strstr(line, "icmp_seq=") != nullptr) {
    PingReply r;
    const char *p = line;
    // A reply needs the byte count at the very start and an icmp_seq; otherwise *reply is left
    // untouched.
    if (!number(p, &r.bytes) || !field(line, "icmp_seq=", &r.seq)) return PingLine::kNone;
    uint32_t ttl = 0;
    // ttl is clamped to fit uint8_t; a line without ttl leaves it 0.
    if (field(line, "ttl=", &ttl)) r.ttl = ttl > 255 ? 255 : static_cast<uint8_t>(ttl);
    const char *t = strstr(line, "time=");
    if (t != nullptr) {
      t += 5;
      // A "time=" without a number leaves time_us at 0.
      millis(t, &r.time_us);
    }
    *reply = r;
    return PingLine::kReply;
  }
  if (strstr(line, " packets transmitted, ") != nullptr) {
    // Works on a copy, so a rejected line leaves *stats as it was, and optional counts missing
    // from the line keep their earlier values.
    PingStats s = *stats;
    const char *p = line;
    if (!number(p, &s.sent) || !count_before(line, " received", &s.received)) return PingLine::kNone;
    s.summary = true;
    count_before(line, " duplicates", &s.duplicates);
    count_before(line, " errors", &s.errors);
    count_before(line, "% packet loss", &s.loss_percent);
    field(line, "time ", &s.time_ms);
    *stats = s;
    return PingLine::kSummary;
  }
  if (strncmp(line, "rtt min/avg/max/mdev = ", 23) == 0) {
    const char *p = line + 23;
    uint32_t v[3];
    for (int i = 0; i < 3; ++i) {
      // Each of the first three values must be followed by '/'; mdev after the third is not read.
      // "0.040/0.052/0.071/0.011 ms" gives 40, 52 and 71 µs.
      if (!millis(p, &v[i]) || *p != '/') return PingLine::kNone;
      ++p;
    }
    stats->min_us = v[0];
    stats->avg_us = v[1];
    stats->max_us = v[2];
    return PingLine::kRtt;
  }
  return PingLine::kNone;
}
