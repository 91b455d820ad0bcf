// The device ping's reader of iputils ping's lines.
#include <gtest/gtest.h>

#include <vector>

#include "ping_output.h"

namespace {

using V = std::vector<uint32_t>;

// One PingStats, reply and seq are shared by every line below, so each check reads whatever the
// last matching line stored in them.
TEST(PingOutput, LinesOfIputils) {
  PingStats stats;
  PingReply r;
  uint32_t seq = 0;
  EXPECT_EQ(ping_parse_line("PING 198.51.100.2 (198.51.100.2) 72(100) bytes of data.", &r, &seq, &stats),
            PingLine::kNone);
  ASSERT_EQ(ping_parse_line("80 bytes from 198.51.100.2: icmp_seq=3 ttl=63 time=0.54 ms", &r, &seq, &stats),
            PingLine::kReply);
  // The fraction in milliseconds becomes microseconds: 0.54 ms gives 540.
  EXPECT_EQ((V{r.bytes, r.ttl, r.seq, r.time_us}), (V{80, 63, 3, 540}));
  ASSERT_EQ(ping_parse_line("64 bytes from 2001:db8:2::2: icmp_seq=12 ttl=64 time=12.345 ms", &r, &seq, &stats),
            PingLine::kReply);
  // An IPv6 source, colons and all, still parses; 12.345 ms gives 12345 us.
  EXPECT_EQ((V{r.bytes, r.seq, r.time_us}), (V{64, 12, 12345}));
  ASSERT_EQ(ping_parse_line("no answer yet for icmp_seq=7", &r, &seq, &stats), PingLine::kNoAnswer);
  // A no-answer line reports its sequence number through seq, not through the reply.
  EXPECT_EQ(seq, 7u);
  EXPECT_EQ(ping_parse_line("From 192.0.2.1 icmp_seq=1 Destination Host Unreachable", &r, &seq, &stats),
            PingLine::kError);
  ASSERT_EQ(ping_parse_line("5 packets transmitted, 2 received, +1 duplicates, +3 errors, 60% packet loss, time 4005ms",
                            &r, &seq, &stats),
            PingLine::kSummary);
  // Each summary field, the signed counts and the loss percentage included, lands in stats.
  EXPECT_EQ((V{stats.sent, stats.received, stats.duplicates, stats.errors, stats.loss_percent, stats.time_ms}),
            (V{5, 2, 1, 3, 60, 4005}));
  ASSERT_EQ(ping_parse_line("rtt min/avg/max/mdev = 0.076/0.308/10.540/0.232 ms, pipe 2", &r, &seq, &stats),
            PingLine::kRtt);
  // The first three rtt values, in milliseconds, become microseconds; mdev and the pipe count are
  // not checked.
  EXPECT_EQ((V{stats.min_us, stats.avg_us, stats.max_us}), (V{76, 308, 10540}));
  // Numbers beyond 32 bits are saturated, broken lines are nothing.
  ASSERT_EQ(ping_parse_line("1 bytes from x: icmp_seq=99999999999 ttl=300", &r, &seq, &stats), PingLine::kReply);
  // The ttl is capped at 255 rather than at 32 bits, and a line without a time reports 0.
  EXPECT_EQ((V{r.seq, r.ttl, r.time_us}), (V{0xFFFFFFFFu, 255, 0}));
  // Fewer than three rtt values gives nothing.
  EXPECT_EQ(ping_parse_line("rtt min/avg/max/mdev = 1/2", &r, &seq, &stats), PingLine::kNone);
  EXPECT_EQ(ping_parse_line("no answer yet for icmp_seq=", &r, &seq, &stats), PingLine::kNone);
  EXPECT_EQ(ping_parse_line("bytes from : icmp_seq=1", &r, &seq, &stats), PingLine::kNone);
}

}  // namespace
