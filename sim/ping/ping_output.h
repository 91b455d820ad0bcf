// The lines of iputils ping, read by the device's ping (sim/ping): replies, the "no answer yet"
// lines of its -O option, ICMP errors and the closing statistics. Any line of any content may come
// (a host's ping prints what it likes); what is not one of these is nothing.
#pragma once

#include <cstdint>

enum class PingLine { kNone, kReply, kNoAnswer, kError, kSummary, kRtt };

struct PingReply {
  uint32_t bytes = 0;
  uint8_t ttl = 0;
  uint32_t seq = 0;
  uint32_t time_us = 0;
};

// The statistics as they stand after the closing lines.
struct PingStats {
  bool summary = false;  // the "packets transmitted" line was read
  uint32_t sent = 0, received = 0, duplicates = 0, errors = 0, loss_percent = 0, time_ms = 0;
  uint32_t min_us = 0, avg_us = 0, max_us = 0;
};

// One line (without its line end). A reply fills *reply, a "no answer yet" line *seq, the two
// statistics lines *stats.
PingLine ping_parse_line(const char *line, PingReply *reply, uint32_t *seq, PingStats *stats);
