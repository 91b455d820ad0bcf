// The MPEG transport stream (ISO/IEC 13818-1) in the datagrams of one channel, counted per second:
// the packets, the ones the continuity counters of the PIDs skipped, the errors of priority 1 of
// ETSI TR 101 290 (TS sync loss, sync byte, PAT, continuity count, PMT) and the elementary streams
// that the PMT names, with their packets, bytes and continuity errors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsa {

inline constexpr std::size_t TS_PACKET = 188;
inline constexpr std::size_t MAX_ES = 12;
inline constexpr std::size_t MAX_PROGRAMS = 16;
inline constexpr uint16_t NULL_PID = 0x1FFF;

struct Pid {
  int last_cc = -1;
  bool duplicate_seen = false;
  uint32_t packets = 0, bytes = 0, cc_errors = 0;
  int64_t last_pcr_us = -1;
  bool known = false;               // in the list of PIDs with state
};

struct Es {
  uint16_t pid;
  uint8_t stream_type;
};

class TsAnalysis {
 public:
  // A new channel: what was learnt of the stream is forgotten.
  void reset_stream();
  // The next second: its counters start at 0.
  void reset_second();
  // One datagram received at at_us (a monotonic clock): its 188-byte packets; a rest shorter than
  // a packet is not looked at.
  void datagram(const uint8_t *data, std::size_t length, int64_t at_us);

  // The second's counters.
  uint32_t datagrams = 0, payload_bytes = 0;
  uint32_t packets = 0, lost = 0, cc_errors = 0, duplicates = 0, sync_errors = 0, sync_losses = 0, tei = 0;
  uint32_t pcr_max_ms = 0, pids_seen = 0;
  bool pat_seen = false, pmt_seen = false;
  // The stream's structure.
  uint16_t pmt_pids[MAX_PROGRAMS] = {};
  std::size_t nof_pmt = 0;
  Es es[MAX_ES] = {};
  std::size_t nof_es = 0;
  const Pid &pid(uint16_t p) const { return pids_[p & 0x1FFF]; }

 private:
  void packet(const uint8_t *p, int64_t at_us);
  void section_pat(const uint8_t *s, std::size_t n);
  void section_pmt(const uint8_t *s, std::size_t n);
  bool is_pmt(uint16_t pid) const;

  uint32_t consecutive_bad_ = 0;
  Pid pids_[8192];
  // The PIDs whose second's counters are not 0, and the PIDs with any state at all.
  uint16_t counted_[8192] = {};
  std::size_t nof_counted_ = 0;
  uint16_t known_[8192] = {};
  std::size_t nof_known_ = 0;
};

// 1 video, 2 audio, 0 anything else, by the PMT's stream_type.
uint8_t es_kind(uint8_t stream_type);

}  // namespace tsa
