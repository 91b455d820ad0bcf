// The traceroute machine in test_ctrl run by the test process (TcHere). The program is recorded,
// not started (the starter forks nothing): the test feeds its reports and its end as the program and
// its control process would send them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Record = std::vector<uint8_t>;

std::vector<std::string> &g_runs = recorded_programs();

const std::vector<uint8_t> kFarV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

class TracerouteMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    record_programs();
  }
  void TearDown() override { stop_recording_programs(); }
  // IP profile 0 of access profile 3: 5 hops, 1 query, 1000 ms; destination entries 0 (IPv4
  // 198.51.100.2), 1 (IPv6 2001:db8:2::2) and 2 (a name).
  void settings(uint8_t dest) {
    here.select_access(3);
    uint8_t *p = ptTest->tConf.a1tIpProfile[0].abBlock8;
    p[0] = dest;
    put_be16(p + 1, 5);
    put_be16(p + 3, 1);
    put_be16(p + 5, 1000);
    ip_destinations();
  }
  void start(uint8_t index) {
    here.run_with_line(index, 3, ip_line("dut0"));
  }
  // Event 10: hop number, the address (as the program writes it) or none.
  void hop(uint8_t index, uint16_t number, const std::vector<uint8_t> &address) {
    std::vector<uint8_t> d(105, 0);
    put_be16(&d[0], number);
    put_be16(&d[2], address.empty() ? 0 : 1);
    d[4] = address.empty() ? 0 : 1;
    strcpy(reinterpret_cast<char *>(&d[5]), address.empty() ? "*" : "hop");
    std::copy(address.begin(), address.end(), d.begin() + 85);
    put_be16(&d[101], 0x0102);
    put_be16(&d[103], 0x0304);
    here.ce(index, 10, d);
  }
  void ends(uint8_t index, int status) {
    std::vector<uint8_t> end(7, 0);
    put_be32(&end[3], static_cast<uint32_t>(status));
    here.ce(index, TEST_CE_EV_TERMINATED, end);
  }
  Record end_record(uint8_t index) {
    for (const Record &r : here.records(index)) {
      if (r[0] == 0) return r;
    }
    return {};
  }
  TcHere here;
};

// IPv4: the program's command line; each hop as record 4 (u16 fields and the address as the menu
// takes them); the destination's own answer makes the trace a pass {1, 12}. A trace whose hops
// never reach it ends {0, 14}; IPv6 compares all eight words: a hop differing in the last is not
// the destination.
TEST_F(TracerouteMachine, HopsAndTheDestination) {
  settings(0);
  start(3);
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0], "traceroute -m 5 -q 1 -w 1.000 -s 192.0.2.2 -b 3 -I 198.51.100.2");
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 76}})) << "hop timeout 16 s + 60";
  here.ce(3, 9, {'1', '9', '8', '.', '5', '1', '.', '1', '0', '0', '.', '2', 0});
  hop(3, 1, {1, 2, 0, 192});
  hop(3, 2, {2, 100, 51, 198});
  std::vector<Record> recs = here.records(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (Record{54, 0}));
  ASSERT_EQ(recs[1].size(), 106u);
  EXPECT_EQ((V{recs[1][0], recs[1][1], recs[1][2], recs[1][3], recs[1][5], recs[1][6], recs[1][86], recs[1][89]}),
            (V{4, 1, 0, 1, 1, 'h', 1, 192}));
  EXPECT_EQ((V{recs[1][102], recs[1][103], recs[1][104], recs[1][105]}), (V{2, 1, 4, 3}));
  here.ce(3, 11);
  ends(3, 0);
  EXPECT_EQ(end_record(3), (Record{0, 1, 12, 0, 0, 0, 0, 0}));

  start(4);
  hop(4, 1, {1, 2, 0, 192});
  hop(4, 2, {});
  here.ce(4, 11);
  ends(4, 0);
  EXPECT_EQ(end_record(4).at(1), 0);

  settings(1);
  for (uint8_t index : {5, 6}) {
    start(index);
    std::vector<uint8_t> last = kFarV6;
    if (index == 6) last[15] = 3;  // 2001:db8:2::3
    hop(index, 1, last);
    std::vector<Record> r = here.records(index);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ((V{r[1][86], r[1][87], r[1][100], r[1][101]}), (V{0x01, 0x20, last[15], 0})) << "words little-endian";
    here.ce(index, 11);
    ends(index, 0);
    const Record e = end_record(index);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ((V{e[1], e[2]}), index == 5 ? (V{1, 12}) : (V{0, 14}));
  }
  EXPECT_EQ(g_runs[2], "traceroute6 -m 5 -q 1 -w 1.000 -i dut6 -b 5 -I 2001:0db8:0002:0000:0000:0000:0000:0002");
}

// How the program ended: its own codes (200 and up, + 56), other codes, a kill by a signal (the
// watchdog's: never a pass) and a trace without any hop.
TEST_F(TracerouteMachine, EndRules) {
  struct Row {
    int status;
    bool hop;
    V end;  // result, error, normally exited, exit status
  } rows[] = {
      {234 << 8, true, {0, 59, 1, 34}}, {223 << 8, true, {0, 15, 1, 23}},  {236 << 8, true, {0, 56, 1, 36}},
      {237 << 8, true, {0, 57, 1, 37}}, {1 << 8, true, {0, 12, 0, 1}},     {0, false, {0, 12, 0, 0}},
      {SIGKILL, true, {0, 12, 0, 0}},   {210 << 8, true, {0, 12, 1, 10}},
  };
  settings(0);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.status);
    start(2);
    if (r.hop) hop(2, 1, {1, 2, 0, 192});
    ends(2, r.status);
    const Record e = end_record(2);
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ((V{e[1], e[2], e[3], e[4]}), r.end);
    here.hal(2, TEST_EV_DEACTIVATED);
    here.sv(2, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, 2, TEST_EV_RELEASE);
    ASSERT_EQ(here.state(2), TEST_STATE_IDLE);
    here.take(IPC_TRACE_CTRL);
  }
}

// A silent program: the watchdog's SIGKILL (KILL), its end is a failure; the guard ends a program
// that does not end at all. A hop after event 11 is still forwarded.
TEST_F(TracerouteMachine, WatchdogGuardAndLateHop) {
  settings(0);
  start(1);
  hop(1, 1, {1, 2, 0, 192});
  here.handle(here.expiry_of_last_timer());
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{5, 10}}))
      << "no pid reported: the guard runs all the same (a killed control process would never report)";
  ends(1, SIGKILL);
  EXPECT_EQ(end_record(1).at(1), 0);

  start(7);
  here.ce(7, 11);
  hop(7, 1, {1, 2, 0, 192});
  EXPECT_EQ(here.records(7).back()[0], 4) << "late hop";
  here.handle(here.expiry_of_last_timer());  // timer 4: the program is killed
  ends(7, SIGKILL);
  EXPECT_EQ(end_record(7).at(1), 0);
  EXPECT_EQ(here.state(7), TEST_STATE_HAL_TEST_ENV_STOPPING);
}

// A name: record 54 before 53; the hop timeout after the lookup is the configured wait's (16 s,
// watchdog 76 s). A stop while resolving ends {0, 1} when dnslookup confirms, {0, 13} after 5 s
// without it; the confirmation coming late starts nothing.
TEST_F(TracerouteMachine, NameLookupAndStops) {
  settings(2);
  start(2);
  EXPECT_TRUE(g_runs.empty());
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{2, 60}}));
  std::vector<uint8_t> result(187, 0);
  result[99] = 1;  // IPv4 found: 198.51.100.2, first octet last
  result[101] = 2, result[102] = 100, result[103] = 51, result[104] = 198;
  here.ce(2, 112, result);
  std::vector<Record> recs = here.records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Record{54, 0}));
  EXPECT_EQ(recs[1][0], 53);
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 76}}));
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0], "traceroute -m 5 -q 1 -w 1.000 -s 192.0.2.2 -b 2 -I 198.51.100.2");

  start(3);
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{2, 60}, {3, 5}}));
  here.ce(3, 111);
  EXPECT_EQ(end_record(3).at(1), 0);

  start(4);
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  here.handle(here.expiry_of_last_timer());
  Record e = end_record(4);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ((V{e[1], e[2]}), (V{0, 13}));
  here.ce(4, 111);
  here.ce(4, 112, result);
  EXPECT_TRUE(here.records(4).empty());
  EXPECT_EQ(g_runs.size(), 1u);
}

}  // namespace
}  // namespace testctrltest
