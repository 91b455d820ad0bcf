// The stream analyzer's counting of a transport stream, on crafted packets.
#include <gtest/gtest.h>

#include <vector>

#include "ts_analysis.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tsa::TsAnalysis;

constexpr uint16_t PMT = 0x100, VIDEO = 0x101, AUDIO = 0x102;

// A packet of pid with the continuity counter cc and the payload (padded with 0xFF).
Bytes packet(uint16_t pid, uint8_t cc, const Bytes &payload = {}, bool start = false, uint8_t sync = 0x47) {
  Bytes p(tsa::TS_PACKET, 0xFF);
  p[0] = sync;
  p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
  std::copy(payload.begin(), payload.end(), p.begin() + 4);
  return p;
}

Bytes pat(uint8_t cc) {
  return packet(0, cc, {0, 0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, static_cast<uint8_t>(0xE0 | PMT >> 8),
                        static_cast<uint8_t>(PMT), 1, 2, 3, 4},
                true);
}

Bytes pmt(uint8_t cc) {
  return packet(PMT, cc, {0, 0x02, 0xB0, 23, 0, 1, 0xC1, 0, 0, 0xE1, 0x01, 0xF0, 0, 0x02, 0xE1, 0x01, 0xF0, 0,
                          0x03, 0xE1, 0x02, 0xF0, 0, 1, 2, 3, 4},
                true);
}

Bytes datagram(const std::vector<Bytes> &packets) {
  Bytes d;
  for (const Bytes &p : packets) d.insert(d.end(), p.begin(), p.end());
  return d;
}

TEST(TsAnalysis, StructureOfTheStream) {
  TsAnalysis t;
  t.reset_stream();
  const Bytes d = datagram({pat(0), pmt(0), packet(VIDEO, 0), packet(AUDIO, 0)});
  t.datagram(d.data(), d.size(), 0);
  EXPECT_TRUE(t.pat_seen);
  EXPECT_TRUE(t.pmt_seen);
  ASSERT_EQ(t.nof_pmt, 1u);
  EXPECT_EQ(t.pmt_pids[0], PMT);
  ASSERT_EQ(t.nof_es, 2u);
  EXPECT_EQ(t.es[0].pid, VIDEO);
  EXPECT_EQ(t.es[0].stream_type, 2);
  EXPECT_EQ(tsa::es_kind(t.es[0].stream_type), 1);
  EXPECT_EQ(t.es[1].pid, AUDIO);
  EXPECT_EQ(tsa::es_kind(t.es[1].stream_type), 2);
  EXPECT_EQ(t.packets, 4u);
  EXPECT_EQ(t.pids_seen, 4u);
  EXPECT_EQ(t.pid(VIDEO).bytes, 184u);
  EXPECT_EQ(t.lost, 0u);
}

// Continuity: a gap counts the packets it skipped, one repeated packet is a duplicate, a second
// repetition an error; sync byte errors, and a sync loss after five in a row.
TEST(TsAnalysis, Counters) {
  struct Case {
    const char *name;
    std::vector<Bytes> packets;
    uint32_t packets_n, lost, cc_errors, duplicates, sync_errors, sync_losses;
  } cases[] = {
      {"in order", {packet(VIDEO, 14), packet(VIDEO, 15), packet(VIDEO, 0)}, 3, 0, 0, 0, 0, 0},
      {"a datagram of 7 lost", {packet(VIDEO, 3), packet(VIDEO, 11)}, 2, 7, 1, 0, 0, 0},
      {"gaps of two PIDs", {packet(VIDEO, 1), packet(AUDIO, 1), packet(VIDEO, 3), packet(AUDIO, 4)}, 4, 3, 2, 0, 0, 0},
      {"duplicate", {packet(VIDEO, 5), packet(VIDEO, 5), packet(VIDEO, 6)}, 3, 0, 0, 1, 0, 0},
      {"twice repeated", {packet(VIDEO, 5), packet(VIDEO, 5), packet(VIDEO, 5)}, 3, 15, 1, 1, 0, 0},
      {"null packets not counted", {packet(tsa::NULL_PID, 0), packet(tsa::NULL_PID, 7)}, 2, 0, 0, 0, 0, 0},
      {"sync byte errors",
       {packet(VIDEO, 0, {}, false, 0x46), packet(VIDEO, 1, {}, false, 0), packet(VIDEO, 2)}, 1, 0, 0, 0, 2, 0},
      {"sync loss",
       {packet(VIDEO, 0, {}, false, 0), packet(VIDEO, 0, {}, false, 0), packet(VIDEO, 0, {}, false, 0),
        packet(VIDEO, 0, {}, false, 0), packet(VIDEO, 0, {}, false, 0), packet(VIDEO, 0, {}, false, 0)},
       0, 0, 0, 0, 6, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TsAnalysis t;
    t.reset_stream();
    const Bytes d = datagram(c.packets);
    t.datagram(d.data(), d.size(), 0);
    EXPECT_EQ(t.packets, c.packets_n);
    EXPECT_EQ(t.lost, c.lost);
    EXPECT_EQ(t.cc_errors, c.cc_errors);
    EXPECT_EQ(t.duplicates, c.duplicates);
    EXPECT_EQ(t.sync_errors, c.sync_errors);
    EXPECT_EQ(t.sync_losses, c.sync_losses);
    EXPECT_EQ(t.datagrams, 1u);
  }
}

// The second's counters start anew; the continuity counters of the PIDs go on.
TEST(TsAnalysis, NextSecond) {
  TsAnalysis t;
  t.reset_stream();
  Bytes d = datagram({packet(VIDEO, 0), packet(VIDEO, 2)});
  t.datagram(d.data(), d.size(), 0);
  EXPECT_EQ(t.lost, 1u);
  t.reset_second();
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.packets, 0u);
  d = datagram({packet(VIDEO, 4)});
  t.datagram(d.data(), d.size(), 1000000);
  EXPECT_EQ(t.lost, 1u);
  EXPECT_EQ(t.pid(VIDEO).packets, 1u);
  // A rest shorter than a packet is not looked at.
  d = datagram({packet(VIDEO, 9)});
  t.datagram(d.data(), d.size() - 1, 0);
  EXPECT_EQ(t.packets, 1u);
  EXPECT_EQ(t.datagrams, 2u);
}

// Sections that claim more than they hold, or less than their head, name nothing.
TEST(TsAnalysis, BrokenSections) {
  TsAnalysis t;
  t.reset_stream();
  const Bytes short_pat = packet(0, 0, {0, 0x00, 0xB0, 0}, true);
  const Bytes long_pmt_info = packet(PMT, 0, {0, 0x02, 0xB0, 23, 0, 1, 0xC1, 0, 0, 0xE1, 0x01, 0xFF, 0xFF}, true);
  const Bytes d = datagram({short_pat, pat(1), long_pmt_info});
  t.datagram(d.data(), d.size(), 0);
  EXPECT_EQ(t.nof_pmt, 1u);
  EXPECT_EQ(t.nof_es, 0u);
}

}  // namespace
