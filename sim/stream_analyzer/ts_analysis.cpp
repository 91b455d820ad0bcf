// The transport stream of one channel, counted per second.
#include "ts_analysis.h"

#include <algorithm>

namespace tsa {

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The bytes of a section from its table id up to its CRC, within the n bytes at hand; 0 when the
// section is shorter than its fixed head.
std::size_t section_end(const uint8_t *s, std::size_t n, std::size_t head) {
  // The 12-bit section_length counts from byte 3. Example: length 13 and n 180 give whole 16, head
  // 8 passes, and 12 is returned, the CRC left out.
  if (n < 3) return 0;
  const std::size_t length = ((s[1] & 0x0F) << 8) | s[2];
  const std::size_t whole = std::min(n, 3 + length);
  return whole >= head + 4 ? whole - 4 : 0;
}

}  // namespace

uint8_t es_kind(uint8_t stream_type) {
  switch (stream_type) {
    // Video stream types give 1, audio 2, others 0, the kind byte of the results file's ES blocks.
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: return 1;
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x81: return 2;
    default: return 0;
  }
}

void TsAnalysis::reset_stream() {
  // Only the PIDs recorded in known_ are cleared, not the whole table.
  for (std::size_t i = 0; i < nof_known_; ++i) pids_[known_[i]] = Pid{};
  nof_known_ = 0;
  nof_counted_ = 0;
  nof_pmt = 0;
  nof_es = 0;
  consecutive_bad_ = 0;
  reset_second();
}

void TsAnalysis::reset_second() {
  datagrams = payload_bytes = packets = lost = cc_errors = duplicates = sync_errors = sync_losses = tei = 0;
  pcr_max_ms = pids_seen = 0;
  pat_seen = pmt_seen = false;
  // Per-PID counts are cleared through counted_, while last_cc and last_pcr_us survive, so
  // continuity and PCR gaps are checked across seconds.
  for (std::size_t i = 0; i < nof_counted_; ++i) {
    Pid &p = pids_[counted_[i]];
    p.packets = p.bytes = p.cc_errors = 0;
  }
  nof_counted_ = 0;
}

void TsAnalysis::datagram(const uint8_t *data, std::size_t length, int64_t at_us) {
  ++datagrams;
  payload_bytes += static_cast<uint32_t>(length);
  // Only whole TS_PACKET chunks are parsed; a remainder is counted in payload_bytes but never
  // examined.
  for (std::size_t off = 0; off + TS_PACKET <= length; off += TS_PACKET) packet(data + off, at_us);
}

void TsAnalysis::section_pat(const uint8_t *s, std::size_t n) {
  const std::size_t end = section_end(s, n, 8);
  if (end == 0 || s[0] != 0x00) return;
  pat_seen = true;
  nof_pmt = 0;
  // Entries are 4 bytes from offset 8; program number 0 is skipped, and the list is capped at
  // MAX_PROGRAMS.
  for (std::size_t i = 8; i + 4 <= end && nof_pmt < MAX_PROGRAMS; i += 4) {
    if (be16(s + i) != 0) pmt_pids[nof_pmt++] = static_cast<uint16_t>(be16(s + i + 2) & 0x1FFF);
  }
}

void TsAnalysis::section_pmt(const uint8_t *s, std::size_t n) {
  const std::size_t end = section_end(s, n, 12);
  if (end == 0 || s[0] != 0x02) return;
  const std::size_t info = ((s[10] & 0x0F) << 8) | s[11];
  pmt_seen = true;
  nof_es = 0;
  // program_info_length skips the program descriptors; each entry is 5 bytes plus its
  // ES_info_length.
  for (std::size_t i = 12 + info; i + 5 <= end && nof_es < MAX_ES;) {
    es[nof_es++] = {static_cast<uint16_t>(be16(s + i + 1) & 0x1FFF), s[i]};
    i += 5 + (((s[i + 3] & 0x0F) << 8) | s[i + 4]);
  }
}

bool TsAnalysis::is_pmt(uint16_t pid) const {
  for (std::size_t i = 0; i < nof_pmt; ++i) {
    if (pmt_pids[i] == pid) return true;
  }
  return false;
}

void TsAnalysis::packet(const uint8_t *p, int64_t at_us) {
  if (p[0] != 0x47) {
    ++sync_errors;
    // One loss per run: twelve bad packets in a row count one loss at the fifth.
    if (++consecutive_bad_ == 5) ++sync_losses;
    return;
  }
  consecutive_bad_ = 0;
  ++packets;
  if ((p[1] & 0x80) != 0) ++tei;
  const uint16_t id = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const uint8_t afc = (p[3] >> 4) & 3, cc = p[3] & 0x0F;
  Pid &s = pids_[id];
  if (!s.known) {
    s.known = true;
    known_[nof_known_++] = id;
  }
  // The PID's first packet in this second adds it to pids_seen and to counted_.
  if (s.packets == 0) {
    ++pids_seen;
    counted_[nof_counted_++] = id;
  }
  ++s.packets;
  std::size_t payload = 4;
  bool discontinuity = false;
  if ((afc & 2) != 0) {
    const uint8_t length = p[4];
    // The payload starts after the 4-byte header, the length byte and the adaptation field.
    payload = 5 + length;
    if (length > 0) {
      discontinuity = (p[5] & 0x80) != 0;
      if ((p[5] & 0x10) != 0 && length >= 7) {
        // The interval is the arrival time between PCR-carrying packets, not the PCR values.
        if (s.last_pcr_us >= 0 && at_us >= s.last_pcr_us) {
          const uint32_t ms = static_cast<uint32_t>(std::min<int64_t>((at_us - s.last_pcr_us) / 1000, 0xFFFFFFFF));
          pcr_max_ms = std::max(pcr_max_ms, ms);
        }
        s.last_pcr_us = at_us;
      }
    }
  }
  if (id == NULL_PID) return;
  if ((afc & 1) != 0) {
    if (s.last_cc >= 0 && !discontinuity) {
      const int expected = (s.last_cc + 1) & 0x0F;
      // A repeated counter is taken once as a duplicate and dropped. Example: last_cc 5, then 5, 5
      // again: the second repeat expects 6 and adds 15 to lost.
      if (cc == s.last_cc && !s.duplicate_seen) {
        s.duplicate_seen = true;
        ++duplicates;
        return;
      }
      if (cc != expected) {
        ++cc_errors;
        ++s.cc_errors;
        // Skipped counters count as lost. Example: last 3, now 7, expected 4, so 3 lost.
        lost += static_cast<uint32_t>((cc - expected) & 0x0F);
      }
    }
    // Only payload-carrying packets advance the counter.
    s.last_cc = cc;
    s.duplicate_seen = false;
  }
  if (payload >= TS_PACKET) return;
  s.bytes += static_cast<uint32_t>(TS_PACKET - payload);
  if ((p[1] & 0x40) != 0 && (id == 0 || is_pmt(id))) {
    const std::size_t pointer = p[payload];
    // A pointer field reaching the packet's end leaves no section to parse.
    if (payload + 1 + pointer >= TS_PACKET) return;
    const uint8_t *section = p + payload + 1 + pointer;
    const std::size_t n = TS_PACKET - (payload + 1 + pointer);
    if (id == 0) {
      section_pat(section, n);
    } else {
      section_pmt(section, n);
    }
  }
}

}  // namespace tsa
