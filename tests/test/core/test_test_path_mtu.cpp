// The path MTU machine in test_ctrl run by the test process (TcHere). Its runs are recorded, not
// started (the starter forks nothing): the test ends each run with the wait status it chooses, as
// the control process would report it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/core/source/test_path_mtu.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Record = std::vector<uint8_t>;

std::vector<std::string> &g_runs = recorded_programs();

// The sizes tried, each passing up to mtu: from the pre-test's end to the end of the search.
std::vector<int> search(int high, int mtu, int *found) {
  TEST_PATH_MTU_SEARCH_TYPE s{0, high, high / 2};
  std::vector<int> sizes;
  for (int i = 0; i < 64; ++i) {
    sizes.push_back(s.iSize);
    if (!test_path_mtu_search_step(&s, s.iSize <= mtu, found)) return sizes;
  }
  ADD_FAILURE() << "the search does not end";
  return sizes;
}

// The bounds: the tried sizes of the 1500/1492 case, the last run made though its result is not
// used, the MTU as the high bound; nothing passing ends with a negative bound, never loops.
TEST(PathMtuSearch, SizesAndBounds) {
  int found = 0;
  EXPECT_EQ(search(1500, 1492, &found), (V{750, 1125, 1313, 1407, 1454, 1477, 1489, 1495, 1492, 1493, 1493}));
  EXPECT_EQ(found, 1492);
  EXPECT_EQ(search(65535, 1280, &found).size(), 17u);
  EXPECT_EQ(found, 1280);
  EXPECT_EQ(search(1500, 1500, &found).back(), 1501);
  EXPECT_EQ(found, 1500);
  search(1500, -1, &found);
  EXPECT_EQ(found, -1);
}

class PathMtuMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    record_programs();
  }
  void TearDown() override { stop_recording_programs(); }
  // IP profile 0 of access profile 3: the path-MTU settings; destination entries 0 (IPv4
  // 198.51.100.2), 1 (IPv6 2001:db8:2::2) and 2 (a name).
  void settings(uint8_t dest, uint8_t count = 1) {
    here.select_access(3);
    uint8_t *p = ptTest->tConf.a1tIpProfile[0].abBlock21;
    p[0] = dest;
    put_be16(p + 1, 200);
    p[3] = 1;
    p[4] = count;
    ip_destinations();
  }
  // The line: 192.0.2.2 on "nosuch0" (no MTU to read: the search goes up to 65535), second name "dut6".
  void start(uint8_t index) {
    here.run_with_line(index, 30, ip_line("nosuch0"));
  }
  // A run's end: its statistics with the replies given, then its exit.
  void run_ends(uint8_t index, uint32_t replies, int exit_code) {
    std::vector<uint8_t> stats(33, 0);
    put_be32(&stats[0], 1);
    put_be32(&stats[4], replies);
    here.ce(index, 7, stats);
    std::vector<uint8_t> end(7, 0);
    put_be32(&end[3], static_cast<uint32_t>(exit_code << 8));
    here.ce(index, TEST_CE_EV_TERMINATED, end);
  }
  std::string size_of_last_run() {
    if (g_runs.empty()) return "";
    const std::string &r = g_runs.back();
    const size_t at = r.find(" -s ");
    return r.substr(at + 4, r.find(' ', at + 4) - at - 4);
  }
  bool progress_timer_stopped() {
    for (const Sent &s : here.take(IPC_TIMER)) {
      if (s.is(MSG_TIMER_STOP) && get_be16(&s.bytes[15]) == 4) return true;
    }
    return false;
  }
  TcHere here;
};

// IPv4: the pre-test with 56 bytes, then the search; every run reports its size (record 109), the
// end the path MTU (record 110, little-endian) and {1, 99}; the progress timer is periodic and
// stops with record 110.
TEST_F(PathMtuMachine, SearchOverIpv4) {
  settings(0);
  start(3);
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0], "ping -I 192.0.2.2 -n -i 0.200 -M do -y 3 -s 28 -w 2 -c 1 198.51.100.2");
  std::vector<Sent> timer = here.take(IPC_TIMER);
  bool periodic = false;
  for (const Sent &s : timer) periodic |= s.is(MSG_TIMER_START) && get_be16(&s.bytes[15]) == 4 && s.at(17) == 3 && s.at(23) == 1;
  EXPECT_TRUE(periodic) << "the progress timer: id 4, the instance, periodic";
  EXPECT_EQ(here.records(3).front(), (Record{54, 0}));
  std::vector<int> tried;
  for (int i = 0; i < 40 && here.state(3) == TEST_STATE_ACTIVATED; ++i) {
    const int size = std::stoi(size_of_last_run()) + 28;
    tried.push_back(size);
    run_ends(3, size <= 1492 ? 1 : 0, size <= 1492 ? 0 : 1);
  }
  EXPECT_EQ(tried, (V{56, 32767, 16383, 8191, 4095, 2047, 1023, 1535, 1279, 1407, 1471, 1503, 1487, 1495, 1491, 1493,
                     1492, 1493}))
      << "the pre-test, then the search up to 65535 (no MTU to read), the last size twice";
  std::vector<Record> recs = here.records(3);
  ASSERT_GE(recs.size(), 3u);
  const Record &found = recs[recs.size() - 2];
  ASSERT_EQ(found.size(), 7u);
  EXPECT_EQ((V{found[0], found[1], found[2]}), (V{110, 0xD4, 0x05})) << "1492, little-endian";
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 99}));
  for (size_t i = 0; i + 2 < recs.size(); ++i) EXPECT_EQ(recs[i][0], 109);
  EXPECT_TRUE(progress_timer_stopped());
}

// IPv6: ping6 on the line's second interface name, the headers 48; nothing above the pre-test
// passes: the search ends {0, 99} without a record 110.
TEST_F(PathMtuMachine, NothingPassesOverIpv6) {
  settings(1, 0);
  start(4);
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0], "ping6 -I dut6 -i 0.200 -M do -y 4 -s 8 -w 2 2001:0db8:0002:0000:0000:0000:0000:0002");
  run_ends(4, 1, 0);  // the pre-test: count 0 gives no replies-seen, its exit code passes it
  for (int i = 0; i < 40 && here.state(4) == TEST_STATE_ACTIVATED; ++i) run_ends(4, 0, 1);
  EXPECT_EQ(size_of_last_run(), "0");
  std::vector<Record> recs = here.records(4);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 0, 99}));
  for (const Record &r : recs) EXPECT_NE(r[0], 110);
  EXPECT_TRUE(progress_timer_stopped());
}

// The pre-test decides: no reply ends the test at once; killed by a signal it passes nothing.
// A stop during a run ends with error 1 after that run; a stop during the lookup ends when
// dnslookup confirms or, silent, after timer 3. Late reports start nothing.
TEST_F(PathMtuMachine, PreTestStopsAndLateReports) {
  settings(0);
  start(1);
  run_ends(1, 0, 1);
  EXPECT_EQ(here.records(1).back().at(1), 0);
  EXPECT_EQ(g_runs.size(), 1u);

  start(2);
  std::vector<uint8_t> end(7, 0);
  put_be32(&end[3], SIGKILL);
  here.ce(2, TEST_CE_EV_TERMINATED, end);
  EXPECT_EQ(here.records(2).back()[1], 0) << "killed pre-test";

  start(5);
  run_ends(5, 1, 0);
  here.cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  EXPECT_EQ(here.state(5), TEST_STATE_END_AWAITING);
  run_ends(5, 1, 0);
  std::vector<Record> recs = here.records(5);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[2]}), (V{0, 1}));
  EXPECT_EQ(g_runs.size(), 4u) << "no run after the stop";
  EXPECT_TRUE(progress_timer_stopped());

  settings(2);
  start(6);
  EXPECT_EQ(g_runs.size(), 4u) << "the name first";
  here.cc(IPC_MAIN_CTRL, 6, TEST_EV_STOP);
  here.handle(here.expiry_of_last_timer());
  recs = here.records(6);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[2]}), (V{0, 1})) << "ended although dnslookup never confirmed";
  here.ce(6, 112, std::vector<uint8_t>(187, 0));
  here.ce(6, TEST_CE_EV_TERMINATED, end);
  EXPECT_TRUE(here.records(6).empty());
  EXPECT_EQ(g_runs.size(), 4u);
}

}  // namespace
}  // namespace testctrltest
